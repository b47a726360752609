#include "db/database.hpp"

#include "support/async.hpp"
#include "support/database.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace tessery::db {
namespace {

using test::run_async;

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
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
  std::vector<Row> expected = {{"table", "config"},  {"index", "sqlite_autoindex_config_1"},
                               {"table", "users"},   {"index", "sqlite_autoindex_users_1"},
                               {"index", "sqlite_autoindex_users_2"}, {"table", "api_tokens"},
                               {"index", "sqlite_autoindex_api_tokens_1"}, {"table", "wol_history"},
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
  EXPECT_EQ(rows(*pool, "SELECT value, updated_at FROM config"), (std::vector<Row>{{"{}", "then"}}));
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
  auto n = run_async(pool->execute_query("INSERT INTO config (key, value) VALUES (?1, ?2)", {hostile, "v"}));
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

}  // namespace
}  // namespace tessery::db
