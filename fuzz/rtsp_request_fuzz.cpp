// What an RTSP client sends on its connection: the stream split into requests, interleaved
// packets and skipped bodies, fed whole and in pieces of the size the first input byte picks,
// must give the same items and leave the same bytes buffered. Every request it parses must also
// be answerable without the answer gaining lines from what the client sent.
#include "rtsp/rtsp_message.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

namespace {

using namespace tessery::rtsp;

void check_answer(const RtspRequest& request) {
  auto answer = serialize_response(request, {});
  if (!answer) std::abort();
  // Status line, CSeq and the empty line: a CR or LF taken from the request would add one.
  std::size_t lines = 0;
  for (auto at = answer->find("\r\n"); at != std::string::npos; at = answer->find("\r\n", at + 2))
    ++lines;
  if (lines != 3 || answer->find_first_of("\r\n") != answer->find("\r\n")) std::abort();
}

struct Outcome {
  std::string items;
  std::size_t buffered = 0;
};

void describe(Outcome& out, const ClientItem& item) {
  if (const auto* request = std::get_if<RtspRequest>(&item)) {
    check_answer(*request);
    out.items += "[" + request->method + " " + request->uri + " " + request->version;
    for (const auto& [name, value] : request->headers) out.items += "|" + name + ":" + value;
    out.items += "|" + std::to_string(request->content_length) + "]";
  } else if (const auto* packet = std::get_if<InterleavedPacket>(&item)) {
    out.items += "$" + std::to_string(packet->channel) + "/" + std::to_string(packet->size);
  } else if (std::holds_alternative<UnparsableRequest>(item)) {
    out.items += "<unparsable>";
  } else {
    out.items += "<oversized>";
  }
}

Outcome read_stream(std::string_view input, std::size_t piece) {
  ClientStream stream;
  Outcome out;
  bool ended = false;
  while (!input.empty() && !ended) {
    auto n = std::min(piece, input.size());
    stream.append(std::span{input.data(), n});
    input.remove_prefix(n);
    while (auto item = stream.next()) {
      describe(out, *item);
      if (std::holds_alternative<OversizedRequest>(*item)) {
        ended = true;
        break;
      }
    }
    // What waits for more bytes is at most one header block.
    if (!ended && stream.buffered() > kMaxHeaderBlock) std::abort();
  }
  out.buffered = ended ? 0 : stream.buffered();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view input{reinterpret_cast<const char*>(data) + 1, size - 1};
  std::size_t piece = data[0] % 17 + 1;

  if (auto request = parse_rtsp_request(input)) check_answer(*request);
  std::string buffer{input};
  while (auto block = take_request_bytes(buffer)) (void)parse_rtsp_request(*block);

  auto whole = read_stream(input, input.size() + 1);
  auto pieces = read_stream(input, piece);
  if (whole.items != pieces.items || whole.buffered != pieces.buffered) std::abort();
  return 0;
}
