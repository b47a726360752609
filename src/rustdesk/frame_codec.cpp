#include "rustdesk/frame_codec.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>
#include <string>

namespace tessery::rustdesk {
namespace {

class FrameCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "rustdesk.frame"; }
  std::string message(int e) const override {
    switch (static_cast<FrameErrc>(e)) {
      case FrameErrc::too_large:
        return "Message too large";
      case FrameErrc::early_eof:
        return "early eof";
      case FrameErrc::over_limit:
        return "Frame exceeds the size limit";
    }
    return "unknown frame error";
  }
};

// Bodies are read in slices of this size, so an announced length costs memory only as the
// bytes arrive.
constexpr std::size_t kReadSlice = 64 * 1024;

void put_header(std::size_t len, std::uint8_t* out, std::size_t header_size) {
  auto value = static_cast<std::uint32_t>((len << 2) | (header_size - 1));
  for (std::size_t i = 0; i < header_size; ++i)
    out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::error_code from_asio(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return FrameErrc::early_eof;
  return ec;  // boost::system::error_code converts to std::error_code
}

}  // namespace

const std::error_category& frame_category() noexcept {
  static const FrameCategory category;
  return category;
}

std::error_code make_error_code(FrameErrc e) noexcept {
  return {static_cast<int>(e), frame_category()};
}

std::size_t frame_header_size(std::size_t body_len) noexcept {
  if (body_len <= 0x3F) return 1;
  if (body_len <= 0x3FFF) return 2;
  if (body_len <= 0x3FFFFF) return 3;
  return 4;
}

std::error_code encode_frame_into(std::span<const std::uint8_t> body, Bytes& out) {
  if (body.size() > kMaxFrameBody) return FrameErrc::too_large;
  auto header = frame_header_size(body.size());
  out.reserve(out.size() + body.size() + 4);
  auto at = out.size();
  out.resize(at + header + body.size());
  put_header(body.size(), out.data() + at, header);
  if (!body.empty()) std::memcpy(out.data() + at + header, body.data(), body.size());
  return {};
}

std::expected<Bytes, std::error_code> encode_frame(std::span<const std::uint8_t> body) {
  Bytes out;
  if (auto ec = encode_frame_into(body, out)) return std::unexpected(ec);
  return out;
}

std::optional<FrameHeader> parse_frame_header(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.empty()) return std::nullopt;
  std::size_t size = (bytes[0] & 3u) + 1;
  if (bytes.size() < size) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value |= std::uint32_t{bytes[i]} << (8 * i);
  return FrameHeader{size, value >> 2};
}

void FrameDecoder::feed(std::span<const std::uint8_t> bytes) {
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::expected<std::optional<Bytes>, std::error_code> FrameDecoder::next() {
  std::span<const std::uint8_t> pending(buffer_.data() + start_, buffer_.size() - start_);
  auto header = parse_frame_header(pending);
  if (!header) return std::nullopt;
  if (header->body_size > max_body_) return std::unexpected(make_error_code(FrameErrc::over_limit));
  if (pending.size() - header->header_size < header->body_size) return std::nullopt;
  auto body_begin = pending.begin() + static_cast<std::ptrdiff_t>(header->header_size);
  Bytes body(body_begin, body_begin + static_cast<std::ptrdiff_t>(header->body_size));
  start_ += header->header_size + header->body_size;
  // Drop consumed bytes once they outweigh what is left, so the buffer stays bounded.
  if (start_ > buffer_.size() / 2) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  return std::optional<Bytes>{std::move(body)};
}

bool FrameBudget::take(std::size_t bytes) {
  auto used = used_.load();
  do {
    if (bytes > limit_ || used > limit_ - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes));
  return true;
}

void FrameBudget::give(std::size_t bytes) { used_.fetch_sub(bytes); }

namespace {

// What one frame's unfinished body has taken from the budget, given back when the read ends. Its
// first slice is not charged: unfinished large frames that use the budget up still leave every
// connection its small ones (a peer's key exchange and login), and the connections that may
// read under a budget are bounded, so these slices are too.
class BudgetShare {
 public:
  explicit BudgetShare(FrameBudget* budget) : budget_(budget) {}
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;
  ~BudgetShare() {
    if (budget_ && taken_) budget_->give(taken_);
  }
  bool grow_to(std::size_t capacity) {
    auto bytes = capacity > kReadSlice ? capacity - kReadSlice : 0;
    if (!budget_ || bytes <= taken_) return true;
    if (!budget_->take(bytes - taken_)) return false;
    taken_ = bytes;
    return true;
  }

 private:
  FrameBudget* budget_;
  std::size_t taken_ = 0;
};

}  // namespace

asio::awaitable<std::expected<Bytes, std::error_code>> read_frame(asio::ip::tcp::socket& socket,
                                                                  std::size_t max_body,
                                                                  FrameBudget* budget) {
  std::uint8_t header[4] = {};
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(header, 1), utils::use_tuple);
  if (ec) co_return std::unexpected(from_asio(ec));
  std::size_t extra = header[0] & 3u;
  if (extra > 0) {
    auto [ec2, n2] =
        co_await asio::async_read(socket, asio::buffer(header + 1, extra), utils::use_tuple);
    if (ec2) co_return std::unexpected(from_asio(ec2));
  }
  auto parsed = parse_frame_header({header, extra + 1});
  std::size_t len = parsed->body_size;
  if (len > max_body) co_return std::unexpected(make_error_code(FrameErrc::over_limit));
  Bytes body;
  BudgetShare share{budget};
  while (body.size() < len) {
    auto at = body.size();
    auto next = at + std::min(kReadSlice, len - at);
    // Grown by doubling, and charged with what is allocated rather than what arrived.
    if (next > body.capacity()) body.reserve(std::max(next, 2 * body.capacity()));
    if (!share.grow_to(body.capacity()))
      co_return std::unexpected(make_error_code(FrameErrc::over_limit));
    body.resize(next);
    auto [ec3, n3] = co_await asio::async_read(
        socket, asio::buffer(body.data() + at, body.size() - at), utils::use_tuple);
    if (ec3) co_return std::unexpected(from_asio(ec3));
  }
  co_return body;
}

asio::awaitable<std::error_code> write_framed_message(asio::ip::tcp::socket& socket,
                                                      std::span<const std::uint8_t> body,
                                                      Bytes& buffer) {
  buffer.clear();
  if (auto ec = encode_frame_into(body, buffer)) co_return ec;
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(buffer), utils::use_tuple);
  co_return std::error_code(ec);
}

asio::awaitable<std::error_code> write_frame(asio::ip::tcp::socket& socket,
                                             std::span<const std::uint8_t> body) {
  Bytes buffer;
  auto ec = co_await write_framed_message(socket, body, buffer);
  co_return ec;
}

}  // namespace tessery::rustdesk
