#include "hid/serial_ports.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace tessery::hid {
namespace {

using Ports = std::vector<std::string>;

TEST(SerialPorts, ChosenByNodeParentAndDriver) {
  std::vector<TtyDevice> devices = {
      {"ttyUSB0", "/dev/ttyUSB0", true, "ftdi_sio"},
      {"ttyS0", "/dev/ttyS0", true, "serial8250"},  // an absent UART: does not open
      {"ttyS1", "/dev/ttyS1", true, "serial8250"},
      {"ttyAMA0", "/dev/ttyAMA0", true, std::nullopt},  // a parent without a driver
      {"rfcomm0", "/dev/rfcomm0", false, std::nullopt},
      {"tty1", "/dev/tty1", false, std::nullopt},  // a virtual console
      {"ptmx", "/dev/ptmx", false, std::nullopt},
      {"ttyACM0", std::nullopt, true, "cdc_acm"},  // no node
      {"rfcomm1", std::nullopt, false, std::nullopt},
      {"ttyUSB0", "/dev/ttyUSB0", true, "ftdi_sio"},  // seen twice
  };
  Ports probed;
  auto opens = [&](const std::string& node) {
    probed.push_back(node);
    return node == "/dev/ttyS1";
  };
  EXPECT_EQ(select_serial_ports(devices, opens),
            (Ports{"/dev/rfcomm0", "/dev/ttyAMA0", "/dev/ttyS1", "/dev/ttyUSB0"}));
  // Only serial8250 ports are opened.
  EXPECT_EQ(probed, (Ports{"/dev/ttyS0", "/dev/ttyS1"}));
}

TEST(SerialPorts, OpensAt9600OnlyATerminal) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  EXPECT_TRUE(opens_at_9600(::ptsname(master)));
  ::close(master);

  auto file =
      std::filesystem::temp_directory_path() / ("serial-ports-" + std::to_string(::getpid()));
  std::ofstream{file} << "not a terminal";
  EXPECT_FALSE(opens_at_9600(file.string()));
  std::filesystem::remove(file);
  EXPECT_FALSE(opens_at_9600(file.string()));
}

// The machine decides what is listed (often nothing here); the shape holds either way.
TEST(SerialPorts, ListsExistingNodesSortedOnce) {
  auto ports = list_serial_ports();
  EXPECT_TRUE(std::ranges::is_sorted(ports));
  EXPECT_EQ(std::ranges::adjacent_find(ports), ports.end());
  for (auto& p : ports) EXPECT_TRUE(std::filesystem::exists(p)) << p;
}

}  // namespace
}  // namespace tessery::hid
