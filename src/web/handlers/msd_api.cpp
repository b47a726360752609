/*
 * Serves the HTTP routes for mass-storage emulation: connecting media to the target, stored
 * images, URL downloads and the files of a Ventoy drive image. Handlers are coroutines that take
 * the controller from a lock-guarded slot and push most of the slow disk work to a blocking pool.
 * Two locks order everything: the drive lock, which also guards a generation counter, comes before
 * the slot lock. Uploads flow from the multipart parser through a double-buffered writer into a
 * staged file or the drive; drive downloads stream back piece by piece and stop when the
 * generation moves.
 */
#include "web/handlers/msd_api.hpp"

#include "event_bus.hpp"
#include "msd/controller.hpp"
#include "msd/image.hpp"
#include "msd/multipart.hpp"
#include "msd/ventoy_drive.hpp"
#include "system_event.hpp"
#include "utils/json_writer.hpp"
#include "utils/log.hpp"
#include "utils/notify.hpp"
#include "web/handlers/json_body.hpp"
#include "web/nbd_ws.hpp"

#include <boost/asio/detached.hpp>

#include <charconv>
#include <functional>

namespace tessery::web::handlers {
namespace fs = std::filesystem;
namespace {

using StatePtr = std::shared_ptr<AppState>;
using msd::MsdController;

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::web::handlers::msd_api");
  return *logger;
}

using msd::kDataDiskReserve;
// With full reads the first piece also carries the part headers, so four pieces hold slightly less
// than 1 MiB of file data and the fifth sets off the first write. A batch can therefore exceed
// kWriteBatch by about one piece.
constexpr std::size_t kReadPiece = 256 * 1024;
constexpr std::size_t kWriteBatch = 1 << 20;

// A state built without the slot (some tests) reads as MSD being off.
msd::MsdSlot& slot_of(const AppState& state) {
  static msd::MsdSlot empty;
  return state.msd ? *state.msd : empty;
}

fs::path msd_dir_of(const AppState& state) { return state.config->get_app_config()->msd.msd_dir; }
fs::path images_dir_of(const AppState& state) { return msd_dir_of(state) / "images"; }
fs::path drive_path_of(const AppState& state) { return msd::drive_image_path(msd_dir_of(state)); }

Response json_ok(std::string body) { return Response::json(std::move(body)); }

// The error_code overload does not throw: a path that cannot be examined reads as no drive.
bool drive_exists(const fs::path& image) {
  std::error_code ec;
  return fs::is_regular_file(image, ec);
}

// --- blocking jobs, built outside coroutine frames ----------------------------------------

template <class F>
auto on_pool(utils::BlockingPool& pool, F job) {
  return pool.run(std::move(job));
}

// Lets one batch into the target: what it gives is held until that batch is written.
using Admit = std::function<asio::awaitable<Result<msd::DriveLock::ReadGuard>>()>;

// Writes a received file on the blocking pool while the connection goes on reading: one batch
// fills while the other is written. The file and the batch in flight are shared with the pool job,
// so a request that ends early (cancelled, failed) never leaves a job writing freed memory.
// `Target` is a staged file or an upload into the drive: `write` and `finish`, both blocking.
template <class Target>
class OverlappedWriter {
 public:
  // `admit` may be empty, and then batches are written without asking for a pass. The pool is kept
  // by reference and must outlive the writer.
  OverlappedWriter(utils::BlockingPool& pool, asio::any_io_executor executor, Target file,
                   Admit admit)
      : pool_(pool),
        admit_(std::move(admit)),
        shared_(std::make_shared<Shared>(std::move(executor), std::move(file))) {}

  /// Waits for the write in flight, then hands `batch` over; `batch` comes back empty.
  asio::awaitable<Result<void>> write(std::string* batch) {
    // Success here means that the batch was queued, not that it is on disk. The result of one
    // batch comes out at the next call: with batches A, B and C, a failed A is reported by
    // write(B), and a failed C by finish().
    auto idle = co_await wait_idle();
    if (!idle) co_return idle;
    // Asked for only once the previous job is done, because `pass` has a single place in the
    // shared state and that job was still using it.
    if (admit_) {
      auto admitting = admit_();
      auto admitted = co_await std::move(admitting);
      if (!admitted) co_return fail(admitted.error());
      shared_->pass = std::move(*admitted);
    }
    // Swapping hands the data over without a copy and gives the caller the previous buffer, whose
    // capacity is used again after the clear. It is allowed only while no job runs, which
    // wait_idle has ensured.
    std::swap(shared_->writing, *batch);
    batch->clear();
    busy_ = true;
    // The job captures the shared state and not `this`, so it can run on after the writer is gone.
    // It stores the result and unlocks the pass before it notifies: once woken, the connection may
    // put a new pass in the same place, and a late unlock would release that one.
    bool queued = pool_.submit([shared = shared_] {
      shared->result =
          shared->file.write(std::span<const char>{shared->writing.data(), shared->writing.size()});
      // Let go at once, not when the next batch is full: a slow sender holds back no one.
      shared->pass.unlock();
      shared->done.notify();
    });
    // No job will ever notify in this case. Clearing `busy_` keeps a later call from waiting for
    // good, and the pass is released here because no job will do it.
    if (!queued) {
      busy_ = false;
      shared_->pass.unlock();
      co_return fail(AppError::internal("Failed to write chunk: shutting down"));
    }
    co_return Result<void>{};
  }

