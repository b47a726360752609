#include "stream/mjpeg/mjpeg_handler.hpp"

#include "utils/log.hpp"
#include "utils/task_group.hpp"
#include "video/codec/jpeg/jpeg_encoder.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <xxhash.h>

#include <cstring>
#include <vector>

namespace tessery::stream {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::stream::mjpeg");
  return *logger;
}

class SteadyHubClock final : public HubClock {
 public:
  time_point now() override { return Clock::now(); }
};

bool is_jpeg(video::PixelFormat format) {
  return format == video::PixelFormat::Mjpeg || format == video::PixelFormat::Jpeg;
}

float seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<float>(to - from).count();
}

// Equal contents: small frames byte for byte; larger ones by four 16-byte samples first, so a
// visibly different frame never costs a hash, then by the (cached) hash of the whole frame.
bool same_content(const CapturedFrame& a, const CapturedFrame& b) {
  auto x = a.data(), y = b.data();
  std::size_t n = x.size();
  if (n <= 256) return std::memcmp(x.data(), y.data(), n) == 0;
  const std::size_t offsets[] = {0, n - 16, n / 4 - 8, n / 2 - 8};
  for (auto at : offsets)
    if (std::memcmp(x.data() + at, y.data() + at, 16) != 0) return false;
  return a.content_hash() == b.content_hash();
}

}  // namespace

HubClock& system_hub_clock() {
  static SteadyHubClock clock;
  return clock;
}

std::span<const std::byte> CapturedFrame::data() const {
  if (!buffer) return {};
  return buffer->bytes;
}

std::uint64_t CapturedFrame::content_hash() const {
  std::call_once(hash_once_, [this] {
    auto bytes = data();
    hash_ = XXH64(bytes.data(), bytes.size(), 0);
  });
  return hash_;
}

