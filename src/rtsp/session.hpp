#pragma once

#include "error.hpp"
#include "rtsp/service.hpp"

#include <memory>

namespace tessery::rtsp {

/// One client connection from its first request to its end: requests before PLAY, then RTP of
/// the shared pipeline interleaved on the same connection while in-session requests are still
/// answered. Ok for a normal end (TEARDOWN, closed, refused, idle, streaming ended); an error
/// ends it before streaming.
asio::awaitable<Result<>> handle_rtsp_connection(tcp::socket socket, tcp::endpoint peer,
                                                 std::shared_ptr<RtspShared> shared);

}  // namespace tessery::rtsp
