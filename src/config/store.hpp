#pragma once

#include "config/app_config.hpp"
#include "db/database.hpp"
#include "utils/broadcast.hpp"
#include "utils/semaphore.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace tessery::config {

/// Holds the one live configuration document and its stored row `app_config`. Readers take no
/// lock; every change is saved first, then made current, then announced ("app_config") on a
/// channel of 16 slots, all under one asynchronous write lock.
class ConfigStore {
 public:
  /// The default document, a free write lock and a change channel without receivers.
  explicit ConfigStore(db::DbPool pool);
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  /// Start-up: reads the stored row into the store, or stores the default document when there is
  /// none. A row that does not read is a configuration error and stays as it is.
  asio::awaitable<Result<void>> load_app_config();

  /// The current document; a later change never alters the one handed out. Never blocks.
  std::shared_ptr<const AppConfig> get_app_config() const { return current_.load(); }

  /// Receives every announcement sent after this call.
  utils::BroadcastReceiver<std::string> subscribe_config_changes() const {
    return changes_.subscribe();
  }

  /// Stores exactly `config` and makes it current. Prefer `update_app_config` for edits: a
  /// document built from an older snapshot drops changes made since.
  asio::awaitable<Result<void>> set_app_config(AppConfig config);

  /// The one read-modify-write path: `change` edits a copy of the current document taken under
  /// the write lock, so concurrent updates never lose one another. On a failed save nothing
  /// changes and nothing is announced.
  asio::awaitable<Result<void>> update_app_config(std::function<void(AppConfig&)> change);

  const db::DbPool& pool() const { return pool_; }

 private:
  asio::awaitable<Result<void>> commit_locked(std::shared_ptr<const AppConfig> next);

  db::DbPool pool_;
  std::atomic<std::shared_ptr<const AppConfig>> current_;
  utils::BroadcastSender<std::string> changes_{16};
  utils::AsyncMutex write_lock_;
};

/// `new_config_holder`: a store on `pool` holding the default document.
std::shared_ptr<ConfigStore> new_config_holder(db::DbPool pool);

/// Writes `config` into the row `app_config`, inserting or replacing it. Touches neither a
/// store's current document nor its channel.
asio::awaitable<Result<void>> save_app_config(const db::DbPool& pool, const AppConfig& config);

}  // namespace tessery::config
