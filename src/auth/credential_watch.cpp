#include "auth/credential_watch.hpp"

#include "auth/user_store.hpp"
#include "utils/log.hpp"
#include "utils/notify.hpp"
#include "utils/throttle.hpp"
#include "utils/watch.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

namespace tessery::auth {
namespace {

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::auth::credential_watch");
  return *logger;
}

// The inotify descriptor (non-blocking) watching the database's directory, or -1: then the
// periodic check is all there is. `watch` receives the watch's number.
int open_file_watch(const std::filesystem::path& dir, int& watch) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) {
    log().warn("Cannot watch the database for password changes: {}",
               std::system_category().message(errno));
    return -1;
  }
  // Every file of the database counts: with a rollback journal the commit is the journal's
  // removal, with a write-ahead log a write to the log.
  auto mask = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM;
  watch = ::inotify_add_watch(fd, dir.c_str(), mask);
  if (watch < 0) {
    log().warn("Cannot watch {} for password changes: {}", dir.string(),
               std::system_category().message(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

struct CredentialWatch::State {
  State(db::DbPool p, SessionStore s, std::shared_ptr<RevokedSessions> r)
      : pool(std::move(p)), sessions(std::move(s)), revoked(std::move(r)) {}
  ~State() {
    if (fd < 0) return;
    stop_watching();
    ::close(fd);
  }
  // Closing an inotify descriptor right after its watch went waits for the kernel to reap the
  // watch (13-23 ms here, one close in three), and the process's exit would wait with it. The
  // watch is removed as soon as the checking task ends, at the start of a shutdown, so that the
  // close at the end finds nothing left to reap.
  void stop_watching() {
    if (watching.exchange(false)) ::inotify_rm_watch(fd, watch);
  }
  db::DbPool pool;
  SessionStore sessions;
  std::shared_ptr<RevokedSessions> revoked;
  utils::AsyncMutex hold;
  int fd = -1;
  int watch = -1;
  // The watch is in place: cached rows are valid until it reports a change.
  std::atomic<bool> watching{false};
  std::string prefix;  // the database file's name: its journal and log files share it
  // Database changes seen, and the count that the last finished check began after: a request
  // waits while the second is behind the first.
  std::atomic<std::uint64_t> changes{0};
  utils::WatchSender<std::uint64_t> checked{0};
  std::optional<utils::Notify> wake;
  std::atomic<bool> started{false};
  // The user row as read after `user_changes` changes; valid while no further change came.
  std::mutex user_mutex;
  std::optional<std::optional<User>> user;
  std::uint64_t user_changes = 0;

  std::optional<std::optional<User>> cached_user() {
    std::lock_guard lock{user_mutex};
    if (user && user_changes == changes.load()) return user;
    return std::nullopt;
  }
  // `seen` is the change count read before the row was.
  void remember_user(std::uint64_t seen, const std::optional<User>& row) {
    std::lock_guard lock{user_mutex};
    if (user && user_changes > seen) return;
    user = row;
    user_changes = seen;
  }

  // Reads whatever the watch has queued (never waits); counts a change when any of it concerns
  // the database, and wakes the checking task unless that is the caller. Any task may call it:
  // each read takes whole events.
  void take_changes(bool wake_checks) {
    if (fd < 0) return;
    alignas(inotify_event) char buffer[4096];
    bool relevant = false;
    while (true) {
      auto n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_Q_OVERFLOW) ||
            (event->len > 0 && std::string_view{event->name}.starts_with(prefix)))
          relevant = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    if (relevant) {
      changes.fetch_add(1);
      if (wake_checks) wake->notify();
    }
  }
};

namespace {

using State = CredentialWatch::State;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<Result<std::size_t>> check_sessions(std::shared_ptr<State> state) {
  bool none = co_await state->sessions.empty();
  if (none) co_return std::size_t{0};
  auto guard = co_await state->hold.lock();
  if (!guard) co_return std::size_t{0};
  auto seen = state->changes.load();
  auto user = co_await fetch_single_user(state->pool);
  if (!user) co_return fail(user.error());
  state->remember_user(seen, *user);
  // Without the row there is no password to compare with.
  if (!*user) co_return std::size_t{0};
  auto stamp = password_stamp((*user)->password_hash);
  auto ended =
      co_await state->sessions.end_stale_sessions((*user)->id, stamp, std::nullopt, state->revoked);
  if (ended > 0) log().info("Ended {} sessions opened before the password was changed", ended);
  co_return ended;
}

// Waits for the watch's descriptor to become readable; never returns without a descriptor.
asio::awaitable<void> readable(asio::posix::stream_descriptor& files) {
  if (!files.is_open()) {
    asio::steady_timer never{co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max()};
    auto [ec] = co_await never.async_wait(utils::use_tuple);
    (void)ec;
    co_return;
  }
  auto [ec] = co_await files.async_wait(asio::posix::descriptor_base::wait_read, utils::use_tuple);
  (void)ec;
}

asio::awaitable<void> run_checks(std::shared_ptr<State> state) {
  utils::LogThrottler throttle{std::chrono::seconds(60)};
  asio::posix::stream_descriptor files{co_await asio::this_coro::executor};
  // The descriptor belongs to the state, which closes it: handed back however the task ends.
  struct Lent {
    asio::posix::stream_descriptor& files;
    State& state;
    ~Lent() {
      if (files.is_open()) (void)files.release();
      state.stop_watching();
    }
  } lent{files, *state};
  boost::system::error_code assigned;
  if (state->fd >= 0) files.assign(state->fd, assigned);
  std::uint64_t last = 0;
  try {
    while (true) {
      // What arrived during the last check is taken before the wait, which sees only new events.
      state->take_changes(false);
      if (state->changes.load() == last) {
        auto waiting = readable(files);
        auto woken = state->wake->wait_for(CredentialWatch::kRecheckPeriod);
        auto woke = co_await (std::move(waiting) || std::move(woken));
        (void)woke;
        bool stopped = co_await utils::cancelled();
        if (stopped) break;
        state->take_changes(false);
      }
      last = state->changes.load();
      auto ended = co_await check_sessions(state);
      if (!ended && throttle.should_log("check"))
        log().warn("Could not compare the sessions with the stored password: {}",
                   ended.error().message());
      state->checked.send_replace(last);
    }
  } catch (const boost::system::system_error&) {
    // Cancelled: a cancelled task's awaits throw operation_aborted.
  }
}

}  // namespace

CredentialWatch::CredentialWatch(db::DbPool pool, SessionStore sessions,
                                 std::shared_ptr<RevokedSessions> revoked)
    : state_(std::make_shared<State>(std::move(pool), std::move(sessions), std::move(revoked))) {}

CredentialWatch::~CredentialWatch() = default;

void CredentialWatch::start(asio::any_io_executor executor, utils::TaskGroup& tasks) {
  if (state_->started.load()) return;
  state_->wake.emplace(executor);
  const auto& file = state_->pool.file();
  state_->fd = open_file_watch(
      file.parent_path().empty() ? std::filesystem::path{"."} : file.parent_path(), state_->watch);
  state_->prefix = file.filename().string();
  state_->watching.store(state_->fd >= 0);
  state_->started.store(true);
  tasks.spawn(executor, run_checks(state_), "credential watch");
}

asio::awaitable<void> CredentialWatch::settled() const {
  if (!state_->started.load()) co_return;
  state_->take_changes(true);
  auto target = state_->changes.load();
  if (state_->checked.borrow() >= target) co_return;
  auto checked = state_->checked.subscribe();
  asio::steady_timer limit{co_await asio::this_coro::executor, kSettleLimit};
  while (checked.borrow_and_update() < target) {
    auto woke = co_await (checked.changed() || limit.async_wait(utils::use_tuple));
    if (woke.index() == 1 || !std::get<0>(woke)) co_return;
  }
}

asio::awaitable<Result<std::size_t>> CredentialWatch::check() const {
  auto ended = co_await check_sessions(state_);
  co_return ended;
}

asio::awaitable<Result<std::optional<User>>> CredentialWatch::current_user(
    bool changes_taken) const {
  bool watched = state_->started.load() && state_->watching.load();
  if (watched) {
    if (!changes_taken) state_->take_changes(true);
    if (auto cached = state_->cached_user()) co_return std::move(*cached);
  }
  auto seen = state_->changes.load();
  auto user = co_await fetch_single_user(state_->pool);
  if (user && watched) state_->remember_user(seen, *user);
  co_return user;
}

asio::awaitable<utils::AsyncMutex::Guard> CredentialWatch::hold() const {
  auto guard = co_await state_->hold.lock();
  co_return guard;
}

}  // namespace tessery::auth
