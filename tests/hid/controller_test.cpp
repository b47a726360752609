#include "hid/controller.hpp"

#include "event_bus.hpp"
#include "fake_backend.hpp"
#include "support/async.hpp"

#include <gtest/gtest.h>

namespace tessery::hid {
namespace {

using namespace std::chrono_literals;
using tessery::test::run_async;
using tessery::test::sleep_for;
using test::FakeBackend;

MouseEvent move(int x) { return {MouseEventType::move, x, 0, {}, 0}; }
MouseEvent button(MouseEventType t) { return {t, 0, 0, MouseButton::left, 0}; }
KeyboardEvent key(std::uint8_t k) { return {KeyEventType::down, 0, k}; }

asio::awaitable<Result<std::shared_ptr<HidBackend>>> give(std::shared_ptr<FakeBackend> backend) {
  std::shared_ptr<HidBackend> b = std::move(backend);
  co_return Result<std::shared_ptr<HidBackend>>{std::move(b)};
}

BackendFactory factory_of(std::shared_ptr<FakeBackend> backend) {
  return [backend](BackendSpec) { return give(backend); };
}

BackendSpec otg_spec() { return {config::HidBackendKind::otg, "", 9600}; }

// Plain arguments only: GCC 12 mishandles capturing temporaries inside a co_await.
asio::awaitable<void> wait_for_events(FakeBackend* backend, std::size_t n) {
  for (int i = 0; i < 400 && backend->event_count() < n; ++i) co_await sleep_for(5ms);
}
asio::awaitable<void> wait_until_blocked(utils::BlockingPool* pool,
                                         std::shared_ptr<FakeBackend> backend) {
  auto job = pool->run([backend] {
    backend->wait_for_blocked();
    return true;
  });
  co_await std::move(job);
}

class HidControllerTest : public ::testing::Test {
 public:
  std::unique_ptr<HidController> make(asio::any_io_executor ex, BackendSpec spec,
                                      HidControllerOptions options = {}) {
    return std::make_unique<HidController>(ex, pool_, spec, factory_of(backend_), options);
  }
  utils::BlockingPool pool_{8};
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
};

TEST_F(HidControllerTest, WithoutBackendSendsFailAndResetSucceeds) {
  run_async([](HidControllerTest* t) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto c = t->make(ex, BackendSpec{});
    auto init = co_await c->init();
    EXPECT_TRUE(init);
    auto sent = co_await c->send_keyboard(key(0));
    EXPECT_EQ(sent.error().message(), "Bad request: HID backend not available");
    auto moved = co_await c->send_mouse(move(1));
    EXPECT_FALSE(moved);
    auto reset = co_await c->reset();
    EXPECT_TRUE(reset);
    auto state = co_await c->runtime_state();
    EXPECT_EQ(state.backend, "none");
    EXPECT_FALSE(state.available);
    EXPECT_EQ(t->backend_->event_count(), 0u);
  }(this));
}

TEST_F(HidControllerTest, EventsArriveInOrderAndAFailureDoesNotStopTheRest) {
  backend_->fail_event = 1;
  run_async(
      [](HidControllerTest* t) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto c = t->make(ex, otg_spec());
        auto init = co_await c->init();
        EXPECT_TRUE(init);
        for (std::uint8_t k = 0; k < 5; ++k) {
          auto sent = co_await c->send_keyboard(key(k));
          EXPECT_TRUE(sent);
        }
        auto consumer = co_await c->send_consumer({0xE9});
        EXPECT_TRUE(consumer);
        co_await wait_for_events(t->backend_.get(), 6);
      }(this),
      2);
  auto events = backend_->events();
  ASSERT_EQ(events.size(), 6u);
  for (std::uint8_t k = 0; k < 5; ++k) EXPECT_EQ(events[k], HidEvent{key(k)});
  EXPECT_EQ(events[5], HidEvent{ConsumerEvent{0xE9}});
}

// Queue of one; the back-end holds the first event, so one more fills the queue.
TEST_F(HidControllerTest, FullQueueDropsAfterTheWaitAndCollapsesMoves) {
  run_async(
      [](HidControllerTest* t) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto c = t->make(ex, otg_spec(), {.queue_capacity = 1});
        auto init = co_await c->init();
        EXPECT_TRUE(init);
        t->backend_->close_gate();
        auto first = co_await c->send_keyboard(key(1));
        EXPECT_TRUE(first);
        co_await wait_until_blocked(&t->pool_, t->backend_);
        auto queued = co_await c->send_mouse(button(MouseEventType::down));
        EXPECT_TRUE(queued);
        // Full now: a press waits for the send time-out, is dropped, and still succeeds.
        auto dropped = co_await c->send_mouse(button(MouseEventType::up));
        EXPECT_TRUE(dropped);
        for (int x = 1; x <= 10; ++x) {
          auto moved = co_await c->send_mouse(move(x));
          EXPECT_TRUE(moved);
        }
        t->backend_->open_gate();
        co_await wait_for_events(t->backend_.get(), 3);
        co_await sleep_for(50ms);
      }(this),
      2);
  auto events = backend_->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], HidEvent{key(1)});
  EXPECT_EQ(events[1], HidEvent{button(MouseEventType::down)});  // queued before the moves
  EXPECT_EQ(events[2], HidEvent{move(10)});                      // the one pending move, the latest
}

