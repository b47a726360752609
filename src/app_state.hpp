#pragma once

#include "auth/credential_watch.hpp"
#include "auth/login_guard.hpp"
#include "auth/login_proof.hpp"
#include "auth/session_store.hpp"
#include "config/store.hpp"
#include "db/database.hpp"
#include "event_bus.hpp"
#include "shutdown.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/semaphore.hpp"
#include "utils/watch.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace tessery::extensions {
class ExtensionManager;
}
namespace tessery::update {
class UpdateService;
}
namespace tessery::otg {
class OtgService;
}
namespace tessery::hid {
class HidController;
}
namespace tessery::rustdesk {
class RustDeskService;
}
namespace tessery::atx {
struct AtxSlot;
}
namespace tessery::rtsp {
struct RtspSlot;
}
namespace tessery::msd {
struct MsdSlot;
}
namespace tessery::audio {
class AudioController;
}
namespace tessery::video {
class VideoStreamer;
class VideoStreamManager;
}  // namespace tessery::video
namespace tessery::webrtc {
class WebRtcStreamer;
}

namespace tessery {

/// One lock per area whose changes are applied to running services. They guard no data: each
/// admits one apply at a time, and a second update of the same area is refused, not queued. HID
/// and MSD share `otg` (both rebuild the gadget).
struct OperationLocks {
  utils::AsyncMutex video;
  utils::AsyncMutex stream;
  utils::AsyncMutex otg;
  utils::AsyncMutex audio;
  utils::AsyncMutex atx;
  utils::AsyncMutex rustdesk;
  utils::AsyncMutex rtsp;
};

/// The shared services, built once by the start-up and handed to every handler and background
/// task. It does no work of its own; members are set at construction and never replaced.
struct AppState {
  std::filesystem::path data_dir;
  auth::SessionStore sessions;
  std::shared_ptr<auth::RevokedSessions> revoked_sessions;
  /// The session step of a login: under the single-session policy it ends the older sessions.
  auth::LoginSessions login_sessions;
  /// Ends the sessions of an older password, also one changed by another process.
  std::shared_ptr<auth::CredentialWatch> credentials;
  /// Slows password guessing down per client address, for every login that checks a password.
  std::shared_ptr<auth::LoginGuard> login_guard = std::make_shared<auth::LoginGuard>();
  /// Signs the cookie by which a browser that logged in before goes first; absent in tests.
  std::shared_ptr<const auth::LoginProof> login_proof;
  db::DbPool pool;
  /// The runtime's blocking pool: password hashes are checked there, off the database worker.
  utils::BlockingPool* blocking = nullptr;
  std::shared_ptr<config::ConfigStore> config;
  std::shared_ptr<otg::OtgService> otg;
  std::shared_ptr<hid::HidController> hid;
  /// The virtual-media controller's slot; its controller is absent while MSD is off.
  std::shared_ptr<msd::MsdSlot> msd;
  /// The ATX controller slot; the controller is built also while ATX is disabled, so that a
  /// reload can enable it.
  std::shared_ptr<atx::AtxSlot> atx;
  std::shared_ptr<EventBus> events;
  /// Always built; streaming only while audio is enabled and its device works.
  std::shared_ptr<audio::AudioController> audio;
  /// The MJPEG-side streamer and the stream manager over it; absent only in tests.
  std::shared_ptr<video::VideoStreamer> streamer;
  std::shared_ptr<video::VideoStreamManager> stream_manager;
  /// The WebRTC sessions and the shared encoded pipeline; absent only in tests.
  std::shared_ptr<webrtc::WebRtcStreamer> webrtc;
  /// Always built, so that the configuration API can start it; runs only while enabled and
  /// complete. Its apply mutex serialises starts, stops and reconfigurations.
  std::shared_ptr<rustdesk::RustDeskService> rustdesk;
  /// The RTSP server's slot; its service is absent while RTSP is off.
  std::shared_ptr<rtsp::RtspSlot> rtsp;
  /// The companion programs (ttyd, gostc, easytier).
  std::shared_ptr<extensions::ExtensionManager> extensions;
  /// The online updater and its upgrade status.
  std::shared_ptr<update::UpdateService> update;
  /// The newest device-info snapshot, kept only while an event-socket client listens.
  std::shared_ptr<utils::WatchSender<std::optional<SystemEvent>>> device_info =
      std::make_shared<utils::WatchSender<std::optional<SystemEvent>>>();
  /// The endpoints the web server listens on ("127.0.0.1:8080"), empty until it does: the
  /// stored settings as the command line overrides them.
  std::shared_ptr<utils::WatchSender<std::vector<std::string>>> listening =
      std::make_shared<utils::WatchSender<std::vector<std::string>>>();
  /// Restart and exit requests for the main task (restart endpoint, updater).
  ShutdownSender shutdown{kShutdownChannelCapacity};
  std::shared_ptr<OperationLocks> operations = std::make_shared<OperationLocks>();
};

}  // namespace tessery
