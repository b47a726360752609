/*
 * Forwards the device calls to the operating system and manages descriptor ownership on top of
 * them. An Fd keeps the back-end next to its number, so duplicating and closing go to the same Raw
 * that opened it.
 */
#include "v4l2/raw.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace v4l2 {
namespace {

class SystemRaw final : public Raw {
 public:
  int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
  int close(int fd) override { return ::close(fd); }
  int dup(int fd) override { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }
  int ioctl(int fd, unsigned long request, void* arg) override {
    int rc;
    // A signal can interrupt the call, so EINTR is retried here and callers do not see it.
    do rc = ::ioctl(fd, request, arg);
    while (rc == -1 && errno == EINTR);
    return rc;
  }
  void* mmap(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset) override {
    return ::mmap(addr, length, prot, flags, fd, offset);
  }
  int munmap(void* addr, std::size_t length) override { return ::munmap(addr, length); }
  int poll(pollfd* fds, nfds_t count, int timeout_ms) override {
    return ::poll(fds, count, timeout_ms);
  }
};

}  // namespace

Raw& system_raw() {
  static SystemRaw raw;
  return raw;
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    // Closes the descriptor held so far, which would leak if overwritten.
    reset();
    raw_ = other.raw_;
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

std::expected<Fd, int> Fd::open(Raw& raw, const std::string& path, int flags, mode_t mode) {
  int fd = raw.open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno);
  return Fd(raw, fd);
}

std::expected<Fd, int> Fd::dup() const {
  // Without a back-end errno is set by hand, so an empty Fd fails with EBADF.
  int fd = raw_ ? raw_->dup(fd_) : (errno = EBADF, -1);
  if (fd < 0) return std::unexpected(errno);
  return Fd(*raw_, fd);
}

void Fd::reset() noexcept {
  // This check also protects raw_, which is null in a default-constructed Fd.
  if (fd_ >= 0) raw_->close(fd_);
  fd_ = -1;
}

}  // namespace v4l2
