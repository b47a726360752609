#include "db/database.hpp"

#include "support/async.hpp"
#include "support/database.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>

#include <fstream>
#include <thread>

namespace tessery::db {
namespace {

using test::run_async;

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

std::vector<Row> rows(DbPool pool, std::string sql) {
  auto r = run_async(pool.fetch_all(std::move(sql), {}));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : std::vector<Row>{};
}

TEST(OpenDatabase, CreatesAPrivateDirectoryAndFileWithTheSchema) {
  test::TempDir tmp;
  auto dir = tmp.path() / "a" / "data";
  auto pool = test::open_test_database(dir);
  ASSERT_TRUE(pool);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "tessery.db"), 0600u);
  auto objects = rows(*pool, "SELECT type, name FROM sqlite_master ORDER BY rowid");
  std::vector<Row> expected = {{"table", "config"},
                               {"index", "sqlite_autoindex_config_1"},
                               {"table", "users"},
                               {"index", "sqlite_autoindex_users_1"},
                               {"index", "sqlite_autoindex_users_2"},
                               {"table", "api_tokens"},
                               {"index", "sqlite_autoindex_api_tokens_1"},
                               {"table", "wol_history"},
                               {"index", "sqlite_autoindex_wol_history_1"},
                               {"index", "idx_wol_history_updated_at"}};
  EXPECT_EQ(objects, expected);
  EXPECT_EQ(rows(*pool, "PRAGMA journal_mode"), (std::vector<Row>{{"delete"}}));
  EXPECT_EQ(rows(*pool, "PRAGMA foreign_keys"), (std::vector<Row>{{"1"}}));
}

TEST(OpenDatabase, ASecondOpenChangesNothingAndKeepsForeignTables) {
  test::TempDir tmp;
  {
    auto pool = test::open_test_database(tmp.path());
    ASSERT_TRUE(pool);
    ASSERT_TRUE(run_async(pool->execute_query("DROP TABLE users", {})));
    ASSERT_TRUE(run_async(pool->execute_query("CREATE TABLE users (name TEXT)", {})));
    ASSERT_TRUE(run_async(pool->execute_query(
        "INSERT INTO config (key, value, updated_at) VALUES ('app_config', '{}', 'then')", {})));
  }
  auto pool = test::open_test_database(tmp.path());
  ASSERT_TRUE(pool);
  EXPECT_EQ(rows(*pool, "SELECT value, updated_at FROM config"),
            (std::vector<Row>{{"{}", "then"}}));
  EXPECT_EQ(rows(*pool, "SELECT sql FROM sqlite_master WHERE name = 'users'"),
            (std::vector<Row>{{"CREATE TABLE users (name TEXT)"}}));
}

asio::awaitable<std::optional<AppError>> open_error(std::filesystem::path dir) {
  auto pool = co_await open_database(dir);
  if (pool) co_return std::nullopt;
  co_return pool.error();
}

TEST(OpenDatabase, FailuresAreIoOrPersistenceErrors) {
  test::TempDir tmp;
  std::ofstream{tmp.path() / "file"} << "x";
  auto io = run_async(open_error(tmp.path() / "file" / "data"));
  ASSERT_TRUE(io);
  EXPECT_EQ(io->kind(), AppError::Kind::io);
  EXPECT_EQ(io->message(), "IO error: Not a directory");

  std::filesystem::create_directories(tmp.path() / "d" / "tessery.db");
  auto db = run_async(open_error(tmp.path() / "d"));
  ASSERT_TRUE(db);
  EXPECT_EQ(db->kind(), AppError::Kind::persistence);
  EXPECT_EQ(db->message(), "Persistence error: unable to open database file");
}