  /// The last write, then the file finished (for a staged file: its length fixed and synced, as
  /// its limits say); gives the file.
  asio::awaitable<Result<Target>> finish() {
    // The outcome of the last batch is known only now; if it failed, the target is not finished.
    auto idle = co_await wait_idle();
    if (!idle) co_return fail(idle.error());
    auto job = pool_.run([shared = shared_] { return shared->file.finish(); });
    auto finished = co_await std::move(job);
    if (!finished) co_return fail(finished.error());
    // The target is moved out of the shared state, so the writer must not be used after a
    // successful finish.
    co_return std::move(shared_->file);
  }

 private:
  // Everything a pool job touches. Connection and job take turns on it: the job has it from submit
  // until `done` is notified, the connection at other times.
  struct Shared {
    Shared(asio::any_io_executor executor, Target f)
        : done(std::move(executor)), file(std::move(f)) {}
    utils::Notify done;
    Target file;
    std::string writing;
    Result<void> result;
    msd::DriveLock::ReadGuard pass;  // released by the pool job: the lock is thread-safe
  };

  // Gives the result of the batch that was in flight, or success when there was none.
  asio::awaitable<Result<void>> wait_idle() {
    if (!busy_) co_return Result<void>{};
    bool woken = co_await shared_->done.wait();
    // `busy_` stays true here, since the job may still be running on the shared buffer.
    if (!woken) co_return fail(AppError::internal("Failed to write chunk: cancelled"));
    busy_ = false;
    co_return shared_->result;
  }

