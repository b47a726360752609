#pragma once

#include "app_state.hpp"
#include "web/handlers/config/apply_guard.hpp"
#include "web/routes.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessery::utils {
class BlockingPool;
}
namespace tessery::video::codec {
class EncoderRegistry;
}

namespace tessery::web::handlers {

/// GET and PATCH /api/config/video and /api/config/stream; each PATCH holds its area's guard.
void register_av_config_routes(Routes& routes, std::shared_ptr<AppState> state,
                               std::shared_ptr<config::ApplyGuards> guards,
                               utils::BlockingPool* blocking);

/// Why a video `format` setting is refused before it is stored: it names no pixel format.
std::optional<std::string> video_format_problem(std::string_view format);

/// The name a video `format` setting is stored under, the one the device list shows ("mjpg"
/// and "Mjpeg" are "MJPEG"); nothing when it names no pixel format.
std::optional<std::string> canonical_video_format(std::string_view format);

/// Why a stream `encoder` choice is refused before it is stored: its backend is not among the
/// registry's (auto and software are always there).
std::optional<std::string> encoder_choice_problem(const video::codec::EncoderRegistry& registry,
                                                  tessery::config::EncoderType choice);

/// The stream section as GET /api/config/stream answers it (no TURN password).
std::string stream_section_json(const tessery::config::StreamConfig& stream);

}  // namespace tessery::web::handlers
