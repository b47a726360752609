/*
 * Plays the serial device on the master side of a pty, while the client opens the slave by name. A
 * background thread polls the master, cuts the bytes into frames, checks their sums, records them
 * under the mutex and writes replies to the same descriptor. Test threads steer the replies
 * through atomics and a locked set of failing commands.
 */
#include "fakes/fake_ch9329.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <numeric>
#include <stdexcept>

namespace tessery::test {

FakeCh9329::FakeCh9329() {
  termios raw{};
  ::cfmakeraw(&raw);
  if (::openpty(&master_, &slave_, nullptr, &raw, nullptr) != 0)
    throw std::runtime_error("openpty failed");
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  ::fcntl(master_, F_SETFL, O_NONBLOCK);
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

FakeCh9329::~FakeCh9329() {
  thread_.request_stop();
  // The thread polls master_, so it must end before the descriptors close; the 20 ms poll timeout
  // bounds its idle wait.
  thread_.join();
  ::close(master_);
  ::close(slave_);
}

std::filesystem::path FakeCh9329::port() const { return ::ttyname(slave_); }

std::vector<FakeCh9329::Frame> FakeCh9329::frames() const {
  std::lock_guard lock{mutex_};
  return frames_;
}

bool FakeCh9329::wait_frames(std::size_t n, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (frames().size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A last look counts a frame that came during the final sleep, and makes a zero timeout check
  // once.
  return frames().size() >= n;
}

void FakeCh9329::clear() {
  std::lock_guard lock{mutex_};
  frames_.clear();
}

void FakeCh9329::fail_command(std::uint8_t command) {
  std::lock_guard lock{mutex_};
  failing_.insert(command);
}

void FakeCh9329::answer(std::uint8_t command, std::vector<std::uint8_t> data) {
  std::vector<std::uint8_t> frame{0x57, 0xAB, 0x00, command,
                                  static_cast<std::uint8_t>(data.size())};
  frame.insert(frame.end(), data.begin(), data.end());
  // The sum covers header and data, modulo 256: 57 AB 00 82 01 00 adds up to 0x185, so 0x85 is
  // appended.
  frame.push_back(static_cast<std::uint8_t>(std::accumulate(frame.begin(), frame.end(), 0u)));
  [[maybe_unused]] auto n = ::write(master_, frame.data(), frame.size());
}

void FakeCh9329::run(std::stop_token stop) {
  std::vector<std::uint8_t> in;
  while (!stop.stop_requested()) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    std::uint8_t buf[256];
    auto r = ::read(master_, buf, sizeof buf);
    if (r <= 0) continue;
    in.insert(in.end(), buf, buf + r);
    while (in.size() >= 6) {
      // Resynchronises by dropping one byte at a time, so three stray bytes add three to
      // bad_frames_.
      if (in[0] != 0x57 || in[1] != 0xAB) {
        in.erase(in.begin());
        ++bad_frames_;
        continue;
      }
      std::size_t len = in[4];
      // An incomplete frame stays in the buffer until a later read completes it.
      if (in.size() < 6 + len) break;
      auto sum = static_cast<std::uint8_t>(
          std::accumulate(in.begin(), in.begin() + 5 + static_cast<long>(len), 0u));
      std::uint8_t command = in[3];
      std::vector<std::uint8_t> data(in.begin() + 5, in.begin() + 5 + static_cast<long>(len));
      bool good = sum == in[5 + len];
      in.erase(in.begin(), in.begin() + 6 + static_cast<long>(len));
      if (!good) {
        ++bad_frames_;
        if (!silent_) answer(command | 0xC0, {0xE3});  // checksum error
        continue;
      }
      bool failing;
      {
        std::lock_guard lock{mutex_};
        failing = failing_.count(command) > 0;
        // Recorded before the answer goes out, so a client holding its reply finds the frame
        // already in frames().
        if (command != 0x01) frames_.push_back({command, data});
      }
      if (command == 0x01) ++info_requests_;
      if (silent_) continue;
      if (failing)
        answer(command | 0xC0, {0xE5});
      else if (command == 0x01)
        answer(0x81, {0x30, 0x01, leds_, 0, 0, 0, 0, 0});
      else
        answer(command | 0x80, {0x00});
    }
  }
}

}  // namespace tessery::test