  utils::BlockingPool& pool_;
  Admit admit_;
  std::shared_ptr<Shared> shared_;
  // Read and written by the connection's side only; the job reports through `done`.
  bool busy_ = false;
};

// --- multipart reception ------------------------------------------------------------------

// Where the one "file" part of an upload goes: `open` is called with its file name before the
// first byte and gives the file to write or a refusal.
template <class Target>
using OpenTarget = std::function<asio::awaitable<Result<Target>>(std::string filename)>;

// Reads the body until the "file" part (a part without a name counts as it) is complete and
// written; parts after it are left unread.
template <class Target>
asio::awaitable<Result<Target>> receive_file_part(Request& request, utils::BlockingPool& pool,
                                                  OpenTarget<Target> open, Admit admit = {}) {
  auto content_type = request.header("content-type");
  auto boundary = content_type ? msd::MultipartParser::boundary_of(*content_type) : std::nullopt;
  if (!boundary)
    co_return fail(AppError::internal("Multipart error: not a multipart/form-data body"));
  // The parser calls back synchronously from feed(), and the handlers below only change the locals
  // that follow. Anything that must be awaited, such as opening the target or writing, happens in
  // the loop after feed() has returned.
  msd::MultipartParser parser{*boundary};

  std::optional<msd::PartHeaders> file_part;
  bool in_file = false, file_done = false;
  std::string batch;
  msd::MultipartParser::Handler handler;
  handler.on_part = [&](const msd::PartHeaders& h) {
    if (!h.name || *h.name == "file") {
      file_part = h;
      in_file = true;
    }
    return true;
  };
  handler.on_data = [&](std::string_view data) {
    // The data of other parts is dropped, so form fields sent ahead of the file do no harm.
    if (in_file) batch.append(data);
    return true;
  };
  handler.on_part_end = [&] {
    // The end of an earlier part lets parsing go on. The end of the file part sets `file_done`,
    // which is what ends the read loop.
    if (!in_file) return true;
    in_file = false;
    file_done = true;
    return false;
  };

  std::optional<OverlappedWriter<Target>> writer;
  auto executor = co_await asio::this_coro::executor;
  std::string piece(kReadPiece, '\0');
  while (!file_done) {
    auto got = co_await request.body_stream.read_some(std::span<char>{piece.data(), piece.size()});
    if (!got)
      co_return fail(AppError::internal("Failed to read upload chunk: " + got.error().message()));
    // Zero bytes mean the end of the body. The loop runs only while the file part is incomplete,
    // so this is a refusal in either case; the two messages tell a body without a file from one
    // that was cut off.
    if (*got == 0) {
      if (!file_part) co_return fail(AppError::bad_request("No file provided"));
      co_return fail(AppError::internal("Multipart error: body ended inside the file part"));
    }
    if (auto error = parser.feed(std::string_view{piece.data(), *got}, handler))
      co_return fail(AppError::internal("Multipart error: " + *error));
    // The target is opened as soon as the part's headers are known. File bytes from the same piece
    // already wait in `batch`, so nothing is lost by opening after the feed.
    if (file_part && !writer) {
      if (!file_part->filename) co_return fail(AppError::bad_request("Missing filename"));
      auto opening = open(*file_part->filename);
      auto opened = co_await std::move(opening);
      if (!opened) co_return fail(opened.error());
      writer.emplace(pool, executor, std::move(*opened), admit);
    }
    // The second condition writes the remainder that is shorter than a full batch. An empty file
    // writes nothing at all, yet still goes through finish() and gives an empty target.
    if (writer && (batch.size() >= kWriteBatch || (file_done && !batch.empty()))) {
      auto written = co_await writer->write(&batch);
      if (!written) co_return fail(written.error());
    }
    // The closing boundary came before a file part was completed, so further reading cannot bring
    // one.
    if (parser.finished() && !file_done) {
      if (!file_part) co_return fail(AppError::bad_request("No file provided"));
      break;
    }
  }
  if (!writer) co_return fail(AppError::bad_request("No file provided"));
  auto finished = co_await writer->finish();
  co_return finished;
}

// --- status, connect, disconnect ----------------------------------------------------------

asio::awaitable<Result<Response>> get_status(StatePtr state) {
  // Being without a controller is a normal answer here, not an error: `available` is false and the
  // state is the one get_msd_state gives for null. The raw pointer is used only while the read
  // guard is held.
  auto slot = co_await slot_of(*state).lock.read();
  const MsdController* controller = slot ? slot->get() : nullptr;
  auto json = "{\"available\":" + std::string{controller ? "true" : "false"} +
              ",\"state\":" + msd::msd_state_json(msd::get_msd_state(controller)) + "}";
  co_return json_ok(std::move(json));
}

// All members are decoded before any lock is taken, so a malformed request never waits for or
// holds up another one. When several members are wrong, the order of the checks below decides
// which is reported, with `mode` first.
asio::awaitable<Result<Response>> connect(StatePtr state, Request request) {
  auto body = json_object_body(request);
  if (!body) co_return body.error().response();
  auto mode = optional_string(*body, "mode");
  auto image_id = optional_string(*body, "image_id");
  auto cdrom = optional_bool(*body, "cdrom");
  auto read_only = optional_bool(*body, "read_only");
  auto file_size = optional_u64(*body, "file_size");
  if (!mode) co_return mode.error().response();
  if (!file_size) co_return file_size.error().response();
  if (!image_id) co_return image_id.error().response();
  if (!cdrom) co_return cdrom.error().response();
  if (!read_only) co_return read_only.error().response();

  // A body without a mode becomes "none", which no branch accepts, and is answered with "Invalid
  // mode: none".
  std::string m = mode->value_or("none");
  // The drive's writers finish before the target gets it, and none starts while it has it. The
  // drive lock comes before the slot, as on every drive route.
  msd::DriveLock::WriteGuard drive_guard;
  if (m == "drive") {
    auto lock = msd::drive_lock(drive_path_of(*state));
    drive_guard = co_await lock->write();
    if (!drive_guard) co_return fail(AppError::internal("MSD not initialized"));
  }
  // The write lock keeps out other connects, disconnects and image deletions until the reply is
  // made, so the image found below cannot be deleted by delete_image before it is connected.
  auto slot = co_await slot_of(*state).lock.write();
  if (!slot || !*slot) co_return fail(AppError::internal("MSD not initialized"));
  auto controller = *slot;
  if (m == "image") {
    if (!*image_id) co_return fail(AppError::bad_request("image_id required for image mode"));
    auto image = msd::find_image(images_dir_of(*state), **image_id);
    if (!image) co_return fail(image.error());
    auto connected = co_await controller->connect_image(std::move(*image), cdrom->value_or(false),
                                                        read_only->value_or(false));
    if (!connected) co_return fail(connected.error());
  } else if (m == "drive") {
    auto connected = co_await controller->connect_drive();
    if (!connected) co_return fail(connected.error());
    // Raising the generation ends drive downloads already under way at their next piece. This
    // follows a successful connect only; a failed one leaves transfers alone.
    ++*drive_guard;  // the target may write to it from now on
    // An upload holds the drive lock only during a batch, so it may be between two batches right
    // now. Revoking makes it fail with this error instead of writing beside the target.
    msd::revoke_drive_uploads(drive_path_of(*state), msd::drive_in_use_error());
  } else if (m == "nbd") {
    if (!*file_size) co_return fail(AppError::bad_request("file_size required for nbd mode"));
    // The default differs from image mode: without `cdrom`, a network session is a CD-ROM, while
    // an image is not.
    auto session = co_await controller->connect_nbd(**file_size, cdrom->value_or(true));
    if (!session) co_return fail(session.error());
    std::string out;
    utils::JsonWriter w{out};
    w.begin_object()
        .key("success")
        .value(true)
        .key("message")
        .value("NBD session started, connect via WebSocket")
        .key("nbd_session")
        .raw(msd::nbd_session_info_json(*session))
        .end_object();
    co_return json_ok(std::move(out));
  } else {
    co_return fail(AppError::bad_request("Invalid mode: " + m));
  }
  co_return api_response(true, "MSD connected");
}

// Needs the slot alone and leaves the drive lock untouched, so it does not wait for a drive
// transfer.
asio::awaitable<Result<Response>> disconnect(StatePtr state) {
  auto slot = co_await slot_of(*state).lock.write();
  if (!slot || !*slot) co_return fail(AppError::internal("MSD not initialized"));
  auto controller = *slot;
  auto done = co_await controller->disconnect();
  if (!done) co_return fail(done.error());
  co_return api_response(true, "MSD disconnected");
}

asio::awaitable<Result<Response>> nbd_status(StatePtr state) {
  // The session is copied out inside the inner block, and the slot is released before the reply is
  // written. No controller and no session give the same answer: `active` false and `session` null.
  std::optional<msd::NbdSessionInfo> session;
  {
    auto slot = co_await slot_of(*state).lock.read();
    if (slot && *slot) session = co_await (*slot)->nbd()->session_info();
  }
  std::string out;
  utils::JsonWriter w{out};
  w.begin_object().key("active").value(session.has_value()).key("session");
  if (session)
    w.raw(msd::nbd_session_info_json(*session));
  else
    w.null();
  w.end_object();
  co_return json_ok(std::move(out));
}

// --- images -------------------------------------------------------------------------------

asio::awaitable<Result<Response>> list_images(StatePtr state, utils::BlockingPool* pool) {
  // The directory is worked out here and captured by value, so the job does not touch the
  // application state from the pool thread.
  auto job = on_pool(*pool, [dir = images_dir_of(*state)] { return msd::list_images(dir); });
  auto images = co_await std::move(job);
  if (!images) co_return fail(images.error());
  std::string out = "[";
  for (std::size_t i = 0; i < images->size(); ++i) {
    if (i) out += ",";
    out += msd::image_info_json((*images)[i]);
  }
  co_return json_ok(out + "]");
}

asio::awaitable<Result<Response>> get_image(StatePtr state, Request request) {
  // A missing id is looked up as the empty string, so the lookup itself decides the answer.
  auto image = msd::find_image(images_dir_of(*state), request.param("id").value_or(""));
  if (!image) co_return fail(image.error());
  co_return json_ok(msd::image_info_json(*image));
}

asio::awaitable<Result<Response>> delete_image(StatePtr state, Request request) {
  // Held for writing, so no connect can pick the image while it goes.
  auto slot = co_await slot_of(*state).lock.write();
  auto image = msd::find_image(images_dir_of(*state), request.param("id").value_or(""));
  if (!image) co_return fail(image.error());
  // Compared by name, because the name identifies a file within the images directory. Without a
  // controller nothing can be connected, and the check is skipped.
  if (slot && *slot) {
    auto current = (*slot)->state();
    if (current.connected && current.current_image && current.current_image->name == image->name)
      co_return fail(AppError::bad_request("Cannot delete a connected image. Disconnect first."));
  }
  std::error_code ec;
  // A file that has vanished since the lookup is no error for remove(), and the request still
  // succeeds.
  fs::remove(image->path, ec);
  if (ec) co_return fail(AppError::internal("Failed to delete image: " + ec.message()));
  log().info("Deleted image: {}", image->name);
  co_return api_response(true, "Image deleted");
}

// Run once the file name is known, so a bad or taken name is refused before the bulk of the body
// is read. Data goes to a staged file with its own prefix in the same directory; the wanted name
// is used only at the commit. The limits carry the maximum size, its refusal text and the disk
// space to leave free.
asio::awaitable<Result<msd::StagedFile>> open_image_upload(fs::path dir, std::string filename) {
  auto made = msd::ensure_images_dir(dir);
  if (!made) co_return fail(made.error());
  auto name = msd::sanitize_image_filename(filename);
  if (name.empty()) co_return fail(AppError::internal("Invalid filename"));
  std::error_code ec;
  if (fs::exists(dir / name, ec))
    co_return fail(AppError::bad_request("Image already exists: " + name));
  msd::StagedFile::Limits limits{msd::kMaxImageSize, "Image too large. Maximum size: 32 GB",
                                 kDataDiskReserve};
  auto staged = msd::StagedFile::create(dir, msd::kUploadPrefix, std::move(limits));
  co_return staged;
}

asio::awaitable<Result<Response>> upload_image(StatePtr state, utils::BlockingPool* pool,
                                               Request request) {
  auto dir = images_dir_of(*state);
  // Shared because the name is learned inside receive_file_part, through the callback, and needed
  // here afterwards for the commit. The callback fills it before `filename` is moved away.
  auto name = std::make_shared<std::string>();
  OpenTarget<msd::StagedFile> open = [dir, name](std::string filename) {
    *name = msd::sanitize_image_filename(filename);
    return open_image_upload(dir, std::move(filename));
  };
  auto staged = co_await receive_file_part(request, *pool, std::move(open));
  if (!staged) co_return fail(staged.error());
  // Reached only after the whole part was received and finished, so an upload that breaks off
  // never appears under its final name.
  auto committed = staged->commit(dir / *name);
  if (!committed) co_return fail(committed.error());
  log().info("Created image (streaming): {} ({} bytes)", *name, staged->size());
  // The reply describes the file as found in the directory after the commit, not as the client
  // announced it.
  auto info = msd::image_info_in(dir, *name);
  if (!info) co_return fail(info.error());
  co_return json_ok(msd::image_info_json(*info));
}

// --- URL downloads ------------------------------------------------------------------------

std::string download_started_json(const std::string& id, const std::string& url,
                                  const std::string& name) {
  // The ordered type keeps the members in this sequence, where the plain one would sort them. Size
  // and progress are null because nothing has been fetched yet.
  nlohmann::ordered_json out = {{"download_id", id},      {"url", url},
                                {"filename", name},       {"bytes_downloaded", 0},
                                {"total_bytes", nullptr}, {"progress_pct", nullptr},
                                {"status", "started"},    {"error", nullptr}};
  // Invalid UTF-8 in the URL or name becomes the replacement character; with the default handler
  // dump() would throw.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Keeps the controller alive for the whole transfer, also past a replacement of the slot.
asio::awaitable<void> download_task(std::shared_ptr<MsdController> controller, std::string id,
                                    std::shared_ptr<msd::DownloadToken> token, std::string url,
                                    std::optional<std::string> filename, std::string display) {
  co_await controller->run_download(std::move(id), std::move(token), std::move(url),
                                    std::move(filename), std::move(display));
}

asio::awaitable<Result<Response>> start_download(StatePtr state, Request request) {
  auto body = json_object_body(request);
  if (!body) co_return body.error().response();
  auto url = required_string(*body, "url");
  if (!url) co_return url.error().response();
  auto filename = optional_string(*body, "filename");
  if (!filename) co_return filename.error().response();
  auto slot = co_await slot_of(*state).lock.read();
  if (!slot || !*slot) co_return fail(AppError::internal("MSD not initialized"));
  auto controller = *slot;
  // The id exists before the task starts, so the client can cancel as soon as it has the reply.
  auto [id, token] = controller->add_download();
  // The redacted form goes to the event bus and into the reply; only the transfer itself gets the
  // full URL.
  auto shown = msd::redact_url(*url);
  auto display = msd::download_display_name(*url, *filename);
  // Published before the task is spawned, so "started" comes ahead of any progress the transfer
  // reports.
  if (auto bus = controller->event_bus())
    bus->publish(MsdDownloadProgress{id, shown, display, 0, std::nullopt, std::nullopt, "started"});
  auto executor = co_await asio::this_coro::executor;
  // Detached: the reply goes out at once, and the outcome of the transfer is not part of it.
  asio::co_spawn(executor, download_task(controller, id, token, *url, *filename, display),
                 asio::detached);
  co_return json_ok(download_started_json(id, shown, display));
}

asio::awaitable<Result<Response>> cancel_download(StatePtr state, Request request) {
  auto body = json_object_body(request);
  if (!body) co_return body.error().response();
  auto id = required_string(*body, "download_id");
  if (!id) co_return id.error().response();
  // Reading is enough, since the slot itself does not change. An id the controller does not accept
  // is answered as not found.
  auto slot = co_await slot_of(*state).lock.read();
  if (!slot || !*slot) co_return fail(AppError::internal("MSD not initialized"));
  if (!(*slot)->cancel_download(*id))
    co_return fail(AppError::not_found("Download not found: " + *id));
  co_return api_response(true, "Download cancelled");
}

// --- Ventoy drive -------------------------------------------------------------------------

std::string drive_info_json(const msd::DriveInfo& d) {
  return "{\"size\":" + std::to_string(d.size) + ",\"used\":" + std::to_string(d.used) +
         ",\"free\":" + std::to_string(d.free) +
         ",\"initialized\":" + (d.initialized ? "true" : "false") + "}";
}

// The drive must not change under a target that has it attached read-write.
asio::awaitable<Result<void>> refuse_while_drive_connected(const AppState& state) {
  // The slot is released on return, so the answer alone would soon be out of date. It holds
  // because callers already have the drive lock, which a drive connect must take for writing
  // first.
  auto slot = co_await slot_of(state).lock.read();
  if (slot && *slot) {
    auto s = (*slot)->state();
    if (s.connected && s.mode == msd::MsdMode::drive) co_return fail(msd::drive_in_use_error());
  }
  co_return Result<void>{};
}

// Passes fresh figures to the controller and does nothing without one. Callers still hold the
// drive's write lock, so the figures arrive in the same order as the changes they describe.
asio::awaitable<void> refresh_drive_info(StatePtr state, msd::DriveInfo info) {
  auto slot = co_await slot_of(*state).lock.read();
  if (slot && *slot) (*slot)->set_drive_info(std::move(info));
}

asio::awaitable<Result<Response>> init_drive(StatePtr state, utils::BlockingPool* pool,
                                             Request request) {
  auto body = json_object_body(request);
  if (!body) co_return body.error().response();
  auto size_mb = optional_u32(*body, "size_mb");
  if (!size_mb) co_return size_mb.error().response();
  auto replace = optional_bool(*body, "replace");
  if (!replace) co_return replace.error().response();
  auto image = drive_path_of(*state);
  auto lock = msd::drive_lock(image);
  auto guard = co_await lock->write();
  auto connected = co_await refuse_while_drive_connected(*state);
  if (!connected) co_return fail(connected.error());
  // Tested under the write lock, so of two requests that arrive together the second one sees the
  // drive made by the first and needs `replace` as well.
  if (drive_exists(image) && !replace->value_or(false))
    co_return fail(AppError::bad_request(
        "A drive exists already; send \"replace\": true to rebuild it empty"));
  std::error_code ec;
  fs::create_directories(image.parent_path(), ec);
  // Raised before the rebuild, not after its success, because even a failed one may have changed
  // the image. Open downloads must stop in both cases.
  ++*guard;
  msd::revoke_drive_uploads(image, AppError::internal("The drive was rebuilt during the upload"));
  auto job = on_pool(
      *pool, [image, mb = size_mb->value_or(msd::kDefaultDriveMb)]() -> Result<msd::DriveInfo> {
        // Space is checked in the same job, right before the image is made, and must leave the
        // reserve free for the other data on that disk.
        auto room = msd::check_drive_space(image, mb, kDataDiskReserve);
        if (!room) return fail(room.error());
        return msd::create_drive(image, mb);
      });
  auto info = co_await std::move(job);
  if (!info) co_return fail(info.error());
  co_await refresh_drive_info(state, *info);
  co_return json_ok(drive_info_json(*info));
}

asio::awaitable<Result<Response>> get_drive(StatePtr state, utils::BlockingPool* pool) {
  auto image = drive_path_of(*state);
  if (!drive_exists(image)) co_return fail(AppError::internal("Drive not initialized"));
  auto lock = msd::drive_lock(image);
  // A read lock goes together with running downloads and waits only for changes to the drive.
  auto guard = co_await lock->read();
  auto job = on_pool(*pool, [image] { return msd::read_drive_info(image); });
  auto info = co_await std::move(job);
  if (!info) co_return fail(info.error());
  co_return json_ok(drive_info_json(*info));
}

asio::awaitable<Result<Response>> delete_drive(StatePtr state) {
  // Existence is not checked: deleting a drive that is not there succeeds.
  auto image = drive_path_of(*state);
  auto lock = msd::drive_lock(image);
  auto guard = co_await lock->write();
  {
    // The slot is held just for the check and for clearing the cached figures. A drive connect
    // still cannot slip in before the removal, because the drive guard lasts until the end of the
    // handler.
    auto slot = co_await slot_of(*state).lock.read();
    auto s = msd::get_msd_state(slot && *slot ? slot->get() : nullptr);
    if (s.connected && s.mode == msd::MsdMode::drive)
      co_return fail(AppError::internal("Cannot delete drive while connected. Disconnect first."));
    if (slot && *slot) (*slot)->set_drive_info(std::nullopt);
  }
  // Same order as in a rebuild: downloads and uploads are cut off before the file goes, so none of
  // them takes up a drive created later at the same path.
  ++*guard;
  msd::revoke_drive_uploads(image, AppError::internal("Drive not initialized"));
  std::error_code ec;
  fs::remove(image, ec);
  if (ec) co_return fail(AppError::internal("Failed to delete drive: " + ec.message()));
  co_return api_response(true, "Virtual drive deleted");
}

std::string items_json(const std::vector<ventoy::DirItem>& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& item : items)
    out.push_back({{"path", item.path},
                   {"name", item.name},
                   {"size", item.size},
                   {"is_dir", item.is_dir},
                   {"modified", nullptr}});
  // File names on the drive may hold bytes that are not valid UTF-8; replacing them keeps one bad
  // name from failing the whole list.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<Result<Response>> list_drive_files(StatePtr state, utils::BlockingPool* pool) {
  auto image = drive_path_of(*state);
  if (!drive_exists(image)) co_return fail(AppError::internal("Drive not initialized"));
  auto lock = msd::drive_lock(image);
  auto guard = co_await lock->read();
  auto job = on_pool(*pool, [image] { return msd::list_drive(image, "/"); });
  auto items = co_await std::move(job);
  if (!items) co_return fail(items.error());
  co_return json_ok(items_json(*items));
}

// Runs one changing step on the drive under its write lock, refused while the target has it.
using DriveChange = std::function<Result<void>(const fs::path&)>;

asio::awaitable<Result<void>> change_drive(StatePtr state, utils::BlockingPool* pool,
                                           DriveChange change) {
  auto image = drive_path_of(*state);
  if (!drive_exists(image)) co_return fail(AppError::internal("Drive not initialized"));
  auto lock = msd::drive_lock(image);
  auto guard = co_await lock->write();
  auto connected = co_await refuse_while_drive_connected(*state);
  if (!connected) co_return fail(connected.error());
  // Counted before the outcome is known, since a step that fails halfway may still have written.
  // The price is that a refused change also stops running downloads.
  ++*guard;
  // The change and the reading of the new figures form one job under one write lock, so the
  // figures belong to exactly this change.
  auto job = on_pool(*pool, [image, change = std::move(change)]() -> Result<msd::DriveInfo> {
    auto changed = change(image);
    if (!changed) return fail(changed.error());
    return msd::read_drive_info(image);
  });
  auto info = co_await std::move(job);
  if (!info) co_return fail(info.error());
  co_await refresh_drive_info(state, *info);
  co_return Result<void>{};
}

asio::awaitable<Result<Response>> make_dir(StatePtr state, utils::BlockingPool* pool,
                                           Request request) {
  // Captured by value in the change, and used again for the message once the change is done.
  std::string path{request.param("path").value_or("")};
  DriveChange change = [path](const fs::path& image) { return msd::make_drive_dir(image, path); };
  auto done = co_await change_drive(state, pool, std::move(change));
  if (!done) co_return fail(done.error());
  co_return api_response(true, "Directory created: " + path);
}

asio::awaitable<Result<Response>> delete_file(StatePtr state, utils::BlockingPool* pool,
                                              Request request) {
  std::string path{request.param("path").value_or("")};
  DriveChange change = [path](const fs::path& image) {
    return msd::delete_drive_path(image, path);
  };
  auto done = co_await change_drive(state, pool, std::move(change));
  if (!done) co_return fail(done.error());
  co_return api_response(true, "Deleted: " + path);
}

// Opens the drive side of an upload: checks first, then room is set aside on the pool. The lock is
// released on return, and from then on each batch asks for its own pass through admit_drive_batch.
asio::awaitable<Result<msd::DriveUpload>> open_drive_upload(StatePtr state,
                                                            utils::BlockingPool* pool,
                                                            fs::path image, std::string filename,
                                                            std::string path,
                                                            std::uint64_t max_bytes) {
  if (!drive_exists(image)) co_return fail(AppError::internal("Drive not initialized"));
  // Under the read lock, so no connect comes between the check and the room taken (a later one
  // stops the upload); downloads go on meanwhile.
  auto lock = msd::drive_lock(image);
  auto guard = co_await lock->read();
  // Refused before the body is read: the drive is not written while the target has it.
  auto connected = co_await refuse_while_drive_connected(*state);
  if (!connected) co_return fail(connected.error());
  // Only the last component is checked here; the full path goes to the upload itself.
  if (!ventoy::valid_entry_name(filename))
    co_return fail(AppError::bad_request("Invalid filename: " + filename));
  // Shared: the pool's result type must be default-constructible.
  auto job =
      on_pool(*pool, [image, path, max_bytes]() -> Result<std::shared_ptr<msd::DriveUpload>> {
        auto upload = msd::DriveUpload::begin(image, path, max_bytes, kDataDiskReserve);
        if (!upload) return fail(upload.error());
        return std::make_shared<msd::DriveUpload>(std::move(*upload));
      });
  auto upload = co_await std::move(job);
  if (!upload) co_return fail(upload.error());
  co_return std::move(**upload);
}

// A batch goes into the drive under its read lock: a connect, a rebuild or a deletion waits for
// the batch in flight, and the upload sees it at its next one.
asio::awaitable<Result<msd::DriveLock::ReadGuard>> admit_drive_batch(
    std::shared_ptr<msd::DriveLock> lock) {
  auto guard = co_await lock->read();
  if (!guard) co_return fail(AppError::internal("Failed to write chunk: cancelled"));
  co_return guard;
}

asio::awaitable<Result<Response>> upload_drive_file(StatePtr state, utils::BlockingPool* pool,
                                                    Request request) {
  auto image = drive_path_of(*state);
  // Without a `path` parameter the file goes into the root of the drive.
  std::string dir = request.query_param("path").value_or("/");
  auto target = std::make_shared<std::string>();
  // The file part is smaller than the whole body: its length bounds the room set aside.
  std::uint64_t bound = UINT64_MAX;
  // The length counts only if the whole header is a number: "1048576" sets the bound, while "12x"
  // leaves it at the maximum, as does a missing header.
  if (auto length = request.header("content-length")) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
    if (ec == std::errc{} && end == length->data() + length->size()) bound = value;
  }
  OpenTarget<msd::DriveUpload> open = [state, pool, image, dir, target,
                                       bound](std::string filename) {
    // The path must have exactly one slash before the name: "/" and "a.iso" give "/a.iso", and
    // "/isos/" gives "/isos/a.iso". Trailing slashes are trimmed, so "//" ends up in the root too.
    if (dir == "/") {
      *target = "/" + filename;
    } else {
      auto trimmed = dir;
      while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
      *target = trimmed + "/" + filename;
    }
    return open_drive_upload(state, pool, image, std::move(filename), *target, bound);
  };
  // Called once for each batch, so the drive is open to others while the next batch is still
  // coming in from the network.
  Admit admit = [lock = msd::drive_lock(image)] { return admit_drive_batch(lock); };
  auto received = co_await receive_file_part(request, *pool, std::move(open), std::move(admit));
  if (!received) co_return fail(received.error());
  // DriveChange is a std::function, whose closure must be copyable; holding the upload by shared
  // pointer meets that without copying the upload.
  auto upload = std::make_shared<msd::DriveUpload>(std::move(*received));
  auto path = *target;
  // The image path is ignored because the upload was opened on that image. Going through
  // change_drive gives the commit the write lock, a new check that the target does not have the
  // drive, and a new generation.
  DriveChange change = [path, upload](const fs::path&) { return upload->commit(path); };
  auto done = co_await change_drive(state, pool, std::move(change));
  if (!done) co_return fail(done.error());
  co_return api_response(true, "File uploaded: " + path);
}

