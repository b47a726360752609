// LD_PRELOAD GPIO chips: answers the GPIO character-device ioctls (first interface version) for
// paths under a prefix, so that an unmodified process (libgpiod included) drives fake chips.
// Settings come from the environment:
//   GPIO_SHIM_PREFIX   every path starting with it is a chip (e.g. /tmp/t/dev/gpiochip)
//   GPIO_SHIM_LINES    lines per chip (default 32)
//   GPIO_SHIM_DIR      a directory for the test's view:
//                        log              "<chip> <line> <value> <monotonic ns>" per output value
//                                         taken (the request's default, then every set)
//                        <chip>-<line>.in "0" or "1": what an input line reads (default 0)
//                        fail-set-<v>     while it exists, setting value <v> fails with EIO
//   GPIO_SHIM_CHARDEV  more path prefixes (colon-separated) that stat as character devices, for
//                      stand-ins such as a FIFO in place of a hidraw node
// /proc/devices names the chips' major "gpiochip" and the other character devices' "hidraw".
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

template <class F>
F real(const char* name) {
  // RTLD_NEXT finds the next definition after this library, so a wrapper can reach libc's function
  // of the same name instead of calling itself.
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using StatFn = int (*)(const char*, struct stat*);
using FstatatFn = int (*)(int, const char*, struct stat*, int);
using AccessFn = int (*)(const char*, int);
using IoctlFn = int (*)(int, unsigned long, ...);
using CloseFn = int (*)(int);

// Chips use this major with their index as minor, and the other character devices use the next one
// up. fake_stat, open_sysfs_dev and open_proc_devices all have to agree on these numbers.
constexpr unsigned kMajor = 254;

// One granted line request. offsets and values run in parallel; for outputs values holds the
// levels last set, while reads of inputs bypass it and go to the .in files.
struct Handle {
  int chip = 0;
  std::vector<std::uint32_t> offsets;
  bool output = false;
  std::vector<int> values;
};

// State shared by all wrappers. The mutex guards chips and the maps; the settings are written only
// by the constructor, so path checks read them without the lock. The methods never lock, so a
// caller that touches chips must hold the mutex.
struct Shim {
  std::mutex mutex;
  std::string prefix;
  std::vector<std::string> chardev_prefixes;
  std::string dir;
  std::uint32_t lines = 32;
  std::vector<std::string> chips;  // names; the index is the minor number
  std::map<int, int> chip_fds;     // fd -> chip index
  std::map<int, Handle> handles;   // fd -> requested lines
  std::map<std::pair<int, std::uint32_t>, std::string> busy;  // (chip, line) -> consumer
  std::map<std::pair<int, std::uint32_t>, int> out_values;

  Shim() {
    auto env = [](const char* n) {
      const char* v = std::getenv(n);
      return std::string{v ? v : ""};
    };
    prefix = env("GPIO_SHIM_PREFIX");
    dir = env("GPIO_SHIM_DIR");
    if (auto n = env("GPIO_SHIM_LINES"); !n.empty())
      lines = static_cast<std::uint32_t>(std::stoul(n));
    auto extra = env("GPIO_SHIM_CHARDEV");
    // Splits at colons: "/a:/b" gives "/a" from 0 to 2 and "/b" from 3 to 5, then at becomes 6 and
    // the loop ends. Empty pieces are skipped, because an empty prefix would match every path.
    for (std::size_t at = 0; at <= extra.size();) {
      auto end = extra.find(':', at);
      if (end == std::string::npos) end = extra.size();
      if (end > at) chardev_prefixes.push_back(extra.substr(at, end - at));
      at = end + 1;
    }
  }

  bool is_chip_path(const char* path) const {
    // The empty check matters: comparing zero characters succeeds, so without a prefix every path
    // would count as a chip.
    return path && !prefix.empty() && std::strncmp(path, prefix.c_str(), prefix.size()) == 0;
  }
  bool is_chardev_path(const char* path) const {
    if (is_chip_path(path)) return true;
    for (const auto& p : chardev_prefixes)
      if (path && std::strncmp(path, p.c_str(), p.size()) == 0) return true;
    return false;
  }
  static std::string base(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
  }
  // Adds an unseen name at the end. Entries are never removed or reordered, so an index stays
  // valid for the life of the process and can serve as minor number; it depends on the order in
  // which chips are first opened or statted.
  int chip_index(const std::string& name) {
    for (std::size_t i = 0; i < chips.size(); ++i)
      if (chips[i] == name) return static_cast<int>(i);
    chips.push_back(name);
    return static_cast<int>(chips.size() - 1);
  }
  // "/sys/bus/gpio/devices/<name>/dev" of a chip seen before: its index, else -1.
  int sysfs_dev_chip(const char* path) {
    static constexpr char kHead[] = "/sys/bus/gpio/devices/";
    if (!path || std::strncmp(path, kHead, sizeof kHead - 1) != 0) return -1;
    std::string rest = path + sizeof kHead - 1;
    auto slash = rest.find('/');
    if (slash == std::string::npos || rest.substr(slash) != "/dev") return -1;
    auto name = rest.substr(0, slash);
    // Looks up without adding, unlike chip_index, so asking for an unknown name does not create a
    // chip.
    for (std::size_t i = 0; i < chips.size(); ++i)
      if (chips[i] == name) return static_cast<int>(i);
    return -1;
  }
  void fake_stat(const char* path, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    st->st_mode = S_IFCHR | 0660;
    st->st_nlink = 1;
    // The second chip seen becomes 254:1, while every other character device shares 255:0.
    st->st_rdev = is_chip_path(path)
                      ? makedev(kMajor, static_cast<unsigned>(chip_index(base(path))))
                      : makedev(kMajor + 1, 0);
  }
  void log_value(int chip, std::uint32_t line, int value) {
    if (dir.empty()) return;
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    auto file = dir + "/log";
    // Opened in append mode and closed for each entry, so a line is in the file before the ioctl
    // that caused it returns.
    if (FILE* f = std::fopen(file.c_str(), "ae")) {
      std::fprintf(f, "%s %u %d %lld\n", chips[static_cast<std::size_t>(chip)].c_str(), line, value,
                   static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec);
      std::fclose(f);
    }
  }
  // Reads the file afresh on each call, so a test can change a level while the process runs. A
  // missing file or one without a number reads as 0, and any other nonzero number as 1.
  int input_value(int chip, std::uint32_t line) {
    auto file =
        dir + "/" + chips[static_cast<std::size_t>(chip)] + "-" + std::to_string(line) + ".in";
    int value = 0;
    if (FILE* f = std::fopen(file.c_str(), "re")) {
      if (std::fscanf(f, "%d", &value) != 1) value = 0;
      std::fclose(f);
    }
    return value ? 1 : 0;
  }
  bool set_fails(int value) {
    auto file = dir + "/fail-set-" + std::to_string(value);
    // Goes to the real access because the wrapper below locks the mutex, which fake_ioctl already
    // holds here; a std::mutex cannot be locked twice by one thread.
    return !dir.empty() && real<AccessFn>("access")(file.c_str(), F_OK) == 0;
  }
  // A real descriptor on /dev/null reserves a number in the process's table, so a fake chip or
  // handle cannot share it with another open file.
  int placeholder_fd() { return real<OpenFn>("open")("/dev/null", O_RDWR | O_CLOEXEC); }
};

Shim& shim() {
  // Built on first use, since other code may call a wrapper before this library's own globals
  // would have been initialised.
  static Shim s;
  return s;
}

int fail_with(int error) {
  errno = error;
  return -1;
}

// Succeeds whether or not the path exists on disk, and ignores the caller's flags. Only the
// descriptor number ties later ioctls to the chip.
int open_chip(const char* path) {
  auto& s = shim();
  std::lock_guard lock{s.mutex};
  int fd = s.placeholder_fd();
  if (fd >= 0) s.chip_fds[fd] = s.chip_index(Shim::base(path));
  return fd;
}

int open_sysfs_dev(int chip) {
  int fd = memfd_create("gpio-dev", MFD_CLOEXEC);
  if (fd < 0) return fd;
  // The same major and minor that fake_stat reports, as text: chip 0 gives "254:0". The rewind
  // below lets the caller read it from the start.
  auto text = std::to_string(kMajor) + ":" + std::to_string(chip) + "\n";
  if (::write(fd, text.data(), text.size()) < 0 || ::lseek(fd, 0, SEEK_SET) < 0) {
    real<CloseFn>("close")(fd);
    return -1;
  }
  return fd;
}

// Answers one ioctl of a fake descriptor; false when the descriptor is not ours.
bool fake_ioctl(int fd, unsigned long request, void* arg, int& result) {
  auto& s = shim();
  std::lock_guard lock{s.mutex};
  result = 0;
  if (auto it = s.chip_fds.find(fd); it != s.chip_fds.end()) {
    int chip = it->second;
    if (request == GPIO_GET_CHIPINFO_IOCTL) {
      auto* info = static_cast<gpiochip_info*>(arg);
      std::memset(info, 0, sizeof *info);
      std::snprintf(info->name, sizeof info->name, "%s",
                    s.chips[static_cast<std::size_t>(chip)].c_str());
      std::snprintf(info->label, sizeof info->label, "gpio-shim");
      info->lines = s.lines;
    } else if (request == GPIO_GET_LINEINFO_IOCTL) {
      auto* info = static_cast<gpioline_info*>(arg);
      // The comma expression stores -1 with errno set, then returns true: the request was handled
      // here and must not reach the real ioctl. The other error exits work the same way.
      if (info->line_offset >= s.lines) return result = fail_with(EINVAL), true;
      // Saved because the memset wipes the caller's record, including the offset it passed in.
      auto offset = info->line_offset;
      std::memset(info, 0, sizeof *info);
      info->line_offset = offset;
      if (auto b = s.busy.find({chip, offset}); b != s.busy.end()) {
        info->flags = GPIOLINE_FLAG_KERNEL;
        std::snprintf(info->consumer, sizeof info->consumer, "%s", b->second.c_str());
        if (s.out_values.contains({chip, offset})) info->flags |= GPIOLINE_FLAG_IS_OUT;
      }
    } else if (request == GPIO_GET_LINEHANDLE_IOCTL) {
      auto* req = static_cast<gpiohandle_request*>(arg);
      // The bound also keeps the loop below inside the request's fixed arrays of GPIOHANDLES_MAX
      // entries.
      if (req->lines == 0 || req->lines > GPIOHANDLES_MAX) return result = fail_with(EINVAL), true;
      Handle h;
      h.chip = chip;
      h.output = (req->flags & GPIOHANDLE_REQUEST_OUTPUT) != 0;
      // Checks each line before any is marked busy, so a refused request leaves no lines taken and
      // logs nothing.
      for (std::uint32_t i = 0; i < req->lines; ++i) {
        auto offset = req->lineoffsets[i];
        if (offset >= s.lines) return result = fail_with(EINVAL), true;
        if (s.busy.contains({chip, offset})) return result = fail_with(EBUSY), true;
        h.offsets.push_back(offset);
        h.values.push_back(req->default_values[i] ? 1 : 0);
      }
      int handle = s.placeholder_fd();
      if (handle < 0) return result = -1, true;
      // From here the request cannot be refused. For outputs the default values count as the first
      // set and are logged like later ones.
      for (std::size_t i = 0; i < h.offsets.size(); ++i) {
        s.busy[{chip, h.offsets[i]}] = req->consumer_label;
        if (h.output) {
          s.out_values[{chip, h.offsets[i]}] = h.values[i];
          s.log_value(chip, h.offsets[i], h.values[i]);
        }
      }
      // The new descriptor travels back in the request record; the ioctl's own result stays 0.
      req->fd = handle;
      s.handles[handle] = std::move(h);
    } else {
      result = fail_with(EINVAL);
    }
    return true;
  }
  if (auto it = s.handles.find(fd); it != s.handles.end()) {
    auto& h = it->second;
    auto* data = static_cast<gpiohandle_data*>(arg);
    if (request == GPIOHANDLE_GET_LINE_VALUES_IOCTL) {
      std::memset(data, 0, sizeof *data);
      for (std::size_t i = 0; i < h.offsets.size(); ++i)
        data->values[i] =
            static_cast<std::uint8_t>(h.output ? h.values[i] : s.input_value(h.chip, h.offsets[i]));
    } else if (request == GPIOHANDLE_SET_LINE_VALUES_IOCTL) {
      if (!h.output) return result = fail_with(EPERM), true;
      // Tests all values before changing any, so an injected failure leaves the levels and the log
      // untouched even if only one line of the handle asked for the failing value.
      for (std::size_t i = 0; i < h.offsets.size(); ++i)
        if (s.set_fails(data->values[i] ? 1 : 0)) return result = fail_with(EIO), true;
      for (std::size_t i = 0; i < h.offsets.size(); ++i) {
        h.values[i] = data->values[i] ? 1 : 0;
        s.out_values[{h.chip, h.offsets[i]}] = h.values[i];
        s.log_value(h.chip, h.offsets[i], h.values[i]);
      }
    } else {
      result = fail_with(EINVAL);
    }
    return true;
  }
  return false;
}

// Runs for every descriptor the close wrapper sees, and does nothing for unknown ones. Closing a
// chip leaves its line handles working, since each keeps its own chip index; closing a handle
// frees its lines for new requests.
void forget_fd(int fd) {
  auto& s = shim();
  std::lock_guard lock{s.mutex};
  s.chip_fds.erase(fd);
  if (auto it = s.handles.find(fd); it != s.handles.end()) {
    for (auto offset : it->second.offsets) {
      s.busy.erase({it->second.chip, offset});
      s.out_values.erase({it->second.chip, offset});
    }
    s.handles.erase(it);
  }
}

// The kernel's list of majors, with the shim's own: its chips under "gpiochip", its other
// character devices under "hidraw", so a check by driver name takes them.
int open_proc_devices() {
  std::string text;
  if (int fd = real<OpenFn>("open")("/proc/devices", O_RDONLY | O_CLOEXEC); fd >= 0) {
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<std::size_t>(n));
    real<CloseFn>("close")(fd);
  }
  std::string out;
  bool chars = false;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    // The shim's two entries go directly below this heading, which turns on the filter for the
    // lines that follow.
    if (line == "Character devices:") {
      chars = true;
      out += line + "\n" + std::to_string(kMajor) + " gpiochip\n" + std::to_string(kMajor + 1) +
             " hidraw\n";
      continue;
    }
    // A blank line or the block heading ends the filter, so block drivers with the same numbers
    // are kept.
    if (line.empty() || line == "Block devices:") chars = false;
    unsigned major = 0;
    // Drops the kernel's own character entries for 254 and 255, so that each number leads to a
    // single name.
    if (chars && std::sscanf(line.c_str(), "%u", &major) == 1 &&
        (major == kMajor || major == kMajor + 1))
      continue;
    out += line + "\n";
  }
  int fd = memfd_create("proc-devices", MFD_CLOEXEC);
  if (fd < 0) return fd;
  if (::write(fd, out.data(), out.size()) < 0 || ::lseek(fd, 0, SEEK_SET) < 0) {
    real<CloseFn>("close")(fd);
    return -1;
  }
  return fd;
}

