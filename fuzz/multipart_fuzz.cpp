// Upload bodies: the multipart reader fed the same body whole and in pieces of the size the first
// input byte picks must see the same parts and the same data, unless one of them refused it (its
// size limits apply to what it holds, which depends on the pieces).
#include "msd/multipart.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

struct Outcome {
  std::string events;
  std::optional<std::string> error;
  bool finished = false;
};

Outcome read_body(std::string_view body, std::size_t piece) {
  tessery::msd::MultipartParser parser{"XyZ"};
  Outcome out;
  tessery::msd::MultipartParser::Handler handler;
  handler.on_part = [&](const tessery::msd::PartHeaders& h) {
    out.events += "[" + h.name.value_or("-") + "|" + h.filename.value_or("-") + "]";
    return true;
  };
  handler.on_data = [&](std::string_view data) {
    out.events.append(data);
    return true;
  };
  handler.on_part_end = [&] {
    out.events += "<end>";
    return true;
  };
  while (!body.empty() && !out.error) {
    auto n = std::min(piece, body.size());
    out.error = parser.feed(body.substr(0, n), handler);
    body.remove_prefix(n);
  }
  out.finished = parser.finished();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view body{reinterpret_cast<const char*>(data) + 1, size - 1};
  std::size_t piece = data[0] % 17 + 1;

  (void)tessery::msd::MultipartParser::boundary_of(body);
  (void)tessery::msd::parse_part_disposition(body);

  auto whole = read_body(body, body.size() + 1);
  auto pieces = read_body(body, piece);
  if (!whole.error && !pieces.error &&
      (whole.events != pieces.events || whole.finished != pieces.finished))
    std::abort();
  return 0;
}
