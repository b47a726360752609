#include "hid/serial_ports.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace tessery::hid {
namespace {

// The machine decides what is listed (often nothing here); the shape holds either way.
TEST(SerialPorts, ListsExistingNodesSortedOnce) {
  auto ports = list_serial_ports();
  EXPECT_TRUE(std::ranges::is_sorted(ports));
  EXPECT_EQ(std::ranges::adjacent_find(ports), ports.end());
  for (auto& p : ports) EXPECT_TRUE(std::filesystem::exists(p)) << p;
}

}  // namespace
}  // namespace tessery::hid
