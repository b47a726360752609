#include "config/store.hpp"

#include "support/async.hpp"
#include "support/database.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <future>

namespace tessery::config {
namespace {

using test::run_async;

struct StoredRow {
  std::string value;
  std::string updated_at;
};

class ConfigStoreTest : public testing::Test {
 protected:
  db::DbPool open() {
    auto pool = test::open_test_database(dir_.path());
    if (!pool) std::abort();
    return *pool;
  }

  static std::optional<StoredRow> row(db::DbPool pool) {
    auto r = run_async(
        pool.fetch_optional("SELECT value, updated_at FROM config WHERE key = 'app_config'", {}));
    EXPECT_TRUE(r.has_value());
    if (!r || !*r) return std::nullopt;
    return StoredRow{*(**r)[0], *(**r)[1]};
  }

  static void exec(db::DbPool pool, std::string sql) {
    auto r = run_async(pool.execute_query(std::move(sql), {}));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  static Result<void> update(ConfigStore& store, std::function<void(AppConfig&)> change) {
    return run_async(store.update_app_config(std::move(change)));
  }

  test::TempDir dir_;
};

TEST_F(ConfigStoreTest, FirstLoadStoresTheDefaultsAndALaterLoadReadsThemBackUnchanged) {
  auto pool = open();
  ConfigStore first{pool};
  ASSERT_TRUE(run_async(first.load_app_config()));
  auto stored = row(pool);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->value, serialize_app_config(*first.get_app_config()));
  auto loaded = *first.get_app_config();
  AppConfig expected;
  expected.rustdesk.device_id = loaded.rustdesk.device_id;
  expected.rustdesk.device_password = loaded.rustdesk.device_password;
  EXPECT_EQ(loaded, expected);

  exec(pool, "UPDATE config SET updated_at = '2000-01-01 00:00:00'");
  ConfigStore second{pool};
  ASSERT_TRUE(run_async(second.load_app_config()));
  EXPECT_EQ(*second.get_app_config(), *first.get_app_config());  // the drawn identity too
  EXPECT_EQ(row(pool)->updated_at, "2000-01-01 00:00:00");       // nothing saved
}

TEST_F(ConfigStoreTest, AnUnreadableRowFailsTheLoadAndStaysAsItIs) {
  auto pool = open();
  exec(pool,
       R"(INSERT INTO config (key, value) VALUES ('app_config', '{"hid":{"backend":"usb"}}'))");
  ConfigStore store{pool};
  auto r = run_async(store.load_app_config());
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "Configuration error: unknown variant `usb`, expected one of `otg`, `ch9329`, `none` at "
      "line 1 column 23");
  EXPECT_EQ(row(pool)->value, R"({"hid":{"backend":"usb"}})");
}

TEST_F(ConfigStoreTest, ChangesAreSavedThenCurrentThenAnnounced) {
  auto pool = open();
  ConfigStore store{pool};
  ASSERT_TRUE(run_async(store.load_app_config()));
  auto before = store.get_app_config();
  auto late_before = store.subscribe_config_changes();

  ASSERT_TRUE(update(store, [](AppConfig& c) { c.video.fps = 60; }));
  EXPECT_EQ(before->video.fps, 30u);  // a snapshot never changes
  EXPECT_EQ(store.get_app_config()->video.fps, 60u);
  EXPECT_EQ(row(pool)->value, serialize_app_config(*store.get_app_config()));
  EXPECT_EQ(late_before.try_recv(), std::string{"app_config"});

  // A receiver subscribed after a change does not see it; an equal document is still written.
  auto late = store.subscribe_config_changes();
  exec(pool, "UPDATE config SET updated_at = '2000-01-01 00:00:00'");
  ASSERT_TRUE(run_async(store.set_app_config(*store.get_app_config())));
  EXPECT_NE(row(pool)->updated_at, "2000-01-01 00:00:00");
  EXPECT_EQ(late.try_recv(), std::string{"app_config"});
  EXPECT_EQ(late.try_recv().error().kind, utils::RecvError::Kind::empty);
}

TEST_F(ConfigStoreTest, AFailedSaveChangesNothingAnnouncesNothingAndReleasesTheLock) {
  auto pool = open();
  ConfigStore store{pool};
  ASSERT_TRUE(run_async(store.load_app_config()));
  auto rx = store.subscribe_config_changes();
  auto before = store.get_app_config();

  exec(pool, "ALTER TABLE config RENAME TO config_away");
  auto r = update(store, [](AppConfig& c) { c.initialized = true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::persistence);
  EXPECT_TRUE(r.error().message().starts_with("Persistence error: ")) << r.error().message();
  EXPECT_EQ(store.get_app_config(), before);
  EXPECT_EQ(rx.try_recv().error().kind, utils::RecvError::Kind::empty);
  ASSERT_FALSE(run_async(store.set_app_config(AppConfig{})));

  exec(pool, "ALTER TABLE config_away RENAME TO config");
  EXPECT_EQ(row(pool)->value, serialize_app_config(*before));
  ASSERT_TRUE(update(store, [](AppConfig& c) { c.initialized = true; }));
  EXPECT_TRUE(store.get_app_config()->initialized);
}

asio::awaitable<Result<void>> add_address(std::shared_ptr<ConfigStore> store, int i) {
  auto r = co_await store->update_app_config(
      [i](AppConfig& c) { c.web.bind_addresses.push_back(std::to_string(i)); });
  co_return r;
}

TEST_F(ConfigStoreTest, ConcurrentUpdatesAllLand) {
  auto pool = open();
  auto store = new_config_holder(pool);
  ASSERT_TRUE(run_async(store->load_app_config()));
  constexpr int kWriters = 24;
  asio::thread_pool threads{4};
  std::vector<std::future<Result<void>>> done;
  for (int i = 0; i < kWriters; ++i)
    done.push_back(asio::co_spawn(threads, add_address(store, i), asio::use_future));
  for (auto& f : done) ASSERT_TRUE(f.get());
  threads.join();

  auto addresses = store->get_app_config()->web.bind_addresses;
  std::sort(addresses.begin(), addresses.end());
  ASSERT_EQ(addresses.size(), static_cast<std::size_t>(kWriters));
  EXPECT_EQ(row(pool)->value, serialize_app_config(*store->get_app_config()));
}

}  // namespace
}  // namespace tessery::config
