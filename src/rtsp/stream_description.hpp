#pragma once

#include "config/sections.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessery::rtsp {

using NalBytes = std::vector<std::uint8_t>;

/// The newest parameter sets seen in the stream, each a NAL unit without start code.
struct ParameterSetCache {
  std::optional<NalBytes> h264_sps, h264_pps, h265_vps, h265_sps, h265_pps;
};

/// Stores the parameter sets found in one Annex-B access unit of `codec`. True when one changed.
bool update_parameter_sets(ParameterSetCache& cache, config::RtspCodec codec,
                           std::span<const std::uint8_t> access_unit);

/// The SDP for the one video track (control "trackID=0", 90 kHz, PT 96 for H.264 and 99 for
/// H.265). Never empty: without cached parameter sets the players take them from the stream.
std::string build_stream_description(const config::RtspConfig& config,
                                     const ParameterSetCache& sets);

}  // namespace tessery::rtsp
