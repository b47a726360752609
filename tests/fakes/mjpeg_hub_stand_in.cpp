// A minimal stand-in of the MJPEG frame hub (src/stream/mjpeg/mjpeg_handler.hpp) for builds in
// which the hub's own library is not in the tree: it keeps the latest frame as it comes (no JPEG
// encoding, no repeat check) and a plain client registry. The real hub replaces it.
#include "stream/mjpeg/mjpeg_handler.hpp"

#include <fmt/format.h>

#include <atomic>

namespace tessery::stream {

// A frame without a buffer gives an empty span, so callers may loop over the result without a null
// check.
std::span<const std::byte> CapturedFrame::data() const {
  if (!buffer) return {};
  return {buffer->bytes.data(), buffer->bytes.size()};
}

std::uint64_t CapturedFrame::content_hash() const {
  // The first caller computes the hash and concurrent callers wait here until hash_ is stored,
  // which is why the return below needs no lock. Bytes changed after that first call would not
  // alter the result.
  std::call_once(hash_once_, [this] {
    std::uint64_t h = 1469598103934665603ull;
    for (auto b : data()) h = (h ^ std::to_integer<std::uint8_t>(b)) * 1099511628211ull;
    hash_ = h;
  });
  return hash_;
}

namespace {
class SteadyHubClock final : public HubClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
};
}  // namespace

HubClock& system_hub_clock() {
  // Built on first use and kept until program exit, so a hub may hold a reference to it.
  static SteadyHubClock clock;
  return clock;
}

// The mutex guards latest, clients and auto_pause; the atomics are used without it. The clock is
// held by reference and must outlive the hub.
struct MjpegStreamHandler::State {
  explicit State(HubClock& c) : clock(c) {}
  struct Client {
    // Tells apart successive registrations under one client id.
    std::uint64_t token = 0;
    HubClock::time_point connected;
    HubClock::time_point last_activity;
    std::deque<HubClock::time_point> deliveries;
  };
  HubClock& clock;
  mutable std::mutex mutex;
  FramePtr latest;
  std::atomic<bool> online{false};
  std::atomic<std::uint64_t> sequence{0};
  std::atomic<std::uint64_t> next_token{1};
  std::map<std::string, Client> clients;
  AutoPauseConfig auto_pause;
  utils::BroadcastSender<Empty> notify{16};
};

MjpegClientGuard::MjpegClientGuard(std::shared_ptr<MjpegStreamHandler> hub, std::string id,
                                   std::uint64_t token)
    : hub_(std::move(hub)), id_(std::move(id)), token_(token) {}

// The guard shares ownership of the hub, so the hub still exists here. Passing the token limits
// the removal to the guard's own registration.
MjpegClientGuard::~MjpegClientGuard() { hub_->unregister_mjpeg_client(id_, token_); }

std::shared_ptr<MjpegStreamHandler> MjpegStreamHandler::create(HubClock& clock) {
  // register_client calls shared_from_this, which needs a hub already owned by a shared_ptr.
  return std::shared_ptr<MjpegStreamHandler>(new MjpegStreamHandler(clock));
}

MjpegStreamHandler::MjpegStreamHandler(HubClock& clock) : state_(std::make_unique<State>(clock)) {}
MjpegStreamHandler::~MjpegStreamHandler() = default;

void MjpegStreamHandler::publish_mjpeg_frame(FramePtr frame) {
  {
    std::lock_guard lock(state_->mutex);
    state_->latest = std::move(frame);
  }
  // Counted and announced only after the frame is stored, so a woken subscriber finds this frame
  // or a newer one. The lock is released first, so that subscriber does not have to wait for the
  // sender.
  state_->sequence.fetch_add(1);
  state_->notify.send(Empty{});
}

FramePtr MjpegStreamHandler::current_mjpeg_frame() const {
  std::lock_guard lock(state_->mutex);
  return state_->latest;
}

utils::BroadcastReceiver<MjpegStreamHandler::Empty> MjpegStreamHandler::subscribe_frames() const {
  return state_->notify.subscribe();
}

