/*
 * Decides what storage the gadget's mass-storage unit presents to the target, and runs URL
 * downloads of images beside it. A connect takes the operation lock, passes one common guard, then
 * either configures LUN 0 on the blocking pool or starts an NBD session, and records the new mode
 * last. The state, the downloads table and the health record each have a mutex of their own, which
 * is not held across a suspension. Initialisation comes first, because connects are refused until
 * it has found the gadget's function and marked the state available. Shutdown flags the downloads
 * as cancelled and then disconnects.
 */
#include "msd/controller.hpp"

#include "event_bus.hpp"
#include "otg/service.hpp"
#include "system_event.hpp"
#include "utils/log.hpp"
#include "ventoy/image.hpp"

namespace tessery::msd {
namespace fs = std::filesystem;
namespace {

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::msd::controller");
  return *logger;
}

// A plain function, not a coroutine: the arguments are moved into the job during the call, so the
// work on the pool owns its strings and paths while the caller is suspended.
asio::awaitable<Result<void>> lun_on(utils::BlockingPool& blocking, std::string function,
                                     fs::path gadget, otg::MsdLunConfig config,
                                     otg::LunTimings timings) {
  return blocking.run([function = std::move(function), gadget = std::move(gadget),
                       config = std::move(config), timings = std::move(timings)] {
    return otg::configure_lun(function, gadget, 0, config, timings);
  });
}

// Without a gadget service the defaults of NbdPaths stay in place; with one, NBD uses the same
// roots as the gadget code.
NbdPaths nbd_paths_of(const otg::OtgService* otg) {
  NbdPaths paths;
  if (otg) {
    paths.dev = otg->roots().dev;
    paths.sys_block = otg->roots().sys_block;
  }
  return paths;
}

std::string json_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

std::string_view msd_mode_name(MsdMode mode) {
  switch (mode) {
    case MsdMode::none:
      return "none";
    case MsdMode::image:
      return "image";
    case MsdMode::drive:
      return "drive";
    case MsdMode::nbd:
      return "nbd";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new mode lacks a case.
  return "none";
}

std::string msd_state_json(const MsdState& s) {
  std::string out =
      "{\"available\":" + std::string{s.available ? "true" : "false"} + ",\"mode\":\"" +
      std::string{msd_mode_name(s.mode)} + "\",\"connected\":" + (s.connected ? "true" : "false") +
      ",\"current_image\":" + (s.current_image ? image_info_json(*s.current_image) : "null") +
      ",\"drive_info\":";
  if (s.drive_info) {
    const auto& d = *s.drive_info;
    out += "{\"path\":" + json_text(d.path.string()) + ",\"size\":" + std::to_string(d.size) +
           ",\"used\":" + std::to_string(d.used) + ",\"free\":" + std::to_string(d.free) +
           ",\"initialized\":" + (d.initialized ? "true" : "false") + "}";
  } else {
    out += "null";
  }
  return out + "}";
}

// --- health monitor -----------------------------------------------------------------------

void MsdHealthMonitor::report_error(const std::string& reason, const std::string& code) {
  // Every report raises the count, logged or not. A code that differs from the last one is logged
  // without asking the throttler, so codes A, B, A in quick succession give three lines with
  // counts 1, 2 and 3; only a repeat of the same code can be held back.
  auto count = error_count_.fetch_add(1) + 1;
  std::lock_guard lock{mutex_};
  bool is_new = !last_code_ || *last_code_ != code;
  if (is_new || throttler_.should_log("msd_" + code))
    log().warn("MSD error: {} (code: {}, count: {})", reason, code, count);
  last_code_ = code;
  error_ = {reason, code};
}

void MsdHealthMonitor::report_recovered() {
  std::lock_guard lock{mutex_};
  // With no error recorded there is nothing to announce, and the count is left alone.
  if (!error_) return;
  log().info("MSD recovered after {} errors", error_count_.load());
  // Zeroed only after the line above has logged it. Clearing the throttler and the last code as
  // well makes the next failure count as new and be logged at once, even when it repeats the old
  // code.
  error_count_ = 0;
  throttler_.clear();
  last_code_.reset();
  error_.reset();
}

bool MsdHealthMonitor::healthy() const {
  std::lock_guard lock{mutex_};
  return !error_;
}

std::optional<std::string> MsdHealthMonitor::last_error() const {
  std::lock_guard lock{mutex_};
  if (!error_) return std::nullopt;
  return error_->first;
}

// --- controller ---------------------------------------------------------------------------

MsdController::MsdController(std::shared_ptr<otg::OtgService> otg, const fs::path& msd_dir,
                             utils::BlockingPool& blocking, otg::LunTimings timings)
    : otg_(std::move(otg)),
      blocking_(blocking),
      timings_(std::move(timings)),
      images_path_(msd_dir / "images"),
      ventoy_dir_(msd_dir / "ventoy"),
      drive_path_(msd_dir / "ventoy" / "ventoy.img"),
      nbd_(std::make_shared<NbdManager>(blocking, nbd_paths_of(otg_.get()))) {}

// Directory failures are only logged, but without a gadget service or an active mass-storage
// function the call fails and the state stays unavailable, so guard_locked refuses later connects.
asio::awaitable<Result<void>> MsdController::init() {
  log().info("Initializing MSD controller");
  std::error_code ec;
  fs::create_directories(images_path_, ec);
  if (ec) log().warn("Failed to create images directory: {}", ec.message());
  ec.clear();
  fs::create_directories(ventoy_dir_, ec);
  if (ec) log().warn("Failed to create ventoy directory: {}", ec.message());
  log().info("Fetching MSD function from OtgService");
  std::optional<otg::MsdFunction> function;
  if (otg_) function = co_await otg_->msd_function();
  if (!function) co_return fail(AppError::internal("MSD function is not active in OtgService"));
  // Taken after the last co_await, so the thread mutex is not held while the coroutine is
  // suspended.
  std::lock_guard lock{state_mutex_};
  function_ = function->name;
  state_.available = true;
  // The file's size says nothing of how full the drive is, so all of it counts as free: a file of
  // 1000 bytes gives size 1000, used 0 and free 1000 until set_drive_info replaces the figures. A
  // missing drive file is no error; drive_info just stays empty.
  auto size = fs::file_size(drive_path_, ec);
  if (!ec) {
    state_.drive_info = DriveInfo{drive_path_, size, 0, size, true};
    log().debug("Found existing virtual drive: {}", drive_path_.string());
  }
  log().info("MSD controller initialized");
  co_return Result<void>{};
}

void MsdController::set_event_bus(std::shared_ptr<EventBus> events) {
  std::lock_guard lock{state_mutex_};
  events_ = std::move(events);
}

std::shared_ptr<EventBus> MsdController::event_bus() const {
  std::lock_guard lock{state_mutex_};
  return events_;
}

MsdState MsdController::state() const {
  std::lock_guard lock{state_mutex_};
  return state_;
}

void MsdController::set_drive_info(std::optional<DriveInfo> info) {
  {
    // The inner block ends before event_bus() locks the same mutex: std::mutex is not recursive,
    // so nesting the two would deadlock.
    std::lock_guard lock{state_mutex_};
    state_.drive_info = std::move(info);
  }
  if (auto bus = event_bus()) bus->mark_device_info_dirty();
}

// Called with the operation lock held. state_mutex_ is released on return, and it is the operation
// lock that keeps another connect or disconnect from changing the answer before the caller records
// its own result. Being connected already is an ordinary refusal and is not reported to the health
// monitor, unlike an unavailable unit.
Result<void> MsdController::guard_locked() {
  std::lock_guard lock{state_mutex_};
  if (!state_.available) {
    monitor_.report_error("MSD not available", "not_available");
    return fail(AppError::internal("MSD not available"));
  }
  if (state_.connected) return fail(AppError::internal("Already connected. Disconnect first."));
  return {};
}

// Takes state_mutex_ through event_bus(), so a caller must have left its own state block first.
// Coming after the state is recorded, the dirty mark leads readers to the new state.
void MsdController::after_success() {
  if (!monitor_.healthy()) monitor_.report_recovered();
  if (auto bus = event_bus()) bus->mark_device_info_dirty();
}

asio::awaitable<Result<fs::path>> MsdController::otg_gadget_path() {
  std::optional<fs::path> path;
  if (otg_) path = co_await otg_->gadget_path();
  if (!path) co_return fail(AppError::internal("OTG gadget path is not available"));
  co_return *path;
}

// Takes no operation lock itself and leaves connected, mode and current_image alone: the connects
// hold the lock and record those once this succeeds. Only read_only changes here, and only after
// the LUN was configured, so a failure keeps the old value.
asio::awaitable<Result<void>> MsdController::apply_lun(otg::MsdLunConfig config) {
  auto gadget = co_await otg_gadget_path();
  if (!gadget) co_return fail(gadget.error());
  std::optional<std::string> function;
  {
    // The name is copied out so that the mutex is free again before the co_await below.
    std::lock_guard lock{state_mutex_};
    function = function_;
  }
  if (!function) {
    monitor_.report_error("MSD function not initialized", "not_initialized");
    co_return fail(AppError::internal("MSD function not initialized"));
  }
  // Worked out before config is moved into the job. An empty file means no medium, so ro=true with
  // an empty path still records read_only=false.
  const bool read_only = config.ro && !config.file.empty();
  Result<void> applied;
  try {
    auto job = lun_on(blocking_, *function, *gadget, std::move(config), timings_);
    applied = co_await std::move(job);
  } catch (const std::exception& e) {
    co_return fail(AppError::internal(std::string{"Task join error: "} + e.what()));
  }
  if (!applied) {
    monitor_.report_error("Failed to configure LUN: " + applied.error().message(),
                          "configfs_error");
    co_return applied;
  }
  {
    std::lock_guard lock{state_mutex_};
    state_.read_only = read_only;
  }
  co_return applied;
}

asio::awaitable<Result<void>> MsdController::connect_image(ImageInfo image, bool cdrom,
                                                           bool read_only) {
  auto op = co_await operation_lock_.lock();
  if (!op) co_return fail(AppError::internal("MSD connect cancelled"));
  auto guard = guard_locked();
  if (!guard) co_return fail(guard.error());
  std::error_code ec;
  if (!fs::exists(image.path, ec)) {
    auto message = "Image file not found: " + image.path.string();
    monitor_.report_error(message, "image_not_found");
    co_return fail(AppError::internal(message));
  }
  // A CD-ROM is presented read-only whatever the caller asked: cdrom=true with read_only=false
  // still gives ro=true. Otherwise the caller's choice stands.
  otg::MsdLunConfig lun{image.path, cdrom, cdrom ? true : read_only, true, true};
  auto applied = co_await apply_lun(lun);
  if (!applied) co_return applied;
  {
    std::lock_guard lock{state_mutex_};
    state_.connected = true;
    state_.mode = MsdMode::image;
    log().info("Connected image: {} (cdrom={}, ro={})", image.name, cdrom, read_only);
    // Moved last, because the log line above still reads image.name.
    state_.current_image = std::move(image);
  }
  // The state is complete by now, so the next operation need not wait for the recovery log and the
  // bus.
  op.unlock();
  after_success();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> MsdController::connect_drive() {
  auto op = co_await operation_lock_.lock();
  if (!op) co_return fail(AppError::internal("MSD connect cancelled"));
  auto guard = guard_locked();
  if (!guard) co_return fail(guard.error());
  std::error_code ec;
  // Looks at the file itself and not at drive_info, so a drive created or removed since init is
  // noticed.
  if (!fs::exists(drive_path_, ec)) {
    monitor_.report_error("Virtual drive not initialized", "drive_not_found");
    co_return fail(AppError::internal("Virtual drive not initialized. Call init first."));
  }
  // Named first: GCC 12 frees a temporary of a co_await expression twice.
  otg::MsdLunConfig lun{drive_path_, false, false, true, true};
  auto applied = co_await apply_lun(std::move(lun));
  if (!applied) co_return applied;
  {
    std::lock_guard lock{state_mutex_};
    state_.connected = true;
    state_.mode = MsdMode::drive;
    state_.current_image.reset();
  }
  log().info("Connected virtual drive: {}", drive_path_.string());
  op.unlock();
  after_success();
  co_return Result<void>{};
}

// No LUN is configured here, yet the state becomes connected at once. That reserves the unit:
// other connects are refused until disconnect() runs, while the bridge feeds and attaches the
// device. If the session cannot start, the state stays as it was.
asio::awaitable<Result<NbdSessionInfo>> MsdController::connect_nbd(std::uint64_t file_size,
                                                                   bool cdrom) {
  auto op = co_await operation_lock_.lock();
  if (!op) co_return fail(AppError::internal("MSD connect cancelled"));
  auto guard = guard_locked();
  if (!guard) co_return fail(guard.error());
  auto info = co_await nbd_->start_session(file_size, cdrom);
  if (!info) co_return fail(info.error());
  {
    std::lock_guard lock{state_mutex_};
    state_.connected = true;
    state_.mode = MsdMode::nbd;
    state_.current_image.reset();
  }
  log().info("NBD session prepared: device={}, size={}, cdrom={}", info->nbd_device,
             info->file_size, info->cdrom);
  op.unlock();
  after_success();
  co_return info;
}

// Succeeds when nothing is connected, so shutdown can call it without asking first. A failed NBD
// teardown is only logged and the work goes on, whereas a missing gadget path or a failed eject
// returns early with the state still connected, so the caller can try again.
asio::awaitable<Result<void>> MsdController::disconnect() {
  auto op = co_await operation_lock_.lock();
  if (!op) co_return fail(AppError::internal("MSD disconnect cancelled"));
  // A session prepared without storage being attached ends here as well.
  bool nbd_active = co_await nbd_->is_active();
  if (nbd_active) {
    auto ended = co_await nbd_->disconnect_nbd_session();
    if (!ended) log().warn("Error disconnecting NBD session: {}", ended.error().message());
  }
  if (!state().connected) {
    log().debug("Nothing connected, skipping disconnect");
    co_return Result<void>{};
  }
  auto gadget = co_await otg_gadget_path();
  if (!gadget) co_return fail(gadget.error());
  // The gadget may have lost its mass-storage function since the connect (virtual media
  // switched off): then nothing presents the storage, and only the state is reset.
  std::optional<otg::MsdFunction> function;
  // Asked of the service afresh, because function_ keeps the name found by init and does not
  // follow later changes of the gadget.
  if (otg_) function = co_await otg_->msd_function();
  if (function) {
    // A medium the kernel refuses to let go is still the target's: the state stays connected.
    Result<void> ejected;
    try {
      auto job = blocking_.run(
          [name = function->name, path = *gadget] { return otg::disconnect_lun(name, path, 0); });
      ejected = co_await std::move(job);
    } catch (const std::exception& e) {
      co_return fail(AppError::internal(std::string{"Task join error: "} + e.what()));
    }
    if (!ejected) co_return ejected;
  }
  {
    std::lock_guard lock{state_mutex_};
    state_.connected = false;
    state_.read_only = false;
    state_.mode = MsdMode::none;
    state_.current_image.reset();
  }
  log().info("Disconnected storage");
  op.unlock();
  if (auto bus = event_bus()) bus->mark_device_info_dirty();
  co_return Result<void>{};
}

// --- URL downloads ------------------------------------------------------------------------

std::pair<std::string, std::shared_ptr<DownloadToken>> MsdController::add_download() {
  auto id = new_uuid();
  // Shared by the table and the running transfer, so setting its flag reaches the transfer even
  // after the entry has left the table.
  auto token = std::make_shared<DownloadToken>();
  std::lock_guard lock{downloads_mutex_};
  downloads_[id] = token;
  return {id, token};
}

bool MsdController::cancel_download(const std::string& id) {
  std::lock_guard lock{downloads_mutex_};
  auto it = downloads_.find(id);
  if (it == downloads_.end()) return false;
  it->second->cancelled = true;
  // Erased at once, so a second cancel of the same id returns false. run_download holds its own
  // reference to the token and copes with the missing entry.
  downloads_.erase(it);
  log().info("Download cancelled: {}", id);
  return true;
}

namespace {

MsdDownloadProgress progress_event(const std::string& id, const std::string& url,
                                   std::string filename, std::uint64_t bytes,
                                   std::optional<std::uint64_t> total, std::optional<float> pct,
                                   std::string status) {
  return MsdDownloadProgress{id, url, std::move(filename), bytes, total, pct, std::move(status)};
}

asio::awaitable<Result<ImageInfo>> download_on(utils::BlockingPool& blocking, fs::path dir,
                                               std::string url, std::optional<std::string> filename,
                                               DownloadHooks hooks) {
  return blocking.run(
      [dir = std::move(dir), url = std::move(url), filename = std::move(filename),
       hooks = std::move(hooks)] { return download_image(dir, url, filename, hooks); });
}

}  // namespace

// Takes the id and token that add_download returned. The entry leaves the table before the closing
// event is published, so a client that hears of the end can no longer cancel the download.
asio::awaitable<void> MsdController::run_download(std::string id,
                                                  std::shared_ptr<DownloadToken> token,
                                                  std::string url,
                                                  std::optional<std::string> filename,
                                                  std::string display_name) {
  auto bus = event_bus();
  // Events and logs carry the URL without its user name and password.
  const auto shown = redact_url(url);
  DownloadHooks hooks;
  hooks.token = token;
  hooks.reserve_bytes = kDataDiskReserve;
  // Without a bus the progress hook stays empty. The lambda holds copies of what it publishes
  // because it travels into the pool job with the hooks.
  if (bus)
    hooks.progress = [bus, id, shown, display_name](std::uint64_t bytes,
                                                    std::optional<std::uint64_t> total) {
      // Stays empty when the total is unknown or zero, which also avoids a division by zero; 50 of
      // 200 bytes gives 25.
      std::optional<float> pct;
      if (total && *total > 0)
        pct = static_cast<float>(bytes) / static_cast<float>(*total) * 100.0f;
      bus->publish(progress_event(id, shown, display_name, bytes, total, pct, "in_progress"));
    };
  // A starting value only: a refused permit, an early cancel, the transfer or its exception each
  // replace it.
  Result<ImageInfo> result = fail(AppError::internal("Download did not run"));
  // Each transfer holds a pool thread: a queue of them waits here, holding none, so downloads
  // never take the pool from the rest of the API.
  bool permitted = co_await download_permits_.acquire();
  if (!permitted) result = fail(AppError::internal("Download cancelled"));
  // A cancel can arrive while the download waits for its turn. The permit goes straight back for
  // the next in the queue, and clearing permitted skips the transfer and its second release below.
  if (permitted && token->cancelled) {
    download_permits_.release();
    permitted = false;
    result = fail(AppError::internal("Download cancelled"));
  }
  if (permitted) {
    try {
      // url and filename are moved away here; the events further down use shown and display_name
      // instead.
      auto job = download_on(blocking_, images_path_, std::move(url), std::move(filename),
                             std::move(hooks));
      result = co_await std::move(job);
    } catch (const std::exception& e) {
      result = fail(AppError::internal(std::string{"Task join error: "} + e.what()));
    }
    // Reached after a std::exception too, since the catch above turns it into a result; a permit
    // that was not returned would lower the number of parallel downloads for good.
    download_permits_.release();
  }
  {
    std::lock_guard lock{downloads_mutex_};
    // The entry may be gone already through cancel_download; comparing the token makes sure that
    // only this run's own entry is erased.
    if (auto it = downloads_.find(id); it != downloads_.end() && it->second == token)
      downloads_.erase(it);
  }
  // The result is tested before the cancel flag, so a transfer that finished just before a late
  // cancel is still announced as completed.
  if (result) {
    if (bus)
      bus->publish(
          progress_event(id, shown, result->name, result->size, result->size, 100.0f, "completed"));
    co_return;
  }
  if (token->cancelled) {
    // The cancel request answered already; the stopped transfer left no file behind.
    log().info("Download stopped: {}", id);
    if (bus)
      bus->publish(progress_event(id, shown, display_name, 0, std::nullopt, std::nullopt,
                                  "failed: Download cancelled"));
    co_return;
  }
  auto message = result.error().message();
  log().warn("Download failed: {}", message);
  if (bus)
    bus->publish(progress_event(id, shown, display_name, 0, std::nullopt, std::nullopt,
                                "failed: " + message));
}

asio::awaitable<void> MsdController::shutdown() {
  log().info("Shutting down MSD controller");
  {
    std::lock_guard lock{downloads_mutex_};
    // Only flagged here: each run_download erases its own entry, and one still queued stops at the
    // check after it gets its permit.
    for (auto& [id, token] : downloads_) token->cancelled = true;
  }
  if (co_await nbd_->is_active()) {
    auto ended = co_await nbd_->disconnect_nbd_session();
    if (!ended) log().warn("Error disconnecting NBD during shutdown: {}", ended.error().message());
  }
  // Called in any case, since it returns success when nothing is connected; its failure is logged
  // and does not stop the shutdown.
  auto done = co_await disconnect();
  if (!done) log().warn("Error disconnecting during shutdown: {}", done.error().message());
  log().info("MSD controller shutdown complete");
}

asio::awaitable<std::shared_ptr<MsdSlot>> start_msd(utils::BlockingPool& blocking,
                                                    std::shared_ptr<otg::OtgService> otg,
                                                    bool enabled, fs::path msd_dir,
                                                    fs::path resource_dir,
                                                    std::shared_ptr<EventBus> events) {
  auto slot = std::make_shared<MsdSlot>();
  if (!enabled) {
    log().info("MSD disabled in configuration");
    co_return slot;
  }
  const auto& ventoy_dir = resource_dir;
  std::error_code ec;
  // Missing or unusable Ventoy resources only cause a warning; the controller is started all the
  // same.
  if (fs::is_directory(ventoy_dir, ec)) {
    auto loaded = ventoy::init_resources(ventoy_dir);
    if (loaded)
      log().info("Ventoy resources initialized from {}", ventoy_dir.string());
    else
      log().warn("Failed to initialize Ventoy resources: {}", loaded.error().display());
  } else {
    log().warn("Ventoy resource directory not found: {}", ventoy_dir.string());
  }
  auto controller = std::make_shared<MsdController>(std::move(otg), msd_dir, blocking);
  auto started = co_await controller->init();
  // The failed controller is dropped on return and the caller gets the empty slot, so start-up
  // goes on without virtual media.
  if (!started) {
    log().warn("Failed to initialize MSD controller: {}", started.error().message());
    co_return slot;
  }
  // Set before the slot is filled, so a handler cannot reach the controller while it has no bus.
  controller->set_event_bus(std::move(events));
  auto guard = co_await slot->lock.write();
  *guard = std::move(controller);
  co_return slot;
}

asio::awaitable<void> stop_msd(std::shared_ptr<MsdSlot> slot) {
  if (!slot) co_return;
  // Held for writing through the whole shutdown, so handlers that take the slot's lock wait and
  // cannot start a connect meanwhile. The controller stays in the slot afterwards.
  auto guard = co_await slot->lock.write();
  if (!guard || !*guard) co_return;
  auto controller = *guard;
  co_await controller->shutdown();
}

MsdState get_msd_state(const MsdController* controller) {
  return controller ? controller->state() : MsdState{};
}

}  // namespace tessery::msd
