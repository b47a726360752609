/*
 * Drives AudioController from discovery to encoded packets on a fake ALSA with two cards, and
 * checks what callers see of it: results, the stored device, status, the monitor's error and bus
 * events. Each test is a coroutine that run_async runs to its end, with the controller on the same
 * executor. The recovery tests unplug and return devices through the fake, then follow the
 * controller by its events or by waiting several retry delays. Checks inside the coroutines use
 * EXPECT, because ASSERT expands to a plain return, which a coroutine cannot contain.
 */
#include "audio/controller.hpp"

#include "event_bus.hpp"
#include "fakes/fake_alsa.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"
#include "utils/watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace tessery::audio {
namespace {

using namespace std::chrono_literals;
using testing::FakeAlsa;
using testing::FakePcm;

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alsa.add_card(0, "PCH", "HDA Intel PCH", "HDA Intel PCH at 0xf7f10000 irq 32", {0});
    alsa.add(FakePcm{.name = "hw:0,0"});
    // Card 0 is listed first, so a choice of hw:1,0 comes from preferring the HDMI input and not
    // from the order.
    alsa.add_card(1, "HDMI", "HDMI Capture", "USB HDMI Capture at usb-1-2", {0});
    alsa.add(FakePcm{.name = "hw:1,0"});
    alsa.install();
  }

  // Not a coroutine: GCC 12 copies aggregate parameters of coroutines bitwise.
  std::shared_ptr<AudioController> make(asio::any_io_executor executor,
                                        const AudioControllerConfig& config) {
    AudioControllerEnv env;
    env.executor = std::move(executor);
    // Discovery reads its card files below the test's directory instead of the host's, so the
    // result does not depend on the machine.
    env.roots = AudioRoots::under(dir.path());
    // The short delay lets several recovery attempts fit into the sleeps of a few hundred
    // milliseconds below.
    env.retry_delay = 50ms;
    auto c = AudioController::create(std::move(env), config);
    c->set_event_bus(bus);
    return c;
  }

  // The next event of `topic` within a bounded time.
  static asio::awaitable<std::optional<SystemEvent>> next_event(EventReceiver& rx) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer{co_await asio::this_coro::executor, 20s};
    // Whichever finishes first cancels the other; index 0 is the receive. A timeout and a receive
    // without an event both give nullopt, so callers test the event before reading it.
    auto r = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
    if (r.index() != 0) co_return std::nullopt;
    auto& got = std::get<0>(r);
    if (!got) co_return std::nullopt;
    co_return *got;
  }

  test::TempDir dir;
  FakeAlsa alsa{dir.path()};
  std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
};

TEST_F(ControllerTest, StartsOnlyWhenEnabledAndChoosesTheHdmiInput) {
  // The closure that holds this is a temporary, and the coroutine reads it after each suspension.
  // It lives until the whole statement ends, and run_async returns only when the coroutine is
  // done.
  test::run_async([this]() -> asio::awaitable<void> {
    AudioControllerConfig off_config{.device = "", .enabled = false};
    asio::any_io_executor off_ex = co_await asio::this_coro::executor;
    auto off = make(off_ex, off_config);
    auto refused = co_await off->start_streaming();
    EXPECT_EQ(refused.error().message(), "Audio error: Audio is disabled");
    // Refusing to start because audio is off is not a fault, so the monitor records nothing.
    EXPECT_FALSE(off->monitor().error());

    // A device name of blanks counts as unset and leaves the choice to discovery.
    AudioControllerConfig c_config{.device = "  ", .enabled = true};
    asio::any_io_executor c_ex = co_await asio::this_coro::executor;
    auto c = make(c_ex, c_config);
    auto started = co_await c->start_streaming();
    EXPECT_TRUE(started) << started.error().message();
    EXPECT_EQ(c->config().device, "hw:1,0");  // discovery's choice is kept
    auto again = co_await c->start_streaming();
    EXPECT_TRUE(again);
    auto status = co_await c->status();
    EXPECT_TRUE(status.streaming);
    EXPECT_EQ(status.device, "hw:1,0");

    auto sub = co_await c->subscribe();
    EXPECT_TRUE(sub);
    // Taken before the stop, so the stop is a change this receiver has not seen yet.
    auto changes = c->stream_changes();
    auto packet = co_await sub->recv();
    EXPECT_TRUE(packet);
    auto stopped = co_await c->stop_streaming();
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(changes.has_changed());
    bool streaming = co_await c->is_streaming();
    EXPECT_FALSE(streaming);
    auto rest = co_await sub->recv();
    while (rest) rest = co_await sub->recv();  // then the end of the stream
    auto none = co_await c->subscribe();
    EXPECT_FALSE(none);
  }());
}