std::string loggable_client_id(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (unsigned char c : id) {
    if (c == '\\')
      out += "\\\\";
    else if (c < 0x20 || c >= 0x7f)
      out += fmt::format("\\x{:02x}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

namespace {

struct ClientSession {
  std::string id;
  Clock::time_point connected_at;
  Clock::time_point last_activity;
  std::uint64_t frames_sent = 0;
  std::uint64_t token = 0;
  Clock::duration window = 1s;
  std::deque<Clock::time_point> deliveries;  // within `window` of the last delivery or read
  // The registration's guard, held by the connection's response body while it is open.
  std::weak_ptr<MjpegClientGuard> holder;

  void trim(Clock::time_point now) {
    while (!deliveries.empty() && deliveries.front() < now - window) deliveries.pop_front();
  }
};

}  // namespace

struct MjpegStreamHandler::State {
  explicit State(HubClock& c) : clock(c) {}

  HubClock& clock;
  utils::BroadcastSender<FrameWake> frame_notify{16};
  std::atomic<FramePtr> current_frame;
  std::atomic<std::uint64_t> sequence{0};

  mutable std::shared_mutex clients_mutex;
  std::unordered_map<std::string, ClientSession> clients;
  std::atomic<std::uint64_t> next_client_token{1};

  mutable std::mutex auto_pause_mutex;
  AutoPauseConfig auto_pause;
  mutable std::mutex last_frame_mutex;
  std::optional<Clock::time_point> last_frame_time;

  std::atomic<std::uint64_t> dropped_same_frames{0};
  std::atomic<std::uint64_t> max_dropped_same_frames{100};
  std::mutex encoder_mutex;
  std::optional<video::codec::JpegEncoder> encoder;
  std::atomic<std::uint32_t> jpeg_quality{80};
  std::atomic<bool> online{false};

  utils::TaskGroup cleanup_tasks;

  std::mutex client_loop_mutex;
  std::weak_ptr<const asio::any_io_executor> client_loop;

  void store(FramePtr frame, bool frame_online) {
    dropped_same_frames.store(0);
    sequence.fetch_add(1);
    online.store(frame_online, std::memory_order_release);
    {
      std::lock_guard lock{last_frame_mutex};
      last_frame_time = clock.now();
    }
    current_frame.store(std::move(frame));
  }

  bool is_repeat(const CapturedFrame& candidate) {
    auto max = max_dropped_same_frames.load();
    if (max == 0 || !candidate.online) return false;
    auto previous = current_frame.load();
    if (!previous || dropped_same_frames.load() >= max) return false;
    const auto& p = *previous;
    if (p.data().size() != candidate.data().size() || p.width != candidate.width ||
        p.height != candidate.height || p.format != candidate.format ||
        p.stride != candidate.stride || p.online != candidate.online)
      return false;
    if (!same_content(p, candidate)) return false;
    std::lock_guard lock{last_frame_mutex};
    return !last_frame_time || clock.now() - *last_frame_time < 1s;
  }

  static constexpr const char* kRebuildFailed =
      "Failed to encode frame to JPEG: Failed to create encoder: {}";

  // A new encoder in place of the old one; when it cannot be made the old one stays, the failure
  // is logged with `failure` and the frame is given up. Called with `encoder_mutex` held.
  bool replace_encoder(const video::codec::JpegEncoderConfig& config, const char* failure) {
    auto created = video::codec::create_jpeg_encoder(config);
    if (!created) {
      log().warn(fmt::runtime(failure), created.error().message());
      return false;
    }
    encoder.emplace(std::move(*created));
    return true;
  }

  // The JPEG of a raw frame, or nothing when the frame is given up (logged).
  FramePtr encode(const CapturedFrame& frame) {
    auto quality = jpeg_quality.load();
    auto seq = sequence.load();
    std::lock_guard lock{encoder_mutex};
    video::codec::JpegEncoderConfig config{frame.width, frame.height, quality};
    if (!encoder) {
      if (!replace_encoder(config, "Failed to create JPEG encoder: {}")) return nullptr;
      log().debug("Created JPEG encoder for MJPEG stream: {}x{} (q={})", frame.width, frame.height,
                  quality);
    } else if (encoder->width() != frame.width || encoder->height() != frame.height) {
      log().debug("Resolution changed, recreating JPEG encoder: {}x{}", frame.width, frame.height);
      if (!replace_encoder(config, kRebuildFailed)) return nullptr;
    } else if (encoder->quality() != quality) {
      if (auto set = encoder->set_quality(quality); !set) {
        log().warn("Failed to set JPEG quality: {}, recreating encoder", set.error().message());
        if (!replace_encoder(config, kRebuildFailed)) return nullptr;
      }
    }

    auto jpeg = encoder->encode(frame.data(), frame.stride, frame.format, seq);
    if (!jpeg) {
      log().warn("Failed to encode frame to JPEG: {}", jpeg.error().message());
      return nullptr;
    }
    auto out = std::make_shared<CapturedFrame>();
    out->buffer = std::make_shared<video::FrameBuffer>(std::move(jpeg->data), nullptr);
    out->width = frame.width;
    out->height = frame.height;
    out->stride = 0;
    out->format = video::PixelFormat::Mjpeg;
    out->sequence = seq;
    out->captured_at = clock.now();
    out->online = true;
    return out;
  }
};

MjpegClientGuard::MjpegClientGuard(std::shared_ptr<MjpegStreamHandler> hub, std::string id,
                                   std::uint64_t token)
    : hub_(std::move(hub)), id_(std::move(id)), token_(token) {}

MjpegClientGuard::~MjpegClientGuard() {
  if (hub_) hub_->unregister_mjpeg_client(id_, token_);
}

MjpegStreamHandler::MjpegStreamHandler(HubClock& clock) : state_(std::make_unique<State>(clock)) {}
MjpegStreamHandler::~MjpegStreamHandler() = default;

std::shared_ptr<MjpegStreamHandler> MjpegStreamHandler::create(HubClock& clock) {
  return std::shared_ptr<MjpegStreamHandler>(new MjpegStreamHandler(clock));
}

void MjpegStreamHandler::publish_mjpeg_frame(FramePtr frame) {
  if (!frame) return;
  auto& s = *state_;
  if (client_count() == 0) {
    // Nobody watches: raw frames are not encoded, so the slot holds only captured JPEGs.
    bool frame_online = frame->online;
    s.store(is_jpeg(frame->format) ? std::move(frame) : FramePtr{}, frame_online);
    return;
  }
  FramePtr candidate = is_jpeg(frame->format) ? std::move(frame) : s.encode(*frame);
  frame.reset();  // the raw frame's buffer goes back to its pool now
  if (!candidate) return;
  if (s.is_repeat(*candidate)) {
    s.dropped_same_frames.fetch_add(1);
    return;
  }
  bool candidate_online = candidate->online;
  s.store(std::move(candidate), candidate_online);
  s.frame_notify.send(FrameWake{});
}

FramePtr MjpegStreamHandler::current_mjpeg_frame() const { return state_->current_frame.load(); }

utils::BroadcastReceiver<MjpegStreamHandler::FrameWake> MjpegStreamHandler::subscribe_frames()
    const {
  return state_->frame_notify.subscribe();
}

void MjpegStreamHandler::wake_clients() const { state_->frame_notify.send(FrameWake{}); }

std::shared_ptr<const asio::any_io_executor> MjpegStreamHandler::client_loop(
    const asio::any_io_executor& offered) {
  std::lock_guard lock{state_->client_loop_mutex};
  if (auto held = state_->client_loop.lock()) return held;
  auto fresh = std::make_shared<const asio::any_io_executor>(offered);
  state_->client_loop = fresh;
  return fresh;
}

void MjpegStreamHandler::wake_idle_clients() {
  auto& s = *state_;
  auto now = s.clock.now();
  bool idle = false;
  {
    std::lock_guard lock{s.last_frame_mutex};
    idle = !s.last_frame_time || now - *s.last_frame_time >= 5s;
  }
  if (idle) s.frame_notify.send(FrameWake{.idle = true});
}

bool MjpegStreamHandler::online() const { return state_->online.load(std::memory_order_acquire); }

void MjpegStreamHandler::set_online(bool online) {
  state_->online.store(online, std::memory_order_release);
}

std::shared_ptr<MjpegClientGuard> MjpegStreamHandler::register_client(std::string client_id) {
  auto& s = *state_;
  auto token = s.next_client_token.fetch_add(1);
  auto now = s.clock.now();
  std::size_t total = 0;
  auto guard = std::make_shared<MjpegClientGuard>(shared_from_this(), client_id, token);
  {
    std::unique_lock lock{s.clients_mutex};
    auto& session = s.clients[client_id];
    session = ClientSession{};
    session.id = client_id;
    session.connected_at = now;
    session.last_activity = now;
    session.token = token;
    session.holder = guard;
    total = s.clients.size();
  }
  log().info("Client {} connected (total: {})", loggable_client_id(client_id), total);
  return guard;
}

void MjpegStreamHandler::record_delivery(const std::string& client_id) {
  auto& s = *state_;
  auto now = s.clock.now();
  std::unique_lock lock{s.clients_mutex};
  auto it = s.clients.find(client_id);
  if (it == s.clients.end()) return;
  auto& session = it->second;
  session.last_activity = now;
  ++session.frames_sent;
  session.deliveries.push_back(now);
  session.trim(now);
}

std::size_t MjpegStreamHandler::client_count() const {
  std::shared_lock lock{state_->clients_mutex};
  return state_->clients.size();
}

bool MjpegStreamHandler::is_registered(const std::string& client_id, std::uint64_t token) const {
  std::shared_lock lock{state_->clients_mutex};
  auto it = state_->clients.find(client_id);
  return it != state_->clients.end() && it->second.token == token;
}

std::map<std::string, MjpegClientStat> MjpegStreamHandler::collect_mjpeg_client_stats() {
  auto& s = *state_;
  auto now = s.clock.now();
  std::map<std::string, MjpegClientStat> stats;
  std::unique_lock lock{s.clients_mutex};
  for (auto& [id, session] : s.clients) {
    session.trim(now);
    auto connected = std::chrono::duration_cast<std::chrono::seconds>(now - session.connected_at);
    stats[id] =
        MjpegClientStat{id, static_cast<std::uint32_t>(session.deliveries.size()),
                        static_cast<std::uint64_t>(std::max<std::int64_t>(connected.count(), 0))};
  }
  return stats;
}

void MjpegStreamHandler::disconnect_all_mjpeg_clients() {
  auto& s = *state_;
  std::size_t count = 0;
  {
    std::unique_lock lock{s.clients_mutex};
    count = s.clients.size();
    s.clients.clear();
  }
  if (count > 0) log().info("Disconnected all {} MJPEG clients for config change", count);
  s.online.store(false, std::memory_order_release);
  s.frame_notify.send(FrameWake{});
}

void MjpegStreamHandler::unregister_mjpeg_client(const std::string& client_id,
                                                 std::uint64_t token) {
  auto& s = *state_;
  auto now = s.clock.now();
  float seconds = 0;
  std::uint64_t frames = 0;
  {
    std::unique_lock lock{s.clients_mutex};
    auto it = s.clients.find(client_id);
    // Another token: a newer connection took the id over and stays.
    if (it == s.clients.end() || it->second.token != token) return;
    seconds = seconds_between(it->second.connected_at, now);
    frames = it->second.frames_sent;
    s.clients.erase(it);
  }
  float fps = seconds > 0.1f ? static_cast<float>(frames) / seconds : 0.0f;
  log().info("Client {} disconnected after {:.1f}s ({} frames, {:.1f} avg FPS)",
             loggable_client_id(client_id), seconds, frames, fps);
}

AutoPauseConfig MjpegStreamHandler::auto_pause() const {
  std::lock_guard lock{state_->auto_pause_mutex};
  return state_->auto_pause;
}

void MjpegStreamHandler::set_auto_pause(AutoPauseConfig config) {
  std::lock_guard lock{state_->auto_pause_mutex};
  state_->auto_pause = config;
}

void MjpegStreamHandler::set_jpeg_quality(std::uint32_t quality) {
  state_->jpeg_quality.store(quality);
}

std::uint64_t MjpegStreamHandler::sequence() const { return state_->sequence.load(); }

std::uint64_t MjpegStreamHandler::dropped_same_frames() const {
  return state_->dropped_same_frames.load();
}

void MjpegStreamHandler::set_max_dropped_same_frames(std::uint64_t max) {
  state_->max_dropped_same_frames.store(max);
}

void MjpegStreamHandler::remove_stale_clients() {
  auto& s = *state_;
  const auto timeout = std::chrono::seconds(auto_pause().client_timeout_secs);
  const auto now = s.clock.now();
  std::vector<std::string> stale;
  {
    std::shared_lock lock{s.clients_mutex};
    // A client that takes no frame for a while (a slow link, a sleeping laptop) keeps its place
    // while its connection is open: taken away, the stream could stop under it. Only a
    // registration that nothing holds any more is stale.
    for (const auto& [id, session] : s.clients)
      if (now - session.last_activity > timeout && session.holder.expired()) stale.push_back(id);
  }
  if (stale.empty()) return;
  std::vector<std::pair<std::string, float>> removed;
  {
    std::unique_lock lock{s.clients_mutex};
    for (auto& id : stale) {
      auto it = s.clients.find(id);
      // Looked at again: the id may have reconnected since the first look.
      if (it == s.clients.end() || now - it->second.last_activity <= timeout ||
          !it->second.holder.expired())
        continue;
      removed.emplace_back(id, seconds_between(it->second.last_activity, now));
      s.clients.erase(it);
    }
  }
  for (auto& [id, idle] : removed)
    log().warn("Removed stale client {} (inactive for {:.1f}s)", loggable_client_id(id), idle);
}

namespace {

asio::awaitable<void> cleanup_loop(std::weak_ptr<MjpegStreamHandler> weak) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer{executor};
  auto next = Clock::now();
  while (true) {
    {
      auto hub = weak.lock();
      if (!hub) co_return;
      hub->remove_stale_clients();
      hub->wake_idle_clients();
    }
    next += 5s;
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(utils::use_tuple);
    if (ec) co_return;
  }
}

}  // namespace

void MjpegStreamHandler::start_mjpeg_cleanup_task(asio::any_io_executor executor) {
  state_->cleanup_tasks.spawn(std::move(executor), cleanup_loop(weak_from_this()),
                              "mjpeg client clean-up");
}

}  // namespace tessery::stream
