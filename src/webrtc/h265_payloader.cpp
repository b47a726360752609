/*
 * Splits an Annex B H.265 access unit at its start codes and turns each NAL unit into RTP
 * payloads, appended in stream order. Parameter sets are held in members, which outlive the call,
 * and go out ahead of the next NAL unit that is sent once all three are present.
 */
#include "webrtc/h265_payloader.hpp"

namespace tessery::webrtc {
namespace {

// The end of the NAL unit that starts at `begin`: before the zero run in front of the next
// 00 00 01, or the end of the data.
std::size_t nal_end(std::span<const std::uint8_t> d, std::size_t begin, std::size_t& next) {
  for (std::size_t i = begin; i + 2 < d.size(); ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      std::size_t end = i;
      while (end > begin && d[end - 1] == 0) --end;
      next = i + 3;
      return end;
    }
  }
  next = d.size();
  return d.size();
}

}  // namespace

std::vector<Payload> H265Payloader::payload_h265_access_unit(std::span<const std::uint8_t> d) {
  std::vector<Payload> out;
  if (d.empty()) return out;
  std::optional<std::size_t> first;
  for (std::size_t i = 2; i < d.size() && !first; ++i)
    if (d[i] == 1 && d[i - 1] == 0 && d[i - 2] == 0) first = i + 1;
  // Without a start code the whole buffer is taken as one bare NAL unit.
  if (!first) {
    packetize_h265_nal(d, out);
    return out;
  }
  std::size_t begin = *first;
  while (begin < d.size()) {
    std::size_t next = 0;
    std::size_t end = nal_end(d, begin, next);
    if (end > begin) packetize_h265_nal(d.subspan(begin, end - begin), out);
    begin = next;
  }
  return out;
}

void H265Payloader::packetize_h265_nal(std::span<const std::uint8_t> nal,
                                       std::vector<Payload>& out) {
  if (nal.size() < 2) return;
  const int type = (nal[0] >> 1) & 0x3f;
  switch (type) {
    case 32:
      vps_.emplace(nal.begin(), nal.end());
      return;
    case 33:
      sps_.emplace(nal.begin(), nal.end());
      return;
    case 34:
      pps_.emplace(nal.begin(), nal.end());
      return;
    // Access unit delimiters and filler data are dropped, and do not release held parameter sets.
    case 35:
    case 38:
      return;
    default:
      break;
  }
  if (vps_ && sps_ && pps_) {
    // The 8 is the two-byte aggregation header plus three two-byte lengths.
    if (vps_->size() + sps_->size() + pps_->size() + 8 <= kMaxPayload) {
      Payload ap{0x60, 0x01};
      for (const auto* ps : {&*vps_, &*sps_, &*pps_}) {
        ap.push_back(static_cast<std::uint8_t>(ps->size() >> 8));
        ap.push_back(static_cast<std::uint8_t>(ps->size()));
        ap.insert(ap.end(), ps->begin(), ps->end());
      }
      out.push_back(std::move(ap));
    } else {
      out.push_back(std::move(*vps_));
      out.push_back(std::move(*sps_));
      out.push_back(std::move(*pps_));
    }
    // A moved-from optional still holds a value, so without the reset the next NAL unit would send
    // the sets again.
    vps_.reset();
    sps_.reset();
    pps_.reset();
  }
  if (nal.size() <= kMaxPayload) {
    out.emplace_back(nal.begin(), nal.end());
    return;
  }
  // Keeps the forbidden bit and the top layer-id bit, and replaces the type with 49, a
  // fragmentation unit.
  const std::uint8_t b0 = static_cast<std::uint8_t>((nal[0] & 0x81) | (49 << 1));
  const std::uint8_t b1 = nal[1];
  constexpr std::size_t kChunk = kMaxPayload - 3;
  // Starts at 2 because the NAL header is not repeated; its type travels in the FU header.
  for (std::size_t pos = 2; pos < nal.size(); pos += kChunk) {
    const std::size_t n = std::min(kChunk, nal.size() - pos);
    std::uint8_t fu = static_cast<std::uint8_t>(type);
    if (pos == 2) fu |= 0x80;
    // Start and end never share a fragment: even kMaxPayload + 1 bytes leave kChunk + 2 to send,
    // hence two fragments.
    if (pos + n == nal.size()) fu |= 0x40;
    Payload p{b0, b1, fu};
    p.insert(p.end(), nal.begin() + static_cast<std::ptrdiff_t>(pos),
             nal.begin() + static_cast<std::ptrdiff_t>(pos + n));
    out.push_back(std::move(p));
  }
}

}  // namespace tessery::webrtc
