/*
 * Builds small fake /dev and /sys trees in the temporary directory and checks which nodes the
 * listings pick up and the exact JSON they give. The later tests need no files: they pass text or
 * structs straight to the relay check, the USB bus lookup, the inventory writer and the history
 * limit. Each tree has the process id in its name and is removed before and after use, so runs do
 * not mix.
 */
#include "web/handlers/devices.hpp"

#include "web/handlers/atx.hpp"
#include "web/handlers/inventory.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace tessery::web::handlers {
namespace {

namespace fs = std::filesystem;

TEST(AtxDevices, ListsChipsRelayBoardsAndSerialPortsOfATree) {
  auto root = fs::temp_directory_path() / fmt::format("atx-devices-{}", ::getpid());
  fs::remove_all(root);
  fs::create_directories(root / "dev");
  // Created out of order, while the expected lists are sorted by name. tty0 must not count as a
  // serial port.
  for (const char* name :
       {"gpiochip1", "gpiochip0", "hidraw0", "hidraw1", "hidraw2", "ttyUSB0", "ttyACM0", "tty0"})
    std::ofstream{root / "dev" / name};
  // Only the text of hidraw0 marks a relay board. hidraw1 is some other HID device and hidraw2
  // gets no uevent file at all, so both stay out of usb_relays.
  struct Uevent {
    const char* node;
    const char* text;
  } uevents[] = {{"hidraw0", "HID_NAME=usbrelay2\n"},
                 {"hidraw1", "HID_ID=0003:0000046D:0000C52B\n"}};
  for (auto& u : uevents) {
    fs::create_directories(root / "sys" / u.node / "device");
    std::ofstream{root / "sys" / u.node / "device" / "uevent"} << u.text;
  }
  // ttyUSB0 is in the tree and also passed in, yet comes out once; ttyS1 is known only from the
  // passed list and is kept. Paths read /dev although the nodes lie under the temporary root.
  auto devices = list_atx_devices({root / "dev", root / "sys"}, {"/dev/ttyUSB0", "/dev/ttyS1"});
  EXPECT_EQ(devices.to_json(),
            R"({"gpio_chips":["/dev/gpiochip0","/dev/gpiochip1"],"usb_relays":["/dev/hidraw0"],)"
            R"("serial_ports":["/dev/ttyACM0","/dev/ttyS1","/dev/ttyUSB0"]})");
  EXPECT_EQ(list_atx_devices({root / "none", root / "sys"}, {"/dev/ttyS0"}).to_json(),
            R"({"gpio_chips":[],"usb_relays":[],"serial_ports":["/dev/ttyS0"]})");
  fs::remove_all(root);
}

// One USB device directory per case: what its attributes hold and the JSON entry they give
// (empty: the directory is not listed).
TEST(UsbDevices, AttributesOfEachDirectory) {
  auto root = fs::temp_directory_path() / fmt::format("usb-devices-{}", ::getpid());
  fs::remove_all(root);
  // A leading blank in busnum, or a devnum of 4294967296 (one above the 32-bit maximum), drops the
  // whole directory. Optional attributes only drop themselves: a product that is not UTF-8 or an
  // authorized of 256 is missing from the JSON.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> attributes;
    const char* json;
  } cases[] = {
      {"1-1",
       {{"busnum", "1\n"}, {"devnum", "7\n"}, {"idVendor", "16c0\n"}, {"idProduct", "05df\n"},
        {"product", "  USBRelay2 \n"}, {"authorized", " 1 \n"}},
       R"({"bus_num":1,"dev_num":7,"id_vendor":"16c0","id_product":"05df","product":"  USBRelay2",)"
       R"("authorized":true})"},
      {"1-2",
       {{"busnum", "+1"}, {"devnum", "8"}, {"product", "bad \xff text"}, {"authorized", "0"},
        {"speed", "12"}},
       R"({"bus_num":1,"dev_num":8,"id_vendor":"","id_product":"","speed":"12","authorized":false})"},
      {"1-3", {{"busnum", "1"}, {"devnum", "9"}, {"authorized", "256"}},
       R"({"bus_num":1,"dev_num":9,"id_vendor":"","id_product":""})"},
      {"1-0:1.0", {{"bInterfaceClass", "03"}}, ""},
      {"1-4", {{"busnum", " 1"}, {"devnum", "2"}}, ""},
      {"1-5", {{"busnum", "1"}, {"devnum", "4294967296"}}, ""},
  };
  for (const auto& c : cases) {
    auto dir = root / "devices" / c.name;
    fs::create_directories(dir);
    for (const auto& [name, text] : c.attributes) std::ofstream{dir / name} << text;
    auto listed = usb_devices_json(list_usb_devices({root / "devices", root / "none"}));
    EXPECT_EQ(listed, *c.json ? fmt::format("[{}]", c.json) : "[]") << c.name;
    fs::remove_all(dir);
  }
  EXPECT_EQ(usb_devices_json(list_usb_devices({root / "absent", root / "none"})), "[]");
  fs::remove_all(root);
}

