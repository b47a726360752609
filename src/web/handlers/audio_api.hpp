#pragma once

#include "app_state.hpp"
#include "web/routes.hpp"
#include "web/websocket.hpp"

#include <memory>

namespace tessery::audio {
class AudioSource;
}

namespace tessery::web::handlers {

/// /api/audio/{devices,start,stop,status,device,quality} and the audio WebSocket /api/ws/audio.
void register_audio_routes(Routes& routes, std::shared_ptr<AppState> state);

/// One audio WebSocket session: packets of the running stream until it stops or the client goes.
asio::awaitable<void> run_audio_websocket(WebSocket socket,
                                          std::shared_ptr<audio::AudioSource> source);

}  // namespace tessery::web::handlers
