/*
 * Prepares H.264 units for sending and decides which frames a session may send. Units are brought
 * to Annex-B form first, because the NAL scans work on start codes; only then are parameter sets
 * remembered, or put before an IDR that lacks them. The gate keeps separate state: admit() judges
 * a frame, and sent() moves the sequence gaps are measured from.
 */
#include "webrtc/video_track.hpp"

#include "video/codec/h264_bitstream.hpp"

namespace tessery::webrtc {

bool has_h264_nal(std::span<const std::uint8_t> unit, int type) {
  bool found = false;
  video::codec::for_each_nal_unit(unit, [&](std::size_t, std::size_t b, std::size_t e) {
    if (b < e && (unit[b] & 0x1f) == type) found = true;
  });
  return found;
}

namespace {

bool starts_with_start_code(std::span<const std::uint8_t> d) {
  if (d.size() >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1) return true;
  return d.size() >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> length_prefixed_to_annex_b(
    std::span<const std::uint8_t> d) {
  if (d.size() <= 3) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(d.size() + 16);
  std::size_t pos = 0;
  while (pos < d.size()) {
    if (d.size() - pos < 4) return std::nullopt;
    const std::size_t n = std::size_t{d[pos]} << 24 | std::size_t{d[pos + 1]} << 16 |
                          std::size_t{d[pos + 2]} << 8 | d[pos + 3];
    pos += 4;
    // A zero length, or one past the end, means the data is not length-prefixed, so the whole
    // result is given up: a length of 9 with five bytes left gives none.
    if (n == 0 || n > d.size() - pos) return std::nullopt;
    const int type = d[pos] & 0x1f;
    if (type != 9 && type != 12) {
      out.insert(out.end(), {0, 0, 0, 1});
      out.insert(out.end(), d.begin() + static_cast<std::ptrdiff_t>(pos),
                 d.begin() + static_cast<std::ptrdiff_t>(pos + n));
    }
    pos += n;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::span<const std::uint8_t> H264ParameterSetCache::repair(std::span<const std::uint8_t> data,
                                                            std::vector<std::uint8_t>& storage) {
  if (starts_with_start_code(data)) {
    if (has_h264_nal(data, 9) || has_h264_nal(data, 12)) {
      storage = video::codec::strip_h264_aud_and_filler(data);
      data = storage;
    }
  } else if (auto rewritten = length_prefixed_to_annex_b(data)) {
    storage = std::move(*rewritten);
    data = storage;
  }
  const bool idr = has_h264_nal(data, 5);
  const bool carries_sets = has_h264_nal(data, 7) && has_h264_nal(data, 8);
  std::lock_guard lock(mutex_);
  auto [sps, pps] = video::codec::extract_h264_parameter_sets(data);
  if (sps) sps_ = std::move(sps);
  if (pps) pps_ = std::move(pps);
  if (!idr || carries_sets || !sps_ || !pps_) return data;
  std::vector<std::uint8_t> unit{0, 0, 0, 1};
  unit.reserve(8 + sps_->size() + pps_->size() + data.size());
  unit.insert(unit.end(), sps_->begin(), sps_->end());
  unit.insert(unit.end(), {0, 0, 0, 1});
  unit.insert(unit.end(), pps_->begin(), pps_->end());
  unit.insert(unit.end(), data.begin(), data.end());
  // `data` may still point into `storage`, so the unit is built apart and moved in only after the
  // copy.
  storage = std::move(unit);
  return storage;
}

// One second back exceeds the 200 ms spacing, so the first request need not wait.
KeyframeGate::KeyframeGate(SessionCodec codec, Clock::time_point now)
    : codec_(codec), last_request_(now - std::chrono::seconds(1)) {}

KeyframeGate::Decision KeyframeGate::admit(std::uint64_t sequence, bool keyframe,
                                           std::span<const std::uint8_t> data,
                                           Clock::time_point now) {
  // After 7, sequence 8 is no gap and 9 is one. At the largest value the sum stays put; wrapped to
  // 0, it would report a gap for any sequence above 0.
  const bool gap =
      last_sent_ && (*last_sent_ == UINT64_MAX ? UINT64_MAX : *last_sent_ + 1) < sequence;
  if (!gap && !waiting_for_key_) return {true, false};
  if (keyframe) {
    waiting_for_key_ = false;
    return {true, false};
  }
  if (gap) waiting_for_key_ = true;
  Decision d;
  // Such a unit goes out but leaves waiting_for_key_ set, so key frame requests continue.
  d.send = codec_ == SessionCodec::H264 && !data.empty() && has_h264_nal(data, 7) &&
           has_h264_nal(data, 8);
  if (now - last_request_ >= kKeyframeRequestSpacing) {
    d.request_keyframe = true;
    last_request_ = now;
  }
  return d;
}

}  // namespace tessery::webrtc
