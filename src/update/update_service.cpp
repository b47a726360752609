#include "update/update_service.hpp"

#include "utils/json_writer.hpp"
#include "utils/log.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace tessery::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::update");
  return *logger;
}

std::error_code last_errno() { return {errno, std::generic_category()}; }

// Closes the descriptor however the step ends.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  /// Closes now, reporting what close says.
  std::error_code close() {
    int fd = std::exchange(fd_, -1);
    return fd >= 0 && ::close(fd) != 0 ? last_errno() : std::error_code{};
  }

 private:
  int fd_;
};

std::error_code write_all(int fd, std::span<const char> data) {
  while (!data.empty()) {
    auto n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_errno();
    if (n == 0) return std::make_error_code(std::errc::io_error);  // accepted nothing
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// ---- blocking steps (run on the blocking pool) -------------------------------------------------

Result<std::string> fetch_document(const HttpClient& client, const std::string& url, bool channels,
                                   Manifests& into) {
  auto body = client.get_text(url, UpdateService::kManifestCap);
  if (!body) {
    const auto& e = body.error();
    switch (e.kind) {
      case HttpFailure::Kind::status:
        return fail(AppError::internal(fmt::format("Request failed {}: {}", url, e.text)));
      case HttpFailure::Kind::broken:
      case HttpFailure::Kind::too_large:
        return fail(AppError::internal(fmt::format("Invalid update response {}: {}", url, e.text)));
      default:
        return fail(AppError::internal(fmt::format("Failed to fetch {}: {}", url, e.text)));
    }
  }
  std::string error;
  if (channels) {
    auto parsed = parse_channels_manifest(*body);
    if (parsed)
      into.channels = std::move(*parsed);
    else
      error = parsed.error();
  } else {
    auto parsed = parse_releases_manifest(*body);
    if (parsed)
      into.releases = std::move(*parsed);
    else
      error = parsed.error();
  }
  if (!error.empty())
    return fail(AppError::internal(fmt::format("Invalid update response {}: {}", url, error)));
  return std::string{};
}

Result<Manifests> fetch_manifests_blocking(const HttpClient& client, const std::string& base_url) {
  auto base = trimmed_base_url(base_url);
  Manifests manifests;
  auto channels = fetch_document(client, fmt::format("{}/v1/channels.json", base), true, manifests);
  if (!channels) return fail(channels.error());
  auto releases =
      fetch_document(client, fmt::format("{}/v1/releases.json", base), false, manifests);
  if (!releases) return fail(releases.error());
  return manifests;
}

struct DownloadStep {
  const HttpClient* client;
  UpdateService* service;  // kept alive by the upgrade task
  std::string url;
  fs::path work_dir;
  fs::path file;
  ArtifactInfo artifact;
  std::uint64_t unsized_cap;
};

std::uint8_t download_progress(std::uint64_t received, std::uint64_t size) {
  if (received >= size) return 70;
  return static_cast<std::uint8_t>(
      10 + static_cast<int>(
               std::floor(60.0 * static_cast<double>(received) / static_cast<double>(size))));
}

std::optional<std::uint64_t> free_bytes(const fs::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  return std::uint64_t{st.f_bavail} * st.f_frsize;
}

Result<void> fetch_to_file(const DownloadStep& step) {
  std::error_code ec;
  fs::create_directories(step.work_dir, ec);
  if (ec) return fail(AppError::io(ec));
  constexpr auto reserve = UpdateService::kDiskReserve;
  if (auto free = free_bytes(step.work_dir);
      free && step.artifact.size != 0 && *free < step.artifact.size + reserve)
    return fail(AppError::internal(
        fmt::format("Not enough disk space: the download needs {} bytes and {} MiB must stay free",
                    step.artifact.size, reserve >> 20)));
  Fd fd{::open(step.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (fd.get() < 0) return fail(AppError::io(last_errno()));

  const auto size = step.artifact.size;
  std::uint64_t written = 0;
  std::uint64_t checked_at = 0;
  std::error_code write_error;
  HttpClient::Sink sink = [&](std::span<const char> chunk) {
    // Without a size nothing was checked up front; once per 8 MiB keeps the cost small.
    if (written + chunk.size() >= checked_at + (8u << 20)) {
      checked_at = written + chunk.size();
      auto free = free_bytes(step.work_dir);
      if (free && *free < chunk.size() + reserve) {
        write_error = std::make_error_code(std::errc::no_space_on_device);
        return false;
      }
    }
    write_error = write_all(fd.get(), chunk);
    if (write_error) return false;
    written += chunk.size();
    if (size != 0)
      step.service->set_upgrade_status(
          UpgradePhase::downloading, download_progress(written, size), std::nullopt,
          fmt::format("Downloading binary ({} / {} bytes)", written, size), std::nullopt);
    return true;
  };
  // A known size is also the most that may arrive; an unknown one has a fixed ceiling, so a
  // wrong server cannot fill the data directory.
  auto limit = size != 0 ? size : step.unsized_cap;
  auto got = step.client->download(step.url, limit, sink);
  if (!got) {
    const auto& e = got.error();
    switch (e.kind) {
      case HttpFailure::Kind::refused:
      case HttpFailure::Kind::transport:
        return fail(AppError::internal(fmt::format("Failed to download {}: {}", step.url, e.text)));
      case HttpFailure::Kind::status:
        return fail(AppError::internal(fmt::format("Download request failed: {}", e.text)));
      case HttpFailure::Kind::broken:
        return fail(AppError::internal(fmt::format("Read download stream failed: {}", e.text)));
      case HttpFailure::Kind::too_large:
        if (size != 0)
          return fail(AppError::internal(
              fmt::format("Downloaded size mismatch: expected {}, got {}", size, e.received)));
        return fail(AppError::internal(fmt::format(
            "Download exceeds {} bytes and the manifest gives no size", step.unsized_cap)));
      case HttpFailure::Kind::sink:
        return fail(AppError::io(write_error));
      case HttpFailure::Kind::stopped:
        return fail(AppError::internal("Download stopped: the service is shutting down"));
    }
    return fail(AppError::internal(e.text));
  }
  if (auto closed = fd.close()) return fail(AppError::io(closed));
  if (size != 0 && *got != size)
    return fail(AppError::internal(
        fmt::format("Downloaded size mismatch: expected {}, got {}", size, *got)));
  return {};
}

// A failed upgrade leaves no part of its download behind.
template <class T>
Result<T> remove_on_failure(Result<T> result, const fs::path& file) {
  if (!result) {
    std::error_code ec;
    fs::remove(file, ec);
  }
  return result;
}

Result<void> download_blocking(const DownloadStep& step) {
  return remove_on_failure(fetch_to_file(step), step.file);
}

Result<std::string> sha256_file(const fs::path& file) {
  Fd fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.get() < 0) return fail(AppError::io(last_errno()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return fail(AppError::internal("SHA-256 is not available"));
  char block[8192];
  while (true) {
    auto n = ::read(fd.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(AppError::io(last_errno()));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), block, static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  std::string hex;
  for (unsigned i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

Result<void> verify_blocking(const fs::path& file, const std::string& manifest_sha) {
  auto digest = sha256_file(file);
  if (!digest) return fail(digest.error());
  auto expected = normalize_sha256(manifest_sha);
  if (!expected)
    return fail(
        AppError::internal(fmt::format("Invalid sha256 format in manifest: {}", manifest_sha)));
  if (*expected != *digest)
    return fail(AppError::internal(
        fmt::format("SHA256 mismatch: expected {}, got {}", *expected, *digest)));
  return {};
}

std::error_code sync_path(const fs::path& path, int flags) {
  Fd fd{::open(path.c_str(), flags | O_CLOEXEC)};
  if (fd.get() < 0) return last_errno();
  if (::fsync(fd.get()) != 0) return last_errno();
  return fd.close();
}

// Returns the replaced executable's path.
Result<fs::path> install_blocking(const fs::path& download,
                                  const std::optional<fs::path>& executable) {
  std::error_code ec;
  fs::path exe = executable ? *executable : fs::read_symlink("/proc/self/exe", ec);
  if (ec)
    return fail(
        AppError::internal(fmt::format("Failed to get current exe path: {}", ec.message())));
  auto dir = exe.parent_path();
  if (dir.empty()) return fail(AppError::internal("Failed to determine executable directory"));
  auto staging = dir / "tessery.upgrade.new";
  fs::copy_file(download, staging, fs::copy_options::overwrite_existing, ec);
  if (ec)
    return fail(AppError::internal(
        fmt::format("Failed to stage binary into install path: {}", ec.message())));
  (void)fs::status(staging, ec);
  if (ec) return fail(AppError::io(ec));
  fs::permissions(staging, fs::perms(0755), fs::perm_options::replace, ec);
  if (ec) return fail(AppError::io(ec));
  // On disk before it takes the executable's name: a power cut must not leave an empty program.
  if (auto synced = sync_path(staging, O_RDONLY)) return fail(AppError::io(synced));
  fs::rename(staging, exe, ec);
  if (ec)
    return fail(AppError::internal(fmt::format("Failed to replace executable {}", ec.message())));
  if (auto synced = sync_path(dir, O_RDONLY | O_DIRECTORY))
    log().warn("Failed to sync {}: {}", dir.string(), synced.message());
  return exe;
}

// The jobs are built in plain functions: GCC 12 miscompiles capturing lambdas written inside a
// coroutine.
auto fetch_job(const HttpClient* client, std::string base_url) {
  return [client, base_url = std::move(base_url)] {
    return fetch_manifests_blocking(*client, base_url);
  };
}
auto download_job(DownloadStep step) {
  return [step = std::move(step)] { return download_blocking(step); };
}
auto verify_job(fs::path file, std::string sha) {
  return [file = std::move(file), sha = std::move(sha)] {
    return remove_on_failure(verify_blocking(file, sha), file);
  };
}
auto install_job(fs::path file, std::optional<fs::path> executable) {
  return [file = std::move(file), executable = std::move(executable)] {
    return remove_on_failure(install_blocking(file, executable), file);
  };
}

// Frees the one upgrade permit when the task ends, also when it is cancelled.
struct PermitRelease {
  utils::AsyncSemaphore* lock;
  ~PermitRelease() { lock->release(); }
};

void write_notes(utils::JsonWriter& w, const std::vector<ReleaseNote>& notes) {
  w.key("notes_between").raw("[");
  bool first = true;
  for (const auto& note : notes) {
    if (!first) w.raw(",");
    first = false;
    std::string item;
    utils::JsonWriter n{item};
    n.begin_object()
        .key("version")
        .value(note.version)
        .key("published_at")
        .value(note.published_at);
    n.key("notes").value(note.notes).end_object();
    w.raw(item);
  }
  w.raw("]");
}

}  // namespace

std::string_view phase_name(UpgradePhase phase) {
  switch (phase) {
    case UpgradePhase::idle:
      return "idle";
    case UpgradePhase::checking:
      return "checking";
    case UpgradePhase::downloading:
      return "downloading";
    case UpgradePhase::verifying:
      return "verifying";
    case UpgradePhase::installing:
      return "installing";
    case UpgradePhase::restarting:
      return "restarting";
    case UpgradePhase::success:
      return "success";
    case UpgradePhase::failed:
      return "failed";
  }
  return "idle";
}

std::string upgrade_status_json(const UpgradeStatus& s) {
  std::string out;
  utils::JsonWriter w{out};
  w.begin_object().key("success").value(s.success).key("phase").value(phase_name(s.phase));
  w.key("progress").value(static_cast<std::uint64_t>(s.progress));
  w.key("current_version").value(s.current_version);
  if (s.target_version) w.key("target_version").value(*s.target_version);
  if (s.message) w.key("message").value(*s.message);
  if (s.last_error) w.key("last_error").value(*s.last_error);
  w.end_object();
  return out;
}

std::string update_overview_json(const UpdateOverview& o) {
  std::string out;
  utils::JsonWriter w{out};
  w.begin_object().key("success").value(true).key("current_version").value(o.current_version);
  w.key("channel").value(channel_name(o.channel)).key("latest_version");
  if (o.server_configured)
    w.value(o.latest_version);
  else
    w.null();
  w.key("upgrade_available").value(o.upgrade_available).key("target_version");
  if (o.upgrade_available)
    w.value(o.latest_version);
  else
    w.null();
  write_notes(w, o.notes_between);
  if (!o.server_configured) w.key("update_server_configured").value(false);
  w.end_object();
  return out;
}

UpdateService::UpdateService(asio::any_io_executor executor, utils::BlockingPool& blocking,
                             Options options)
    : executor_(std::move(executor)),
      blocking_(blocking),
      options_(std::move(options)),
      client_(options_.limits) {
  status_.current_version = current_version();
}

std::shared_ptr<UpdateService> UpdateService::create(asio::any_io_executor executor,
                                                     utils::BlockingPool& blocking,
                                                     Options options) {
  return std::shared_ptr<UpdateService>(
      new UpdateService(std::move(executor), blocking, std::move(options)));
}

std::string UpdateService::base_url_from_env() {
  const char* env = std::getenv("ONDREL_UPDATE_BASE_URL");
  if (env && std::string_view{env}.find_first_not_of(" \t\n\r\f\v") != std::string_view::npos)
    return env;
  return {};
}

namespace {

AppError no_server() { return AppError::bad_request("No update server is configured"); }

}  // namespace

asio::awaitable<Result<Manifests>> UpdateService::fetch_update_manifests() {
  if (!server_configured()) co_return fail(no_server());
  auto job = blocking_.run(fetch_job(&client_, options_.base_url));
  co_return co_await std::move(job);
}

asio::awaitable<Result<UpdateOverview>> UpdateService::overview(UpdateChannel channel) {
  if (!server_configured()) {
    UpdateOverview none;
    none.channel = channel;
    none.current_version = current_version();
    none.server_configured = false;
    co_return none;
  }
  auto manifests = co_await fetch_update_manifests();
  if (!manifests) co_return fail(manifests.error());
  UpdateOverview o;
  o.channel = channel;
  o.current_version = current_version();
  auto current = parse_version(o.current_version);
  if (!current) co_return fail(current.error());
  o.latest_version = manifests->channels.latest(channel);
  auto latest = parse_version(o.latest_version);
  if (!latest) co_return fail(latest.error());
  o.upgrade_available = *latest > *current;
  o.notes_between = notes_between(manifests->releases, channel, *current, *latest);
  co_return o;
}

Result<void> UpdateService::start_upgrade(UpgradeRequest request, RestartRequester restart) {
  if (request.channel.has_value() == request.target_version.has_value())
    return fail(AppError::bad_request("Provide exactly one of channel or target_version"));
  if (!server_configured()) return fail(no_server());
  if (!upgrade_lock_.try_acquire())
    return fail(AppError::bad_request("Upgrade is already running"));
  tasks_.spawn(executor_,
               run_upgrade_task(shared_from_this(), std::move(request), std::move(restart)),
               "upgrade");
  return {};
}

asio::awaitable<void> UpdateService::run_upgrade_task(std::shared_ptr<UpdateService> self,
                                                      UpgradeRequest request,
                                                      RestartRequester restart) {
  PermitRelease permit{&self->upgrade_lock_};
  auto done = co_await self->run_upgrade(std::move(request), std::move(restart));
  if (!done) {
    auto text = done.error().message();
    log().warn("Upgrade failed: {}", text);
    self->set_upgrade_status(UpgradePhase::failed, 0, std::nullopt, text, text);
  }
}

asio::awaitable<Result<void>> UpdateService::run_upgrade(UpgradeRequest request,
                                                         RestartRequester restart) {
  set_upgrade_status(UpgradePhase::checking, 5, std::nullopt, "Checking for updates", std::nullopt);
  auto manifests = co_await fetch_update_manifests();
  if (!manifests) co_return fail(manifests.error());
  auto current = current_version();
  auto parsed = parse_version(current);
  if (!parsed) co_return fail(parsed.error());
  std::string wanted =
      request.channel ? manifests->channels.latest(*request.channel) : *request.target_version;
  auto target = select_upgrade_target(manifests->releases, wanted, current);
  if (!target) co_return fail(target.error());
  log().info("Upgrading from {} to {}", current, target->version);

  set_upgrade_status(UpgradePhase::downloading, 10, target->version, "Downloading binary",
                     std::nullopt);
  auto file = options_.work_dir / fmt::format("tessery-{}-download", target->version);
  DownloadStep step{&client_,
                    this,
                    artifact_download_url(options_.base_url, target->artifact.url),
                    options_.work_dir,
                    file,
                    target->artifact,
                    options_.unsized_download_cap};
  auto download = blocking_.run(download_job(std::move(step)));
  auto downloaded = co_await std::move(download);
  if (!downloaded) co_return fail(downloaded.error());

  set_upgrade_status(UpgradePhase::verifying, 72, std::nullopt, "Verifying sha256", std::nullopt);
  auto verify = blocking_.run(verify_job(file, target->artifact.sha256));
  auto verified = co_await std::move(verify);
  if (!verified) co_return fail(verified.error());

  set_upgrade_status(UpgradePhase::installing, 80, target->version, "Replacing binary",
                     std::nullopt);
  auto install = blocking_.run(install_job(file, options_.executable));
  auto installed = co_await std::move(install);
  if (!installed) co_return fail(installed.error());

  set_upgrade_status(UpgradePhase::restarting, 95, target->version, "Restarting service",
                     std::nullopt);
  auto requested = restart(*installed);
  if (!requested)
    co_return fail(
        AppError::internal(fmt::format("Failed to request restart: {}", requested.error())));
  co_return Result<void>{};
}

UpgradeStatus UpdateService::status() const {
  std::lock_guard lock{status_mutex_};
  return status_;
}

void UpdateService::set_upgrade_status(UpgradePhase phase, std::uint8_t progress,
                                       std::optional<std::string> target,
                                       std::optional<std::string> message,
                                       std::optional<std::string> last_error) {
  auto version = current_version();
  std::lock_guard lock{status_mutex_};
  status_.phase = phase;
  status_.progress = progress;
  if (target) status_.target_version = std::move(target);
  status_.message = std::move(message);
  status_.last_error = std::move(last_error);
  status_.success = phase != UpgradePhase::failed;
  status_.current_version = std::move(version);
}

asio::awaitable<void> UpdateService::shutdown() {
  client_.stop();
  tasks_.cancel();
  co_await tasks_.wait(10s);
}

}  // namespace tessery::update
