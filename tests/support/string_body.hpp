#pragma once

#include "web/http.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <span>
#include <string>

namespace tessery::test {

/// A request body read from a string, at most `piece` bytes a read, as a connection would hand
/// it over.
struct StringSource final : web::BodyStream::Source {
  explicit StringSource(std::string b, std::size_t piece = std::numeric_limits<std::size_t>::max())
      : body(std::move(b)), piece(piece) {}
  std::string body;
  std::size_t piece;
  std::size_t at = 0;
  asio::awaitable<Result<std::size_t>> read_some(std::span<char> into) override {
    auto n = std::min({into.size(), body.size() - at, piece});
    std::copy_n(body.data() + at, n, into.data());
    at += n;
    co_return n;
  }
};

}  // namespace tessery::test
