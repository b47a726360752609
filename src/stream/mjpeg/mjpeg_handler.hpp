#pragma once

#include "utils/asio.hpp"
#include "utils/broadcast.hpp"
#include "video/capture/frame_capture.hpp"
#include "video/pixel_format.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tessery::stream {

/// One frame of the MJPEG side: a captured frame (raw or JPEG) or a JPEG the hub encoded. Shared
/// read-only by reference between the capture loop, the hub's slot and every client stream.
struct CapturedFrame {
  std::shared_ptr<video::FrameBuffer> buffer;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  /// Bytes per line of the first plane; 0 for compressed frames.
  std::uint32_t stride = 0;
  video::PixelFormat format = video::PixelFormat::Mjpeg;
  std::uint64_t sequence = 0;
  std::chrono::steady_clock::time_point captured_at;
  /// The frame shows a live signal.
  bool online = true;

  std::span<const std::byte> data() const;
  /// XXH64 (seed 0) of the data, computed once on first use, also across threads.
  std::uint64_t content_hash() const;

 private:
  mutable std::once_flag hash_once_;
  mutable std::uint64_t hash_ = 0;
};
using FramePtr = std::shared_ptr<const CapturedFrame>;

/// The monotonic time of the hub; tests step it by hand.
class HubClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~HubClock() = default;
  virtual time_point now() = 0;
};
HubClock& system_hub_clock();

struct AutoPauseConfig {
  bool auto_pause_enabled = false;
  std::uint64_t auto_pause_delay_secs = 10;
  std::uint64_t client_timeout_secs = 30;
};

/// What the statistics event reports of one client.
struct MjpegClientStat {
  std::string id;
  std::uint32_t fps = 0;
  std::uint64_t connected_secs = 0;
};

class MjpegStreamHandler;

/// Held by a client's producer task and its response body; the last one to go unregisters the
/// client, unless a newer connection took over the same client id.
class MjpegClientGuard {
 public:
  MjpegClientGuard(std::shared_ptr<MjpegStreamHandler> hub, std::string id, std::uint64_t token);
  MjpegClientGuard(const MjpegClientGuard&) = delete;
  MjpegClientGuard& operator=(const MjpegClientGuard&) = delete;
  ~MjpegClientGuard();
  const std::string& client_id() const { return id_; }
  std::uint64_t token() const { return token_; }
  const std::shared_ptr<MjpegStreamHandler>& hub() const { return hub_; }

 private:
  std::shared_ptr<MjpegStreamHandler> hub_;
  std::string id_;
  std::uint64_t token_;
};

/// The MJPEG frame hub: turns the capture loop's frames into the latest JPEG (raw formats
/// encoded while someone watches, repeats skipped), wakes the client streams and keeps the
/// registry of MJPEG clients.
class MjpegStreamHandler : public std::enable_shared_from_this<MjpegStreamHandler> {
 public:
  /// A wake-up of the client streams. `idle`: no frame was stored for 5 s, which a stream counts
  /// as one time-out of its wait.
  struct FrameWake {
    bool idle = false;
  };

  static std::shared_ptr<MjpegStreamHandler> create(HubClock& clock = system_hub_clock());
  ~MjpegStreamHandler();

  /// On the capture thread, one frame at a time; failures are logged and the frame dropped.
  void publish_mjpeg_frame(FramePtr frame);
  /// The latest stored frame, without a lock.
  FramePtr current_mjpeg_frame() const;
  /// One receiver per client stream; a message per stored frame.
  utils::BroadcastReceiver<FrameWake> subscribe_frames() const;
  /// Sends one wake-up to every client stream (a send without receivers is fine).
  void wake_clients() const;
  /// The loop every client stream is written from: the one offered when no stream holds one,
  /// kept while any stream holds it (the hub may outlive the loops).
  std::shared_ptr<const asio::any_io_executor> client_loop(const asio::any_io_executor& offered);

  bool online() const;
  void set_online(bool online);

  /// Registers a connection under `client_id` (replacing an older entry of that id) and logs it.
  std::shared_ptr<MjpegClientGuard> register_client(std::string client_id);
  /// A part went out to the client: last activity, frames sent and the 1 s delivery window.
  void record_delivery(const std::string& client_id);
  std::size_t client_count() const;
  bool is_registered(const std::string& client_id, std::uint64_t token) const;
  /// Trims each client's delivery window to the last second and reports it.
  std::map<std::string, MjpegClientStat> collect_mjpeg_client_stats();
  /// Removes every client, clears `online` and wakes every stream so that each one ends.
  void disconnect_all_mjpeg_clients();

  AutoPauseConfig auto_pause() const;
  void set_auto_pause(AutoPauseConfig config);
  void set_jpeg_quality(std::uint32_t quality);
  std::uint64_t sequence() const;
  std::uint64_t dropped_same_frames() const;
  /// 0 switches the repeat check off.
  void set_max_dropped_same_frames(std::uint64_t max);

  /// Every 5 s (first tick at once) removes clients idle for longer than the client time-out.
  /// Each call starts one more task; the hub owns them, and they end when the executor stops or
  /// the hub goes (a task holds the hub only during a tick).
  void start_mjpeg_cleanup_task(asio::any_io_executor executor);
  /// One pass of the clean-up, for the task and for tests.
  void remove_stale_clients();
  /// Sends an idle wake-up when no frame was stored for 5 s (each clean-up tick), so that waiting
  /// client streams time out without a timer of their own per frame.
  void wake_idle_clients();

 private:
  friend class MjpegClientGuard;
  explicit MjpegStreamHandler(HubClock& clock);
  void unregister_mjpeg_client(const std::string& client_id, std::uint64_t token);

  struct State;
  std::unique_ptr<State> state_;
};

/// Escapes control bytes of a client-chosen text before it reaches a log line.
std::string loggable_client_id(std::string_view id);

}  // namespace tessery::stream
