// What a RustDesk peer, relay or rendezvous server sends: the length-prefixed frames of a TCP
// stream, split in pieces of the size the first byte picks, and each body read as every message
// kind the network side takes. A body that reads is encoded and read again to the same message.
#include "rustdesk/frame_codec.hpp"
#include "rustdesk/messages.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>

namespace rd = tessery::rustdesk;

namespace {

template <class Message>
void round_trip(const Message& message, auto parse) {
  auto bytes = rd::encode_message(message);
  if (!bytes) std::abort();
  auto again = parse(std::span<const std::uint8_t>{*bytes});
  if (!again || again->SerializeAsString() != message.SerializeAsString()) std::abort();
}

void read_body(std::span<const std::uint8_t> body) {
  if (auto m = rd::parse_rendezvous_message(body)) round_trip(*m, rd::parse_rendezvous_message);
  if (auto m = rd::parse_peer_message(body)) round_trip(*m, rd::parse_peer_message);
  if (auto m = rd::parse_id_pk(body)) round_trip(*m, rd::parse_id_pk);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t piece = data[0] % 32 + 1;
  std::span<const std::uint8_t> stream{data + 1, size - 1};
  (void)rd::parse_frame_header(stream);

  rd::FrameDecoder decoder{64 * 1024};
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    decoder.feed(stream.subspan(at, std::min(piece, stream.size() - at)));
    while (true) {
      auto body = decoder.next();
      if (!body || !*body) break;
      read_body(**body);
      // What was read encodes back to a frame that decodes to the same body.
      auto frame = rd::encode_frame(**body);
      if (!frame) std::abort();
      rd::FrameDecoder again;
      again.feed(*frame);
      auto same = again.next();
      if (!same || !*same || **same != **body) std::abort();
    }
    if (decoder.buffered() > 64 * 1024 + 4 + stream.size()) std::abort();
  }
  return 0;
}
