#pragma once

#include "config/sections.hpp"
#include "error.hpp"
#include "rtsp/client_registry.hpp"
#include "rtsp/stream_description.hpp"
#include "utils/asio.hpp"
#include "utils/rwlock.hpp"
#include "utils/task_group.hpp"
#include "video/pipeline/shared_pipeline.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace tessery::auth {
class LoginGuard;
}
namespace tessery::video {
class VideoStreamManager;
}

/// The RTSP server: players (VLC, ffmpeg, NVRs) watch the target's screen as H.264 or H.265 in
/// RTP over the RTSP connection, fed from the shared encoder that WebRTC uses as well.
namespace tessery::rtsp {

using asio::ip::tcp;

/// What the server uses of the video side: the stream manager in the program, a fake in tests.
class RtspVideoSource {
 public:
  virtual ~RtspVideoSource() = default;
  /// Makes the shared pipeline encode in `codec`.
  virtual asio::awaitable<Result<>> set_codec(config::RtspCodec codec) = 0;
  /// A new subscriber channel of the shared pipeline, started when needed; none on failure.
  virtual asio::awaitable<std::optional<video::pipeline::FrameReceiver>> subscribe() = 0;
  /// The next encoded frame of the running pipeline becomes a key frame.
  virtual asio::awaitable<Result<>> request_keyframe() = 0;
};

std::shared_ptr<RtspVideoSource> stream_manager_source(
    std::shared_ptr<video::VideoStreamManager> manager);

/// What every service is built with.
struct RtspServiceEnv {
  asio::any_io_executor executor;
  std::shared_ptr<RtspVideoSource> video;
  /// Slows password guessing per client address; none: no delay.
  std::shared_ptr<auth::LoginGuard> login_guard;
  /// A client that sends neither a request nor an RTCP packet for this long is dropped, so that
  /// a dead player does not keep the one-client place.
  std::chrono::milliseconds idle_limit{60'000};
  /// Connections served at once (fewer when the descriptor limit is low). At the bound a new
  /// connection takes the place of the oldest one that neither plays nor sent the right password,
  /// from the source (an IPv4 address, an IPv6 /64) holding the most places; with none such it
  /// waits to be accepted.
  std::size_t max_clients = 64;
  /// Connections from one source: past it a new one takes the place of the oldest one from there
  /// that neither plays nor signed in, or is refused. One source cannot take every place.
  std::size_t max_clients_per_address = 8;
  /// How long a new connection has to send its requests before a source holding as few places
  /// as its own may take its place (a player a few round trips away needs a second or so).
  std::chrono::milliseconds fair_time{5'000};
  /// Called after each access unit went out to a client, for latency figures; empty: not called.
  std::function<void(const video::codec::EncodedFrame&)> on_frame_written;
};

struct RtspServiceStatus {
  enum class Kind { stopped, starting, running, error };
  Kind kind = Kind::stopped;
  std::string error;
  /// "stopped", "starting", "running" or "error: {}".
  std::string text() const;
};

/// What the client sessions of one service share.
struct RtspShared {
  RtspServiceEnv env;
  mutable std::shared_mutex config_mutex;
  config::RtspConfig config;
  /// The one player admitted while `allow_one_client` is set.
  std::mutex active_mutex;
  std::optional<tcp::endpoint> active_client;
  ClientRegistry clients;
  /// Filled by the streaming sessions, read by DESCRIBE.
  std::mutex sets_mutex;
  ParameterSetCache parameter_sets;

  config::RtspConfig config_copy() const;
};

class RtspService : public std::enable_shared_from_this<RtspService> {
 public:
  static std::shared_ptr<RtspService> create(config::RtspConfig config, RtspServiceEnv env);
  ~RtspService();

  /// Disabled: Stopped. Already running: nothing. A codec, address or bind failure is the
  /// returned error and the service's error state.
  asio::awaitable<Result<>> start();
  /// Ends the listener and every client and waits for them (a few seconds at most).
  asio::awaitable<void> stop();

  RtspServiceStatus status() const;
  config::RtspConfig config() const { return shared_->config_copy(); }
  /// Takes effect at the next start.
  void update_config(config::RtspConfig config);
  /// The port listened on while running (the configured one unless that was 0).
  std::optional<std::uint16_t> listen_port() const;

 private:
  explicit RtspService(std::shared_ptr<RtspShared> shared) : shared_(std::move(shared)) {}
  void set_status(RtspServiceStatus::Kind kind, std::string error = {});
  static asio::awaitable<void> accept_loop(std::shared_ptr<RtspService> self,
                                           tcp::acceptor acceptor);

  const std::shared_ptr<RtspShared> shared_;
  mutable std::mutex mutex_;
  RtspServiceStatus status_;
  std::optional<std::uint16_t> port_;
  utils::TaskGroup server_;   // the accept loop
  utils::TaskGroup clients_;  // one task per connection
};

/// {"config": {...}, "service_status": "<status text>"}; the password is always null.
std::string build_rtsp_status_response(const config::RtspConfig& config,
                                       const RtspServiceStatus& status);
/// The configuration as the API shows it: keys in fixed order, the password always null.
std::string rtsp_config_view(const config::RtspConfig& config);

/// The running service, or none; every service in it is built with `env`.
struct RtspSlot {
  RtspServiceEnv env;
  utils::AsyncRwLock<std::shared_ptr<RtspService>> service;
};

/// Start-up, before the application state exists: with RTSP enabled builds the service, not yet
/// started; otherwise none.
std::shared_ptr<RtspService> make_rtsp(const config::RtspConfig& config, const RtspServiceEnv& env);
/// Start-up: starts `service` (if any) and puts it into the slot (a failed start is logged and
/// kept, so that its status shows the error).
asio::awaitable<void> start_rtsp(std::shared_ptr<RtspSlot> slot,
                                 std::shared_ptr<RtspService> service);
/// Shutdown: stops the service in the slot, if any (a null slot is allowed).
asio::awaitable<void> stop_rtsp(std::shared_ptr<RtspSlot> slot);

}  // namespace tessery::rtsp
