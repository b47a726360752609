/*
 * Checks the rules that decide how a parsed RTSP request is treated: whether its URI names the
 * configured stream, whether its Basic credentials are the expected ones, and which interleaved
 * channel its Transport header asks for. The path, header and transport tests each walk a table,
 * with a SCOPED_TRACE per row so that a failure points to its input. Header rows pass through
 * parse_rtsp_request first, so the credentials code gets a request built by the real parser.
 */
#include "rtsp/request_rules.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include <string>
#include <vector>

namespace tessery::rtsp {
namespace {

// The asterisk is accepted for OPTIONS but not for DESCRIBE. Slashes around the configured path do
// not count, so /live/ and live name the same stream. The trackID=0 suffix is accepted for SETUP
// and TEARDOWN, after the path or directly after the host, yet livetrackID=0 fails because no
// slash separates the two.
TEST(RequestPath, TableOfUris) {
  struct Case {
    const char* method;
    const char* uri;
    const char* configured;
    bool matches;
  };
  const std::vector<Case> cases{
      {"OPTIONS", "*", "/", true},
      {"OPTIONS", " * ", "live", true},
      {"DESCRIBE", "*", "live", false},
      {"DESCRIBE", "rtsp://10.0.0.1:8554/live", "live", true},
      {"DESCRIBE", "rtsp://10.0.0.1:8554/live/", "/live/", true},
      {"DESCRIBE", "rtsp://10.0.0.1:8554/live?x=1", "live", true},
      {"DESCRIBE", "rtsp://10.0.0.1:8554/live#frag", "live", true},
      {"DESCRIBE", "/live", "live", true},
      {"DESCRIBE", "rtsp://10.0.0.1:8554", "live", false},
      {"DESCRIBE", "rtsp://10.0.0.1:8554/other", "live", false},
      {"DESCRIBE", "rtsp://10.0.0.1:8554/live/trackID=0", "live", false},
      {"SETUP", "rtsp://10.0.0.1:8554/live/trackID=0", "live", true},
      {"SETUP", "rtsp://10.0.0.1:8554/trackID=0", "live", true},
      {"TEARDOWN", "rtsp://10.0.0.1:8554/live/trackID=0", "live", true},
      {"SETUP", "rtsp://10.0.0.1:8554/livetrackID=0", "live", false},
      {"SETUP", "rtsp://10.0.0.1:8554/live/trackID=1", "live", false},
      {"DESCRIBE", "rtsp://10.0.0.1:8554/", "/", false},
      {"DESCRIBE", "rtsp://10.0.0.1:8554/a/b", "a/b", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.method << " " << c.uri << " against " << c.configured);
    EXPECT_EQ(request_path_matches(c.method, c.uri, c.configured), c.matches);
  }
}

// The length from sodium_base64_encoded_len includes the terminating NUL that sodium_bin2base64
// writes, so pop_back has to remove it: u:p needs five bytes and leaves the four characters dTpw.
std::string basic(std::string_view plain) {
  std::string out(sodium_base64_encoded_len(plain.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(plain.data()),
                    plain.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

TEST(BasicCredentials, TableOfAuthorizationHeaders) {
  struct Case {
    std::string header;  // empty: no Authorization header
    std::optional<std::pair<std::string, std::string>> parsed;
  };
  // The pair is split at the first colon, so user:pa:ss keeps pa:ss as the password. In the
  // substr(1) row only the encoded part loses a character: 12 characters become 11, which is no
  // whole number of base64 groups. The literal with the 0xFF byte is written in two pieces because
  // a hex escape would otherwise swallow the e after it.
  const std::vector<Case> cases{
      {"Basic " + basic("user:pass"), std::pair{"user", "pass"}},
      {"BASIC " + basic("user:pass"), std::pair{"user", "pass"}},
      {"basic   " + basic("user:pa:ss") + "  ", std::pair{"user", "pa:ss"}},
      {"Basic " + basic(":"), std::pair{"", ""}},
      {"Basic " + basic("user:"), std::pair{"user", ""}},
      {"", std::nullopt},
      {"Basic", std::nullopt},
      {"Basics " + basic("user:pass"), std::nullopt},
      {"Digest " + basic("user:pass"), std::nullopt},
      {"Basic " + basic("nocolon"), std::nullopt},
      {"Basic not*base64", std::nullopt},
      {"Basic " + basic("user:pass").substr(1), std::nullopt},
      {"Basic " + basic("us\xff"
                        "er:pass"),
       std::nullopt},  // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    std::string block = "DESCRIBE x RTSP/1.0\r\n";
    if (!c.header.empty()) block += "Authorization: " + c.header + "\r\n";
    auto request = parse_rtsp_request(block + "\r\n").value();
    auto got = parse_basic_credentials(request);
    // Must be an ASSERT: past it, a present result means c.parsed can be dereferenced too.
    ASSERT_EQ(got.has_value(), c.parsed.has_value());
    if (!got) continue;
    EXPECT_EQ(got->username, c.parsed->first);
    EXPECT_EQ(got->password, c.parsed->second);
  }
}

// The user name is trimmed and decides whether authentication is on at all. The password is kept
// with its spaces, and a missing one becomes the empty string, so a client then has to send the
// name with nothing after the colon.
TEST(BasicCredentials, ExpectedPairFollowsTheConfiguration) {
  config::RtspConfig c;
  EXPECT_FALSE(expected_credentials(c));
  c.username = "   ";
  c.password = "x";
  EXPECT_FALSE(expected_credentials(c)) << "a blank user name means no authentication";
  c.username = " admin ";
  c.password = " p ";
  auto both = expected_credentials(c).value();
  EXPECT_EQ(both.username, "admin");
  EXPECT_EQ(both.password, " p ") << "the password is used as configured";
  c.password.reset();
  EXPECT_EQ(expected_credentials(c).value().password, "");

  Credentials want{"admin", "secret"};
  EXPECT_TRUE(credentials_match({"admin", "secret"}, want));
  EXPECT_FALSE(credentials_match({"admin", "secret2"}, want));
  EXPECT_FALSE(credentials_match({"admin", "secre"}, want));
  EXPECT_FALSE(credentials_match({"Admin", "secret"}, want));
  // User name and password are compared separately. Joined, both sides would read adminsecret and
  // match.
  EXPECT_FALSE(credentials_match({"adminsecret", ""}, {"admin", "secret"}));
}

TEST(Transport, TableOfTransportHeaders) {
  struct Case {
    const char* value;
    bool accepted;
    unsigned channel;
  };
  // The channel is the first number of the pair and has to fit in one byte: 255 is kept, while 256
  // falls back to 0 like an unreadable or missing value. A bad number does not refuse the
  // transport. With several comma-separated offers the TCP one is picked, here giving channel 6
  // although a UDP offer comes first.
  const std::vector<Case> cases{
      {"RTP/AVP/TCP;unicast;interleaved=0-1", true, 0},
      {"RTP/AVP/TCP;unicast;interleaved=4-5", true, 4},
      {"RTP/AVP;interleaved=2-3", true, 2},
      {"RTP/AVP/TCP;unicast;interleaved=255", true, 255},
      {"RTP/AVP/TCP;unicast;interleaved=+7-8", true, 7},
      {"RTP/AVP/TCP;unicast;interleaved=256-257", true, 0},
      {"RTP/AVP/TCP;unicast;interleaved=x", true, 0},
      {"RTP/AVP/TCP;unicast", true, 0},
      {"RTP/AVP;unicast;client_port=5000-5001", false, 0},
      {"RTP/AVP;unicast;client_port=5000-5001, RTP/AVP/TCP;unicast;interleaved=6-7", true, 6},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(transport_is_tcp_interleaved(c.value), c.accepted);
    EXPECT_EQ(interleaved_channel(c.value), c.channel);
  }
}

}  // namespace
}  // namespace tessery::rtsp