// A click queued before a burst of moves lands where it was made; a release that comes after
// the moves lands after them.
TEST_F(HidControllerTest, PendingMoveKeepsItsPlaceAmongQueuedEvents) {
  run_async(
      [](HidControllerTest* t) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto c = t->make(ex, otg_spec(), {.queue_capacity = 1, .send_timeout = 2s});
        auto init = co_await c->init();
        EXPECT_TRUE(init);
        t->backend_->close_gate();
        auto first = co_await c->send_keyboard(key(1));
        co_await wait_until_blocked(&t->pool_, t->backend_);
        auto down = co_await c->send_mouse(button(MouseEventType::down));
        for (int x = 1; x <= 3; ++x) {
          auto moved = co_await c->send_mouse(move(x));
          EXPECT_TRUE(moved);
        }
        t->pool_.submit([b = t->backend_] {
          std::this_thread::sleep_for(5ms);
          b->open_gate();
        });
        auto up = co_await c->send_mouse(button(MouseEventType::up));  // waits for room
        EXPECT_TRUE(first && down && up);
        co_await wait_for_events(t->backend_.get(), 4);
      }(this),
      2);
  auto events = backend_->events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1], HidEvent{button(MouseEventType::down)});
  EXPECT_EQ(events[2], HidEvent{move(3)});
  EXPECT_EQ(events[3], HidEvent{button(MouseEventType::up)});
}

TEST_F(HidControllerTest, ResetWaitsForRoomAndFailsWhenThereIsNone) {
  run_async(
      [](HidControllerTest* t) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto c = t->make(ex, otg_spec(), {.queue_capacity = 1, .reset_timeout = 300ms});
        auto init = co_await c->init();
        EXPECT_TRUE(init);
        t->backend_->close_gate();
        auto a = co_await c->send_keyboard(key(1));
        co_await wait_until_blocked(&t->pool_, t->backend_);
        auto b = co_await c->send_keyboard(key(2));
        EXPECT_TRUE(a && b);
        auto stuck = co_await c->reset();
        EXPECT_FALSE(stuck);
        if (!stuck) {
          EXPECT_EQ(stuck.error().kind(), AppError::Kind::service_unavailable);
        }

        // Room appears within the wait: the reset is queued, not dropped.
        t->pool_.submit([b = t->backend_] {
          std::this_thread::sleep_for(100ms);
          b->open_gate();
        });
        auto reset = co_await c->reset();
        EXPECT_TRUE(reset);
        co_await wait_for_events(t->backend_.get(), 3);
      }(this),
      2);
  auto events = backend_->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2], HidEvent{ResetEvent{}});
}

TEST_F(HidControllerTest, FailedInitMarksStateAndStatusChangesReachIt) {
  backend_->fail_init = true;
  run_async(
      [](HidControllerTest* t) -> asio::awaitable<void> {
        auto bus = std::make_shared<EventBus>();
        auto dirty = bus->subscribe_device_info_dirty();
        auto ex = co_await asio::this_coro::executor;
        auto c = t->make(ex, otg_spec());
        c->set_event_bus(bus);
        auto failed = co_await c->init();
        EXPECT_FALSE(failed);
        auto state = co_await c->runtime_state();
        EXPECT_FALSE(state.available);
        EXPECT_EQ(state.error_code, "init_failed");
        EXPECT_EQ(state.error, "Failed to initialize HID backend: Internal error: no device");
        EXPECT_FALSE(c->backend_available());

        t->backend_->fail_init = false;
        auto ok = co_await c->reload(otg_spec());
        EXPECT_TRUE(ok);
        state = co_await c->runtime_state();
        EXPECT_TRUE(state.available);
        EXPECT_TRUE(state.online);
        EXPECT_EQ(state.backend, "otg");
        t->backend_->set_leds({.caps_lock = true});
        t->backend_->set_screen_resolution(1280, 720);
        for (int i = 0; i < 200; ++i) {
          state = co_await c->runtime_state();
          if (state.screen_resolution) break;
          co_await sleep_for(5ms);
        }
        EXPECT_TRUE(state.led_state.caps_lock);
        EXPECT_EQ(state.screen_resolution, (ScreenResolution{1280, 720}));
        auto info = co_await collect_hid_info(*c);
        EXPECT_TRUE(info.led_state.caps_lock);
        EXPECT_EQ(info.backend, "otg");
      }(this),
      2);
}

TEST_F(HidControllerTest, ShutdownClosesTheQueueAndStopsTheBackend) {
  run_async(
      [](HidControllerTest* t) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto c = t->make(ex, otg_spec());
        auto init = co_await c->init();
        EXPECT_TRUE(init);
        co_await c->shutdown();
        EXPECT_TRUE(t->backend_->shut_down);
        auto state = co_await c->runtime_state();
        EXPECT_FALSE(state.available);
        EXPECT_EQ(state.error, "HID backend stopped");
        auto reset = co_await c->reset();  // no back-end any more: nothing to release
        EXPECT_TRUE(reset);
        auto sent = co_await c->send_event(HidEvent{key(1)});
        EXPECT_EQ(sent.error().message(), "Bad request: HID event queue closed");
      }(this),
      2);
}

}  // namespace
}  // namespace tessery::hid
