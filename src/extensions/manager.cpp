#include "extensions/manager.hpp"

#include "config/store.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace tessery::extensions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::extensions::manager");
  return *logger;
}

constexpr std::size_t kBatchLines = 16;
// A program that prints a few lines and then waits still shows them after this long.
constexpr auto kFlushIdle = 250ms;
constexpr std::size_t kReadChunk = 8192;
// A program that writes without ever ending a line is shown in pieces of this many bytes, so
// neither the server's memory nor a log line grows without end.
constexpr std::size_t kMaxLineBytes = 4096;
constexpr auto kHealthPeriod = 30s;
// What a stopped program left in its pipe is still read, up to a pipe's worth and more.
constexpr std::size_t kDrainChunks = 16;

// The length of the first piece of a line longer than kMaxLineBytes: cut before a character
// that would not fit whole.
std::size_t bounded_piece(std::string_view line) {
  auto cut = kMaxLineBytes;
  for (int back = 0; back < 3 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80; ++back)
    --cut;
  return cut;
}

std::string_view trim(std::string_view s) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

std::size_t index(ExtensionId id) { return static_cast<std::size_t>(id); }

}  // namespace

std::string_view extension_name(ExtensionId id) {
  switch (id) {
    case ExtensionId::ttyd:
      return "ttyd";
    case ExtensionId::gostc:
      return "gostc";
    case ExtensionId::easytier:
      return "easytier";
  }
  return "ttyd";
}

namespace {

void log_left_out(ExtensionId id, std::uint64_t count) {
  log().warn("[{}] {} output lines left out of the log (more than {} in {} s)", extension_name(id),
             count, OutputLogBudget::kLines,
             std::chrono::duration_cast<std::chrono::seconds>(OutputLogBudget::kWindow).count());
}

}  // namespace

ExtensionPaths ExtensionPaths::under(const fs::path& prefix) {
  ExtensionPaths p;
  auto rebase = [&](const fs::path& path) { return prefix / path.relative_path(); };
  p.ttyd = rebase(p.ttyd);
  p.gostc = rebase(p.gostc);
  p.easytier = rebase(p.easytier);
  p.socket_dir = rebase(p.socket_dir);
  return p;
}

const fs::path& ExtensionPaths::program(ExtensionId id) const {
  switch (id) {
    case ExtensionId::ttyd:
      return ttyd;
    case ExtensionId::gostc:
      return gostc;
    case ExtensionId::easytier:
      return easytier;
  }
  return ttyd;
}

std::expected<CommandLine, std::string> build_command_line(ExtensionId id,
                                                           const ExtensionsConfig& config,
                                                           const ExtensionPaths& paths) {
  CommandLine line;
  auto& args = line.args;
  switch (id) {
    case ExtensionId::ttyd:
      args = {"-i", paths.ttyd_socket().string(),
              "-b", std::string{kTtydBasePath},
              "-W", config.ttyd.shell};
      break;
    case ExtensionId::gostc: {
      const auto& c = config.gostc;
      auto addr = trim(c.addr);
      if (addr.empty()) return std::unexpected(std::string{"GOSTC server address is required"});
      if (c.key.empty()) return std::unexpected(std::string{"GOSTC client key is required"});
      if (c.tls) args.emplace_back("--tls=true");
      args.insert(args.end(), {"-addr", std::string{addr}, "-key", c.key});
      break;
    }
    case ExtensionId::easytier: {
      const auto& c = config.easytier;
      if (c.network_name.empty())
        return std::unexpected(std::string{"EasyTier network name is required"});
      args = {"--network-name", c.network_name};
      line.env.emplace_back(kEasytierSecretEnv, c.network_secret);
      for (const auto& peer : c.peer_urls)
        if (!peer.empty()) args.insert(args.end(), {"--peers", peer});
      if (c.virtual_ip && !c.virtual_ip->empty())
        args.insert(args.end(), {"-i", *c.virtual_ip});
      else
        args.emplace_back("-d");
      break;
    }
  }
  return line;
}

bool extension_should_run(ExtensionId id, const ExtensionsConfig& config) {
  switch (id) {
    case ExtensionId::ttyd:
      return config.ttyd.enabled;
    case ExtensionId::gostc:
      return config.gostc.enabled && !config.gostc.key.empty() && !trim(config.gostc.addr).empty();
    case ExtensionId::easytier:
      return config.easytier.enabled && !config.easytier.network_name.empty();
  }
  return false;
}

