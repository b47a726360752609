#pragma once

#include <linux/videodev2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "event_bus.hpp"
#include "sysfs_tree.hpp"
#include "video/streamer/video_streamer.hpp"
#include "video_fixture.hpp"

namespace tessery::video::testing {

/// Real time plus an offset: waits only advance the offset, and tests step it by hand.
class SteppedClock final : public StreamerClock {
 public:
  time_point now() override {
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(offset_.load());
  }
  void sleep_for(std::chrono::milliseconds d, const std::atomic<bool>&) override {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(d);
    }
    notify();
    advance(d);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int poll(v4l2::Raw& raw, pollfd* fds, nfds_t count, std::chrono::milliseconds timeout) override {
    notify();
    int ready = raw.poll(fds, count, 1);
    if (ready == 0) advance(timeout);
    return ready;
  }
  void advance(std::chrono::nanoseconds d) { offset_.fetch_add(d.count()); }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  /// Called at the start of every wait, on the capture thread.
  void on_wait(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

 private:
  void notify() {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
    }
    if (hook) hook();
  }
  std::atomic<std::int64_t> offset_{0};
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::function<void()> hook_;
};

/// A streamer over the fake camera and a temporary device tree, with its own runtime threads
/// and blocking pool, and a recorder of every "stream.*" event.
struct StreamerRig {
  FakePlatform f;
  SysfsTree tree;
  SteppedClock clock;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  utils::BlockingPool pool{32};
  std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
  EventReceiver events = *bus->subscribe("stream.*");
  std::vector<SystemEvent> seen;
  std::shared_ptr<VideoStreamer> streamer;

  StreamerRig() {
    f.platform.dev_root = tree.dev;
    f.platform.sysfs_root = tree.sys;
    // Long enough that a loaded machine does not lose frames to it.
    f.platform.capture_timeout = std::chrono::milliseconds(250);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    StreamerEnv env;
    env.executor = io.get_executor();
    env.blocking = &pool;
    env.platform = &f.platform;
    env.clock = &clock;
    streamer = VideoStreamer::create(env);
    streamer->set_event_bus(bus);
  }
  ~StreamerRig() {
    run(stop_video_streaming(streamer));
    run(streamer->shutdown());
    f.camera.stop_pictures();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    pool.shutdown();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    std::promise<T> done;
    auto result = done.get_future();
    asio::co_spawn(io, std::move(task), [&done](std::exception_ptr e, T value) {
      if (e)
        done.set_exception(e);
      else
        done.set_value(std::move(value));
    });
    return result.get();
  }
  void run(asio::awaitable<void> task) {
    std::promise<void> done;
    auto result = done.get_future();
    asio::co_spawn(io, std::move(task), [&done](std::exception_ptr e) {
      if (e)
        done.set_exception(e);
      else
        done.set_value();
    });
    result.get();
  }

  /// A node in the device tree and in the camera model.
  std::string add(const std::string& name, fakes::FakeNodeConfig config = FakePlatform::uvc()) {
    config.path = tree.node(name, config.card.c_str(), config.driver);
    f.camera.add_node(config);
    return config.path;
  }

  void collect() {
    while (auto e = events.try_recv()) seen.push_back(std::move(*e));
  }
  /// Waits (at most `timeout`) until `pred` holds for the events seen so far.
  bool wait_for(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      collect();
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    collect();
    return pred();
  }
  template <class E>
  std::vector<E> all() const {
    std::vector<E> out;
    for (const auto& e : seen)
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    return out;
  }
  /// The published states as "state/reason".
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& e : all<StreamStateChanged>())
      out.push_back(e.state + (e.reason ? "/" + *e.reason : ""));
    return out;
  }
  bool saw_state(const std::string& text) const {
    auto s = states();
    return std::find(s.begin(), s.end(), text) != s.end();
  }
  bool state_is(StreamerState state) const { return streamer->state() == state; }
};

}  // namespace tessery::video::testing
