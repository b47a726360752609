/*
 * Reads requests from a client's bytes and writes the answers. ClientStream collects what was
 * read, and next takes one item off the front, handing a complete header block to
 * parse_rtsp_request. Bodies and interleaved payloads are not kept: next notes their size in
 * skipping_, and the following append and next calls drop that many bytes. Answers are built as
 * text, with the status first reduced to one that reason_phrase knows.
 */
#include "rtsp/rtsp_message.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace tessery::rtsp {
namespace {

constexpr std::string_view kBlockEnd = "\r\n\r\n";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

// RFC 2616 token characters: what header names and methods are made of.
bool is_token(std::string_view s) {
  // all_of is true for an empty range, so an empty name has to be refused on its own.
  if (s.empty()) return false;
  return std::ranges::all_of(s, [](unsigned char c) {
    if (c <= 32 || c >= 127) return false;
    return std::string_view{"()<>@,;:\\\"/[]?={}"}.find(static_cast<char>(c)) ==
           std::string_view::npos;
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool has_control_bytes(std::string_view s) {
  return std::ranges::any_of(s, [](unsigned char c) { return (c < 32 && c != '\t') || c == 127; });
}

}  // namespace

std::optional<std::string_view> RtspRequest::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers)
    if (iequals(name, lower_name)) return std::string_view{value};
  return std::nullopt;
}

// Line ends at the end are cut first, so a block parses the same with or without its closing empty
// line. An empty line in the middle has no colon and makes the whole request malformed.
std::optional<RtspRequest> parse_rtsp_request(std::string_view block) {
  while (block.ends_with("\r\n")) block.remove_suffix(2);
  RtspRequest request;
  bool first = true;
  // The test of first lets an empty block in once, so that it fails as a request line without
  // spaces instead of giving an empty request.
  while (!block.empty() || first) {
    auto eol = block.find("\r\n");
    auto line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
    if (has_control_bytes(line)) return std::nullopt;
    if (first) {
      first = false;
      auto sp1 = line.find(' ');
      if (sp1 == std::string_view::npos) return std::nullopt;
      auto sp2 = line.find(' ', sp1 + 1);
      if (sp2 == std::string_view::npos) return std::nullopt;
      auto method = line.substr(0, sp1);
      auto uri = line.substr(sp1 + 1, sp2 - sp1 - 1);
      // Everything after the second space counts as the version, so a third space ends up here and
      // is refused below.
      auto version = line.substr(sp2 + 1);
      if (!is_token(method) || uri.empty() || uri.find(' ') != std::string_view::npos)
        return std::nullopt;
      // RTSP/1.0 is 8 characters long. Other version numbers pass as well, which leaves it to the
      // caller to answer them with 505.
      if (!version.starts_with("RTSP/") || version.size() < 8 || version.size() > 12 ||
          version.find(' ') != std::string_view::npos)
        return std::nullopt;
      request.method = method;
      request.uri = uri;
      request.version = version;
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto name = line.substr(0, colon);
    if (!is_token(name)) return std::nullopt;
    request.headers.emplace_back(std::string{name}, std::string{trim(line.substr(colon + 1))});
  }
  if (auto length = request.header("content-length")) {
    auto text = *length;
    std::size_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports an overflow through ec and stops at the first character that is no digit,
    // so 12a, -1 and an empty value all refuse the request. A wrong length would misplace the
    // start of the next one.
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    request.content_length = value;
  }
  return request;
}

std::optional<std::string> take_request_bytes(std::string& buffer) {
  auto end = buffer.find(kBlockEnd);
  if (end == std::string::npos) return std::nullopt;
  std::string block = buffer.substr(0, end + kBlockEnd.size());
  buffer.erase(0, end + kBlockEnd.size());
  return block;
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 453:
      return "Not Enough Bandwidth";
    case 454:
      return "Session Not Found";
    case 455:
      return "Method Not Valid In This State";
    case 461:
      return "Unsupported Transport";
    case 505:
      return "RTSP Version Not Supported";
    default:
      return "Internal Server Error";
  }
}

namespace {

// Maps a status without a phrase of its own to 500, so that number and phrase agree: 418 goes out
// as 500 Internal Server Error. A status added to reason_phrase must be added here too.
std::uint16_t sent_status(std::uint16_t status) {
  switch (status) {
    case 200:
    case 400:
    case 401:
    case 404:
    case 405:
    case 453:
    case 454:
    case 455:
    case 461:
    case 505:
      return status;
    default:
      return 500;
  }
}

void append_body(std::string& out, std::string_view body) {
  if (!body.empty()) out += fmt::format("Content-Length: {}\r\n", body.size());
  // The empty line ends the headers and is needed even when no body follows.
  out += "\r\n";
  out += body;
}

}  // namespace

Result<std::string> serialize_response(const RtspRequest& request, const RtspResponse& response) {
  auto status = sent_status(response.status);
  // A version we do not speak is refused in the one we do.
  std::string_view version = status == 505 ? "RTSP/1.0" : std::string_view{request.version};
  std::string out = fmt::format("{} {} {}\r\n", version, status, reason_phrase(status));
  out += fmt::format("CSeq: {}\r\n", request.header("cseq").value_or("1"));
  if (response.session && !response.session->empty())
    out += fmt::format("Session: {}\r\n", *response.session);
  for (const auto& [name, value] : response.headers) {
    if (!is_token(name))
      return fail(AppError::bad_request(
          fmt::format("invalid RTSP header name {}: {}", name, "not a token")));
    // A CR or LF inside a value would end its line early and turn the remainder into another
    // header or the body.
    if (has_control_bytes(value))
      return fail(AppError::bad_request(
          fmt::format("failed to serialize RTSP response: {}", "control byte in a header value")));
    out += fmt::format("{}: {}\r\n", name, value);
  }
  append_body(out, response.body);
  return out;
}

std::string serialize_bare_response(std::uint16_t status, std::string_view body) {
  status = sent_status(status);
  std::string out = fmt::format("RTSP/1.0 {} {}\r\n", status, reason_phrase(status));
  append_body(out, body);
  return out;
}

void ClientStream::append(std::span<const char> bytes) {
  // Bytes still buffered come first; only with none left can new ones be dropped at once.
  auto drop = buffered() == 0 ? std::min(skipping_, bytes.size()) : 0;
  // With 700 bytes to skip and 300 arriving, all 300 are dropped here and 400 remain; none of them
  // enters buffer_.
  skipping_ -= drop;
  bytes = bytes.subspan(drop);
  buffer_.append(bytes.data(), bytes.size());
}

// Frees consumed bytes, at once when nothing is left and otherwise only past 8192, so that the
// remainder is not moved for each small item. It invalidates views into buffer_, so next calls it
// last, when the item holds its own copies.
void ClientStream::compact() {
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  } else if (offset_ > 8192) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
}

