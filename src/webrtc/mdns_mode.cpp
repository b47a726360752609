#include "webrtc/mdns_mode.hpp"

#include <algorithm>
#include <cstdlib>

namespace tessery::webrtc {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ends_with_local(std::string_view host) {
  constexpr std::string_view kSuffix = ".local";
  if (host.size() <= kSuffix.size()) return false;
  host.remove_prefix(host.size() - kSuffix.size());
  for (std::size_t i = 0; i < kSuffix.size(); ++i)
    if (lower(host[i]) != kSuffix[i]) return false;
  return true;
}

// The characters Unicode marks White_Space, as UTF-8. A lead byte always starts a character, so
// matching these at either end of valid UTF-8 finds whole characters only.
constexpr std::string_view kWhiteSpace[] = {
    "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

std::string_view trim_white_space(std::string_view text) {
  auto at_front = [&] {
    return std::ranges::find_if(kWhiteSpace, [&](auto s) { return text.starts_with(s); });
  };
  auto at_back = [&] {
    return std::ranges::find_if(kWhiteSpace, [&](auto s) { return text.ends_with(s); });
  };
  for (auto s = at_front(); s != std::end(kWhiteSpace); s = at_front())
    text.remove_prefix(s->size());
  for (auto s = at_back(); s != std::end(kWhiteSpace); s = at_back()) text.remove_suffix(s->size());
  return text;
}

}  // namespace

std::string_view mdns_mode_name(MdnsMode mode) {
  switch (mode) {
    case MdnsMode::disabled:
      return "disabled";
    case MdnsMode::query_only:
      return "query_only";
    case MdnsMode::query_and_gather:
      return "query_and_gather";
  }
  return "query_only";
}

MdnsMode parse_mdns_mode(std::optional<std::string_view> value) {
  if (!value) return MdnsMode::query_only;
  // Bytes that are not UTF-8 are never trimmed, so such a value matches no name.
  std::string folded(trim_white_space(*value));
  for (auto& c : folded) c = lower(c);
  for (std::string_view off : {"0", "off", "false", "disabled"})
    if (folded == off) return MdnsMode::disabled;
  for (std::string_view on : {"1", "on", "true", "gather", "query_and_gather", "query-and-gather"})
    if (folded == on) return MdnsMode::query_and_gather;
  return MdnsMode::query_only;
}

MdnsMode read_mdns_mode() {
  const char* value = std::getenv("ONDREL_WEBRTC_MDNS_MODE");
  return parse_mdns_mode(value ? std::optional<std::string_view>(value) : std::nullopt);
}

bool is_mdns_candidate(std::string_view candidate) {
  if (candidate.starts_with("a=")) candidate.remove_prefix(2);
  if (!candidate.starts_with("candidate:")) return false;
  // foundation, component, transport, priority, then the connection address.
  for (int field = 0; field < 4; ++field) {
    auto space = candidate.find(' ');
    if (space == std::string_view::npos) return false;
    candidate.remove_prefix(space + 1);
    while (candidate.starts_with(' ')) candidate.remove_prefix(1);
  }
  return ends_with_local(candidate.substr(0, candidate.find(' ')));
}

std::string without_mdns_candidates(std::string_view sdp) {
  std::string out;
  out.reserve(sdp.size());
  while (!sdp.empty()) {
    auto end = sdp.find('\n');
    auto line = sdp.substr(0, end == std::string_view::npos ? sdp.size() : end + 1);
    sdp.remove_prefix(line.size());
    auto text = line;
    while (text.ends_with('\n') || text.ends_with('\r')) text.remove_suffix(1);
    if (!is_mdns_candidate(text)) out += line;
  }
  return out;
}

}  // namespace tessery::webrtc