// Fakes are tried before the real call. The mutex covers just the sysfs lookup: open_chip locks it
// itself, and a real open may block, on a FIFO for instance, which would stall every other wrapper
// that needs the lock.
int open_common(const char* path, int flags, mode_t mode, int dirfd, bool at) {
  auto& s = shim();
  if (s.is_chip_path(path)) return open_chip(path);
  if (std::strcmp(path, "/proc/devices") == 0) return open_proc_devices();
  int sysfs_chip;
  {
    std::lock_guard lock{s.mutex};
    sysfs_chip = s.sysfs_dev_chip(path);
  }
  if (sysfs_chip >= 0) return open_sysfs_dev(sysfs_chip);
  if (at) return real<OpenatFn>("openat")(dirfd, path, flags, mode);
  return real<OpenFn>("open")(path, flags, mode);
}

// name picks the real function, so stat and lstat keep their different treatment of links. Chip
// paths succeed without touching the disk.
int stat_common(const char* name, const char* path, struct stat* st) {
  auto& s = shim();
  if (s.is_chardev_path(path)) {
    bool chip = s.is_chip_path(path);
    // Stand-ins keep their own existence: a removed FIFO is gone.
    if (!chip && real<StatFn>(name)(path, st) != 0) return -1;
    // Needed because fake_stat may add a chip to the list.
    std::lock_guard lock{s.mutex};
    s.fake_stat(path, st);
    return 0;
  }
  return real<StatFn>(name)(path, st);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  return open_common(path, flags, mode, AT_FDCWD, false);
}
// A second name for the same body, so programs built for large files are caught too.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  // dirfd serves only the real call; the fakes are matched on the path text alone.
  return open_common(path, flags, mode, dirfd, true);
}
int openat64(int dirfd, const char* path, int flags, ...) __attribute__((alias("openat")));

