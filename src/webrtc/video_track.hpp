#pragma once

#include "webrtc/session.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace tessery::webrtc {

/// H.264 data in Annex-B form: a unit that starts with a start code is kept; one read as NAL
/// units with 4-byte big-endian lengths is rewritten with start codes, dropping access-unit
/// delimiters and filler. None when the data is neither (it is then used as it came).
std::optional<std::vector<std::uint8_t>> length_prefixed_to_annex_b(
    std::span<const std::uint8_t> data);

/// Whether Annex-B H.264 data holds a NAL unit of `type`.
bool has_h264_nal(std::span<const std::uint8_t> unit, int type);

/// The last SPS and PPS a session's H.264 track has seen, put in front of an IDR picture that
/// comes without them. Kept by the track, so a new video task after a pipeline rebuild still
/// has them.
class H264ParameterSetCache {
 public:
  /// `data` in Annex-B form, without delimiters or filler, with the parameter sets before an
  /// IDR picture where they are known; `storage` holds the bytes when they had to change.
  std::span<const std::uint8_t> repair(std::span<const std::uint8_t> data,
                                       std::vector<std::uint8_t>& storage);

 private:
  std::mutex mutex_;
  std::optional<std::vector<std::uint8_t>> sps_, pps_;
};

/// Which frames a connected session may send: after a sequence gap, and at the start, only a
/// key frame (or an H.264 unit that carries its own SPS and PPS) until a key frame came; while
/// it waits it asks for a key frame at most every `kKeyframeRequestSpacing`.
class KeyframeGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kKeyframeRequestSpacing{200};

  explicit KeyframeGate(SessionCodec codec, Clock::time_point now);

  struct Decision {
    bool send = false;
    bool request_keyframe = false;
  };
  Decision admit(std::uint64_t sequence, bool keyframe, std::span<const std::uint8_t> data,
                 Clock::time_point now);
  /// The frame went out: its sequence is the one gaps are measured from.
  void sent(std::uint64_t sequence) { last_sent_ = sequence; }

 private:
  SessionCodec codec_;
  bool waiting_for_key_ = true;
  std::optional<std::uint64_t> last_sent_;
  Clock::time_point last_request_;
};

}  // namespace tessery::webrtc
