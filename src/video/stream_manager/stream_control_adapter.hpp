#pragma once

#include "video/stream_manager/stream_manager.hpp"
#include "web/handlers/stream/stream_control.hpp"

#include <memory>

namespace tessery::video {

/// The stream routes' view of the stream manager and its streamer.
std::shared_ptr<web::handlers::StreamControl> make_stream_control(
    std::shared_ptr<VideoStreamManager> manager);

}  // namespace tessery::video
