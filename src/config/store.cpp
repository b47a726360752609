#include "config/store.hpp"

namespace tessery::config {
namespace {

constexpr std::string_view kSaveSql =
    "INSERT INTO config (key, value, updated_at)\n"
    "VALUES ('app_config', ?1, datetime('now'))\n"
    "ON CONFLICT(key) DO UPDATE SET value = ?1, updated_at = datetime('now')";

asio::awaitable<Result<void>> save_text(db::DbPool pool, std::string text) {
  std::vector<std::string> params;
  params.push_back(std::move(text));
  std::string sql{kSaveSql};  // named: GCC 12 mishandles class temporaries in a co_await
  auto r = co_await pool.execute_query(std::move(sql), std::move(params));
  if (!r) co_return fail(r.error());
  co_return Result<void>{};
}

}  // namespace

ConfigStore::ConfigStore(db::DbPool pool)
    : pool_(std::move(pool)), current_(std::make_shared<const AppConfig>()) {}

std::shared_ptr<ConfigStore> new_config_holder(db::DbPool pool) {
  return std::make_shared<ConfigStore>(std::move(pool));
}

// Not a coroutine: the document is written out before the caller's reference can go.
asio::awaitable<Result<void>> save_app_config(const db::DbPool& pool, const AppConfig& config) {
  return save_text(pool, serialize_app_config(config));
}

asio::awaitable<Result<void>> ConfigStore::load_app_config() {
  auto row = co_await pool_.fetch_optional("SELECT value FROM config WHERE key = 'app_config'", {});
  if (!row) co_return fail(row.error());
  if (*row) {
    auto text = (**row).empty() || !(**row)[0] ? std::string{} : *(**row)[0];
    auto config = deserialize_app_config(text);
    if (!config) co_return fail(config.error());
    current_.store(std::make_shared<const AppConfig>(std::move(*config)));
    co_return Result<void>{};
  }
  auto current = current_.load();
  auto saved = co_await save_app_config(pool_, *current);
  co_return saved;
}

asio::awaitable<Result<void>> ConfigStore::commit_locked(std::shared_ptr<const AppConfig> next) {
  auto saved = co_await save_app_config(pool_, *next);
  if (!saved) co_return saved;
  current_.store(std::move(next));
  changes_.send(std::string{"app_config"});
  co_return saved;
}

asio::awaitable<Result<void>> ConfigStore::set_app_config(AppConfig config) {
  auto guard = co_await write_lock_.lock();
  if (!guard) co_return fail(AppError::internal("configuration change cancelled"));
  auto result = co_await commit_locked(std::make_shared<const AppConfig>(std::move(config)));
  co_return result;
}

asio::awaitable<Result<void>> ConfigStore::update_app_config(
    std::function<void(AppConfig&)> change) {
  auto guard = co_await write_lock_.lock();
  if (!guard) co_return fail(AppError::internal("configuration change cancelled"));
  auto copy = std::make_shared<AppConfig>(*current_.load());
  change(*copy);
  auto result = co_await commit_locked(std::move(copy));
  co_return result;
}

}  // namespace tessery::config
