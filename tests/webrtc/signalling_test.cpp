#include "web/handlers/stream/stream_mode.hpp"
#include "web/handlers/webrtc/webrtc_routes.hpp"
#include "webrtc/universal_session.hpp"
#include "webrtc/webrtc_streamer.hpp"

#include <gtest/gtest.h>

namespace tessery {
namespace {

using web::handlers::MdnsMode;

TEST(MdnsMode, ValuesFoldCaseAndBlanksAndFallBackToQueryOnly) {
  struct Case {
    std::optional<std::string_view> value;
    MdnsMode mode;
  };
  const Case cases[] = {
      {std::nullopt, MdnsMode::query_only}, {"", MdnsMode::query_only},
      {"yes", MdnsMode::query_only},        {"0", MdnsMode::disabled},
      {" Off\t", MdnsMode::disabled},       {"DISABLED", MdnsMode::disabled},
      {"query-only", MdnsMode::query_only}, {"  Query-And-Gather \n", MdnsMode::query_and_gather},
      {"TRUE", MdnsMode::query_and_gather}, {"gather", MdnsMode::query_and_gather},
      {"1", MdnsMode::query_and_gather},
  };
  for (const auto& c : cases)
    EXPECT_EQ(web::handlers::parse_mdns_mode(c.value), c.mode) << c.value.value_or("<unset>");

  // White space is Unicode's, decoded from UTF-8; other invisible characters and bytes that are
  // not UTF-8 stay, so the value names no mode.
  const Case unicode[] = {
      {"\u00A0off\u3000", MdnsMode::disabled},
      {"\u0085\u1680Gather\u2028\u2029", MdnsMode::query_and_gather},
      {"\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200A0", MdnsMode::disabled},
      {"\u202F\u205F true \t\u00A0", MdnsMode::query_and_gather},
      {"\u3000\u3000", MdnsMode::query_only},
      {"\u200Boff", MdnsMode::query_only},  // zero-width space
      {"off\u180E", MdnsMode::query_only},  // Mongolian vowel separator, no longer white space
      {"\uFEFFoff", MdnsMode::query_only},  // byte-order mark
      {"\xA0off", MdnsMode::query_only},    // a lone continuation byte
      {"\xC2\xA0off\xC2", MdnsMode::query_only},  // a cut-off sequence at the end
      {"\xC0\xA0off", MdnsMode::query_only},      // an overlong blank
      {"o\u00A0ff", MdnsMode::query_only},        // inside, white space stays
  };
  for (const auto& c : unicode)
    EXPECT_EQ(web::handlers::parse_mdns_mode(c.value), c.mode) << testing::PrintToString(*c.value);
  EXPECT_EQ(web::handlers::mdns_mode_name(MdnsMode::query_and_gather), "query_and_gather");
}

TEST(MdnsMode, TheBrowsersMdnsCandidatesAreKnownByTheirHostName) {
  const std::pair<std::string_view, bool> cases[] = {
      {"candidate:1 1 udp 2122260223 3f1c2b7e-9d1a-4c61-8f0e-2b9f6a1d7c11.local 54400 typ host",
       true},
      {"a=candidate:1 1 UDP 2122260223 host-7.LOCAL 9 typ host tcptype active", true},
      {"candidate:2 1 udp 2122260223 192.168.1.20 54400 typ host", false},
      {"candidate:3 1 udp 1686052607 203.0.113.9 3478 typ srflx raddr x.local rport 9", false},
      {"candidate:4 1 udp 2122260223 .local 9 typ host", false},
      {"candidate:5 1 udp", false},
      {"", false},
  };
  for (const auto& [line, mdns] : cases) EXPECT_EQ(webrtc::is_mdns_candidate(line), mdns) << line;
  const std::string sdp =
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
      "a=candidate:1 1 udp 2122260223 a.local 54400 typ host\r\n"
      "a=candidate:2 1 udp 2122260223 127.0.0.1 54401 typ host\r\n"
      "a=mid:0\r\n";
  EXPECT_EQ(webrtc::without_mdns_candidates(sdp),
            "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
            "a=candidate:2 1 udp 2122260223 127.0.0.1 54401 typ host\r\n"
            "a=mid:0\r\n");
}

config::StreamConfig stream(std::optional<std::string> stun, std::optional<std::string> turn,
                            std::optional<std::string> user, std::optional<std::string> pass) {
  config::StreamConfig s;
  s.stun_server = std::move(stun);
  s.turn_server = std::move(turn);
  s.turn_username = std::move(user);
  s.turn_password = std::move(pass);
  return s;
}

TEST(IceServers, BrowserEntriesAndTheServersOwnAgent) {
  using Entries = std::vector<std::vector<std::string>>;  // urls, then user and credential
  struct Case {
    const char* what;
    config::StreamConfig stream;
    Entries browser;
    std::optional<std::string> agent_stun;
    std::optional<std::string> agent_turn;
  };
  const std::string def{web::handlers::kDefaultStunUrl};
  const Case cases[] = {
      {"nothing configured: the default for the browser, none for the agent",
       stream({}, {}, {}, {}),
       {{def}},
       {},
       {}},
      {"empty texts count as not configured", stream("", "", "u", "p"), {{def}}, {}, {}},
      {"STUN only",
       stream("stun:127.0.0.1:3478", {}, {}, {}),
       {{"stun:127.0.0.1:3478"}},
       "stun://127.0.0.1:3478",
       {}},
      {"STUN and TURN with credentials",
       stream("stun:10.0.0.1:3478", "turn:10.0.0.1:3478", "user", "p@ss:w/rd"),
       {{"stun:10.0.0.1:3478"}, {"turn:10.0.0.1:3478", "user", "p@ss:w/rd"}},
       "stun://10.0.0.1:3478",
       "turn://user:p%40ss%3Aw%2Frd@10.0.0.1:3478"},
      {"TURN without a password: no browser entry, nor the default; the agent uses it",
       stream({}, "turn:10.0.0.1:3478", "user", {}),
       {},
       {},
       "turn://user:@10.0.0.1:3478"},
      {"TURN with a user name but no password beside STUN",
       stream("stun:10.0.0.1:3478", "turn:10.0.0.1:3478", "user", {}),
       {{"stun:10.0.0.1:3478"}},
       "stun://10.0.0.1:3478",
       "turn://user:@10.0.0.1:3478"},
      {"TURN without any credentials",
       stream({}, "turns:h:5349", {}, {}),
       {},
       {},
       "turns://:@h:5349"},
      {"empty credentials are credentials",
       stream({}, "turns:h:5349", "", ""),
       {{"turns:h:5349", "", ""}},
       {},
       "turns://:@h:5349"},
      {"a STUN URL of another scheme is not handed to the agent",
       stream("http://x", {}, {}, {}),
       {{"http://x"}},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Entries got;
    for (const auto& e : web::handlers::ice_server_entries(c.stream)) {
      std::vector<std::string> row = e.urls;
      if (e.username) row.push_back(*e.username);
      if (e.credential) row.push_back(*e.credential);
      EXPECT_EQ(e.username.has_value(), e.credential.has_value());
      got.push_back(row);
    }
    EXPECT_EQ(got, c.browser);
    auto agent = webrtc::agent_ice_servers(c.stream);
    EXPECT_EQ(agent.stun_uri, c.agent_stun);
    EXPECT_EQ(agent.turn_uri, c.agent_turn);
  }
}

TEST(IceServers, HostAddressFilter) {
  for (const char* used : {"10.0.0.2", "127.0.0.1", "192.168.1.4", "2001:db8::1"})
    EXPECT_TRUE(webrtc::usable_local_address(used)) << used;
  for (const char* unused : {"169.254.3.4", "fe80::1", "fd00::1", "fc00::2", "::1", "::"})
    EXPECT_FALSE(webrtc::usable_local_address(unused)) << unused;
}

TEST(ModeResponse, TransitionIdLeftOutWhenNoneAndMessageNull) {
  using web::handlers::write_mode_response;
  EXPECT_EQ(write_mode_response({.mode = "mjpeg"}).body,
            R"({"success":true,"mode":"mjpeg","switching":false,"message":null})");
  EXPECT_EQ(write_mode_response({.mode = "h264",
                                 .transition_id = "t-1",
                                 .switching = true,
                                 .message = "Switching to h264 mode"})
                .body,
            R"({"success":true,"mode":"h264","transition_id":"t-1","switching":true,)"
            R"("message":"Switching to h264 mode"})");
}

}  // namespace
}  // namespace tessery