std::vector<std::string> mask_command_arguments(const std::vector<std::string>& args) {
  static constexpr std::string_view kSecret[] = {"-key", "--key", "--network-secret"};
  auto is_secret = [](std::string_view name) {
    return std::find(std::begin(kSecret), std::end(kSecret), name) != std::end(kSecret);
  };
  std::vector<std::string> out;
  out.reserve(args.size());
  bool mask_next = false;
  for (const auto& arg : args) {
    if (mask_next) {
      out.emplace_back("****");
      mask_next = false;
      continue;
    }
    auto eq = arg.find('=');
    if (eq != std::string::npos && is_secret(std::string_view{arg}.substr(0, eq))) {
      out.push_back(arg.substr(0, eq) + "=****");
      continue;
    }
    mask_next = is_secret(arg);
    out.push_back(arg);
  }
  return out;
}

void LogBuffer::append(std::vector<std::string> lines) {
  std::lock_guard lock{mutex_};
  for (auto& line : lines) {
    if (lines_.size() >= kCapacity) lines_.pop_front();
    lines_.push_back(std::move(line));
  }
}

std::vector<std::string> LogBuffer::last(std::size_t count) const {
  std::lock_guard lock{mutex_};
  count = std::min(count, lines_.size());
  return {lines_.end() - static_cast<std::ptrdiff_t>(count), lines_.end()};
}

OutputLogBudget::Decision OutputLogBudget::take(Clock::time_point now) {
  std::lock_guard lock{mutex_};
  Decision decision;
  if (logged_ == 0 || now - window_start_ >= kWindow) {
    window_start_ = now;
    logged_ = 0;
    decision.left_out = std::exchange(left_out_, 0);
  }
  if (logged_ < kLines) {
    ++logged_;
    decision.log = true;
  } else {
    ++left_out_;
  }
  return decision;
}

std::uint64_t OutputLogBudget::untold() {
  std::lock_guard lock{mutex_};
  return std::exchange(left_out_, 0);
}

ExtensionManager::ExtensionManager(asio::any_io_executor executor, utils::BlockingPool& blocking,
                                   ExtensionPaths paths)
    : executor_(std::move(executor)), blocking_(blocking), paths_(std::move(paths)) {
  for (auto id : kExtensionIds) {
    std::error_code ec;
    available_[index(id)] = fs::exists(paths_.program(id), ec);
  }
}

std::shared_ptr<ExtensionManager> ExtensionManager::create(asio::any_io_executor executor,
                                                           utils::BlockingPool& blocking,
                                                           ExtensionPaths paths) {
  return std::shared_ptr<ExtensionManager>(
      new ExtensionManager(std::move(executor), blocking, std::move(paths)));
}

void ExtensionManager::set_event_bus(std::shared_ptr<EventBus> bus) {
  std::lock_guard lock{bus_mutex_};
  bus_ = std::move(bus);
}

bool ExtensionManager::is_available(ExtensionId id) const { return available_[index(id)]; }

void ExtensionManager::mark_device_info_dirty(ExtensionId id) {
  if (id != ExtensionId::ttyd) return;
  std::lock_guard lock{bus_mutex_};
  if (bus_) bus_->mark_device_info_dirty();
}

// ttyd's socket lives in a directory only the server's user may enter.
asio::awaitable<std::expected<void, std::string>> ExtensionManager::prepare_ttyd_socket() {
  auto dir = paths_.socket_dir;
  auto socket = paths_.ttyd_socket();
  auto job = blocking_.run([dir, socket]() -> std::expected<void, std::string> {
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
      fs::create_directories(dir, ec);
      if (ec) return std::unexpected("Failed to create socket directory: " + ec.message());
    }
    if (::chmod(dir.c_str(), 0700) != 0)
      return std::unexpected("Failed to create socket directory: " +
                             std::error_code{errno, std::generic_category()}.message());
    bool exists = fs::exists(fs::symlink_status(socket, ec));
    if (!ec && exists) {
      fs::remove(socket, ec);
      if (ec) return std::unexpected("Failed to remove old socket: " + ec.message());
    }
    return {};
  });
  co_return co_await std::move(job);
}

ExtensionManager::ReaderStops::~ReaderStops() {
  for (auto& stop : stops) stop.notify();
}

