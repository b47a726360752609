#pragma once

#include "error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

/// RTSP/1.0 requests and answers on the wire, and the splitting of a client's byte stream into
/// requests and interleaved packets. Written by hand: no packaged parser takes "RTSP/1.0".
namespace tessery::rtsp {

/// A header block longer than this is refused with 400 and the connection closed, so that a
/// client that never ends its headers cannot grow our buffer.
inline constexpr std::size_t kMaxHeaderBlock = 16 * 1024;

struct RtspRequest {
  std::string method;
  std::string uri;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::size_t content_length = 0;

  /// The first header of that name, compared without regard to case.
  std::optional<std::string_view> header(std::string_view lower_name) const;
};

/// One header block (request line to the empty line, both included or not) parsed; none when
/// it is no well-formed RTSP request.
std::optional<RtspRequest> parse_rtsp_request(std::string_view block);

/// Removes and returns the bytes up to and including the first CR LF CR LF; none while the
/// buffer holds no complete header block.
std::optional<std::string> take_request_bytes(std::string& buffer);

struct RtspResponse {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> session;  // empty counts as absent
};

std::string_view reason_phrase(std::uint16_t status);

/// The bytes of an answer to `request`: its CSeq echoed ("1" when it sent none), the Session
/// header, the extra headers in order, Content-Length only with a body. BadRequest "invalid RTSP
/// header name {}: {}" for a header name that is no token.
Result<std::string> serialize_response(const RtspRequest& request, const RtspResponse& response);
/// An answer with no request behind it (an unparsable or oversized block): RTSP/1.0, no CSeq.
std::string serialize_bare_response(std::uint16_t status, std::string_view body);

/// What the client's byte stream holds next.
struct InterleavedPacket {
  std::uint8_t channel = 0;
  std::size_t size = 0;  // of the packet after the 4-byte frame header
};
struct UnparsableRequest {};
/// A header block that did not end within `kMaxHeaderBlock` bytes.
struct OversizedRequest {};
using ClientItem =
    std::variant<RtspRequest, InterleavedPacket, UnparsableRequest, OversizedRequest>;

/// Splits a client's bytes into requests and interleaved ('$', channel, 16-bit length) packets.
/// Request bodies are skipped by their Content-Length; empty lines between requests are dropped.
/// Memory is bounded: at most one header block of `kMaxHeaderBlock` bytes plus one read.
class ClientStream {
 public:
  void append(std::span<const char> bytes);
  /// The next complete item; none until more bytes arrive. After an OversizedRequest the stream
  /// must not be used any more.
  std::optional<ClientItem> next();
  std::size_t buffered() const { return buffer_.size() - offset_; }

 private:
  void compact();

  std::string buffer_;
  std::size_t offset_ = 0;    // bytes of buffer_ already consumed
  std::size_t skipping_ = 0;  // body or packet bytes still to be dropped as they arrive
};

}  // namespace tessery::rtsp
