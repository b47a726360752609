#include "atx/wol.hpp"

#include "support/async.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

namespace tessery::atx {
namespace {

using test::run_async;
namespace fs = std::filesystem;

TEST(Wol, MacTexts) {
  const MacAddress want{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  for (const char* text :
       {"aa:bb:cc:dd:ee:ff", "AA-BB-CC-DD-EE-FF", "  aa:bb:cc:dd:ee:ff\t", "+aa:0bb:cc:dd:ee:ff"})
    EXPECT_EQ(parse_mac_address(text), want) << text;
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"AABBCCDDEEFF", "Invalid MAC address format: AABBCCDDEEFF"},
      {"aa:bb:cc:dd:ee", "Invalid MAC address: expected 6 parts, got 5"},
      {"aa:bb:cc:dd:ee:gg", "Invalid MAC address byte: GG"},
      {"aa-bb:cc:dd:ee:ff:00", "Invalid MAC address byte: AA-BB"},
      {"aa::cc:dd:ee:ff", "Invalid MAC address byte: "},
      {"aa:bb:cc:dd:ee:100", "Invalid MAC address byte: 100"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_mac_address(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().kind(), AppError::Kind::config);
    EXPECT_EQ(parsed.error().text(), c.error);
  }
}

TEST(Wol, NormalisedTexts) {
  EXPECT_EQ(normalize_mac_address(" aa-bb-cc-dd-ee-ff "), "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(normalize_mac_address("aabbccddeeff"), "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(normalize_mac_address("aabbccddeefg"), "AABBCCDDEEFG");
}

// Broadcasts reach every socket bound to the port with SO_REUSEADDR, so parallel runs each
// look for their own address.
int listener(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<std::vector<std::uint8_t>> receive_for(int fd, const MacAddress& mac) {
  for (int i = 0; i < 50; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return std::nullopt;
    std::vector<std::uint8_t> buf(2048);
    auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 12) continue;
    buf.resize(static_cast<std::size_t>(n));
    if (std::equal(mac.begin(), mac.end(), buf.begin() + 6)) return buf;
  }
  return std::nullopt;
}

TEST(Wol, MagicPacketGoesToPortsNineAndSeven) {
  int nine = listener(9), seven = listener(7);
  if (nine < 0 || seven < 0) GTEST_SKIP() << "ports 9 and 7 cannot be bound here";
  std::mt19937 rng{std::random_device{}()};
  MacAddress mac{0x02};
  for (std::size_t i = 1; i < 6; ++i) mac[i] = static_cast<std::uint8_t>(rng());
  auto text = fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", mac[0], mac[1], mac[2],
                          mac[3], mac[4], mac[5]);
  auto sent = send_magic_packet(text, std::nullopt);
  if (!sent && sent.error().text().find("unreachable") != std::string::npos)
    GTEST_SKIP() << "no route for broadcasts here";
  ASSERT_TRUE(sent) << sent.error().message();
  auto packet = magic_packet(mac);
  std::vector<std::uint8_t> want(packet.begin(), packet.end());
  EXPECT_EQ(receive_for(nine, mac), want);
  EXPECT_EQ(receive_for(seven, mac), want);
  ::close(nine);
  ::close(seven);
  EXPECT_EQ(want.size(), 102u);
}

TEST(Wol, InterfaceNamesAreCutAndCheckedBySystem) {
  auto sent = send_magic_packet("aa:bb:cc:dd:ee:ff", "no-such-interface-name");
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().text().starts_with("Failed to bind to interface no-such-interfa: "))
      << sent.error().text();
}

// The pool's result type has no empty state, which the test runner's completion needs.
asio::awaitable<std::optional<db::DbPool>> open_pool(fs::path dir) {
  auto pool = co_await db::open_database(std::move(dir));
  if (!pool) co_return std::nullopt;
  co_return *pool;
}

TEST(Wol, HistoryKeepsOneRowPerAddressAndTheNewestFifty) {
  auto dir = fs::temp_directory_path() / fmt::format("atx-wol-{}", ::getpid());
  fs::remove_all(dir);
  auto pool = run_async(open_pool(dir));
  ASSERT_TRUE(pool);
  for (int i = 0; i < 51; ++i) {
    // Older rows first, so the prune order does not depend on a tie within one second.
    std::vector<std::string> args{fmt::format("00:00:00:00:00:{:02X}", i),
                                  std::to_string(1000 + i)};
    ASSERT_TRUE(run_async(
        pool->execute_query("INSERT INTO wol_history VALUES (?1, CAST(?2 AS INTEGER))", args)));
  }
  ASSERT_TRUE(run_async(record_wol_history(*pool, "00:00:00:00:00:05")));
  auto rows = run_async(read_wol_history(*pool, 100));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 50u);
  EXPECT_EQ(rows->front().mac_address, "00:00:00:00:00:05");
  EXPECT_GT(rows->front().updated_at, 1'600'000'000);
  for (const auto& r : *rows) EXPECT_NE(r.mac_address, "00:00:00:00:00:00");  // the oldest went
  EXPECT_EQ(run_async(read_wol_history(*pool, 1))->size(), 1u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tessery::atx