int stat(const char* path, struct stat* st) { return stat_common("stat", path, st); }
// On 64-bit targets the two records are one layout.
int stat64(const char* path, struct stat64* st) {
  return stat_common("stat64", path, reinterpret_cast<struct stat*>(st));
}
int lstat(const char* path, struct stat* st) { return stat_common("lstat", path, st); }
int lstat64(const char* path, struct stat64* st) {
  return stat_common("lstat64", path, reinterpret_cast<struct stat*>(st));
}

int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  if (shim().is_chardev_path(path))
    return stat_common((flags & AT_SYMLINK_NOFOLLOW) ? "lstat" : "stat", path, st);
  return real<FstatatFn>("fstatat")(dirfd, path, st, flags);
}
int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
  return fstatat(dirfd, path, reinterpret_cast<struct stat*>(st), flags);
}

int access(const char* path, int mode) {
  auto& s = shim();
  if (s.is_chip_path(path)) return 0;
  {
    std::lock_guard lock{s.mutex};
    // Holds only for a chip already opened or statted; before that the question goes to the real
    // file system.
    if (s.sysfs_dev_chip(path) >= 0) return 0;
  }
  return real<AccessFn>("access")(path, mode);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  int result = 0;
  if (fake_ioctl(fd, request, arg, result)) return result;
  return real<IoctlFn>("ioctl")(fd, request, arg);
}

int close(int fd) {
  // Must come before the real close: once the number is free, another thread could receive it for
  // a new chip or handle, and that fresh entry would be erased.
  forget_fd(fd);
  return real<CloseFn>("close")(fd);
}

}  // extern "C"