// Streams one file of the drive. The drive's read lock is taken for each read only, so a slow
// reader never holds back a connect or a change; after one, the rest of the file may be gone or
// rewritten, and the body ends short rather than mix two states of the volume.
class DriveFileBody final : public StreamingBody {
 public:
  DriveFileBody(utils::BlockingPool& pool, std::shared_ptr<msd::DriveLock> lock,
                std::uint64_t generation, ventoy::ExfatVolume volume, ventoy::EntryInfo entry)
      : pool_(pool),
        lock_(std::move(lock)),
        generation_(generation),
        volume_(std::move(volume)),
        entry_(std::move(entry)) {}

  // One call gives one piece, and an empty result ends the body. The generation is compared under
  // the same read guard that covers the disk read, so no change can come between the two.
  // `failed_` makes a stop final, so a later call does not start reading again.
  asio::awaitable<std::optional<Piece>> next() override {
    if (offset_ >= entry_.size || failed_) co_return std::nullopt;
    auto guard = co_await lock_->read();
    if (!guard) co_return std::nullopt;
    if (*guard != generation_) {
      log().warn("Drive file download stopped: the drive changed during the transfer");
      failed_ = true;
      co_return std::nullopt;
    }
    auto job = read_piece(pool_, this);
    auto piece = co_await std::move(job);
    // Released before the piece is handed on, so the lock is not held while the client receives
    // it.
    guard.unlock();
    if (!piece) {
      log().warn("Drive file download failed: {}", piece.error().display());
      failed_ = true;
      co_return std::nullopt;
    }
    co_return std::make_shared<const std::string>(std::move(*piece));
  }

