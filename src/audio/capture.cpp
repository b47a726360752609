#include "audio/capture.hpp"

#include "error.hpp"
#include "utils/log.hpp"

#include <alsa/asoundlib.h>

#include <fmt/format.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <expected>
#include <mutex>

namespace tessery::audio {
namespace {

using namespace std::chrono_literals;

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::audio::capture");
  return *logger;
}

// A bounded wait: the thread looks at its stop flag at least this often.
constexpr int kPollMs = 100;
// Straight failures (read errors, resumes that do not take) before the capture gives up.
constexpr int kMaxFailures = 20;

std::string alsa_error(std::string_view function, int err) {
  return fmt::format("ALSA function '{}' failed with error '{} ({})'", function, snd_strerror(err),
                     -err);
}

struct PcmClose {
  void operator()(snd_pcm_t* pcm) const noexcept { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmClose>;

struct HwParamsFree {
  void operator()(snd_pcm_hw_params_t* p) const noexcept { snd_pcm_hw_params_free(p); }
};
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree>;

struct Failure {
  std::string text;
  bool device_lost = false;
};

bool is_device_loss(int err) { return err == -ENXIO || err == -ENODEV || err == -ESHUTDOWN; }

}  // namespace

struct AudioCapturer::Shared {
  std::atomic<bool> stop{false};
  int wake_fd = -1;
  Shared() : wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Shared() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  void wake() const {
    std::uint64_t one = 1;
    if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
  }
  // Sleeps up to `ms`, waking early for a stop; false when stopping.
  bool pause(int ms) const {
    pollfd pfd{wake_fd, POLLIN, 0};
    ::poll(&pfd, 1, ms);
    return !stop.load();
  }
};

namespace {

struct Opened {
  Pcm pcm;
  snd_pcm_uframes_t block_frames = 4096;
  snd_pcm_uframes_t period_frames = 960;
};

std::expected<Opened, Failure> open_device(const AudioCaptureConfig& c) {
  auto failed = [](std::string text) { return std::unexpected(Failure{std::move(text)}); };
  snd_pcm_t* raw = nullptr;
  int err = c.device.find('\0') != std::string::npos
                ? -EINVAL
                : snd_pcm_open(&raw, c.device.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (err < 0)
    return failed(fmt::format("Failed to open audio device {}: {}", c.device,
                              alsa_error("snd_pcm_open", err)));
  Pcm pcm{raw};
  snd_pcm_hw_params_t* hw_raw = nullptr;
  if ((err = snd_pcm_hw_params_malloc(&hw_raw)) < 0)
    return failed(
        fmt::format("Failed to get HwParams: {}", alsa_error("snd_pcm_hw_params_malloc", err)));
  HwParams hw{hw_raw};
  if ((err = snd_pcm_hw_params_any(pcm.get(), hw.get())) < 0)
    return failed(
        fmt::format("Failed to get HwParams: {}", alsa_error("snd_pcm_hw_params_any", err)));
  if ((err = snd_pcm_hw_params_set_channels(pcm.get(), hw.get(), c.channels)) < 0)
    return failed(fmt::format("Failed to set channels: {}",
                              alsa_error("snd_pcm_hw_params_set_channels", err)));
  if ((err = snd_pcm_hw_params_set_rate(pcm.get(), hw.get(), c.sample_rate, 0)) < 0)
    return failed(fmt::format("Failed to set sample rate: {}",
                              alsa_error("snd_pcm_hw_params_set_rate", err)));
  if ((err = snd_pcm_hw_params_set_format(pcm.get(), hw.get(), SND_PCM_FORMAT_S16_LE)) < 0)
    return failed(
        fmt::format("Failed to set format: {}", alsa_error("snd_pcm_hw_params_set_format", err)));
  if ((err = snd_pcm_hw_params_set_access(pcm.get(), hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
    return failed(
        fmt::format("Failed to set access: {}", alsa_error("snd_pcm_hw_params_set_access", err)));
  snd_pcm_uframes_t buffer = c.buffer_frames;
  if ((err = snd_pcm_hw_params_set_buffer_size_near(pcm.get(), hw.get(), &buffer)) < 0)
    return failed(fmt::format("Failed to set buffer size: {}",
                              alsa_error("snd_pcm_hw_params_set_buffer_size_near", err)));
  snd_pcm_uframes_t period = c.period_frames;
  int dir = 0;
  if ((err = snd_pcm_hw_params_set_period_size_near(pcm.get(), hw.get(), &period, &dir)) < 0)
    return failed(fmt::format("Failed to set period size: {}",
                              alsa_error("snd_pcm_hw_params_set_period_size_near", err)));
  if ((err = snd_pcm_hw_params(pcm.get(), hw.get())) < 0)
    return failed(
        fmt::format("Failed to apply hw params: {}", alsa_error("snd_pcm_hw_params", err)));

  if ((err = snd_pcm_hw_params_current(pcm.get(), hw.get())) < 0)
    return failed(fmt::format("Failed to read hw_params after apply: {}",
                              alsa_error("snd_pcm_hw_params_current", err)));
  unsigned rate = 0, channels = 0;
  if ((err = snd_pcm_hw_params_get_rate(hw.get(), &rate, &dir)) < 0)
    return failed(fmt::format("Failed to read sample rate: {}",
                              alsa_error("snd_pcm_hw_params_get_rate", err)));
  if ((err = snd_pcm_hw_params_get_channels(hw.get(), &channels)) < 0)
    return failed(fmt::format("Failed to read channels: {}",
                              alsa_error("snd_pcm_hw_params_get_channels", err)));
  if (rate != 48000)
    return failed(fmt::format("Audio capture requires 48000 Hz; device is {} Hz", rate));
  if (channels != 2)
    return failed(
        fmt::format("Audio capture requires 2 channels (stereo); device has {}", channels));
  log().debug("Audio capture: 48000 Hz, 2 ch");

  snd_pcm_uframes_t current_period = 0;
  Opened opened;
  if (snd_pcm_hw_params_get_period_size(hw.get(), &current_period, &dir) >= 0) {
    opened.block_frames = 4 * std::max<snd_pcm_uframes_t>(current_period, 256);
    opened.period_frames = std::max<snd_pcm_uframes_t>(current_period, 1);
  }
  opened.block_frames = std::max<snd_pcm_uframes_t>(opened.block_frames, 2048);
  hw.reset();
  if ((err = snd_pcm_prepare(pcm.get())) < 0)
    return failed(fmt::format("Failed to prepare PCM: {}", alsa_error("snd_pcm_prepare", err)));
  opened.pcm = std::move(pcm);
  return opened;
}

// Waits for the device or a stop, at most one poll period.
void wait_for_data(snd_pcm_t* pcm, int wake_fd) {
  pollfd fds[8];
  int n = snd_pcm_poll_descriptors(pcm, fds, 7);
  if (n < 0) n = 0;
  fds[n] = pollfd{wake_fd, POLLIN, 0};
  if (::poll(fds, static_cast<nfds_t>(n + 1), kPollMs) > 0 && n > 0) {
    unsigned short revents = 0;
    snd_pcm_poll_descriptors_revents(pcm, fds, static_cast<unsigned>(n), &revents);
  }
}

void alsa_log(const char* file, int line, const char* function, int err, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  log().debug("ALSA {}:{} ({}): {}{}", file ? file : "?", line, function ? function : "?", text,
              err ? fmt::format(": {}", snd_strerror(err)) : std::string{});
}

}  // namespace

void route_alsa_messages() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(&alsa_log); });
}

AudioCapturer::AudioCapturer(AudioCaptureConfig config, std::size_t channel_capacity)
    : config_(std::move(config)),
      frames_(channel_capacity),
      throttle_(std::make_shared<utils::LogThrottler>(std::chrono::seconds{5})) {
  route_alsa_messages();
}

AudioCapturer::~AudioCapturer() { join(); }

void AudioCapturer::join() {
  if (shared_) {
    shared_->stop.store(true);
    shared_->wake();
  }
  if (thread_.joinable()) thread_.join();
}

void AudioCapturer::start() {
  join();
  log().info("Starting audio capture on {} at {}Hz {}ch", config_.device, config_.sample_rate,
             config_.channels);
  shared_ = std::make_shared<Shared>();
  thread_ = std::jthread([this, shared = shared_] {
    auto run = [&]() -> std::expected<void, Failure> {
      auto opened = open_device(config_);
      if (!opened) return std::unexpected(std::move(opened.error()));
      state_.send_replace(CaptureStatus{CaptureState::running});
      snd_pcm_t* pcm = opened->pcm.get();
      const std::size_t frame_bytes = config_.channels * 2u;
      std::vector<std::uint8_t> buffer(opened->block_frames * frame_bytes, 0);
      const auto frames = static_cast<snd_pcm_uframes_t>(
          snd_pcm_bytes_to_frames(pcm, static_cast<ssize_t>(buffer.size())));
      int failures = 0;
      std::string last_failure;
      // Backs off after a failure; false when the run of failures is too long or a stop came.
      auto failed_once = [&](std::string why) {
        last_failure = std::move(why);
        if (++failures >= kMaxFailures) return false;
        return shared->pause(std::min(10 * failures, kPollMs));
      };
      while (!shared->stop.load()) {
        auto pcm_state = snd_pcm_state(pcm);
        if (pcm_state == SND_PCM_STATE_XRUN) {
          if (throttle_->should_log("xrun")) log().warn("Audio buffer overrun, recovering");
          // A prepare that keeps failing backs off like a read error instead of spinning.
          int err = snd_pcm_prepare(pcm);
          if (err < 0 && !failed_once(alsa_error("snd_pcm_prepare", err))) break;
          continue;
        }
        if (pcm_state == SND_PCM_STATE_SUSPENDED) {
          if (throttle_->should_log("suspended")) log().warn("Audio device suspended, recovering");
          int err = snd_pcm_resume(pcm);
          // A device that cannot resume (ENOSYS, or resumed but still suspended) needs a prepare.
          if (err != -EAGAIN && snd_pcm_state(pcm) == SND_PCM_STATE_SUSPENDED)
            err = snd_pcm_prepare(pcm);
          if (snd_pcm_state(pcm) == SND_PCM_STATE_SUSPENDED || err < 0) {
            if (!failed_once(alsa_error("snd_pcm_resume", err < 0 ? err : -EBUSY))) break;
          }
          continue;
        }
        if (pcm_state == SND_PCM_STATE_DISCONNECTED)
          return std::unexpected(
              Failure{fmt::format("Audio device lost while reading {}: {}", config_.device,
                                  alsa_error("snd_pcm_readi", -ENODEV)),
                      true});
        // Less than a period is waited for: a device whose pointer moves in small steps would
        // otherwise be read a few frames at a time in a tight loop.
        if (pcm_state == SND_PCM_STATE_RUNNING) {
          auto avail = snd_pcm_avail_update(pcm);
          if (avail >= 0 && static_cast<snd_pcm_uframes_t>(avail) < opened->period_frames) {
            wait_for_data(pcm, shared->wake_fd);
            continue;
          }
        }
        auto n = snd_pcm_readi(pcm, buffer.data(), frames);
        if (n == -EAGAIN) {
          wait_for_data(pcm, shared->wake_fd);
          continue;
        }
        if (n < 0) {
          int err = static_cast<int>(n);
          if (is_device_loss(err))
            return std::unexpected(
                Failure{fmt::format("Audio device lost while reading {}: {}", config_.device,
                                    alsa_error("snd_pcm_readi", err)),
                        true});
          if (err == -EPIPE) {
            if (throttle_->should_log("buffer_overrun")) log().warn("Audio buffer overrun");
            int prepared = snd_pcm_prepare(pcm);
            if (prepared < 0 && !failed_once(alsa_error("snd_pcm_prepare", prepared))) break;
            continue;
          }
          if (err == -ESTRPIPE) continue;  // the state check above resumes it
          if (throttle_->should_log("read_error"))
            log().error("Audio read error: {}", alsa_error("snd_pcm_readi", err));
          if (!failed_once(alsa_error("snd_pcm_readi", err))) break;
          continue;
        }
        failures = 0;
        if (n == 0) continue;
        auto seq = sequence_.fetch_add(1, std::memory_order_relaxed);
        if (frames_.receiver_count() == 0) continue;
        auto frame = std::make_shared<AudioFrame>();
        auto bytes = static_cast<std::size_t>(n) * frame_bytes;
        frame->data.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(bytes));
        frame->sample_rate = 48000;
        frame->channels = config_.channels;
        frame->samples = static_cast<std::uint32_t>(n);
        frame->sequence = seq;
        frame->timestamp = std::chrono::steady_clock::now();
        if (frames_.send(AudioFramePtr{std::move(frame)}) == 0)
          log().debug("No audio receivers: {}", "channel closed");
      }
      if (failures >= kMaxFailures)
        return std::unexpected(Failure{
            fmt::format("Audio capture failed {} times in a row: {}", failures, last_failure)});
      log().info("Audio capture stopped");
      return {};
    };
    std::expected<void, Failure> outcome;
    try {
      outcome = run();
    } catch (const std::exception& e) {
      outcome = std::unexpected(Failure{e.what()});
    }
    if (outcome) {
      state_.send_replace(CaptureStatus{CaptureState::stopped});
      return;
    }
    if (throttle_->should_log("capture_error"))
      log().error("Audio capture error: {}", AppError::audio(outcome.error().text).message());
    state_.send_replace(CaptureStatus{CaptureState::error, std::move(outcome.error().text),
                                      outcome.error().device_lost});
  });
}

asio::awaitable<void> AudioCapturer::stop(utils::BlockingPool* blocking) {
  log().info("Stopping audio capture");
  if (shared_) {
    shared_->stop.store(true);
    shared_->wake();
  }
  if (thread_.joinable()) {
    if (blocking) {
      auto thread = std::move(thread_);
      auto joined = blocking->run([t = std::move(thread)]() mutable { t.join(); });
      co_await std::move(joined);
    } else {
      thread_.join();
    }
  }
  state_.send_replace(CaptureStatus{CaptureState::stopped});
}

}  // namespace tessery::audio
