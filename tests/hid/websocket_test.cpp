#include "hid/websocket.hpp"

#include "fake_backend.hpp"
#include "fakes/pty_node.hpp"
#include "hid/api.hpp"
#include "hid/otg_backend.hpp"
#include "support/async.hpp"

#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>

namespace tessery::hid {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

asio::awaitable<Result<std::shared_ptr<HidBackend>>> give(std::shared_ptr<HidBackend> backend) {
  co_return Result<std::shared_ptr<HidBackend>>{std::move(backend)};
}
BackendFactory factory_of(std::shared_ptr<HidBackend> backend) {
  return [backend](BackendSpec) { return give(backend); };
}
std::shared_ptr<utils::LogThrottler> throttle() {
  return std::make_shared<utils::LogThrottler>(std::chrono::seconds(1));
}

asio::awaitable<std::optional<std::uint8_t>> send(HidWebSocketSession& session, Bytes message) {
  auto op = session.on_binary(message);
  auto reply = co_await std::move(op);
  co_return reply;
}

TEST(HidWebSocketSession, WithoutBackendEveryMessageIsAnsweredUnavailable) {
  utils::BlockingPool pool{2};
  tessery::test::run_async([](utils::BlockingPool* pool) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto controller =
        std::make_shared<HidController>(ex, *pool, BackendSpec{}, factory_of(nullptr));
    auto init = co_await controller->init();
    EXPECT_TRUE(init);
    HidWebSocketSession session{controller, throttle()};
    EXPECT_EQ(session.open(), kHidWsUnavailable);
    Bytes key_a{0x01, 0x00, 0x04, 0x00};
    auto reply = co_await send(session, key_a);
    EXPECT_EQ(reply, kHidWsUnavailable);
    EXPECT_EQ(session.on_text(5), kHidWsTextRejected);
    co_await session.finish();
  }(&pool));
}

// GCC 12 rejects braced temporaries inside coroutine bodies here: the bytes live outside.
const std::vector<Bytes> kMessages = {
    {0x01, 0x00, 0x04, 0x02},                    // shift+A down
    {0x02, 0x00, 0x0A, 0x00, 0xFB, 0xFF, 0x00},  // move (10, -5)
    {0x02, 0x02, 0, 0, 0, 0, 0x00},              // left down
    {0x03, 0xCD, 0x00},                          // play/pause
    {0x07, 0x01},                                // not a message: logged, not answered
};
const Bytes kShiftA{0x02, 0, 0x04, 0, 0, 0, 0, 0};
const Bytes kMoveThenPress{0, 0x0A, 0xFB, 0, 0x01, 0, 0, 0};
const Bytes kPlayPause{0xCD, 0, 0, 0};
const Bytes kMove{0, 0x0A, 0xFB, 0};

// The whole path below the web layer: WebSocket messages in, report bytes out of the pty nodes.
TEST(HidWebSocketSession, MessagesBecomeReportsAndTheEndReleasesEverything) {
  auto root = fs::temp_directory_path() / ("tessery-ws-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "udc");
  std::vector<std::unique_ptr<tessery::test::PtyNode>> nodes;
  for (int i = 0; i < 4; ++i)
    nodes.push_back(std::make_unique<tessery::test::PtyNode>(root / ("hidg" + std::to_string(i))));
  OtgBackendConfig config;
  config.paths = {nodes[0]->link(), nodes[1]->link(), nodes[2]->link(), nodes[3]->link()};
  config.udc_class = root / "udc";
  auto backend = std::make_shared<OtgBackend>(config);
  utils::BlockingPool pool{4};
  std::array<tessery::test::PtyNode*, 4> pointers{nodes[0].get(), nodes[1].get(), nodes[2].get(),
                                                  nodes[3].get()};
  tessery::test::run_async(
      [](utils::BlockingPool* pool, std::shared_ptr<OtgBackend> backend,
         std::array<tessery::test::PtyNode*, 4> node) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto controller = std::make_shared<HidController>(
            ex, *pool, BackendSpec{config::HidBackendKind::otg}, factory_of(backend));
        auto init = co_await controller->init();
        EXPECT_TRUE(init);
        HidWebSocketSession session{controller, throttle()};
        EXPECT_EQ(session.open(), kHidWsAvailable);
        for (const auto& message : kMessages) {
          auto reply = co_await send(session, message);
          EXPECT_FALSE(reply);  // input is never answered
        }
        auto keyboard = node[0]->read(8);
        auto mouse = node[1]->read(8);
        auto consumer = node[3]->read(4);
        EXPECT_EQ(keyboard, kShiftA);
        EXPECT_EQ(mouse, kMoveThenPress);
        EXPECT_EQ(consumer, kPlayPause);
        session.on_close();
        co_await session.finish();  // the socket is gone: nothing may stay pressed
        auto released_keys = node[0]->read(8);
        auto released_buttons = node[1]->read(4);
        auto released_abs = node[2]->read(6);
        EXPECT_EQ(released_keys, Bytes(8, 0));
        EXPECT_EQ(released_buttons, Bytes(4, 0));
        EXPECT_EQ(released_abs, Bytes(6, 0));
        auto state = co_await controller->runtime_state();
        EXPECT_TRUE(state.online);
        co_await controller->shutdown();
      }(&pool, backend, pointers),
      2);
  nodes.clear();
  fs::remove_all(root);
}