 private:
  // Not a coroutine itself: it only builds the job and returns what the pool gives to await.
  static asio::awaitable<ventoy::Result<std::string>> read_piece(utils::BlockingPool& pool,
                                                                 DriveFileBody* self) {
    return pool.run([self]() -> ventoy::Result<std::string> {
      std::string out(65536, '\0');
      auto got = self->volume_.read_at(
          self->entry_, self->offset_,
          std::span<std::uint8_t>{reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
      if (!got) return std::unexpected(got.error());
      // The caller asks only while the offset is below the entry's size, so zero bytes are a
      // fault. Without this test the offset would stand still and the body would never end.
      if (*got == 0) return std::unexpected(ventoy::Error::fs("Cluster index out of range"));
      // Cut to what was read. With full reads, a file of 100000 bytes comes as 65536 and then
      // 34464.
      out.resize(*got);
      // Changed on the pool thread, but next() awaits the job before it looks at the offset again,
      // so the two never use it at once.
      self->offset_ += *got;
      return out;
    });
  }

  utils::BlockingPool& pool_;
  std::shared_ptr<msd::DriveLock> lock_;
  // The drive's generation at the time the volume and entry were opened; they describe the image
  // only while the counter still has this value.
  const std::uint64_t generation_;
  ventoy::ExfatVolume volume_;
  ventoy::EntryInfo entry_;
  std::uint64_t offset_ = 0;
  bool failed_ = false;
};

// Carries both results of the opening job back from the pool in a single value.
struct OpenedFile {
  ventoy::ExfatVolume volume;
  ventoy::EntryInfo entry;
};

asio::awaitable<Result<Response>> download_file(StatePtr state, utils::BlockingPool* pool,
                                                Request request) {
  auto image = drive_path_of(*state);
  if (!drive_exists(image)) co_return fail(AppError::internal("Drive not initialized"));
  std::string path{request.param("path").value_or("")};
  auto lock = msd::drive_lock(image);
  auto guard = co_await lock->read();
  if (!guard) co_return fail(AppError::internal("Drive not initialized"));
  // Read under the guard that also covers the opening below, so the number matches the layout that
  // the volume and entry describe. Taken after the unlock, it could belong to a later state and
  // hide a change.
  const std::uint64_t generation = *guard;
  // Shared: the pool's result type must be default-constructible.
  auto job = on_pool(*pool, [image, path]() -> Result<std::shared_ptr<OpenedFile>> {
    auto entry = msd::drive_file_entry(image, path);
    if (!entry) return fail(entry.error());
    auto opened = ventoy::open_ventoy_image(image);
    if (!opened) return fail(msd::drive_error(opened.error()));
    auto volume = opened->open_volume();
    if (!volume) return fail(msd::drive_error(volume.error()));
    return std::make_shared<OpenedFile>(OpenedFile{std::move(*volume), std::move(*entry)});
  });
  auto file = co_await std::move(job);
  // The stream takes the lock anew for each piece, so it is not kept while the response is
  // prepared.
  guard.unlock();
  if (!file) co_return fail(file.error());
  // Copied now, because the entry is moved into the body before the headers are set.
  auto size = (*file)->entry.size;
  auto slash = path.find_last_of('/');
  // The name offered to the client is the last component: "isos/a.iso" gives "a.iso". A path that
  // ends in a slash leaves nothing, and "download" stands in.
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) name = "download";
  auto response = Response::streaming(
      200, std::make_unique<DriveFileBody>(*pool, std::move(lock), generation,
                                           std::move((*file)->volume), std::move((*file)->entry)));
  response.set_header("content-type", "application/octet-stream");
  // Announced before the first read, so a body that stops early falls short of it and the client
  // can tell that the file is incomplete.
  response.set_header("content-length", std::to_string(size));
  response.set_header("content-disposition", msd::attachment_disposition(name));
  co_return response;
}

}  // namespace

