#pragma once

#include "error.hpp"
#include "video/codec/codec_types.hpp"

#include <chrono>
#include <cstdint>
#include <future>
#include <string>

namespace tessery::video::codec {

/// Bitrate of a self-test by frame width.
std::uint32_t self_test_bitrate_kbps(std::uint32_t width);

/// Creates the codec's encoder for `name`, feeds it up to three black NV12 frames and sends
/// success once a non-empty packet comes out. Runs on the calling thread (one started for this
/// test) and sends exactly one result; a result nobody waits for any more is dropped.
void self_test_encoder(std::promise<Result<void>> result, std::string name, std::uint32_t width,
                       std::uint32_t height, EncoderFormat codec);

/// Runs self_test_encoder on a thread of its own and waits at most `deadline`; on time-out the
/// worker is left to finish alone and its result is dropped.
Result<void> run_self_test(std::string name, std::uint32_t width, std::uint32_t height,
                           EncoderFormat codec,
                           std::chrono::milliseconds deadline = std::chrono::seconds{5});

}  // namespace tessery::video::codec
