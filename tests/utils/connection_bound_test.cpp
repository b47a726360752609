#include "utils/connection_bound.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace tessery::utils {
namespace {

boost::asio::ip::address address_of(char letter) {
  return boost::asio::ip::make_address_v4(
      static_cast<boost::asio::ip::address_v4::uint_type>(0x7F000000 + 2 + (letter - 'a')));
}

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

// Space-separated connections, oldest first: the letter is the address, upper case one that may
// be closed, a trailing "'" one still starting, a trailing "*" one that signed in.
std::vector<OpenConnection> fair_connections(std::string_view list) {
  std::vector<OpenConnection> out;
  for (std::size_t at = 0; at < list.size(); ++at) {
    char c = list[at];
    if (c == ' ') continue;
    bool starting = at + 1 < list.size() && list[at + 1] == '\'';
    if (starting) ++at;
    bool signed_in = at + 1 < list.size() && list[at + 1] == '*';
    if (signed_in) ++at;
    char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back({address_of(letter), std::isupper(static_cast<unsigned char>(c)) != 0, starting,
                   signed_in});
  }
  return out;
}

TEST(ConnectionBound, FairAdmissionTakesFromTheAddressHoldingTheMostAndSparesNewcomers) {
  struct Case {
    char from;
    std::string_view open;
    std::optional<std::size_t> close;  // none: admitted as it is; kRefused: refused
  };
  constexpr std::size_t kRefused = std::string::npos;
  // Bounds: 6 in all, 3 from one address.
  const Case cases[] = {
      {'c', "A' B'", std::nullopt},
      // A newcomer from an address holding nothing: the address holding the most gives up its
      // oldest place, new or not, before any older one from an address holding fewer.
      {'c', "A B' B' b D' D'", 1},
      {'c', "P' A' A' A' B' B'", 1},
      // The newcomer once in: churn from addresses holding as few cannot close it.
      {'c', "P' A' A' B' B' D'", 1},
      {'a', "P' A' A' B' B' D'", kRefused},
      {'e', "P' A' B' C' D' F'", kRefused},
      // Past its fair time, an idle one goes, even from an address holding only it.
      {'e', "P' A' B' C' D F'", 4},
      {'a', "A P' B' b D' D'", 0},
      // At its own address's bound an address makes room from itself, however new.
      {'a', "B a' A' a D' D'", 2},
      {'a', "B a' a a D' D'", kRefused},
      // Every place plays: refused, and none that could be closed.
      {'d', "a a b b c c", kRefused},
      // A signed-in one gives way to no other address, however old or rich...
      {'e', "P* A' B' C' D' F'", kRefused},
      {'c', "A* A* A B' B' D'", 2},
      // ...but to one from its own address at that address's bound, when no other may go.
      {'a', "A* A'* a B' D' D'", 0},
      {'a', "A* a A' B' D' D'", 2},
  };
  for (const auto& c : cases) {
    auto open = fair_connections(c.open);
    auto admission = admit_fair_connection(open, address_of(c.from), {6, 3});
    if (c.close == kRefused) {
      EXPECT_FALSE(admission.admitted) << c.from << ": " << c.open;
      continue;
    }
    EXPECT_TRUE(admission.admitted) << c.from << ": " << c.open;
    EXPECT_EQ(admission.close, c.close) << c.from << ": " << c.open;
  }
  EXPECT_EQ(
      admit_fair_connection(fair_connections("a a b b c c"), address_of('d'), {6, 3}).closable, 0u);
  EXPECT_EQ(admit_fair_connection(fair_connections("P' A' B' C' D' F'"), address_of('e'), {6, 3})
                .closable,
            6u);
  EXPECT_EQ(admit_fair_connection(fair_connections("P* A' B'* C' D' F'"), address_of('e'), {6, 3})
                .closable,
            4u);
}

}  // namespace
}  // namespace tessery::utils
