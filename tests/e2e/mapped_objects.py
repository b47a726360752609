"""The shared objects a process has mapped, by file name."""
import os


def mapped_objects(pid):
    names = set()
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 6 and ".so" in fields[5]:
                names.add(os.path.basename(fields[5]))
    return names


def holding(pid, prefixes):
    """The mapped objects whose names start with one of `prefixes`."""
    return {n for n in mapped_objects(pid) if n.startswith(tuple(prefixes))}