TEST(DbPool, ParametersAreBoundNeverSpliced) {
  test::TempDir tmp;
  auto pool = test::open_test_database(tmp.path());
  ASSERT_TRUE(pool);
  std::string hostile = "x'); DROP TABLE config; --";
  auto n = run_async(
      pool->execute_query("INSERT INTO config (key, value) VALUES (?1, ?2)", {hostile, "v"}));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  auto row = run_async(pool->fetch_optional("SELECT value FROM config WHERE key = ?1", {hostile}));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((**row)[0], "v");
  auto none = run_async(pool->fetch_optional("SELECT value FROM config WHERE key = ?1", {"y"}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto bad = run_async(pool->execute_query("SELECT x FROM nowhere", {}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Persistence error: no such table: nowhere");
}

asio::awaitable<Result<bool>> busy_worker(DbPool pool) {
  auto r = co_await pool.run_blocking([]() -> Result<bool> {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    return true;
  });
  co_return r;
}

// Built outside the coroutine (GCC 12 and captures in coroutine frames).
asio::awaitable<Result<void>> mark_when_run(DbPool& pool, std::shared_ptr<std::atomic<bool>> ran) {
  return pool.run([ran = std::move(ran)](Connection&) -> Result<void> {
    ran->store(true);
    return {};
  });
}

asio::awaitable<void> time_out_behind_a_busy_worker(DbPool pool,
                                                    std::shared_ptr<std::atomic<bool>> ran) {
  auto executor = co_await asio::this_coro::executor;
  auto busy_done = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(executor, busy_worker(pool),
                 [busy_done](std::exception_ptr, Result<bool>) { busy_done->store(true); });
  co_await test::sleep_for(std::chrono::milliseconds(50));  // the busy job has started
  auto started = std::chrono::steady_clock::now();
  auto late = co_await mark_when_run(pool, ran);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  EXPECT_FALSE(late);
  if (!late) {
    EXPECT_EQ(late.error().message(),
              "Persistence error: pool timed out while waiting for an open connection");
  }
  // Once the worker is free, the next job runs and the abandoned one never does.
  while (!busy_done->load()) co_await test::sleep_for(std::chrono::milliseconds(20));
  auto next = co_await pool.run([](Connection&) -> Result<void> { return {}; });
  EXPECT_TRUE(next);
  EXPECT_FALSE(ran->load());
}

TEST(DbPool, ACallerWaitsAtMostTheAcquireTimeOut) {
  test::TempDir tmp;
  DbPool pool{tmp.path() / "t.db", std::chrono::milliseconds(200)};
  run_async(time_out_behind_a_busy_worker(pool, std::make_shared<std::atomic<bool>>(false)));
}

asio::awaitable<Result<bool>> slow_job(DbPool pool, std::shared_ptr<std::atomic<int>> stage) {
  return pool.run_blocking([stage]() -> Result<bool> {
    stage->store(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stage->store(2);
    return true;
  });
}

asio::awaitable<void> close_under_a_running_job(DbPool pool) {
  auto executor = co_await asio::this_coro::executor;
  auto stage = std::make_shared<std::atomic<int>>(0);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(executor, slow_job(pool, stage), [answered](std::exception_ptr, Result<bool> r) {
    answered->store(r.has_value());
  });
  while (stage->load() == 0) co_await test::sleep_for(std::chrono::milliseconds(5));
  pool.close();
  EXPECT_EQ(stage->load(), 2);  // the running job ended before the worker did
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto late = co_await mark_when_run(pool, ran);
  EXPECT_FALSE(late);
  if (!late) {
    EXPECT_EQ(late.error().message(),
              "Persistence error: attempted to acquire a connection on a closed pool");
  }
  EXPECT_FALSE(ran->load());
  // The running job's answer was posted to this executor, which still runs it.
  while (!answered->load()) co_await test::sleep_for(std::chrono::milliseconds(5));
}

TEST(DbPool, CloseWaitsForTheRunningJobAndRefusesTheLaterOnes) {
  test::TempDir tmp;
  DbPool pool{tmp.path() / "t.db"};
  run_async(close_under_a_running_job(pool));
}

}  // namespace
}  // namespace tessery::db
