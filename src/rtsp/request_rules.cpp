/*
 * Checks a parsed request against configured or issued values with functions that keep no state
 * between calls. A path is compared after scheme, host, query and outer slashes are cut off. Basic
 * credentials are decoded from their header and compared with the configured pair through digests,
 * while session and transport values are picked out of their own headers. A malformed value ends
 * as no value, false or channel 0, not as an error.
 */
#include "rtsp/request_rules.hpp"

#include "utils/utf8.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

namespace tessery::rtsp {
namespace {

std::string_view trim_blanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string lowered(std::string_view s) {
  std::string out{s};
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

using Digest = std::array<unsigned char, crypto_generichash_BYTES>;

// Gives texts of different lengths a digest of one fixed size, so that credentials_match can hand
// equal lengths to sodium_memcmp.
Digest digest_of(std::string_view text) {
  Digest d{};
  crypto_generichash(d.data(), d.size(), reinterpret_cast<const unsigned char*>(text.data()),
                     text.size(), nullptr, 0);
  return d;
}

}  // namespace

std::optional<Credentials> expected_credentials(const config::RtspConfig& config) {
  if (!config.username) return std::nullopt;
  auto user = trim_blanks(*config.username);
  if (user.empty()) return std::nullopt;
  return Credentials{std::string{user}, config.password.value_or("")};
}

bool request_path_matches(std::string_view method, std::string_view uri,
                          std::string_view configured_path) {
  if (method == "OPTIONS" && trim_blanks(uri) == "*") return true;
  auto wanted = trim_slashes(configured_path);
  // A configured path that is empty or only slashes matches nothing; only OPTIONS with * gets past
  // it, above.
  if (wanted.empty()) return false;
  std::string_view path = uri;
  if (auto scheme = uri.find("://"); scheme != std::string_view::npos) {
    auto slash = uri.find('/', scheme + 3);
    // A URI whose host is followed by /live/?x=1 is cut to that part here, then to /live/ and at
    // last to live. One with no slash after the host becomes / and is trimmed to nothing, which
    // cannot equal wanted.
    path = slash == std::string_view::npos ? std::string_view{"/"} : uri.substr(slash);
  }
  path = path.substr(0, path.find('?'));
  path = path.substr(0, path.find('#'));
  path = trim_slashes(path);
  if (path == wanted) return true;
  // These two methods may also name the track: with live configured, both trackID=0 and
  // live/trackID=0 pass. The 10 below is the length of /trackID=0.
  if (method == "SETUP" || method == "TEARDOWN") {
    if (path == "trackID=0") return true;
    if (path.size() == wanted.size() + 10 && path.starts_with(wanted) &&
        path.substr(wanted.size()) == "/trackID=0")
      return true;
  }
  return false;
}

std::optional<Credentials> parse_basic_credentials(const RtspRequest& request) {
  auto value = request.header("authorization");
  if (!value) return std::nullopt;
  std::vector<std::string_view> words;
  std::string_view rest = *value;
  while (true) {
    rest = trim_blanks(rest);
    if (rest.empty()) break;
    auto end = rest.find_first_of(" \t");
    words.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  if (words.size() < 2 || lowered(words[0]) != "basic") return std::nullopt;
  // Base64 turns four characters into at most three bytes, so the encoded length is always room
  // enough; the real length is set afterwards. With no end pointer passed, sodium fails unless the
  // whole word is Base64.
  std::string decoded(words[1].size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(),
                        words[1].data(), words[1].size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  decoded.resize(length);
  if (utils::lossy_utf8(decoded) != decoded) return std::nullopt;
  // The first colon splits, so a:b:c gives user a and password b:c.
  auto colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

bool credentials_match(const Credentials& given, const Credentials& expected) {
  // Digests first: a plain compare would stop at the first differing byte or at a length.
  auto a = digest_of(given.username);
  auto b = digest_of(expected.username);
  auto c = digest_of(given.password);
  auto d = digest_of(expected.password);
  // Both compares run before their results are joined, so a wrong user name does not skip the
  // password. sodium_memcmp gives 0 for equal, hence the sum of both must be 0.
  int user = sodium_memcmp(a.data(), b.data(), a.size());
  int pass = sodium_memcmp(c.data(), d.data(), c.size());
  return (user | pass) == 0;
}

bool session_matches(const RtspRequest& request, std::string_view session_id) {
  auto given = request.header("session");
  if (!given) return true;
  // abc;timeout=60 is compared as abc; without a semicolon the whole value is kept.
  auto id = trim_blanks(given->substr(0, given->find(';')));
  return id == session_id;
}

std::optional<std::string_view> find_transport_header(const RtspRequest& request) {
  return request.header("transport");
}

bool transport_is_tcp_interleaved(std::string_view value) {
  while (true) {
    auto comma = value.find(',');
    // The client may list several transports separated by commas, and one that fits is enough: the
    // list RTP/AVP;unicast,RTP/AVP/TCP fails on its first part and passes on its second.
    auto part = lowered(trim_blanks(value.substr(0, comma)));
    if (part.find("rtp/avp/tcp") != std::string::npos ||
        part.find("interleaved=") != std::string::npos)
      return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

std::uint8_t interleaved_channel(std::string_view value) {
  auto text = lowered(value);
  auto at = text.find("interleaved=");
  if (at == std::string::npos) return 0;
  std::string_view rest{text};
  rest.remove_prefix(at + 12);
  // From interleaved=2-3;mode=play the 12 characters of the key are gone by now; the next two cuts
  // leave 2-3 and then 2.
  rest = rest.substr(0, rest.find(';'));
  rest = rest.substr(0, rest.find('-'));
  rest = trim_blanks(rest);
  // from_chars takes no leading plus sign, so it is removed first.
  if (rest.starts_with('+')) rest.remove_prefix(1);
  unsigned channel = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), channel);
  // The number must fill the whole text: 1x, 256 and an empty text all give channel 0.
  if (rest.empty() || ec != std::errc{} || end != rest.data() + rest.size() || channel > 255)
    return 0;
  return static_cast<std::uint8_t>(channel);
}

}  // namespace tessery::rtsp
