#pragma once

#include "error.hpp"
#include "rtsp/service.hpp"

#include <memory>

namespace tessery::rtsp {

/// One client connection from its first request to its end: requests before PLAY, then RTP of
/// the shared pipeline interleaved on the same connection while in-session requests are still
/// answered. Ok for a normal end (TEARDOWN, closed, refused, idle, closed to make room,
/// streaming ended); an error ends it before streaming. `entry` is the connection's place in
/// `shared->clients`.
asio::awaitable<Result<>> handle_rtsp_connection(tcp::socket socket,
                                                 std::shared_ptr<ClientRegistry::Entry> entry,
                                                 std::shared_ptr<RtspShared> shared);

}  // namespace tessery::rtsp
