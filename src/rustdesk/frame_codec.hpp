#pragma once

#include "utils/asio.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

/// Length-prefixed frames of RustDesk TCP streams: a 1- to 4-byte little-endian header whose low
/// two bits give its size minus one and whose upper bits give the body length.
namespace tessery::rustdesk {

inline constexpr std::size_t kMaxFrameBody = 0x3FFFFFFF;

enum class FrameErrc {
  too_large = 1,  // a body beyond the 30-bit length field
  early_eof,      // the stream ended inside a frame
  over_limit,     // the peer announced a body above the reader's limit
};
const std::error_category& frame_category() noexcept;
std::error_code make_error_code(FrameErrc e) noexcept;

using Bytes = std::vector<std::uint8_t>;

/// The smallest header that holds `body_len` (1 to 4 bytes).
std::size_t frame_header_size(std::size_t body_len) noexcept;

/// Header and body in one new buffer; `too_large` above kMaxFrameBody.
std::expected<Bytes, std::error_code> encode_frame(std::span<const std::uint8_t> body);
/// Appends header and body; on failure `out` is left as it was.
std::error_code encode_frame_into(std::span<const std::uint8_t> body, Bytes& out);

struct FrameHeader {
  std::size_t header_size;
  std::size_t body_size;
};
/// The header at the start of `bytes`, or nullopt while it is incomplete. Any of the four
/// forms is read for any length.
std::optional<FrameHeader> parse_frame_header(std::span<const std::uint8_t> bytes) noexcept;

/// Splits a byte stream into frame bodies, whatever the chunking of its input. Pure: no I/O.
class FrameDecoder {
 public:
  explicit FrameDecoder(std::size_t max_body = kMaxFrameBody) : max_body_(max_body) {}
  void feed(std::span<const std::uint8_t> bytes);
  /// The next complete body, nullopt when more input is needed, or `over_limit` (after which
  /// the stream cannot be resynchronised).
  std::expected<std::optional<Bytes>, std::error_code> next();
  std::size_t buffered() const noexcept { return buffer_.size() - start_; }

 private:
  std::size_t max_body_;
  Bytes buffer_;
  std::size_t start_ = 0;
};

/// The bytes that frames not yet complete may hold at once over many connections. Thread-safe.
class FrameBudget {
 public:
  explicit FrameBudget(std::size_t limit) : limit_(limit) {}
  /// False, taking nothing, when `bytes` more would pass the limit.
  bool take(std::size_t bytes);
  void give(std::size_t bytes);
  std::size_t used() const { return used_.load(); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

/// Reads one frame. A body above `max_body` fails with `over_limit` before it is read; the
/// body buffer grows with the bytes that arrive, not with what the header announces. With a
/// budget, the buffer of the unfinished body past its first 64 KiB is charged to it while it
/// grows, and a body the budget cannot hold fails with `over_limit`.
asio::awaitable<std::expected<Bytes, std::error_code>> read_frame(asio::ip::tcp::socket& socket,
                                                                  std::size_t max_body,
                                                                  FrameBudget* budget = nullptr);
/// One frame in a new buffer, written whole.
asio::awaitable<std::error_code> write_frame(asio::ip::tcp::socket& socket,
                                             std::span<const std::uint8_t> body);
/// One frame through the caller's reusable buffer (emptied first, capacity kept).
asio::awaitable<std::error_code> write_framed_message(asio::ip::tcp::socket& socket,
                                                      std::span<const std::uint8_t> body,
                                                      Bytes& buffer);

}  // namespace tessery::rustdesk

template <>
struct std::is_error_code_enum<tessery::rustdesk::FrameErrc> : std::true_type {};
