/*
 * Creates a raw pty pair, publishes its slave under a symlink and lets a test act as the peer on
 * the master. The master is non-blocking, so the reading methods wait in poll and not in read.
 * Closing the master marks it as -1, which the destructor checks.
 */
#include "fakes/pty_node.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

namespace tessery::test {

namespace fs = std::filesystem;

PtyNode::PtyNode(const fs::path& link) : link_(link) {
  termios raw{};
  ::cfmakeraw(&raw);
  if (::openpty(&master_, &slave_, nullptr, &raw, nullptr) != 0)
    throw std::runtime_error("openpty failed");
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  ::fcntl(master_, F_SETFL, O_NONBLOCK);
  std::error_code ec;
  // The error code keeps a missing link from throwing; create_symlink below does throw if the path
  // is still taken.
  fs::remove(link_, ec);
  fs::create_symlink(slave_path(), link_);
}

PtyNode::~PtyNode() {
  std::error_code ec;
  fs::remove(link_, ec);
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
}

fs::path PtyNode::slave_path() const { return ::ttyname(slave_); }

std::optional<std::vector<std::uint8_t>> PtyNode::read(std::size_t n,
                                                       std::chrono::milliseconds timeout) {
  std::vector<std::uint8_t> out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left counts as expired. Bytes collected so far are discarded, not
    // put back.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    std::uint8_t buf[256];
    // Asks only for what is missing, so later bytes stay queued for the next call.
    auto r = ::read(master_, buf, std::min(sizeof buf, n - out.size()));
    if (r > 0) out.insert(out.end(), buf, buf + r);
  }
  return out;
}

std::vector<std::uint8_t> PtyNode::drain() {
  std::vector<std::uint8_t> out;
  std::uint8_t buf[4096];
  while (true) {
    auto r = ::read(master_, buf, sizeof buf);
    if (r <= 0) {
      pollfd p{master_, POLLIN, 0};
      // Allows 20 ms for bytes still on their way before calling the master empty.
      if (::poll(&p, 1, 20) <= 0) break;
      continue;
    }
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

bool PtyNode::quiet(std::chrono::milliseconds wait) {
  pollfd p{master_, POLLIN, 0};
  // Only a timeout counts as quiet; waiting bytes are not consumed.
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
}

void PtyNode::write(std::vector<std::uint8_t> bytes) {
  if (::write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("pty write failed");
}

void PtyNode::stall(std::size_t chunk) {
  int fd = ::open(slave_path().c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  std::vector<std::uint8_t> filler(chunk, 0xEE);
  while (true) {
    pollfd p{fd, POLLOUT, 0};
    // No room for 50 ms means full. The filler stays queued, so a later read or drain gets it
    // first.
    if (::poll(&p, 1, 50) <= 0) break;
    if (::write(fd, filler.data(), filler.size()) < 0) break;
  }
  ::close(fd);
}

void PtyNode::hang_up() {
  ::close(master_);
  master_ = -1;
}

}  // namespace tessery::test
