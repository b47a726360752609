#include "hid/setup.hpp"

#include "event_bus.hpp"
#include "fakes/pty_node.hpp"
#include "otg/configfs.hpp"
#include "otg/service.hpp"
#include "support/async.hpp"

#include <gtest/gtest.h>

namespace tessery::hid {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const Bytes kKeyA{0, 0, 0x04, 0, 0, 0, 0, 0};

// From the `hid` section to bytes on the node: the gadget is built in a temporary configfs, the
// OTG back-end opens the nodes the gadget names (ptys standing in for what the kernel creates).
TEST(HidSetup, ConfiguredGadgetAndBackendCarryAKeyPress) {
  auto base = fs::temp_directory_path() / ("tessery-setup-" + std::to_string(::getpid()));
  fs::remove_all(base);
  otg::OtgRoots roots;
  roots.configfs = base / "usb_gadget";
  roots.udc_class = base / "udc";
  roots.dev = base / "dev";
  fs::create_directories(roots.configfs);
  fs::create_directories(roots.udc_class / "fe980000.usb");
  fs::create_directories(roots.dev);
  std::vector<std::unique_ptr<tessery::test::PtyNode>> nodes;
  for (int i = 0; i < 4; ++i)
    nodes.push_back(
        std::make_unique<tessery::test::PtyNode>(roots.dev / ("hidg" + std::to_string(i))));
  config::HidConfig hid;
  hid.backend = config::HidBackendKind::otg;
  utils::BlockingPool pool{4};
  tessery::test::run_async(
      [](utils::BlockingPool* pool, config::HidConfig hid, otg::OtgRoots roots,
         tessery::test::PtyNode* keyboard) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto bus = std::make_shared<EventBus>();
        auto services = co_await start_usb_gadget_and_hid(ex, *pool, hid, true, bus, roots);
        EXPECT_EQ(otg::read_configfs_attr(roots.configfs / "tessery", "UDC"), "fe980000.usb");
        EXPECT_TRUE(fs::exists(roots.configfs / "tessery" / "functions" / "mass_storage.usb0"));
        auto state = co_await services.controller->runtime_state();
        EXPECT_TRUE(state.available);
        EXPECT_TRUE(state.initialized);
        EXPECT_EQ(state.device, "fe980000.usb");
        KeyboardEvent a{KeyEventType::down, 0, 0};
        auto sent = co_await services.controller->send_keyboard(a);
        EXPECT_TRUE(sent);
        auto report = keyboard->read(8);
        EXPECT_EQ(report, kKeyA);
        co_await services.controller->shutdown();
      }(&pool, hid, roots, nodes[0].get()),
      2);
  nodes.clear();
  fs::remove_all(base);
}

// A gadget without HID functions leaves the controller without a back-end, marked init_failed.
TEST(HidSetup, OtgWithoutHidPathsIsReportedAndStartUpGoesOn) {
  auto base = fs::temp_directory_path() / ("tessery-setup-none-" + std::to_string(::getpid()));
  fs::remove_all(base);
  otg::OtgRoots roots;
  roots.configfs = base / "missing";
  roots.modprobe = "/bin/true";
  config::HidConfig hid;
  hid.backend = config::HidBackendKind::otg;
  utils::BlockingPool pool{2};
  tessery::test::run_async([](utils::BlockingPool* pool, config::HidConfig hid,
                              otg::OtgRoots roots) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto services = co_await start_usb_gadget_and_hid(ex, *pool, hid, false, nullptr, roots);
    auto state = co_await services.controller->runtime_state();
    EXPECT_FALSE(state.available);
    EXPECT_EQ(state.error_code, "init_failed");
    EXPECT_EQ(state.error,
              "Failed to initialize HID backend: Internal error: OTG HID paths are not available");
    co_await services.controller->shutdown();
  }(&pool, hid, roots));
  fs::remove_all(base);
}

}  // namespace
}  // namespace tessery::hid
