#include "hid/controller.hpp"

#include "event_bus.hpp"
#include "utils/log.hpp"
#include "utils/semaphore.hpp"

#include <fmt/format.h>

namespace tessery::hid {

using namespace std::chrono_literals;

namespace {

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::hid");
  return *logger;
}
utils::Logger& factory_log() {
  static auto logger = utils::get_logger("tessery::hid::factory");
  return *logger;
}

Result<void> dispatch(HidBackend& backend, const HidEvent& event) {
  struct Visitor {
    HidBackend& b;
    Result<void> operator()(const KeyboardEvent& e) const { return b.send_keyboard(e); }
    Result<void> operator()(const MouseEvent& e) const { return b.send_mouse(e); }
    Result<void> operator()(const ConsumerEvent& e) const { return b.send_consumer(e); }
    Result<void> operator()(const ResetEvent&) const { return b.reset(); }
  };
  return std::visit(Visitor{backend}, event);
}

}  // namespace

BackendSpec backend_spec_from_config(const config::HidConfig& hid) {
  return {hid.backend, hid.ch9329_port, hid.ch9329_baudrate};
}

const char* backend_kind_name(config::HidBackendKind kind) {
  switch (kind) {
    case config::HidBackendKind::otg:
      return "otg";
    case config::HidBackendKind::ch9329:
      return "ch9329";
    case config::HidBackendKind::none:
      return "none";
  }
  return "none";
}

HidRuntimeState initial_hid_state(const BackendSpec& spec) {
  HidRuntimeState s;
  s.backend = backend_kind_name(spec.kind);
  s.available = spec.kind != config::HidBackendKind::none;
  if (spec.kind == config::HidBackendKind::ch9329) s.device = spec.ch9329_port;
  return s;
}

struct HidController::Core {
  Core(utils::BlockingPool& b, BackendSpec s, BackendFactory f, HidControllerOptions o)
      : blocking(b),
        options(o),
        factory(std::move(f)),
        spec(std::move(s)),
        state(initial_hid_state(spec)) {}

  utils::BlockingPool& blocking;
  const HidControllerOptions options;
  const BackendFactory factory;
  BackendSpec spec;             // guarded by `lifecycle`
  utils::AsyncMutex lifecycle;  // one init, reload or shutdown at a time
  utils::AsyncRwLock<std::shared_ptr<HidBackend>> backend;
  std::atomic<bool> available{false};
  std::atomic<std::uint64_t> next_seq{0};
  std::mutex pending_mutex;
  std::optional<MouseEvent> pending_move;
  std::uint64_t pending_seq = 0;  // guarded by pending_mutex
  std::atomic<bool> pending{false};

  std::uint64_t stamp() { return next_seq.fetch_add(1, std::memory_order_relaxed); }
  /// The pending move, if there is one and it came before `seq`.
  std::optional<MouseEvent> take_pending(std::uint64_t seq) {
    if (!pending.load()) return std::nullopt;
    std::lock_guard lock{pending_mutex};
    if (!pending_move || pending_seq >= seq) return std::nullopt;
    pending = false;
    return std::exchange(pending_move, std::nullopt);
  }
  utils::AsyncRwLock<HidRuntimeState> state;
  std::mutex bus_mutex;
  std::shared_ptr<const EventBus> bus;

  void mark_dirty() {
    std::lock_guard lock{bus_mutex};
    if (bus) bus->mark_device_info_dirty();
  }
};

HidController::HidController(asio::any_io_executor executor, utils::BlockingPool& blocking,
                             BackendSpec spec, BackendFactory factory, HidControllerOptions options)
    : executor_(std::move(executor)),
      core_(std::make_shared<Core>(blocking, std::move(spec), std::move(factory), options)),
      events_([&] {
        auto [tx, rx] = utils::make_channel<QueuedEvent>(options.queue_capacity);
        auto worker = run_worker(core_, std::move(rx));
        worker_.spawn(executor_, std::move(worker), "hid-event-worker");
        return std::move(tx);
      }()) {}

HidController::~HidController() = default;

void HidController::set_event_bus(std::shared_ptr<const EventBus> bus) {
  std::lock_guard lock{core_->bus_mutex};
  core_->bus = std::move(bus);
}

bool HidController::backend_available() const { return core_->available; }

asio::awaitable<HidRuntimeState> HidController::runtime_state() {
  auto guard = co_await core_->state.read();
  co_return guard ? *guard : HidRuntimeState{};
}

asio::awaitable<std::shared_ptr<HidBackend>> HidController::backend() {
  auto guard = co_await core_->backend.read();
  co_return guard ? *guard : nullptr;
}

