#pragma once

#include "error.hpp"
#include "utils/asio.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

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
  Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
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
/// Jobs queue first come, first served; one that waits longer than 5 s for the connection fails
/// with a pool time-out. The connection is closed after 300 s idle and renewed after 1800 s.
class DbPool {
public:
  explicit DbPool(std::filesystem::path file);

  /// Runs `job(Connection&)` on the worker and resumes the caller on its own executor with the
  /// job's `Result`. Never blocks the calling thread.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&, Connection&>> run(F job);
  /// Runs `job()` on the worker without a connection (file-system work before the open).
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> run_blocking(F job);

  /// Statements with text parameters, as the persistence code uses them.
  asio::awaitable<Result<std::uint64_t>> execute_query(std::string sql, std::vector<std::string> params);
  asio::awaitable<Result<std::optional<Row>>> fetch_optional(std::string sql,
                                                            std::vector<std::string> params);
  asio::awaitable<Result<std::vector<Row>>> fetch_all(std::string sql, std::vector<std::string> params);

  const std::filesystem::path& file() const;

private:
  struct Impl;
  // The job gets the connection, or the error that kept it from getting one.
  using Job = std::move_only_function<void(Connection*, const AppError*)>;
  static void submit(Impl& impl, Job job, bool needs_connection);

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

template <class F>
asio::awaitable<std::invoke_result_t<F&, Connection&>> DbPool::run(F job) {
  using R = std::invoke_result_t<F&, Connection&>;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      [impl = impl_](auto handler, F job) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        submit(*impl,
            [job = std::move(job), handler = std::move(handler), work = std::move(work)](
                Connection* c, const AppError* error) mutable {
              R result = c ? detail::invoke_guarded<R>(job, *c) : R{std::unexpect, *error};
              asio::post(work.get_executor(), [handler = std::move(handler),
                                                result = std::move(result)]() mutable {
                std::move(handler)(std::move(result));
              });
            },
            true);
      },
      asio::use_awaitable, std::move(job));
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> DbPool::run_blocking(F job) {
  using R = std::invoke_result_t<F&>;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      [impl = impl_](auto handler, F job) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        submit(*impl,
            [job = std::move(job), handler = std::move(handler), work = std::move(work)](
                Connection*, const AppError* error) mutable {
              R result = error ? R{std::unexpect, *error} : detail::invoke_guarded<R>(job);
              asio::post(work.get_executor(), [handler = std::move(handler),
                                                result = std::move(result)]() mutable {
                std::move(handler)(std::move(result));
              });
            },
            false);
      },
      asio::use_awaitable, std::move(job));
}

}  // namespace tessery::db