TEST_F(ControllerTest, SelectsEnumeratedDevicesOnlyAndStoresTheirNames) {
  test::run_async([this]() -> asio::awaitable<void> {
    AudioControllerConfig c_config{.device = "hw:0,0", .enabled = true};
    asio::any_io_executor c_ex = co_await asio::this_coro::executor;
    auto c = make(c_ex, c_config);
    // The text is the card's name and not a device name; what gets stored is the hw name it
    // resolves to.
    auto by_part = co_await c->select_device("HDMI Capture");
    EXPECT_EQ(by_part.value_or(""), "hw:1,0");
    EXPECT_EQ(c->config().device, "hw:1,0");
    auto empty = co_await c->select_device(" ");
    EXPECT_EQ(empty.error().kind(), AppError::Kind::bad_request);
    // This is not among the enumerated devices, so it is refused and the earlier choice stays
    // stored.
    auto missing = co_await c->select_device("file:'/tmp/x',raw");
    EXPECT_EQ(missing.error().message(), "Audio error: Audio device not found: file:'/tmp/x',raw");
    EXPECT_EQ(c->config().device, "hw:1,0");
    bool streaming = co_await c->is_streaming();
    EXPECT_FALSE(streaming);  // selecting while stopped starts nothing

    // A stored name that is not a hardware device is never opened.
    AudioControllerConfig plugin{.device = "tessery_plugin", .enabled = true};
    auto applied = co_await c->apply_config(plugin);
    EXPECT_NE(applied.error().message().find("not an ALSA hardware device"), std::string::npos);
    EXPECT_EQ(c->monitor().error()->first, "start_failed");
    co_await c->shutdown();
    EXPECT_FALSE(c->recovery_in_progress());
  }());
}

