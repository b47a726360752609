#include "webrtc/mdns_mode.hpp"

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
  auto text = *value;
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::string folded(text);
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
