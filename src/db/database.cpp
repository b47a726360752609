#include "db/database.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tessery::db {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kIdleTimeout = std::chrono::seconds(300);
constexpr auto kMaxLifetime = std::chrono::seconds(1800);
constexpr int kBusyTimeoutMs = 5000;

}  // namespace

AppError detail::pool_timeout_error() {
  return AppError::persistence("pool timed out while waiting for an open connection");
}

AppError persistence_error(sqlite3* db) {
  return AppError::persistence(db ? sqlite3_errmsg(db) : "out of memory");
}

// ---- Statement --------------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      next_parameter_(other.next_parameter_) {}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::bind_text_argument(std::string_view text) {
  // A failed bind (index beyond the statement's parameters) shows as an error of the next step.
  sqlite3_bind_text64(stmt_, next_parameter_++, text.data(), text.size(), SQLITE_TRANSIENT,
                      SQLITE_UTF8);
  return *this;
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(persistence_error(db_));
}

Result<std::uint64_t> Statement::execute() {
  while (true) {
    auto row = step();
    if (!row) return fail(row.error());
    if (!*row) break;
  }
  return static_cast<std::uint64_t>(sqlite3_changes64(db_));
}

std::optional<std::string> Statement::column_text(int index) const {
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::nullopt;
  auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  return std::string(text ? text : "",
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

// ---- Connection -------------------------------------------------------------------------------

Result<Connection> Connection::open(const std::filesystem::path& file) {
  // Made here with 0600 because it holds the password hash and private keys; SQLite gives its
  // journal the mode of the database file.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    auto error = persistence_error(db);
    sqlite3_close(db);
    return fail(error);
  }
  Connection c{db};
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (auto r = c.execute_batch("PRAGMA foreign_keys = ON"); !r) return fail(r.error());
  return c;
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (db_) sqlite3_close(db_);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(persistence_error(db_));
  }
  return Statement{db_, stmt};
}

Result<void> Connection::execute_batch(std::string_view sql) {
  std::string text{sql};
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail(persistence_error(db_));
  return {};
}

// ---- Transaction ------------------------------------------------------------------------------

Result<Transaction> Transaction::begin_immediate(Connection& connection) {
  if (auto r = connection.execute_batch("BEGIN IMMEDIATE"); !r) return fail(r.error());
  return Transaction{connection};
}

Transaction::~Transaction() {
  if (connection_) (void)connection_->execute_batch("ROLLBACK");
}

Result<void> Transaction::commit() {
  auto* c = std::exchange(connection_, nullptr);
  auto r = c->execute_batch("COMMIT");
  if (!r) (void)c->execute_batch("ROLLBACK");
  return r;
}

// ---- DbPool -----------------------------------------------------------------------------------

struct DbPool::Impl {
  struct Queued {
    Job job;
    bool needs_connection;
  };

  // Shared with the worker, which may outlive the last handle (see ~Impl).
  struct State {
    State(std::filesystem::path f, std::chrono::milliseconds timeout)
        : file(std::move(f)), acquire_timeout(timeout) {}
    const std::filesystem::path file;
    const std::chrono::milliseconds acquire_timeout;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Queued> queue;
    bool stopping = false;
  };

  Impl(std::filesystem::path f, std::chrono::milliseconds timeout)
      : state(std::make_shared<State>(std::move(f), timeout)) {
    worker = std::jthread([s = state] { serve(*s); });
  }

  ~Impl() {
    {
      std::lock_guard lock{state->mutex};
      state->stopping = true;
    }
    state->cv.notify_all();
    // The last handle can go with a job's completion on the worker itself; the worker then ends
    // on its own, keeping the state it needs.
    if (worker.get_id() == std::this_thread::get_id()) worker.detach();
  }

  static void serve(State& s) {
    std::optional<Connection> connection;
    Clock::time_point opened_at{}, last_used{};
    std::unique_lock lock{s.mutex};
    while (true) {
      auto ready = [&] { return s.stopping || !s.queue.empty(); };
      if (connection)
        s.cv.wait_until(lock, last_used + kIdleTimeout, ready);
      else
        s.cv.wait(lock, ready);
      if (s.stopping) break;
      if (s.queue.empty()) {
        connection.reset();  // idle for too long
        continue;
      }
      auto item = std::move(s.queue.front());
      s.queue.pop_front();
      lock.unlock();

      auto now = Clock::now();
      if (!item.needs_connection) {
        item.job(nullptr, nullptr);
      } else {
        if (connection && now - opened_at > kMaxLifetime) connection.reset();
        std::optional<AppError> open_error;
        if (!connection) {
          auto opened = Connection::open(s.file);
          if (opened) {
            connection.emplace(std::move(*opened));
            opened_at = now;
          } else {
            open_error = opened.error();
          }
        }
        if (connection)
          item.job(&*connection, nullptr);
        else
          item.job(nullptr, &*open_error);
      }
      last_used = Clock::now();
      lock.lock();
    }
    auto left = std::move(s.queue);
    lock.unlock();
    AppError closed = closed_error();
    for (auto& item : left) item.job(nullptr, &closed);
  }

  static AppError closed_error() {
    return AppError::persistence("attempted to acquire a connection on a closed pool");
  }

  std::shared_ptr<State> state;
  std::jthread worker;
};

DbPool::DbPool(std::filesystem::path file, std::chrono::milliseconds acquire_timeout)
    : impl_(std::make_shared<Impl>(std::move(file), acquire_timeout)) {}

