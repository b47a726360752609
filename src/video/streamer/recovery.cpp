#include "utils/log.hpp"
#include "video/device/dv_timings.hpp"
#include "video/device/format_enum.hpp"
#include "video/streamer/video_streamer.hpp"

#include "v4l2/raw.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fcntl.h>

namespace tessery::video {
namespace {

using namespace std::chrono_literals;

utils::Logger& log() {
  static auto l = utils::get_logger("tessery::video::streamer::recovery");
  return *l;
}

utils::Logger& apply_log() {
  static auto l = utils::get_logger("tessery::video::streamer::config");
  return *l;
}

asio::awaitable<void> wait(std::chrono::milliseconds d) {
  asio::steady_timer timer{co_await asio::this_coro::executor, d};
  co_await timer.async_wait(asio::use_awaitable);
}

/// One look for the lost device: the fresh list, the entry matching it and whether its node is
/// in the file system.
struct Search {
  Result<std::optional<VideoDeviceInfo>> match;
  bool present = false;
};

// Plain functions build the blocking jobs (see video_streamer.cpp).
asio::awaitable<Search> search_job(utils::BlockingPool& pool, const VideoPlatform* platform,
                                   VideoDeviceIdentity identity) {
  return pool.run([platform, identity = std::move(identity)] {
    Search out;
    auto devices = enumerate_video_devices(*platform);
    if (!devices) {
      out.match = fail(devices.error());
      return out;
    }
    out.match = find_matching_device(*devices, identity);
    // Asked through the V4L2 seam, so that the device stand-ins answer for their nodes too.
    if (*out.match)
      out.present = v4l2::Fd::open(platform->backend(), (*out.match)->path, O_RDONLY).has_value();
    return out;
  });
}

asio::awaitable<Result<VideoDeviceInfo>> probe_job(utils::BlockingPool& pool,
                                                   const VideoPlatform* platform,
                                                   std::string path) {
  return pool.run([platform, path = std::move(path)]() -> Result<VideoDeviceInfo> {
    auto node = open_video_device_readonly(path, *platform);
    if (!node)
      return fail(
          AppError::video(fmt::format("Cannot open device for re-init: {}", node.error().text())));
    return enumerate_device_formats(*node, *platform);
  });
}

asio::awaitable<Result<std::vector<VideoDeviceInfo>>> enumerate_job(utils::BlockingPool& pool,
                                                                    const VideoPlatform* platform) {
  return pool.run([platform] { return enumerate_video_devices(*platform); });
}

/// Clears the recovery flag however the task ends, also when it is cancelled at shutdown.
struct RecoveryFlag {
  std::atomic<bool>& flag;
  ~RecoveryFlag() { flag.store(false, std::memory_order_release); }
};

/// Clears the configuration-change flag on every way out of an apply.
struct ChangingFlag {
  std::atomic<bool>& flag;
  ~ChangingFlag() { flag.store(false, std::memory_order_release); }
};

}  // namespace

asio::awaitable<void> handle_device_lost(std::shared_ptr<VideoStreamer> streamer) {
  if (streamer->recovery_in_progress_.exchange(true, std::memory_order_acq_rel)) {
    log().debug("Device recovery already in progress, skipping");
    co_return;
  }
  auto device = streamer->current_device();
  auto text = streamer->lost_device_path();
  if (!text) text = device ? device->path : std::string("unknown");
  auto reason = streamer->lost_device_reason().value_or("Device lost");
  VideoDeviceIdentity identity;
  if (device) {
    identity = VideoDeviceIdentity::of(*device);
  } else {
    identity.path = *text;
    identity.is_capture_card = true;
  }
  streamer->set_lost_device(*text, reason);
  streamer->recovery_attempts_.store(0, std::memory_order_release);
  streamer->publish_streamer_event(StreamDeviceLost{DeviceKind::video, *text, reason});
  // The one recovery task of this loss; it runs in this task, which nobody awaits.
  co_await run_device_recovery(std::move(streamer), std::move(*text), std::move(identity));
}

asio::awaitable<void> run_device_recovery(std::shared_ptr<VideoStreamer> streamer,
                                          std::string device_text, VideoDeviceIdentity identity) {
  RecoveryFlag in_progress{streamer->recovery_in_progress_};
  auto& pool = *streamer->env().blocking;
  while (true) {
    auto attempt = streamer->recovery_attempts_.fetch_add(1, std::memory_order_acq_rel) + 1;
    auto state = streamer->state();
    if (state != StreamerState::DeviceLost && state != StreamerState::Recovering) {
      log().info("Stream state changed during recovery, stopping recovery task");
      co_return;
    }
    streamer->set_state(StreamerState::Recovering);
    if (attempt == 1 || attempt % 5 == 0) {
      streamer->publish_streamer_event(StreamReconnecting{device_text, attempt});
      log().info("Attempting to recover video device {} (attempt {})", device_text, attempt);
    }
    co_await wait(attempt == 1 ? 200ms : 1s);

    auto job = search_job(pool, streamer->env().platform, identity);
    auto search = co_await std::move(job);
    if (!search.match) {
      log().debug("Failed to enumerate devices during recovery: {}",
                  search.match.error().message());
      continue;
    }
    if (!*search.match) {
      log().debug("No matching video device present yet for recovery");
      continue;
    }
    auto new_path = (*search.match)->path;
    if (new_path != device_text)
      log().info("Recovered video device path changed: {} -> {}", device_text, new_path);
    if (!search.present) {
      log().debug("Device {} not present yet", new_path);
      continue;
    }
    auto reinit = co_await reinit_device(streamer, new_path);
    if (!reinit) {
      log().debug("Failed to re-probe device format (attempt {}): {}", attempt,
                  reinit.error().message());
      continue;
    }
    auto restart = streamer->capture_restart();
    auto restarting = restart ? restart(streamer) : restart_capture(streamer);
    auto restarted = co_await std::move(restarting);
    if (!restarted) {
      log().debug("Failed to restart capture (attempt {}): {}", attempt,
                  restarted.error().message());
      continue;
    }
    log().info("Video device {} recovered after {} attempts", new_path, attempt);
    streamer->recovery_in_progress_.store(false, std::memory_order_release);
    streamer->publish_streamer_event(StreamRecovered{new_path});
    streamer->set_lost_device(std::nullopt, std::nullopt);
    co_return;
  }
}

asio::awaitable<Result<>> reinit_device(std::shared_ptr<VideoStreamer> streamer, std::string path) {
  auto job = probe_job(*streamer->env().blocking, streamer->env().platform, std::move(path));
  auto probed = co_await std::move(job);
  if (!probed) co_return fail(probed.error());
  auto config = streamer->current_capture_config();
  auto format = select_format(*probed, config.format).value_or(config.format);
  auto resolution =
      select_resolution(*probed, format, config.resolution.width, config.resolution.height)
          .value_or(config.resolution);
  config = streamer->current_capture_config();
  config.device_path = probed->path;
  config.format = format;
  config.resolution = resolution;
  streamer->set_config(std::move(config));
  streamer->set_current_device(std::move(*probed));
  log().info("Device re-initialized: {}x{} {}", resolution.width, resolution.height,
             pixel_format_name(format));
  co_return Result<>{};
}

asio::awaitable<Result<>> restart_capture(std::shared_ptr<VideoStreamer> streamer) {
  streamer->stop_requested_.store(false, std::memory_order_release);
  auto started = co_await start_video_streaming(streamer);
  if (!started) co_return fail(started.error());
  // The loop reports its state with its first frame (or its first failure), which a slow
  // camera may take a few seconds to give.
  for (int i = 0; i < 50; ++i) {
    co_await wait(100ms);
    switch (streamer->state()) {
      case StreamerState::Streaming:
      case StreamerState::NoSignal:
      case StreamerState::NoCable:
      case StreamerState::NoSync:
      case StreamerState::OutOfRange:
      case StreamerState::UvcUsbError:
      case StreamerState::UvcCaptureStall:
        co_return Result<>{};
      case StreamerState::Error:
      case StreamerState::DeviceLost:
        co_return fail(AppError::video("Failed to restart capture"));
      default:
        break;
    }
  }
  co_return fail(AppError::video("Capture restart timed out"));
}

asio::awaitable<Result<>> apply_streamer_config(std::shared_ptr<VideoStreamer> streamer,
                                                std::string device, PixelFormat format,
                                                std::uint32_t width, std::uint32_t height,
                                                std::uint32_t fps) {
  streamer->config_changing_.store(true, std::memory_order_release);
  ChangingFlag changing{streamer->config_changing_};
  streamer->publish_streamer_event(StreamConfigChanging{std::nullopt, "device_switch"});
  streamer->set_state_and_publish(StreamerState::DeviceBusy);

  auto job = enumerate_job(*streamer->env().blocking, streamer->env().platform);
  auto devices = co_await std::move(job);
  if (!devices) co_return fail(devices.error());
  std::optional<VideoDeviceInfo> chosen;
  if (ascii_iequals(device, "auto")) {
    if (devices->empty()) co_return fail(AppError::video("No video devices found"));
    chosen = std::move(devices->front());
  } else {
    // Only an enumerated capture device may be opened: the path comes from a request.
    for (auto& d : *devices)
      if (d.path == device) {
        chosen = std::move(d);
        break;
      }
    if (!chosen) co_return fail(AppError::video("Video device not found"));
  }
  auto selected_format = select_format(*chosen, format);
  if (!selected_format) co_return fail(selected_format.error());
  auto resolution = select_resolution(*chosen, *selected_format, width, height);
  if (!resolution) co_return fail(resolution.error());

  apply_log().debug("Disconnecting all MJPEG clients before config change...");
  // The pause lets viewers and a running capture see their streams end; at start-up, with
  // neither, it would only delay the first answer.
  const bool in_use = streamer->mjpeg_handler()->client_count() > 0 || streamer->capture_active();
  streamer->mjpeg_handler()->disconnect_all_mjpeg_clients();
  if (in_use) co_await wait(100ms);
  if (streamer->capture_active()) {
    apply_log().info("Stopping existing capture before applying new config...");
    auto stopped = co_await stop_video_streaming(streamer);
    if (!stopped) co_return fail(stopped.error());
    co_await wait(100ms);
  }

  auto config = streamer->current_capture_config();
  config.device_path = chosen->path;
  config.format = *selected_format;
  config.resolution = *resolution;
  config.fps = fps;
  streamer->set_config(std::move(config));
  streamer->set_current_device(*chosen);
  streamer->set_state(StreamerState::Ready);
  auto format_name = std::string(pixel_format_name(*selected_format));
  apply_log().debug("Publishing StreamConfigApplied event: {}x{} {} @ {}fps", resolution->width,
                    resolution->height, format_name, fps);
  streamer->publish_streamer_event(StreamConfigApplied{
      std::nullopt, device, {resolution->width, resolution->height}, format_name, fps});
  apply_log().debug("Config applied, stream will start when client connects");
  co_return Result<>{};
}

}  // namespace tessery::video
