/*
 * Helpers for the image tests: running external tools, making repeatable test data, and reading
 * and writing whole files or ranges. Generated bytes depend on length and seed alone, so a test
 * can rebuild the expected content instead of keeping it. The same bytes feed the resource files
 * and, through source_of, the volume's writes.
 */
#pragma once

#include "support/temp_dir.hpp"
#include "ventoy/image.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace ventoy::test {

/// Runs a program with its output captured; the exit status, or -1 when it could not start.
inline int run(const std::vector<std::string>& argv, std::string* output = nullptr) {
  int pipe_fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copies made onto 1 and 2
  // below lose that flag and stay open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  // Reading ends once every write end is closed, which is why the parent drops its own first.
  // Draining before waitpid matters: a child with more output than the pipe holds would block, and
  // the wait would never return.
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  if (output) *output = out;
  // A failed spawn leaves no child to wait for, so this comes before waitpid but after the pipe is
  // closed.
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and gives -1 too.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen{seed};
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

inline void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out{path, std::ios::binary};
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in{path, std::ios::binary};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// `n` bytes at `offset`.
inline std::vector<std::uint8_t> read_range(const std::filesystem::path& path, std::uint64_t offset,
                                            std::size_t n) {
  std::ifstream in{path, std::ios::binary};
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<std::uint8_t> out(n);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
  // A range running past the end of the file comes back shorter, so a comparison fails instead of
  // matching zero padding.
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

/// Stand-in Ventoy resources: random boot code and core image, and a small EFI blob.
inline std::filesystem::path make_resources(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  write_file(dir / "boot.img", random_bytes(512, 1));
  write_file(dir / "core.img", random_bytes(70000, 2));
  write_file(dir / "ventoy.disk.img", random_bytes(100000, 3));
  return dir;
}

/// A source that hands out `bytes` in pieces of at most 65536.
inline ReadSource source_of(const std::vector<std::uint8_t>& bytes) {
  // The position is shared, so copies of the source continue from one place. The bytes are held by
  // reference and must outlive it.
  auto pos = std::make_shared<std::size_t>(0);
  return [&bytes, pos](std::span<std::uint8_t> into) -> Result<std::size_t> {
    // With room to spare, 150000 bytes come out as 65536, 65536 and 18928, then 0 on each further
    // call.
    auto n = std::min({into.size(), bytes.size() - *pos, std::size_t{65536}});
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(*pos), n, into.begin());
    *pos += n;
    return n;
  };
}

}  // namespace ventoy::test