void MjpegStreamHandler::wake_clients() const { state_->notify.send(Empty{}); }
bool MjpegStreamHandler::online() const { return state_->online.load(); }
void MjpegStreamHandler::set_online(bool online) { state_->online.store(online); }

std::shared_ptr<MjpegClientGuard> MjpegStreamHandler::register_client(std::string client_id) {
  auto token = state_->next_token.fetch_add(1);
  {
    std::lock_guard lock(state_->mutex);
    auto now = state_->clock.now();
    // A repeated id replaces the old entry. If an id registers with token 1 and again with token
    // 2, the count stays 1, and the first guard's destructor sees token 2 and leaves the entry
    // alone.
    state_->clients[client_id] = State::Client{token, now, now, {}};
  }
  return std::make_shared<MjpegClientGuard>(shared_from_this(), std::move(client_id), token);
}

void MjpegStreamHandler::record_delivery(const std::string& client_id) {
  std::lock_guard lock(state_->mutex);
  // An id that is no longer registered, for instance after disconnect_all_mjpeg_clients, is
  // ignored rather than added again.
  if (auto it = state_->clients.find(client_id); it != state_->clients.end()) {
    auto now = state_->clock.now();
    it->second.last_activity = now;
    it->second.deliveries.push_back(now);
  }
}

std::size_t MjpegStreamHandler::client_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->clients.size();
}

bool MjpegStreamHandler::is_registered(const std::string& client_id, std::uint64_t token) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->clients.find(client_id);
  return it != state_->clients.end() && it->second.token == token;
}

std::map<std::string, MjpegClientStat> MjpegStreamHandler::collect_mjpeg_client_stats() {
  std::lock_guard lock(state_->mutex);
  auto now = state_->clock.now();
  std::map<std::string, MjpegClientStat> out;
  for (auto& [id, c] : state_->clients) {
    // Leaves the deliveries of the last second, whose number is the frame rate. With deliveries at
    // 0.2, 0.9 and 1.5 s and now at 1.6 s, the cutoff is 0.6 s and two remain. One exactly a
    // second old still counts.
    while (!c.deliveries.empty() && c.deliveries.front() < now - std::chrono::seconds(1))
      c.deliveries.pop_front();
    out[id] = MjpegClientStat{
        id, static_cast<std::uint32_t>(c.deliveries.size()),
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(now - c.connected).count())};
  }
  return out;
}

void MjpegStreamHandler::disconnect_all_mjpeg_clients() {
  {
    std::lock_guard lock(state_->mutex);
    state_->clients.clear();
  }
  // Waking comes last, so a client that wakes finds its registration gone and the hub offline.
  // Guards still held then find no entry to erase.
  set_online(false);
  wake_clients();
}

AutoPauseConfig MjpegStreamHandler::auto_pause() const {
  std::lock_guard lock(state_->mutex);
  return state_->auto_pause;
}

void MjpegStreamHandler::set_auto_pause(AutoPauseConfig config) {
  std::lock_guard lock(state_->mutex);
  state_->auto_pause = config;
}

void MjpegStreamHandler::set_jpeg_quality(std::uint32_t) {}
std::uint64_t MjpegStreamHandler::sequence() const { return state_->sequence.load(); }
std::uint64_t MjpegStreamHandler::dropped_same_frames() const { return 0; }
void MjpegStreamHandler::set_max_dropped_same_frames(std::uint64_t) {}
void MjpegStreamHandler::start_mjpeg_cleanup_task(asio::any_io_executor) {}
void MjpegStreamHandler::remove_stale_clients() {}

void MjpegStreamHandler::unregister_mjpeg_client(const std::string& client_id,
                                                 std::uint64_t token) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->clients.find(client_id);
  if (it != state_->clients.end() && it->second.token == token) state_->clients.erase(it);
}

std::string loggable_client_id(std::string_view id) {
  std::string out;
  // Unsigned, so that bytes from 0x80 up do not turn negative and pass for control characters;
  // UTF-8 text goes through unchanged. A newline becomes the four characters \x0a and cannot split
  // a log line.
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7f)
      out += fmt::format("\\x{:02x}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

}  // namespace tessery::stream
