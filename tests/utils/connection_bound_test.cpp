#include "utils/connection_bound.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessery::utils {
namespace {

// "a" and "b" are addresses; upper case: a connection that may be closed to make room.
std::vector<OpenConnection> connections(std::string_view list) {
  std::vector<OpenConnection> out;
  for (char c : list) {
    auto address = boost::asio::ip::make_address(c == 'a' || c == 'A' ? "127.0.0.2" : "::1");
    out.push_back({address, c == 'A' || c == 'B'});
  }
  return out;
}

TEST(ConnectionBound, ClosesTheOldestIdleOneWhereTheBoundIsReached) {
  struct Case {
    std::string_view open;
    std::optional<std::size_t> close;  // npos: refused
  };
  constexpr std::size_t kRefused = std::string::npos;
  // Bounds: 4 in all, 2 from one address; the newcomer is from "a".
  const Case cases[] = {
      {"", std::nullopt},
      {"Ab", std::nullopt},
      // At its own address's bound: the oldest idle one from there, never one from elsewhere.
      {"BaA", 2},
      {"BAA", 1},
      {"Baa", kRefused},
      // At the total bound: the oldest idle one from anywhere.
      {"abBB", 2},
      {"aBbB", 1},
      {"abbb", kRefused},
      // Both bounds: room is made at the address, which frees a place in all as well.
      {"BBaA", 3},
  };
  for (const auto& c : cases) {
    auto open = connections(c.open);
    auto admission = admit_connection(open, boost::asio::ip::make_address("127.0.0.2"), {4, 2});
    if (c.close == kRefused) {
      EXPECT_FALSE(admission.admitted) << c.open;
      continue;
    }
    EXPECT_TRUE(admission.admitted) << c.open;
    EXPECT_EQ(admission.close, c.close) << c.open;
  }
  auto admission =
      admit_connection(connections("aBab"), boost::asio::ip::make_address("127.0.0.2"), {8, 8});
  EXPECT_EQ(admission.open, 4u);
  EXPECT_EQ(admission.from_address, 2u);
}

}  // namespace
}  // namespace tessery::utils
