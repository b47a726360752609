#include "rustdesk/login_places.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace tessery::rustdesk {
namespace {

boost::asio::ip::address address_of(char letter) {
  return boost::asio::ip::make_address_v4(
      static_cast<boost::asio::ip::address_v4::uint_type>(0x7F000000 + 2 + (letter - 'a')));
}

// Space-separated connections, oldest first: the letter is the address (upper case: one that
// logged in lately), then what it did: "f" failed a login, "h" heard from, "-" sent nothing; a
// trailing "'" one still starting.
std::vector<WaitingConnection> waiting(std::string_view list) {
  std::vector<WaitingConnection> out;
  for (std::size_t at = 0; at < list.size(); ++at) {
    if (list[at] == ' ') continue;
    WaitingConnection w;
    w.known = std::isupper(static_cast<unsigned char>(list[at]));
    w.address = address_of(static_cast<char>(std::tolower(static_cast<unsigned char>(list[at]))));
    char did = list[++at];
    w.failed_logins = did == 'f' ? 2 : 0;
    w.heard = did != '-';
    w.starting = at + 1 < list.size() && list[at + 1] == '\'';
    if (w.starting) ++at;
    out.push_back(w);
  }
  return out;
}

TEST(LoginPlaces, TheWeakestClaimMakesRoomOldestFirst) {
  constexpr std::size_t kRefused = std::string::npos;
  struct Case {
    std::string_view waiting;
    std::optional<std::size_t> close;  // kRefused: the newcomer is refused
  };
  // Bounds: 4 in all, 2 from one address; the newcomer is from "a".
  const Case cases[] = {
      {"", std::nullopt},
      {"bh' cf'", std::nullopt},
      // At the total bound: failed logins go before silence, silence before a stall.
      {"bh bh' c- cf", 3},
      {"bf' bh c- dh", 0},
      {"bf' bh c-' cf", 3},
      {"bh ch' dh' c-", 3},
      // Of equal claims, one that has had its time, then one from the address holding the most,
      // then the oldest.
      {"bh ch ch' e-'", 1},
      {"bf cf cf' dh'", 1},
      // Still starting: kept, unless its address holds two more places than the newcomer's; then
      // a silent one goes before a stalled one, and one heard from after it.
      {"bh' ch' dh' eh'", kRefused},
      {"b-' ch' d-' e-'", kRefused},
      {"b-' bh' bh' ch'", 0},
      {"bh' ch' ch' dh", 3},
      {"bh' ch' dh c-'", 3},
      // Of silent ones, one that has had its time goes before one just come.
      {"b-' c- bh' b-'", 1},
      // At its own address's bound: only its own make room, a silent one even while starting.
      {"af' bf ah'", 0},
      {"ah' bf ah'", kRefused},
      {"a-' bf ah'", 0},
      {"ah bf ah'", 0},
      // At the total bound, an address that holds a place takes only the place of a silent one:
      // its own, or one that had its time.
      {"bf a-' ch dh", 1},
      {"b- ah' c-' dh'", 0},
      {"bh' ah' c-' dh'", kRefused},
      {"bf af' ch dh", kRefused},
      {"bf ah ch dh", kRefused},
      {"ah' bh' bh' bh'", kRefused},
      // Both bounds: room is made at the address, which frees a place in all as well.
      {"bf ah' cf a-'", 3},
  };
  for (const auto& c : cases) {
    auto list = waiting(c.waiting);
    auto admission = admit_waiting(list, address_of('a'), {4, 2});
    if (c.close == kRefused) {
      EXPECT_FALSE(admission.admitted) << c.waiting;
      continue;
    }
    EXPECT_TRUE(admission.admitted) << c.waiting;
    EXPECT_EQ(admission.close, c.close) << c.waiting;
  }
}

// A newcomer from an address that logged in lately: no connection from an address that never
// did holds its place against it, however young; the places of its own kind are kept as for any
// newcomer. Newcomers from elsewhere leave the places of known addresses alone unless they failed.
TEST(LoginPlaces, AnAddressThatLoggedInBeforeGoesPastTheCrowd) {
  constexpr std::size_t kRefused = std::string::npos;
  struct Case {
    std::string_view waiting;
    bool known;  // the newcomer, from "a", logged in lately
    std::optional<std::size_t> close;
  };
  // Bounds: 4 in all, 2 from one address.
  const Case cases[] = {
      // The young crowd of one place per address, heard from or silent.
      {"bh' ch' dh' eh'", true, 0},
      {"bh' c-' dh' e-'", true, 1},
      {"bh' ch' dh' eh'", false, kRefused},
      // The weakest claim still goes first.
      {"bh' ch' df' eh'", true, 2},
      {"bh' ch' dh eh'", true, 2},
      // It holds a place already and takes one all the same (an unknown one takes silent ones
      // only).
      {"ah' bh' ch' dh'", true, 1},
      {"ah' bh' ch' dh'", false, kRefused},
      // Known addresses' young places are kept against it as against anyone, ...
      {"Bh' Ch' Dh' Eh'", true, kRefused},
      {"Bh' Ch' dh' Eh'", true, 2},
      // ... and against a newcomer from elsewhere even once they had their time, unless they
      // failed.
      {"Bh C- Dh Eh", false, kRefused},
      {"Bh Cf Dh Eh", false, 1},
      {"Bh Ch dh' Eh", false, kRefused},
      // At its own address's bound, its own connections only, as for any newcomer.
      {"ah' bh' ah'", true, kRefused},
      {"a-' bh' ah'", true, 0},
  };
  for (const auto& c : cases) {
    auto list = waiting(c.waiting);
    auto admission = admit_waiting(list, address_of('a'), {4, 2}, c.known);
    if (c.close == kRefused) {
      EXPECT_FALSE(admission.admitted) << c.waiting << " known=" << c.known;
      continue;
    }
    EXPECT_TRUE(admission.admitted) << c.waiting << " known=" << c.known;
    EXPECT_EQ(admission.close, c.close) << c.waiting << " known=" << c.known;
  }
}

// The crowd of guessers: 8 addresses, each at its bound, every place taken. Whatever stage each
// guessing connection is at, the client from a ninth address gets in, and takes the place of one
// that failed before any other.
TEST(LoginPlaces, GuessersAtEveryBoundGiveTheirPlacesUp) {
  std::vector<WaitingConnection> crowd;
  for (char letter = 'b'; letter <= 'i'; ++letter)
    for (int i = 0; i < 4; ++i) crowd.push_back({address_of(letter), 0, true, true});
  auto owner = address_of('a');
  auto crowded = admit_waiting(crowd, owner, {32, 4});
  EXPECT_EQ(crowded.close, 0u) << "all of them just came, from a few addresses";
  EXPECT_EQ(crowded.claim, PlaceClaim::crowded);
  EXPECT_FALSE(admit_waiting(crowd, address_of('c'), {32, 4}).admitted)
      << "one more from a crowded address competes with its own only";

  crowd[20].starting = false;
  EXPECT_EQ(admit_waiting(crowd, owner, {32, 4}).close, 20u)
      << "one had its time and still is not logged in";

  crowd[9].heard = false;
  crowd[9].starting = false;
  crowd[27].failed_logins = 1;
  auto failed = admit_waiting(crowd, owner, {32, 4});
  EXPECT_EQ(failed.close, 27u) << "the one that failed goes before the silent and stalled ones";
  EXPECT_EQ(failed.claim, PlaceClaim::failed);
  EXPECT_EQ(failed.closable, 32u);
}

// One IPv6 site, a /64, is one address here: its guessers share its four places, however many
// addresses they take from it.
TEST(LoginPlaces, AnIpv6SiteCountsAsOneAddress) {
  auto site = [](unsigned host) {
    return boost::asio::ip::make_address("2001:db8:1:2::" + std::to_string(host));
  };
  std::vector<WaitingConnection> waiting;
  for (unsigned host = 1; host <= 4; ++host) waiting.push_back({site(host), 1, true, true});
  auto admission = admit_waiting(waiting, site(77), {32, 4});
  EXPECT_EQ(admission.from_address, 4u);
  EXPECT_EQ(admission.close, 0u) << "room is made within the site";
  for (auto& w : waiting) w.failed_logins = 0;
  EXPECT_FALSE(admit_waiting(waiting, site(78), {32, 4}).admitted);
  EXPECT_TRUE(
      admit_waiting(waiting, boost::asio::ip::make_address("2001:db8:1:3::1"), {32, 4}).admitted)
      << "another /64";
  EXPECT_EQ(utils::source_address(boost::asio::ip::make_address("::ffff:192.0.2.7")),
            boost::asio::ip::make_address("192.0.2.7"));
}

// One place for each of 32 addresses, all just come: nobody holds more than the newcomer would,
// so it waits until one of them fails or has had its time.
TEST(LoginPlaces, AnAddressHoldingNoMoreThanTheNewcomerKeepsItsStartingPlace) {
  std::vector<WaitingConnection> crowd;
  for (unsigned i = 0; i < 32; ++i)
    crowd.push_back({boost::asio::ip::make_address_v4(0x7F000100 + i), 0, true, true});
  EXPECT_FALSE(admit_waiting(crowd, address_of('a'), {32, 4}).admitted);
  crowd[5].failed_logins = 1;
  EXPECT_EQ(admit_waiting(crowd, address_of('a'), {32, 4}).close, 5u);
}

// Forty addresses, each holding one young connection at any time: the owner's address, known,
// gets in however the places stand, and once in keeps its place against every one of them.
TEST(LoginPlaces, AYoungCrowdOfAnySizeLeavesTheOwnerAWayIn) {
  std::vector<WaitingConnection> crowd;
  for (unsigned i = 0; i < 32; ++i)
    crowd.push_back({boost::asio::ip::make_address_v4(0x7F000100 + i), 0, i % 2 == 0, true});
  auto owner = address_of('a');
  auto admission = admit_waiting(crowd, owner, {32, 4}, true);
  ASSERT_TRUE(admission.admitted);
  EXPECT_EQ(admission.claim, PlaceClaim::silent) << "a silent one goes before one heard from";
  crowd[*admission.close] = {owner, 0, true, true, true};
  // Newcomers from the crowd's addresses and from new ones, while every place is young and once
  // all had their time (the owner's login is slow): none takes the owner's place.
  for (bool starting : {true, false}) {
    for (auto& w : crowd) w.starting = starting;
    for (unsigned i = 0; i < 40; ++i) {
      auto next = admit_waiting(crowd, boost::asio::ip::make_address_v4(0x7F000100 + i), {32, 4});
      if (next.admitted) {
        EXPECT_NE(crowd[*next.close].address, owner) << i;
      }
    }
  }
}

}  // namespace
}  // namespace tessery::rustdesk