TEST_F(ControllerTest, RecoversWhenALostDeviceReturns) {
  test::run_async([this]() -> asio::awaitable<void> {
    // The subscriptions come before the fault, so that no event is sent unheard.
    auto lost = *bus->subscribe("stream.device_lost");
    auto reconnecting = *bus->subscribe("stream.reconnecting");
    auto recovered = *bus->subscribe("stream.recovered");
    AudioControllerConfig c_config{.device = "hw:1,0", .enabled = true};
    asio::any_io_executor c_ex = co_await asio::this_coro::executor;
    auto c = make(c_ex, c_config);
    // The stream manager's hook, told once the recovered stream can be subscribed.
    utils::WatchSender<int> hooked{0};
    auto calls = hooked.subscribe();
    // The hook refers to the local hooked, which is destroyed before c, so the shutdown at the end
    // must be awaited while both still exist.
    auto hook = std::make_shared<const StreamManagerHook>(
        [&hooked] { hooked.send_replace(hooked.borrow() + 1); });
    co_await c->set_stream_manager_hook(hook);
    auto started = co_await c->start_streaming();
    EXPECT_TRUE(started);
    EXPECT_EQ((co_await c->status()).state, AudioState::streaming);
    auto sub = co_await c->subscribe();
    alsa.set_fault("hw:1,0", "unplug");
    auto event = co_await next_event(lost);
    EXPECT_TRUE(event && std::holds_alternative<StreamDeviceLost>(*event));
    if (event) {
      EXPECT_EQ(std::get<StreamDeviceLost>(*event).device, "hw:1,0");
    }
    auto end = co_await sub->recv();
    while (end) end = co_await sub->recv();  // the old stream's listeners see it end
    EXPECT_EQ(c->monitor().error()->first, "device_lost");
    EXPECT_TRUE(c->recovery_in_progress());

    auto attempt = co_await next_event(reconnecting);
    EXPECT_TRUE(attempt && std::holds_alternative<StreamReconnecting>(*attempt));
    // The fault is still set, so no attempt on hw:1,0 can have succeeded and the status has to
    // read reconnecting.
    auto during = co_await c->status();
    EXPECT_EQ(audio_state_name(during.state), "audio_reconnecting");
    EXPECT_FALSE(during.streaming);
    EXPECT_EQ(calls.borrow(), 0);

    alsa.set_fault("hw:1,0", "unplug", false);
    auto back = co_await next_event(recovered);
    EXPECT_TRUE(back && std::holds_alternative<StreamRecovered>(*back));
    bool streaming = co_await c->is_streaming();
    EXPECT_TRUE(streaming);
    EXPECT_FALSE(c->monitor().error());
    auto status = co_await c->status();
    // hw:0,0 worked all along, so this name shows that the recovery waited for the lost device and
    // did not switch cards.
    EXPECT_EQ(status.device, "hw:1,0");
    EXPECT_EQ(audio_state_name(status.state), "streaming");

    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit{co_await asio::this_coro::executor, 20s};
    // The recovered event can arrive before the hook has run, so a call still missing is awaited,
    // for 20 seconds at most.
    if (calls.borrow() == 0) co_await (calls.changed() || limit.async_wait(asio::use_awaitable));
    EXPECT_EQ(calls.borrow(), 1);
    auto resubscribed = co_await c->subscribe();
    EXPECT_TRUE(resubscribed);
    co_await c->shutdown();
    EXPECT_EQ((co_await c->status()).state, AudioState::stopped);
  }());
}

TEST_F(ControllerTest, AStopEndsARecoveryForGood) {
  alsa.set_fault("hw:1,0", "unplug");
  // With both cards failing, no attempt can succeed by falling back to the other one.
  alsa.set_fault("hw:0,0", "unplug");
  test::run_async([this]() -> asio::awaitable<void> {
    AudioControllerConfig c_config{.device = "hw:1,0", .enabled = true};
    asio::any_io_executor c_ex = co_await asio::this_coro::executor;
    auto c = make(c_ex, c_config);
    auto failed = co_await c->start_streaming();
    EXPECT_FALSE(failed);
    EXPECT_TRUE(c->recovery_in_progress());
    co_await test::sleep_for(200ms);  // a few attempts
    auto stopped = co_await c->stop_streaming();
    EXPECT_TRUE(stopped);
    alsa.set_fault("hw:1,0", "unplug", false);
    alsa.set_fault("hw:0,0", "unplug", false);
    // Six retry delays with both devices back: a recovery that outlived the stop would have had
    // time to stream again.
    co_await test::sleep_for(300ms);
    bool streaming = co_await c->is_streaming();
    EXPECT_FALSE(streaming);
    EXPECT_FALSE(c->recovery_in_progress());
  }());
}

TEST_F(ControllerTest, QualityChangesTheRunningBitrate) {
  test::run_async([this]() -> asio::awaitable<void> {
    AudioControllerConfig c_config{
        .device = "hw:1,0", .enabled = true, .quality = AudioQuality::voice};
    asio::any_io_executor c_ex = co_await asio::this_coro::executor;
    auto c = make(c_ex, c_config);
    auto started = co_await c->start_streaming();
    EXPECT_TRUE(started);
    auto set = co_await c->set_quality(AudioQuality::high);
    EXPECT_TRUE(set);
    // Only the stored setting is checked here; the streamer tests measure what a new bitrate does
    // to the packets.
    EXPECT_EQ(c->config().quality, AudioQuality::high);
    co_await c->shutdown();
    auto stopped_change =
        co_await c->set_quality(AudioQuality::balanced);  // no stream: settings only
    EXPECT_TRUE(stopped_change);
  }());
}

}  // namespace
}  // namespace tessery::audio
