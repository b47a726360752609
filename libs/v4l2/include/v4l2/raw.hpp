#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>

namespace v4l2 {

/// The lowest seam of the layer: every system call made on a device node goes through one
/// Raw. Each member behaves as the system call of the same name: on failure it returns -1 (or
/// MAP_FAILED) and sets errno. The system back-end is the default; tests put a fake camera here.
class Raw {
 public:
  virtual ~Raw() = default;
  virtual int open(const char* path, int flags, mode_t mode) = 0;
  virtual int close(int fd) = 0;
  /// A close-on-exec duplicate.
  virtual int dup(int fd) = 0;
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
  virtual void* mmap(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset) = 0;
  virtual int munmap(void* addr, std::size_t length) = 0;
  virtual int poll(pollfd* fds, nfds_t count, int timeout_ms) = 0;
};

/// The real system calls.
Raw& system_raw();

/// An open device descriptor together with the back-end it belongs to; closes it when dropped.
class Fd {
 public:
  Fd() = default;
  Fd(Raw& raw, int fd) : raw_(&raw), fd_(fd) {}
  Fd(Fd&& other) noexcept : raw_(other.raw_), fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  /// Opens close-on-exec; gives the errno on failure.
  static std::expected<Fd, int> open(Raw& raw, const std::string& path, int flags, mode_t mode = 0);
  /// A close-on-exec duplicate on the same back-end; gives the errno on failure.
  std::expected<Fd, int> dup() const;

  int get() const noexcept { return fd_; }
  Raw& raw() const noexcept { return *raw_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset() noexcept;

 private:
  Raw* raw_ = nullptr;
  int fd_ = -1;
};

}  // namespace v4l2