// A host that stops reading the keyboard: key reports drop after the write wait, the queue keeps
// moving, and the mouse still gets its reports.
TEST(HidWebSocketSession, StalledKeyboardDoesNotBlockTheQueue) {
  auto root = fs::temp_directory_path() / ("tessery-ws-stall-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "udc");
  tessery::test::PtyNode keyboard{root / "hidg0"};
  tessery::test::PtyNode mouse{root / "hidg1"};
  OtgBackendConfig config;
  config.paths.keyboard = keyboard.link();
  config.paths.mouse_rel = mouse.link();
  config.udc_class = root / "udc";
  auto backend = std::make_shared<OtgBackend>(config);
  keyboard.stall();
  utils::BlockingPool pool{4};
  tessery::test::run_async(
      [](utils::BlockingPool* pool, std::shared_ptr<OtgBackend> backend,
         tessery::test::PtyNode* mouse) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto controller = std::make_shared<HidController>(
            ex, *pool, BackendSpec{config::HidBackendKind::otg}, factory_of(backend),
            HidControllerOptions{.queue_capacity = 4});
        auto init = co_await controller->init();
        EXPECT_TRUE(init);
        HidWebSocketSession session{controller, throttle()};
        for (int i = 0; i < 20; ++i) {
          auto reply = co_await send(session, kMessages[0]);
          EXPECT_FALSE(reply);
        }
        auto moved = co_await send(session, kMessages[1]);
        EXPECT_FALSE(moved);
        auto report = mouse->read(4);
        EXPECT_EQ(report, kMove);
        co_await controller->shutdown();
      }(&pool, backend, &mouse),
      2);
  fs::remove_all(root);
}

TEST(HidStatusJson, KeysInOrderAndAbsentValuesAsNull) {
  auto none = hid_status_json(initial_hid_state({}));
  EXPECT_EQ(
      none,
      R"({"available":false,"backend":"none","initialized":false,"online":false,"supports_absolute_mouse":false,)"
      R"("keyboard_leds_enabled":false,"led_state":{"num_lock":false,"caps_lock":false,"scroll_lock":false,)"
      R"("compose":false,"kana":false},"screen_resolution":null,"device":null,"error":null,"error_code":null})");
  auto ch9329 = initial_hid_state({config::HidBackendKind::ch9329, "/dev/ttyUSB0", 9600});
  ch9329.screen_resolution = ScreenResolution{1920, 1080};
  ch9329.led_state.caps_lock = true;
  auto json = nlohmann::ordered_json::parse(hid_status_json(ch9329));
  EXPECT_EQ(json["device"], "/dev/ttyUSB0");
  EXPECT_EQ(json["available"], true);
  EXPECT_EQ(json["screen_resolution"].dump(), "[1920,1080]");
  EXPECT_EQ(json["led_state"]["caps_lock"], true);
}

}  // namespace
}  // namespace tessery::hid
