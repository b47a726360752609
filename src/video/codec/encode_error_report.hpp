#pragma once

#include "error.hpp"
#include "utils/throttle.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tessery::video::codec {

/// The throttle key of an encode error text: the transcoder's failures by step, others by text.
std::string encode_error_throttle_key(std::string_view text);

/// Logs an encode error at most once per throttle interval and key, with the number of repeats
/// it swallowed. `suppressed` belongs to the caller's loop.
void report_encode_error(utils::LogThrottler& throttler,
                         std::unordered_map<std::string, std::uint64_t>& suppressed,
                         const AppError& error);

}  // namespace tessery::video::codec
