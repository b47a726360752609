/*
 * Builds a list of usable encoders for each format, best first, and answers lookups on it.
 * Detection runs on a helper thread that hands its candidates back through a promise. The caller
 * waits until a deadline and goes on with no candidates if the thread cannot start, is late or
 * throws. Candidates are then grouped by format and sorted, and a software entry is appended where
 * none was detected. The queries only read the finished map and rely on that order.
 */
#include "video/codec/registry.hpp"

#include "utils/log.hpp"

#include <pthread.h>

#include <algorithm>
#include <future>
#include <thread>

namespace tessery::video::codec {
namespace {

constexpr int kWidth = 1280, kHeight = 720;

std::shared_ptr<utils::Logger> logger() { return utils::get_logger("tessery::video::codec::registry"); }

hwcodec::RamEncodeParams detection_params() {
  hwcodec::RamEncodeParams p;
  p.width = kWidth;
  p.height = kHeight;
  int nv12 = hwcodec::pixfmt_by_name("nv12");
  // A negative lookup result is replaced by a fixed number, so the detector gets a usable format
  // value either way.
  p.pixfmt = nv12 < 0 ? 23 : nv12;
  p.align = 1;
  p.fps = 30;
  p.gop = 30;
  p.rc = 1;
  p.quality = 0;
  p.bitrate_kbps = 2000;
  p.q = 23;
  p.thread_count = 1;
  return p;
}

}  // namespace

const EncoderRegistry& EncoderRegistry::global() {
  // The static is initialised once, and concurrent first callers block until that is done. The
  // result of a timed-out detection is kept too, so the process then has software entries only
  // until it ends.
  static const EncoderRegistry registry = detect(
      [] { return hwcodec::detect_hw_encoders(detection_params()); }, kDetectTimeout);
  return registry;
}

EncoderRegistry EncoderRegistry::detect(Detector detector, std::chrono::milliseconds timeout) {
  EncoderRegistry r;
  r.detect_encoders(detector, timeout);
  return r;
}

void EncoderRegistry::detect_encoders(const Detector& detector, std::chrono::milliseconds timeout) {
  auto log = logger();
  log->info("Detecting available video encoders at {}x{}", kWidth, kHeight);
  log->info("Encoder detection timeout: {}ms", timeout.count());
  // Fixed before the thread starts, so the time spent spawning it counts against the timeout.
  auto deadline = std::chrono::steady_clock::now() + timeout;

  std::vector<hwcodec::EncoderCandidate> candidates;
  std::promise<std::vector<hwcodec::EncoderCandidate>> promise;
  auto result = promise.get_future();
  std::thread worker;
  try {
    // The lambda owns a copy of the detector and the promise itself, because after a detach it
    // outlives this call. Whatever the detector refers to must live as long as the worker.
    worker = std::thread{[detector, promise = std::move(promise)]() mutable {
      // "ffmpeg-encoder-detect", cut to the 15 characters Linux keeps.
      pthread_setname_np(pthread_self(), "ffmpeg-encoder-");
      try {
        promise.set_value(detector());
      } catch (...) {
        // The promise breaks: the waiting side reports an abnormal end.
      }
    }};
  } catch (const std::system_error&) {
    log->warn("Failed to spawn encoder detection thread");
  }
  if (worker.joinable()) {
    // A detector that throws also ends this wait early: the unfulfilled promise is destroyed with
    // the thread's lambda, which makes the future ready, and get() below throws future_error.
    if (result.wait_until(deadline) != std::future_status::ready) {
      log->warn("Encoder detection timed out after {}ms, skipping hardware detection",
                timeout.count());
      // A driver hangs inside a test encode: the thread ends whenever it returns, its list is
      // dropped, and nothing waits for it.
      worker.detach();
    } else {
      worker.join();
      try {
        candidates = result.get();
      } catch (const std::future_error&) {
        log->warn("Encoder detection thread exited unexpectedly");
      }
    }
  }
  log->info("Found {} encoders from hwcodec", candidates.size());

  for (auto& c : candidates) {
    auto backend = backend_from_codec_name(c.name);
    // The cast needs hwcodec's format numbers to match the values of EncoderFormat.
    AvailableEncoder e{c.name, static_cast<EncoderFormat>(c.format), backend, c.priority,
                       is_hardware(backend)};
    log->debug("Detected encoder: {} ({}) - {} priority={}", e.name, display_name(e.format),
               display_name(backend), e.priority);
    encoders_[e.format].push_back(std::move(e));
  }
  // Stable, so equal priorities stay in detection order: 2, 0, 2 becomes 0, 2, 2 with the two 2s
  // unswapped.
  for (auto& [format, list] : encoders_)
    std::stable_sort(list.begin(), list.end(),
                     [](auto& a, auto& b) { return a.priority < b.priority; });
  log->info("Registering software encoders...");
  // Runs after the sort, so an added entry stands last in its list whatever priorities were
  // detected. It also means these four formats have an encoder even when detection found nothing.
  for (auto format : {EncoderFormat::H264, EncoderFormat::H265, EncoderFormat::VP8, EncoderFormat::VP9}) {
    auto& list = encoders_[format];
    if (std::any_of(list.begin(), list.end(), [](auto& e) { return !e.is_hardware; })) continue;
    list.push_back({std::string{software_encoder(format)}, format, EncoderBackend::Software, 100, false});
    log->debug("Registered software encoder: {} for {} (priority: 100)", software_encoder(format),
               display_name(format));
  }
  for (auto& [format, list] : encoders_) {
    auto hw = std::count_if(list.begin(), list.end(), [](auto& e) { return e.is_hardware; });
    log->info("{}: {} encoders ({} hardware, {} software)", display_name(format), list.size(), hw,
              list.size() - static_cast<std::size_t>(hw));
  }
}

// An unknown format yields a shared empty list, so callers can loop without a check. Otherwise the
// reference points into this registry and must not outlive it.
const std::vector<AvailableEncoder>& EncoderRegistry::encoders_for_format(EncoderFormat f) const {
  static const std::vector<AvailableEncoder> kEmpty;
  auto it = encoders_.find(f);
  return it == encoders_.end() ? kEmpty : it->second;
}

// The list is sorted, so the first entry that passes is the best one. With only a software entry
// and hardware_only set, the result is empty.
std::optional<AvailableEncoder> EncoderRegistry::best_encoder(EncoderFormat f, bool hardware_only) const {
  for (auto& e : encoders_for_format(f))
    if (!hardware_only || e.is_hardware) return e;
  return std::nullopt;
}

std::optional<AvailableEncoder> EncoderRegistry::encoder_for_backend(EncoderFormat f,
                                                                     EncoderBackend b) const {
  for (auto& e : encoders_for_format(f))
    if (e.backend == b) return e;
  return std::nullopt;
}

bool EncoderRegistry::is_format_available(EncoderFormat f) const {
  return !encoders_for_format(f).empty();
}

std::vector<EncoderFormat> EncoderRegistry::formats_for_backend(EncoderBackend b) const {
  std::vector<EncoderFormat> out;
  for (auto& [format, list] : encoders_)
    if (std::any_of(list.begin(), list.end(), [&](auto& e) { return e.backend == b; }))
      out.push_back(format);
  return out;
}

std::vector<EncoderBackend> EncoderRegistry::available_backends() const {
  std::vector<EncoderBackend> out;
  for (auto& [format, list] : encoders_)
    for (auto& e : list)
      if (std::find(out.begin(), out.end(), e.backend) == out.end()) out.push_back(e.backend);
  // Hardware backends keep the order in which they were first met: Software, A, B becomes A, B,
  // Software.
  std::stable_partition(out.begin(), out.end(), [](auto b) { return b != EncoderBackend::Software; });
  return out;
}

}  // namespace tessery::video::codec