std::optional<ClientItem> ClientStream::next() {
  // offset_ and this view must advance together from here on, since offset_ is what remains for
  // the next call.
  std::string_view rest{buffer_.data() + offset_, buffer_.size() - offset_};
  // A dropped body or packet that arrived with this read.
  auto drop = std::min(skipping_, rest.size());
  skipping_ -= drop;
  offset_ += drop;
  rest.remove_prefix(drop);
  // Some clients send a bare line end as a keep-alive.
  while (!rest.empty() && (rest.front() == '\r' || rest.front() == '\n')) {
    ++offset_;
    rest.remove_prefix(1);
  }
  std::optional<ClientItem> item;
  if (rest.empty()) {
  } else if (rest.front() == '$') {
    // With fewer than 4 bytes the length is not known yet; nothing is consumed, and a later call
    // starts at the same $ again.
    if (rest.size() >= 4) {
      InterleavedPacket packet{static_cast<std::uint8_t>(rest[1]),
                               (static_cast<std::size_t>(static_cast<std::uint8_t>(rest[2])) << 8) |
                                   static_cast<std::uint8_t>(rest[3])};
      offset_ += 4;
      rest.remove_prefix(4);
      auto now = std::min(packet.size, rest.size());
      offset_ += now;
      // The item is returned before its payload has fully arrived: for size 1000 with 300 bytes
      // present, 300 are consumed now and 700 left to skip.
      skipping_ = packet.size - now;
      item = packet;
    }
  } else {
    auto end = rest.find(kBlockEnd);
    if (end == std::string_view::npos) {
      // Without an end in sight the block may still be incomplete, so up to the limit the answer
      // is to wait for more bytes.
      if (rest.size() > kMaxHeaderBlock) item = OversizedRequest{};
    } else if (end + kBlockEnd.size() > kMaxHeaderBlock) {
      // A block that arrived whole is held to the same limit, so the result does not depend on how
      // the bytes were split into reads.
      item = OversizedRequest{};
    } else {
      auto block = rest.substr(0, end + kBlockEnd.size());
      // Consumed before parsing, so a block that fails to parse is not met again by the next call.
      offset_ += block.size();
      auto request = parse_rtsp_request(block);
      if (request) {
        // Read before the request is moved into item. The body is not waited for; the next call
        // drops whatever part of it is already buffered.
        skipping_ = request->content_length;
        item = std::move(*request);
      } else {
        item = UnparsableRequest{};
      }
    }
  }
  compact();
  return item;
}

}  // namespace tessery::rtsp
