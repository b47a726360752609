#include "rustdesk/address.hpp"

#include <gtest/gtest.h>

namespace tessery::rustdesk {
namespace {

using boost::asio::ip::make_address;

std::string bytes_of(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(PeerAddress, Ipv4EncodingMatchesKnownVectorsAndDecodesBack) {
  Endpoint board(make_address("192.168.1.20"), 21118);
  auto low = encode_peer_address(board, 1000000);
  EXPECT_EQ(low, bytes_of({0xBE, 0x94, 0x80, 0x84, 0x1E, 0x00, 0x00, 0xD6, 0x21, 0x28}));
  auto high = encode_peer_address(board, 4294967295u);
  EXPECT_EQ(high, bytes_of({0x7D, 0x52, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x51, 0x03, 0x28, 0x02}));
  EXPECT_EQ(decode_peer_address(low), board);
  EXPECT_EQ(decode_peer_address(high), board);
}

TEST(PeerAddress, RoundTripsWhateverTheTimeStamp) {
  const Endpoint endpoints[] = {{make_address("0.0.0.0"), 0},
                                {make_address("255.255.255.255"), 65535},
                                {make_address("10.1.2.3"), 1},
                                {make_address("::ffff:192.0.2.7"), 443}};
  for (const auto& e : endpoints)
    for (std::uint32_t stamp : {0u, 1u, 65535u, 65536u, 123456789u, 0xFFFFFFFFu}) {
      auto decoded = decode_peer_address(encode_peer_address(e, stamp));
      ASSERT_TRUE(decoded);
      auto expected = e.address().is_v6() ? Endpoint(make_address("192.0.2.7"), e.port()) : e;
      EXPECT_EQ(*decoded, expected) << e << " stamp " << stamp;
    }
  EXPECT_EQ(decode_peer_address(encode_peer_address({make_address("127.0.0.1"), 8080})),
            Endpoint(make_address("127.0.0.1"), 8080));
}

TEST(PeerAddress, Ipv6AndOddLengths) {
  auto v6 = encode_peer_address({make_address("::1"), 21118}, 0);
  ASSERT_EQ(v6.size(), 18u);
  EXPECT_EQ(static_cast<std::uint8_t>(v6[16]), 0x7E);
  EXPECT_EQ(static_cast<std::uint8_t>(v6[17]), 0x52);
  EXPECT_EQ(decode_peer_address(v6), Endpoint(make_address("::1"), 21118));
  EXPECT_FALSE(decode_peer_address(std::string(17, '\x01')));
  EXPECT_FALSE(decode_peer_address(std::string(19, '\x01')));
  EXPECT_EQ(decode_peer_address(""), Endpoint(make_address("0.0.0.0"), 0));
}

TEST(ServerNames, DefaultPortsAndRelayChoice) {
  EXPECT_EQ(with_default_rendezvous_port(""), "");
  EXPECT_EQ(with_default_rendezvous_port("rs.example"), "rs.example:21116");
  EXPECT_EQ(with_default_rendezvous_port("rs.example:9000"), "rs.example:9000");
  EXPECT_EQ(with_default_rendezvous_port("::1"), "::1");

  EXPECT_EQ(with_default_relay_port("  "), std::nullopt);
  EXPECT_EQ(with_default_relay_port(" relay:1 "), "relay:1");
  EXPECT_EQ(with_default_relay_port("relay"), "relay:21117");

  struct Case {
    std::optional<std::string> configured;
    std::string requested, rendezvous;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"mine", "theirs", "rs:21116", "mine:21117"},
      {"  ", "theirs:5", "rs:21116", "theirs:5"},
      {std::nullopt, "", "rs.example:21116", "rs.example:21117"},
      {std::nullopt, "", "", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(effective_relay_server(c.configured, c.requested, c.rendezvous), c.expected)
        << c.requested;
}

TEST(ServerNames, NumericEndpoints) {
  EXPECT_EQ(parse_numeric_endpoint("127.0.0.1:21116"), Endpoint(make_address("127.0.0.1"), 21116));
  EXPECT_EQ(parse_numeric_endpoint("[::1]:5"), Endpoint(make_address("::1"), 5));
  EXPECT_FALSE(parse_numeric_endpoint("rs.example:21116"));
  EXPECT_FALSE(parse_numeric_endpoint("127.0.0.1:70000"));
  EXPECT_FALSE(parse_numeric_endpoint("127.0.0.1"));
}

}  // namespace
}  // namespace tessery::rustdesk