// Binds each path to its handler. The closures share ownership of the state but hold the pool as a
// plain pointer, so the pool must outlive the routes.
void register_msd_routes(Routes& routes, std::shared_ptr<AppState> state,
                         utils::BlockingPool* blocking) {
  auto s = state;
  auto p = blocking;
  routes.get("/api/msd/status", [s](Request) { return get_status(s); });
  routes.post("/api/msd/connect", [s](Request r) { return connect(s, std::move(r)); });
  routes.post("/api/msd/disconnect", [s](Request) { return disconnect(s); });
  routes.get("/api/msd/nbd/status", [s](Request) { return nbd_status(s); });
  routes.websocket("/api/ws/msd/nbd", [s](Request) { return upgrade_nbd_websocket(s); });
  routes.get("/api/msd/images", [s, p](Request) { return list_images(s, p); });
  // Streamed because receive_file_part reads the body itself, piece by piece; the JSON routes read
  // `request.body` instead and keep the default mode.
  routes.post(
      "/api/msd/images", [s, p](Request r) { return upload_image(s, p, std::move(r)); },
      RouteOptions{.body = BodyMode::stream});
  routes.post("/api/msd/images/download",
              [s](Request r) { return start_download(s, std::move(r)); });
  routes.post("/api/msd/images/download/cancel",
              [s](Request r) { return cancel_download(s, std::move(r)); });
  routes.get("/api/msd/images/{id}", [s](Request r) { return get_image(s, std::move(r)); });
  routes.del("/api/msd/images/{id}", [s](Request r) { return delete_image(s, std::move(r)); });
  routes.post("/api/msd/drive/init", [s, p](Request r) { return init_drive(s, p, std::move(r)); });
  routes.get("/api/msd/drive", [s, p](Request) { return get_drive(s, p); });
  routes.del("/api/msd/drive", [s](Request) { return delete_drive(s); });
  routes.get("/api/msd/drive/files", [s, p](Request) { return list_drive_files(s, p); });
  routes.post(
      "/api/msd/drive/files", [s, p](Request r) { return upload_drive_file(s, p, std::move(r)); },
      RouteOptions{.body = BodyMode::stream});
  // The wildcard takes the rest of the path with its slashes, so files in subdirectories can be
  // reached.
  routes.get("/api/msd/drive/files/{*path}",
             [s, p](Request r) { return download_file(s, p, std::move(r)); });
  routes.del("/api/msd/drive/files/{*path}",
             [s, p](Request r) { return delete_file(s, p, std::move(r)); });
  routes.post("/api/msd/drive/mkdir/{*path}",
              [s, p](Request r) { return make_dir(s, p, std::move(r)); });
}

}  // namespace tessery::web::handlers