std::chrono::milliseconds DbPool::acquire_timeout(const Impl& impl) {
  return impl.state->acquire_timeout;
}

const std::filesystem::path& DbPool::file() const { return impl_->state->file; }

void DbPool::submit(Impl& impl, Job job, bool needs_connection) {
  auto& s = *impl.state;
  {
    std::lock_guard lock{s.mutex};
    if (!s.stopping) {
      s.queue.push_back({std::move(job), needs_connection});
      s.cv.notify_one();
      return;
    }
  }
  AppError closed = Impl::closed_error();
  job(nullptr, &closed);
}

void DbPool::close() {
  {
    std::lock_guard lock{impl_->state->mutex};
    impl_->state->stopping = true;
  }
  impl_->state->cv.notify_all();
  if (impl_->worker.joinable() && impl_->worker.get_id() != std::this_thread::get_id())
    impl_->worker.join();
}

namespace {

Result<Statement> prepare_bound(Connection& c, const std::string& sql,
                                const std::vector<std::string>& params) {
  auto stmt = c.prepare(sql);
  if (!stmt) return stmt;
  for (auto& p : params) stmt->bind_text_argument(p);
  return stmt;
}

Row current_row(const Statement& s) {
  Row row;
  for (int i = 0; i < s.column_count(); ++i) row.push_back(s.column_text(i));
  return row;
}

}  // namespace

asio::awaitable<Result<std::uint64_t>> DbPool::execute_query(std::string sql,
                                                             std::vector<std::string> params) {
  return run(
      [sql = std::move(sql), params = std::move(params)](Connection& c) -> Result<std::uint64_t> {
        auto stmt = prepare_bound(c, sql, params);
        if (!stmt) return fail(stmt.error());
        return stmt->execute();
      });
}

asio::awaitable<Result<std::optional<Row>>> DbPool::fetch_optional(
    std::string sql, std::vector<std::string> params) {
  return run([sql = std::move(sql),
              params = std::move(params)](Connection& c) -> Result<std::optional<Row>> {
    auto stmt = prepare_bound(c, sql, params);
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<Row>{};
    return std::optional<Row>{current_row(*stmt)};
  });
}

asio::awaitable<Result<std::vector<Row>>> DbPool::fetch_all(std::string sql,
                                                            std::vector<std::string> params) {
  return run([sql = std::move(sql),
              params = std::move(params)](Connection& c) -> Result<std::vector<Row>> {
    auto stmt = prepare_bound(c, sql, params);
    if (!stmt) return fail(stmt.error());
    std::vector<Row> rows;
    while (true) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) return rows;
      rows.push_back(current_row(*stmt));
    }
  });
}

// ---- opening ----------------------------------------------------------------------------------

Result<void> create_private_directories(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (auto& part : dir) {
    partial /= part;
    if (partial.empty() || partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    int err = errno;
    std::error_code ec;
    if (err == EEXIST) {
      if (std::filesystem::is_directory(partial, ec)) continue;
      err = ENOTDIR;
    }
    return fail(AppError::io(std::error_code{err, std::generic_category()}));
  }
  return {};
}

const std::vector<std::string>& schema_statements() {
  static const std::vector<std::string> statements = {
      "CREATE TABLE IF NOT EXISTS config (\n"
      "key TEXT PRIMARY KEY,\n"
      "value TEXT NOT NULL,\n"
      "updated_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
      ")",
      "CREATE TABLE IF NOT EXISTS users (\n"
      "id TEXT PRIMARY KEY,\n"
      "username TEXT NOT NULL UNIQUE,\n"
      "password_hash TEXT NOT NULL,\n"
      "created_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
      "updated_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
      ")",
      "CREATE TABLE IF NOT EXISTS api_tokens (\n"
      "id TEXT PRIMARY KEY,\n"
      "name TEXT NOT NULL,\n"
      "token_hash TEXT NOT NULL,\n"
      "permissions TEXT NOT NULL,\n"
      "expires_at TEXT,\n"
      "created_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
      "last_used TEXT\n"
      ")",
      "CREATE TABLE IF NOT EXISTS wol_history (\n"
      "mac_address TEXT PRIMARY KEY,\n"
      "updated_at INTEGER NOT NULL\n"
      ")",
      "CREATE INDEX IF NOT EXISTS idx_wol_history_updated_at\n"
      "ON wol_history(updated_at DESC)",
  };
  return statements;
}

namespace {

// Built outside the coroutine: GCC 12 miscompiles lambdas with captures made in a coroutine frame.
asio::awaitable<Result<void>> create_directory_job(DbPool& pool, std::filesystem::path dir) {
  return pool.run_blocking([dir = std::move(dir)] { return create_private_directories(dir); });
}

}  // namespace

asio::awaitable<Result<DbPool>> open_database(std::filesystem::path data_dir) {
  DbPool pool{data_dir / "tessery.db"};
  auto dir = co_await create_directory_job(pool, data_dir);
  if (!dir) co_return fail(dir.error());
  // One transaction: each statement committed alone would sync the new file five times.
  auto schema = co_await pool.run([](Connection& c) -> Result<void> {
    auto transaction = Transaction::begin_immediate(c);
    if (!transaction) return fail(transaction.error());
    for (auto& statement : schema_statements())
      if (auto r = c.execute_batch(statement); !r) return r;
    return transaction->commit();
  });
  if (!schema) co_return fail(schema.error());
  co_return pool;
}

}  // namespace tessery::db
