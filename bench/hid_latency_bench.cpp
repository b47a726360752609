// Whole-path latency of one key press: a binary HID WebSocket message handed to the session,
// through the controller's queue and worker, the blocking pool and the OTG back-end, to the
// report bytes read on the pty master that stands in for /dev/hidg0. The peer is a bare write()
// of the same 8 bytes on the same kind of pty, measured in the same run.
#include "hid/controller.hpp"
#include "hid/otg_backend.hpp"
#include "hid/websocket.hpp"
#include "utils/blocking_pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tessery;
using Clock = std::chrono::steady_clock;

constexpr int kEvents = 10'000;

struct Pty {
  int master = -1;
  int slave = -1;
  Pty() {
    termios raw{};
    ::cfmakeraw(&raw);
    ::openpty(&master, &slave, nullptr, &raw, nullptr);
  }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  std::string slave_path() const { return ::ttyname(slave); }
};

// Reads whole 8-byte reports from the master and stamps each arrival.
class ReportReader {
 public:
  explicit ReportReader(int fd) : fd_(fd), thread_([this](std::stop_token st) { run(st); }) {}
  std::size_t count() const { return count_.load(std::memory_order_acquire); }
  Clock::time_point arrival(std::size_t i) const { return arrivals_[i]; }
  void wait_for(std::size_t n) const {
    while (count() < n) std::this_thread::yield();
  }

 private:
  void run(std::stop_token stop) {
    std::uint8_t buf[64];
    std::size_t pending = 0;
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      auto n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      auto now = Clock::now();
      pending += static_cast<std::size_t>(n);
      while (pending >= 8) {
        pending -= 8;
        arrivals_[count_.load(std::memory_order_relaxed)] = now;
        count_.fetch_add(1, std::memory_order_release);
      }
    }
  }
  int fd_;
  std::vector<Clock::time_point> arrivals_ = std::vector<Clock::time_point>(kEvents * 2 + 16);
  std::atomic<std::size_t> count_{0};
  std::jthread thread_;
};

struct Stats {
  double p50_us;
  double p99_us;
};

Stats stats(std::vector<Clock::duration> samples) {
  std::ranges::sort(samples);
  auto us = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
  return {us(samples[samples.size() / 2]), us(samples[samples.size() * 99 / 100])};
}

Stats bare_write_peer() {
  Pty pty;
  int fd = ::open(pty.slave_path().c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  ReportReader reader{pty.master};
  std::vector<Clock::duration> samples;
  std::uint8_t report[8] = {0, 0, 0x04, 0, 0, 0, 0, 0};
  for (int i = 0; i < kEvents; ++i) {
    auto t0 = Clock::now();
    [[maybe_unused]] auto n = ::write(fd, report, sizeof report);
    reader.wait_for(static_cast<std::size_t>(i) + 1);
    samples.push_back(reader.arrival(static_cast<std::size_t>(i)) - t0);
  }
  ::close(fd);
  return stats(std::move(samples));
}

asio::awaitable<Result<std::shared_ptr<hid::HidBackend>>> give(std::shared_ptr<hid::HidBackend> b) {
  co_return Result<std::shared_ptr<hid::HidBackend>>{std::move(b)};
}

asio::awaitable<void> drive(hid::HidWebSocketSession* session, ReportReader* reader,
                            std::vector<Clock::duration>* samples, utils::BlockingPool* pool) {
  static const std::vector<std::uint8_t> down{0x01, 0x00, 0x04, 0x00};
  static const std::vector<std::uint8_t> up{0x01, 0x01, 0x04, 0x00};
  for (int i = 0; i < kEvents; ++i) {
    auto t0 = Clock::now();
    auto op = session->on_binary(i % 2 ? up : down);
    co_await std::move(op);
    auto wait = pool->run([reader, i] {
      reader->wait_for(static_cast<std::size_t>(i) + 1);
      return true;
    });
    co_await std::move(wait);
    samples->push_back(reader->arrival(static_cast<std::size_t>(i)) - t0);
  }
  co_await session->finish();
}

Stats through_the_hid_path() {
  auto dir = fs::temp_directory_path() / ("tessery-hid-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "udc");
  Pty keyboard;
  fs::create_symlink(keyboard.slave_path(), dir / "hidg0");
  hid::OtgBackendConfig config;
  config.paths.keyboard = dir / "hidg0";
  config.udc_class = dir / "udc";
  auto backend = std::make_shared<hid::OtgBackend>(config);
  ReportReader reader{keyboard.master};

  asio::io_context io;
  utils::BlockingPool pool{4};
  std::vector<Clock::duration> samples;
  auto controller = std::make_shared<hid::HidController>(
      io.get_executor(), pool, hid::BackendSpec{config::HidBackendKind::otg},
      [backend](hid::BackendSpec) { return give(backend); });
  hid::HidWebSocketSession session{controller,
                                   std::make_shared<utils::LogThrottler>(std::chrono::seconds(1))};
  auto main = [](std::shared_ptr<hid::HidController> c, hid::HidWebSocketSession* s,
                 ReportReader* r, std::vector<Clock::duration>* out,
                 utils::BlockingPool* p) -> asio::awaitable<void> {
    auto init = co_await c->init();
    if (!init) {
      std::fprintf(stderr, "init failed: %s\n", init.error().message().c_str());
      co_return;
    }
    co_await drive(s, r, out, p);
    co_await c->shutdown();
  };
  asio::co_spawn(io, main(controller, &session, &reader, &samples, &pool),
                 [&](std::exception_ptr) { controller.reset(); });
  std::thread second{[&] { io.run(); }};
  io.run();
  second.join();
  fs::remove_all(dir);
  return stats(std::move(samples));
}

}  // namespace

int main() {
  auto peer = bare_write_peer();
  auto path = through_the_hid_path();
  std::printf("HID key press, WebSocket message -> report on the pty, %d events\n", kEvents);
  std::printf("  bare write() on a pty (peer): p50 %8.1f us  p99 %8.1f us\n", peer.p50_us,
              peer.p99_us);
  std::printf("  through the HID path:         p50 %8.1f us  p99 %8.1f us\n", path.p50_us,
              path.p99_us);
  std::printf("  ratio to the peer:            p50 %8.2f     p99 %8.2f\n",
              path.p50_us / peer.p50_us, path.p99_us / peer.p99_us);
  return 0;
}