TEST(AtxDevices, RelayMarks) {
  // Vendor and product match in either case, with or without leading zeros: 000016C0:000005DF and
  // 16c0/5df both count.
  for (const char* yes : {"HID_ID=0003:000016C0:000005DF", "hid_id=0003:00005131:00002007",
                          "PRODUCT=16c0/5df/100", "HID_NAME=USB Relay", "x 5131:2007"})
    EXPECT_TRUE(is_usb_relay_uevent(yes)) << yes;
  for (const char* no : {"HID_ID=0003:0000046D:0000C52B", "HID_NAME=Keyboard", ""})
    EXPECT_FALSE(is_usb_relay_uevent(no)) << no;
}

TEST(Inventory, UsbBusFromBusInfo) {
  // The bus is what follows the last dash, so usb-xhci-hcd.0.auto-1.2 gives 1.2. An empty rest, or
  // one starting with a letter, gives none.
  struct Case {
    const char* bus_info;
    std::optional<std::string> bus;
  } cases[] = {{"usb-xhci-hcd.0.auto-1.2", "1.2"}, {"usb-fc880000.usb-1", "1"},
               {"platform:rkcif", std::nullopt},   {"usb-fc880000.usb-", std::nullopt},
               {"usb-abc-x1", std::nullopt},       {"usb-", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(usb_bus_of(c.bus_info), c.bus) << c.bus_info;
}

TEST(Inventory, AnswerShape) {
  DeviceInventory empty;
  EXPECT_EQ(
      devices_json(empty),
      R"({"video":[],"serial":[],"audio":[],"udc":[],"extensions":{"ttyd_available":false,"rustdesk_available":true}})");
  DeviceInventory inv;
  video::VideoDeviceInfo camera;
  camera.path = "/dev/video0";
  camera.name = "Cam";
  camera.driver = "uvcvideo";
  camera.bus_info = "usb-xhci-hcd.0.auto-1.2";
  // JSON has no infinity, so the middle rate must come out as null.
  camera.formats.push_back({video::PixelFormat::Mjpeg,
                            "Motion-JPEG",
                            {{1920, 1080, {60.0, std::numeric_limits<double>::infinity(), 30.0}}}});
  inv.video.push_back(camera);
  inv.serial = {"/dev/ttyUSB0"};
  inv.udc = {"fe980000.usb"};
  EXPECT_EQ(
      devices_json(inv),
      R"({"video":[{"path":"/dev/video0","name":"Cam","driver":"uvcvideo","formats":[{"format":"MJPEG",)"
      R"("description":"Motion-JPEG","resolutions":[{"width":1920,"height":1080,"fps":[60.0,null,30.0]}]}],)"
      R"("usb_bus":"1.2","has_signal":true}],"serial":[{"path":"/dev/ttyUSB0","name":"ttyUSB0"}],"audio":[],)"
      R"("udc":[{"name":"fe980000.usb"}],"extensions":{"ttyd_available":false,"rustdesk_available":true}})");
}

TEST(WolHistory, Limits) {
  // A missing limit means 5, and numbers out of range are pulled in: 0 becomes 1, 500 becomes 50.
  // A limit given twice is refused.
  struct Case {
    const char* query;
    std::int64_t limit;  // 0: refused
  } cases[] = {{"", 5},      {"limit=0", 1},  {"limit=500", 50}, {"limit=7&x=1", 7},
               {"x=abc", 5}, {"limit=-1", 0}, {"limit=abc", 0},  {"limit=1&limit=2", 0},
               {"limit=", 0}};
  for (const auto& c : cases) {
    auto limit = wol_history_limit(c.query);
    if (c.limit == 0) {
      ASSERT_FALSE(limit) << c.query;
      EXPECT_TRUE(limit.error().starts_with("Failed to deserialize query string")) << c.query;
    } else {
      EXPECT_EQ(limit, c.limit) << c.query;
    }
  }
}

}  // namespace
}  // namespace tessery::web::handlers