asio::awaitable<void> HidController::set_state(std::shared_ptr<Core> core, HidRuntimeState state) {
  bool changed = false;
  {
    auto guard = co_await core->state.write();
    if (!guard) co_return;
    changed = *guard != state;
    *guard = std::move(state);
  }
  if (changed) core->mark_dirty();
}

asio::awaitable<void> HidController::refresh_state(std::shared_ptr<Core> core,
                                                   std::shared_ptr<HidBackend> backend) {
  // status() stats nodes and reads sysfs: not on the io threads.
  auto job = core->blocking.run([backend] { return backend->status(); });
  auto status = co_await std::move(job);
  bool changed = false;
  {
    auto guard = co_await core->state.write();
    if (!guard) co_return;
    HidRuntimeState state;
    state.backend = guard->backend;
    state.available = core->available;
    state.device = std::move(status.device);
    state.error = std::move(status.error);
    state.error_code = std::move(status.error_code);
    state.screen_resolution = status.screen_resolution;
    state.initialized = status.initialized;
    state.online = status.online;
    state.supports_absolute_mouse = status.supports_absolute_mouse;
    state.keyboard_leds_enabled = status.keyboard_leds_enabled;
    state.led_state = status.led_state;
    changed = *guard != state;
    *guard = std::move(state);
  }
  if (changed) core->mark_dirty();
}

