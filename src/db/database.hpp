#pragma once

#include "error.hpp"
#include "utils/asio.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tessery::db {

/// One prepared statement; parameters are bound in order as ?1, ?2, ...
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  /// Appends `text` as the next numbered parameter, bound as TEXT.
  Statement& bind_text_argument(std::string_view text);
  /// True while a row is ready; false when the statement is done.
  Result<bool> step();
  /// Runs to the end and gives the number of rows changed.
  Result<std::uint64_t> execute();
  std::optional<std::string> column_text(int index) const;
  int column_count() const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  int next_parameter_ = 1;
};

/// One SQLite connection. Used by one thread at a time: the pool's worker.
class Connection {
 public:
  /// Opens (creating when missing, mode 0600) the database file with the busy time-out of 5 s.
  static Result<Connection> open(const std::filesystem::path& file);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  Result<Statement> prepare(std::string_view sql);
  /// Runs statements that take no parameters.
  Result<void> execute_batch(std::string_view sql);

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

/// Rolls back unless committed.
class Transaction {
 public:
  /// BEGIN IMMEDIATE: takes the write lock at once, so a check and a write cannot interleave
  /// with another writer.
  static Result<Transaction> begin_immediate(Connection& connection);
  Transaction(Transaction&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Result<void> commit();

 private:
  explicit Transaction(Connection& c) : connection_(&c) {}
  Connection* connection_;
};

using Row = std::vector<std::optional<std::string>>;

/// A failure of the database layer as the application error.
AppError persistence_error(sqlite3* db);

/// The database pool: a cheaply copied handle to one connection served by one worker thread.
/// Jobs queue first come, first served; a caller whose job has not started within the acquire
/// time-out (5 s) gets a pool time-out and the job never runs. The connection is closed after
/// 300 s idle and renewed after 1800 s.
class DbPool {
 public:
  explicit DbPool(std::filesystem::path file,
                  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(5));

  /// Runs `job(Connection&)` on the worker and resumes the caller on its own executor with the
  /// job's `Result`. Never blocks the calling thread.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&, Connection&>> run(F job);
  /// Runs `job()` on the worker without a connection (file-system work before the open).
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> run_blocking(F job);

  /// Statements with text parameters, as the persistence code uses them.
  asio::awaitable<Result<std::uint64_t>> execute_query(std::string sql,
                                                       std::vector<std::string> params);
  asio::awaitable<Result<std::optional<Row>>> fetch_optional(std::string sql,
                                                             std::vector<std::string> params);
  asio::awaitable<Result<std::vector<Row>>> fetch_all(std::string sql,
                                                      std::vector<std::string> params);

  const std::filesystem::path& file() const;

  /// Ends the worker once its running job is done; the jobs still queued, and any submitted
  /// later, fail with a closed pool. Blocking. Called before the executors the jobs complete on
  /// go away, so that no completion is posted to an io_context that no longer exists.
  void close();

 private:
  struct Impl;
  // The job gets the connection, or the error that kept it from getting one.
  using Job = std::move_only_function<void(Connection*, const AppError*)>;
  static void submit(Impl& impl, Job job, bool needs_connection);
  static std::chrono::milliseconds acquire_timeout(const Impl& impl);

  template <class R, class Invoke>
  asio::awaitable<R> start(Invoke invoke, bool needs_connection);

  std::shared_ptr<Impl> impl_;
};

/// Creates `dir` and its missing parents with mode 0700; an existing directory is fine.
Result<void> create_private_directories(const std::filesystem::path& dir);

/// Opens "tessery.db" in `data_dir` (creating the directory and the file when missing) and makes
/// sure every table and index exists.
asio::awaitable<Result<DbPool>> open_database(std::filesystem::path data_dir);

/// The schema statements, in the order they run.
const std::vector<std::string>& schema_statements();

namespace detail {
template <class R, class F, class... A>
R invoke_guarded(F& job, A&... args) {
  try {
    return job(args...);
  } catch (const std::exception& e) {
    return R{std::unexpect, AppError::internal(e.what())};
  }
}
}  // namespace detail

namespace detail {

AppError pool_timeout_error();

// One call waiting for the worker: the time-out and the worker race for it, and whichever wins
// completes the caller's handler, always on the caller's executor. The timer belongs to its own
// wait and is only touched there, so the worker never holds an I/O object.
template <class Handler>
struct PendingCall {
  enum : int { queued, started, timed_out };
  explicit PendingCall(Handler h) : handler(std::move(h)) {}
  Handler handler;
  std::atomic<int> state{queued};
};

}  // namespace detail

template <class R, class Invoke>
asio::awaitable<R> DbPool::start(Invoke invoke, bool needs_connection) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      [impl = impl_, needs_connection](auto handler, Invoke* raw) {
        auto owned = std::unique_ptr<Invoke>(raw);
        using Call = detail::PendingCall<decltype(handler)>;
        auto executor = asio::get_associated_executor(handler);
        auto call = std::make_shared<Call>(std::move(handler));
        auto timer = std::make_shared<asio::steady_timer>(executor, acquire_timeout(*impl));
        std::weak_ptr<asio::steady_timer> weak_timer = timer;
        timer->async_wait([call, timer](const boost::system::error_code& ec) {
          int expected = Call::queued;
          if (ec || !call->state.compare_exchange_strong(expected, Call::timed_out)) return;
          std::move(call->handler)(R{std::unexpect, detail::pool_timeout_error()});
        });
        submit(
            *impl,
            [invoke = std::move(owned), call = std::move(call), weak_timer, executor](
                Connection* c, const AppError* error) mutable {
              int expected = Call::queued;
              if (!call->state.compare_exchange_strong(expected, Call::started)) return;
              R result = (*invoke)(c, error);
              asio::post(executor, [call = std::move(call), weak_timer,
                                    result = std::move(result)]() mutable {
                if (auto t = weak_timer.lock()) t->cancel();
                std::move(call->handler)(std::move(result));
              });
            },
            needs_connection);
      },
      // A pointer, not the job itself: GCC 12 copies class-type initiation arguments bitwise.
      asio::use_awaitable, new Invoke(std::move(invoke)));
}

template <class F>
asio::awaitable<std::invoke_result_t<F&, Connection&>> DbPool::run(F job) {
  using R = std::invoke_result_t<F&, Connection&>;
  return start<R>(
      [job = std::move(job)](Connection* c, const AppError* error) mutable {
        return c ? detail::invoke_guarded<R>(job, *c) : R{std::unexpect, *error};
      },
      true);
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> DbPool::run_blocking(F job) {
  using R = std::invoke_result_t<F&>;
  return start<R>(
      [job = std::move(job)](Connection*, const AppError* error) mutable {
        return error ? R{std::unexpect, *error} : detail::invoke_guarded<R>(job);
      },
      false);
}

}  // namespace tessery::db
