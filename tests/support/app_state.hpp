#pragma once

#include "app_state.hpp"
#include "config/store.hpp"
#include "support/async.hpp"
#include "support/database.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace tessery::test {

/// The shared state over a fresh database in `dir`, with the stored configuration loaded and no
/// services.
inline std::shared_ptr<AppState> make_app_state(const std::filesystem::path& dir) {
  auto pool = *open_test_database(dir);
  auto store = config::new_config_holder(pool);
  EXPECT_TRUE(run_async(store->load_app_config()));
  auth::SessionStore sessions{3600};
  auto revoked = std::make_shared<auth::RevokedSessions>();
  return std::make_shared<AppState>(AppState{
      .data_dir = dir,
      .sessions = sessions,
      .revoked_sessions = revoked,
      .login_sessions = auth::LoginSessions{sessions, revoked},
      .pool = pool,
      .config = store,
  });
}

}  // namespace tessery::test