asio::awaitable<Result<void>> HidController::init() {
  auto guard = co_await core_->lifecycle.lock();
  auto spec = core_->spec;
  if (spec.kind == config::HidBackendKind::none) {
    factory_log().warn("HID backend disabled");
    co_await set_state(core_, initial_hid_state(spec));
    co_return Result<void>{};
  }
  auto built = co_await core_->factory(spec);
  Result<void> result;
  std::shared_ptr<HidBackend> backend;
  if (!built) {
    result = fail(built.error());
  } else {
    backend = *built;
    auto job = core_->blocking.run([backend]() -> Result<void> {
      try {
        return backend->init();
      } catch (const std::exception& e) {
        return fail(AppError::internal(e.what()));
      }
    });
    result = co_await std::move(job);
  }
  if (!result) {
    auto state = initial_hid_state(spec);
    state.available = false;
    state.error = fmt::format("Failed to initialize HID backend: {}", result.error().message());
    state.error_code = "init_failed";
    co_await set_state(core_, std::move(state));
    co_return result;
  }
  auto changes = backend->subscribe_status();
  {
    auto slot = co_await core_->backend.write();
    *slot = backend;
  }
  core_->available = true;
  co_await refresh_state(core_, backend);
  watcher_.cancel();
  std::weak_ptr<HidBackend> weak = backend;
  auto watch = run_status_watcher(core_, std::move(weak), std::move(changes));
  watcher_.spawn(executor_, std::move(watch), "hid-status-watcher");
  log().info("HID backend initialized: {}", backend_kind_name(spec.kind));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> HidController::reload(BackendSpec target) {
  std::shared_ptr<HidBackend> old;
  {
    auto guard = co_await core_->lifecycle.lock();
    {
      auto slot = co_await core_->backend.write();
      old = std::exchange(*slot, nullptr);
    }
    core_->available = false;
    watcher_.cancel();
    if (old) {
      auto job = core_->blocking.run([old] { return old->shutdown(); });
      auto stopped = co_await std::move(job);
      if (!stopped) log().warn("Error shutting down HID backend: {}", stopped.error().message());
    }
    core_->spec = target;
    co_await set_state(core_, initial_hid_state(target));
  }
  old.reset();
  auto result = co_await init();
  co_return result;
}

asio::awaitable<void> HidController::shutdown() {
  log().info("Shutting down HID controller");
  auto guard = co_await core_->lifecycle.lock();
  worker_.cancel();
  co_await worker_.wait(2s);
  watcher_.cancel();
  co_await watcher_.wait(1s);
  std::shared_ptr<HidBackend> backend;
  {
    auto slot = co_await core_->backend.write();
    backend = std::exchange(*slot, nullptr);
  }
  core_->available = false;
  if (backend) {
    auto job = core_->blocking.run([backend] { return backend->shutdown(); });
    auto stopped = co_await std::move(job);
    if (!stopped) log().warn("Error shutting down HID backend: {}", stopped.error().message());
  }
  auto state = initial_hid_state(core_->spec);
  state.available = false;
  state.error = "HID backend stopped";
  co_await set_state(core_, std::move(state));
  log().info("HID controller shutdown complete");
}

asio::awaitable<Result<void>> HidController::send_keyboard(KeyboardEvent event) {
  if (!core_->available) co_return fail(AppError::bad_request("HID backend not available"));
  auto result = co_await send_event(event);
  co_return result;
}

asio::awaitable<Result<void>> HidController::send_mouse(MouseEvent event) {
  if (!core_->available) co_return fail(AppError::bad_request("HID backend not available"));
  if (event.type == MouseEventType::move || event.type == MouseEventType::move_abs)
    co_return queue_mouse_move(event);
  auto result = co_await send_event(event);
  co_return result;
}

asio::awaitable<Result<void>> HidController::send_consumer(ConsumerEvent event) {
  if (!core_->available) co_return fail(AppError::bad_request("HID backend not available"));
  auto result = co_await send_event(event);
  co_return result;
}

asio::awaitable<Result<void>> HidController::reset() {
  if (!core_->available) co_return Result<void>{};
  QueuedEvent reset{ResetEvent{}, core_->stamp()};
  auto status = events_.try_send(reset);
  if (status == utils::SendStatus::full)
    status = co_await events_.send(reset, core_->options.reset_timeout);
  switch (status) {
    case utils::SendStatus::sent:
      co_return Result<void>{};
    case utils::SendStatus::closed:
      co_return fail(AppError::bad_request("HID event queue closed"));
    default:
      log().warn("HID event queue full, reset not queued");
      co_return fail(AppError::service_unavailable("HID event queue full, reset not queued"));
  }
}

asio::awaitable<Result<void>> HidController::send_event(HidEvent event) {
  QueuedEvent queued{event, core_->stamp()};
  auto status = events_.try_send(queued);
  if (status == utils::SendStatus::sent) co_return Result<void>{};
  if (status == utils::SendStatus::closed)
    co_return fail(AppError::bad_request("HID event queue closed"));
  status = co_await events_.send(queued, core_->options.send_timeout);
  if (status == utils::SendStatus::timed_out) log().warn("HID event queue full, dropping event");
  co_return Result<void>{};
}

Result<void> HidController::queue_mouse_move(MouseEvent event) {
  auto seq = core_->stamp();
  auto status = events_.try_send(QueuedEvent{event, seq});
  if (status == utils::SendStatus::sent) return {};
  if (status == utils::SendStatus::closed)
    return fail(AppError::bad_request("HID event queue closed"));
  std::lock_guard lock{core_->pending_mutex};
  core_->pending_move = event;
  core_->pending_seq = seq;
  core_->pending = true;
  return {};
}

asio::awaitable<void> HidController::process_event(std::shared_ptr<Core> core, HidEvent event) {
  std::shared_ptr<HidBackend> backend;
  {
    auto slot = co_await core->backend.read();
    if (!slot) co_return;
    backend = *slot;
  }
  if (!backend) co_return;
  // The job is a named local: GCC 12 mishandles a capturing temporary inside a co_await.
  auto job = core->blocking.run([backend, event]() -> Result<void> {
    try {
      return dispatch(*backend, event);
    } catch (const std::exception& e) {
      return fail(AppError::internal(e.what()));
    }
  });
  auto result = co_await std::move(job);
  if (!result) log().warn("HID event processing failed: {}", result.error().message());
}

// The pending move runs where it was asked for: before the first queued event that came after
// it, or once the queue is empty, so a click queued before a move is not moved with it.
asio::awaitable<void> HidController::run_worker(std::shared_ptr<Core> core,
                                                utils::ChannelReceiver<QueuedEvent> events) {
  while (true) {
    auto next = events.try_recv();
    if (!next) {
      auto last = core->take_pending(UINT64_MAX);
      if (last) {
        co_await process_event(core, *last);
        continue;
      }
      next = co_await events.recv();
      if (!next) co_return;
    }
    auto earlier = core->take_pending(next->seq);
    if (earlier) co_await process_event(core, *earlier);
    co_await process_event(core, next->event);
  }
}

// Only a weak hold: a back-end that is replaced ends this watch when it goes.
asio::awaitable<void> HidController::run_status_watcher(std::shared_ptr<Core> core,
                                                        std::weak_ptr<HidBackend> weak,
                                                        StatusReceiver changes) {
  while (true) {
    bool changed = co_await changes.changed();
    if (!changed) co_return;
    auto current = weak.lock();
    if (!current) co_return;
    co_await refresh_state(core, std::move(current));
  }
}

asio::awaitable<DeviceInfo::Hid> collect_hid_info(HidController& controller) {
  auto s = co_await controller.runtime_state();
  DeviceInfo::Hid hid;
  hid.available = s.available;
  hid.backend = s.backend;
  hid.initialized = s.initialized;
  hid.online = s.online;
  hid.supports_absolute_mouse = s.supports_absolute_mouse;
  hid.keyboard_leds_enabled = s.keyboard_leds_enabled;
  hid.led_state = {s.led_state.num_lock, s.led_state.caps_lock, s.led_state.scroll_lock,
                   s.led_state.compose, s.led_state.kana};
  hid.device = s.device;
  hid.error = s.error;
  hid.error_code = s.error_code;
  co_return hid;
}

}  // namespace tessery::hid