void ExtensionManager::spawn_reader(int fd, std::shared_ptr<LogBuffer> logs,
                                    std::shared_ptr<OutputLogBudget> budget, ExtensionId id,
                                    utils::Notify stop) {
  auto task = [](asio::any_io_executor executor, int fd, std::shared_ptr<LogBuffer> logs,
                 std::shared_ptr<OutputLogBudget> budget, ExtensionId id,
                 utils::Notify stop) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    asio::posix::stream_descriptor stream{executor, fd};
    asio::steady_timer idle{executor};
    std::vector<std::string> batch;
    std::string partial;
    char buffer[kReadChunk];
    auto emit = [&](std::string_view raw) {
      // Output that is not UTF-8 is shown with replacement characters; the reader goes on.
      auto line = utils::lossy_utf8(raw);
      auto decision = budget->take(OutputLogBudget::Clock::now());
      if (decision.left_out > 0) log_left_out(id, decision.left_out);
      if (decision.log) log().info("[{}] {}", extension_name(id), line);
      batch.push_back(std::move(line));
      if (batch.size() >= kBatchLines) logs->append(std::exchange(batch, {}));
    };
    // Once its instance is stopped, the reader takes only what is in the pipe already: a process
    // that left the group may hold the write end for ever.
    bool stopping = false;
    bool at_end = false;
    std::size_t drained = 0;
    while (true) {
      if (!stopping) {
        auto ready = stream.async_wait(asio::posix::descriptor_base::wait_read, utils::use_tuple);
        if (batch.empty()) {
          auto first = co_await (std::move(ready) || stop.wait());
          if (first.index() == 1) {
            if (!std::get<1>(first)) break;  // cancelled
            stopping = true;
          } else if (std::get<0>(std::get<0>(first))) {
            break;
          }
        } else {
          idle.expires_after(kFlushIdle);
          auto timeout = idle.async_wait(utils::use_tuple);
          auto first = co_await (std::move(ready) || std::move(timeout) || stop.wait());
          if (first.index() == 1) {
            logs->append(std::exchange(batch, {}));
            continue;
          }
          if (first.index() == 2) {
            if (!std::get<2>(first)) break;
            stopping = true;
          } else if (std::get<0>(std::get<0>(first))) {
            break;
          }
        }
      }
      auto n = ::read(stream.native_handle(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        if (stopping) break;
        continue;
      }
      if (n < 0) {
        log().warn("[{}] Error reading log: {}", extension_name(id),
                   std::error_code{errno, std::generic_category()}.message());
        break;
      }
      if (n == 0) {
        at_end = true;
        break;
      }
      partial.append(buffer, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (auto nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n', start)) {
        std::string_view line{partial.data() + start, nl - start};
        if (line.ends_with('\r')) line.remove_suffix(1);
        while (line.size() > kMaxLineBytes) {
          auto piece = bounded_piece(line);
          emit(line.substr(0, piece));
          line.remove_prefix(piece);
        }
        emit(line);
        start = nl + 1;
      }
      // What has no newline yet is shown in whole pieces once it passes the bound.
      while (partial.size() - start > kMaxLineBytes) {
        std::string_view rest{partial.data() + start, partial.size() - start};
        auto piece = bounded_piece(rest);
        emit(rest.substr(0, piece));
        start += piece;
      }
      partial.erase(0, start);
      if (stopping && ++drained >= kDrainChunks) break;
    }
    // The end of this output: a last line without its line end counts too.
    if ((at_end || stopping) && !partial.empty()) emit(std::exchange(partial, {}));
    if (!batch.empty()) logs->append(std::move(batch));
    if (auto left_out = budget->untold()) log_left_out(id, left_out);
  };
  readers_.spawn(executor_,
                 task(executor_, fd, std::move(logs), std::move(budget), id, std::move(stop)),
                 "extension output");
}

asio::awaitable<std::expected<void, std::string>> ExtensionManager::start_extension_process(
    ExtensionId id, ExtensionsConfig config) {
  auto name = extension_name(id);
  const auto& program = paths_.program(id);
  if (!is_available(id))
    co_return std::unexpected(fmt::format("{} not found at {}", name, program.string()));
  co_await stop_extension_process(id);

  auto line = build_command_line(id, config, paths_);
  if (!line) co_return std::unexpected(line.error());
  if (id == ExtensionId::ttyd) {
    auto prepared = co_await prepare_ttyd_socket();
    if (!prepared) co_return std::unexpected(prepared.error());
  }
  log().info("Starting extension {}: {} {}", name, program.string(),
             join(mask_command_arguments(line->args)));

  auto job = spawner_.run([program = program.string(), line = std::move(*line)] {
    return ChildProcess::spawn(program, line.args, line.env);
  });
  auto spawned = co_await std::move(job);
  if (!spawned)
    co_return std::unexpected(
        fmt::format("Failed to start {}: {}", name, spawned.error().message()));

  auto process = std::make_shared<Process>();
  process->logs = std::make_shared<LogBuffer>();
  process->child = std::move(spawned->child);
  process->budget = std::make_shared<OutputLogBudget>();
  for (int fd : {spawned->stdout_fd, spawned->stderr_fd}) {
    process->readers.stops.emplace_back(executor_);
    spawn_reader(fd, process->logs, process->budget, id, process->readers.stops.back());
  }
  auto pid = process->child.pid();
  log().info("Extension {} started with PID {}", name,
             pid ? fmt::format("Some({})", *pid) : std::string{"None"});

  {
    auto table = co_await table_.write();
    if (!table) co_return std::unexpected(std::string{"cancelled"});
    // A concurrent start's entry is dropped here, which kills its process.
    (*table)[id] = std::move(process);
  }
  mark_device_info_dirty(id);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> ExtensionManager::stop_extension_process(ExtensionId id) {
  std::shared_ptr<Process> removed;
  {
    auto table = co_await table_.write();
    if (!table) co_return;
    auto it = table->find(id);
    if (it == table->end()) co_return;
    removed = std::move(it->second);
    table->erase(it);
    log().info("Stopping extension {}", extension_name(id));
    auto killed = co_await removed->child.kill_and_wait();
    if (!killed) log().warn("Failed to kill {}: {}", extension_name(id), killed.error().message());
  }
  mark_device_info_dirty(id);
}

asio::awaitable<ExtensionStatus> ExtensionManager::get_extension_status(ExtensionId id) {
  if (!is_available(id)) co_return ExtensionStatus{ExtensionStatus::State::unavailable};
  auto table = co_await table_.write();
  if (!table) co_return ExtensionStatus{ExtensionStatus::State::stopped};
  auto it = table->find(id);
  if (it == table->end()) co_return ExtensionStatus{ExtensionStatus::State::stopped};
  auto& child = it->second->child;
  auto pid = child.pid().value_or(0);
  auto exited = child.try_wait();
  if (!exited) {
    log().warn("Failed to query status for {}: {}", extension_name(id), exited.error().message());
    co_return ExtensionStatus{ExtensionStatus::State::running, pid};
  }
  if (!*exited && !child.exit_collected())
    co_return ExtensionStatus{ExtensionStatus::State::running, pid};
  if (*exited) log().info("Extension {} exited with status {}", extension_name(id), **exited);
  table->erase(it);
  co_return ExtensionStatus{ExtensionStatus::State::stopped};
}

asio::awaitable<std::vector<std::string>> ExtensionManager::read_extension_logs(ExtensionId id,
                                                                                std::size_t count) {
  auto table = co_await table_.read();
  if (!table) co_return std::vector<std::string>{};
  auto it = table->find(id);
  if (it == table->end()) co_return std::vector<std::string>{};
  co_return it->second->logs->last(count);
}

asio::awaitable<void> ExtensionManager::check_extension_health(ExtensionId id,
                                                               ExtensionsConfig config) {
  log().info("Health check: restarting {}", extension_name(id));
  auto started = co_await start_extension_process(id, std::move(config));
  if (!started) log().error("Failed to restart {}: {}", extension_name(id), started.error());
}

asio::awaitable<void> ExtensionManager::start_extension_at_boot(ExtensionId id,
                                                                ExtensionsConfig config) {
  auto started = co_await start_extension_process(id, std::move(config));
  if (!started) log().error("Failed to start {}: {}", extension_name(id), started.error());
}

asio::awaitable<void> ExtensionManager::start_selected(ExtensionsConfig config, bool health_check) {
  std::vector<ExtensionId> selected;
  for (auto id : kExtensionIds)
    if (extension_should_run(id, config) && is_available(id)) selected.push_back(id);
  if (health_check) {
    // A program that ended on its own is collected here, so it is restarted without waiting for
    // someone to ask for its status first.
    std::vector<ExtensionId> keep;
    for (auto id : selected) {
      auto status = co_await get_extension_status(id);
      if (status.state != ExtensionStatus::State::running) keep.push_back(id);
    }
    selected = std::move(keep);
  }
  if (selected.empty()) co_return;
  utils::TaskGroup starts;
  auto self = shared_from_this();
  auto one = [](std::shared_ptr<ExtensionManager> self, ExtensionId id, ExtensionsConfig config,
                bool health_check) -> asio::awaitable<void> {
    if (health_check)
      co_await self->check_extension_health(id, std::move(config));
    else
      co_await self->start_extension_at_boot(id, std::move(config));
  };
  for (auto id : selected)
    starts.spawn(executor_, one(self, id, config, health_check), "extension start");
  co_await starts.wait(std::chrono::hours(24 * 365));
}

asio::awaitable<void> ExtensionManager::shutdown() {
  using namespace asio::experimental::awaitable_operators;
  // Together: each may wait out its program's grace period.
  co_await (stop_extension_process(ExtensionId::ttyd) &&
            stop_extension_process(ExtensionId::gostc) &&
            stop_extension_process(ExtensionId::easytier));
  readers_.cancel();
  co_await readers_.wait(std::chrono::seconds(2));
}

asio::awaitable<void> run_extension_health_checks(std::shared_ptr<ExtensionManager> manager,
                                                  std::shared_ptr<config::ConfigStore> store) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer{executor};
  auto next = std::chrono::steady_clock::now();
  while (true) {
    auto config = store->get_app_config()->extensions;
    co_await manager->start_selected(std::move(config), true);
    next += kHealthPeriod;
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(utils::use_tuple);
    if (ec) co_return;
  }
}

}  // namespace tessery::extensions
