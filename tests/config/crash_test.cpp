#include "config/store.hpp"

#include "support/async.hpp"
#include "support/database.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace tessery::config {
namespace {

using test::run_async;

// Child: writes documents 1, 2, 3, ... as fast as it can and reports each saved one on `report`.
asio::awaitable<void> write_burst(std::filesystem::path dir, int report) {
  auto pool = co_await db::open_database(dir);
  if (!pool) std::_Exit(2);
  auto store = new_config_holder(*pool);
  if (!co_await store->load_app_config()) std::_Exit(3);
  for (std::uint32_t n = 1;; ++n) {
    // A large member makes each write span several pages of the file.
    auto r = co_await store->update_app_config([n](AppConfig& c) {
      c.video.fps = n;
      c.atx.wol_interface = std::string(20000 + n % 7919, static_cast<char>('a' + n % 26));
    });
    if (!r) std::_Exit(4);
    if (::write(report, &n, sizeof n) != sizeof n) std::_Exit(5);
  }
}

TEST(ConfigCrash, SigkillDuringAWriteBurstLeavesTheOldOrTheNewDocument) {
  test::TempDir dir;
  for (int round = 0; round < 6; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      run_async(write_burst(dir.path(), fds[1]));
      std::_Exit(6);
    }
    ::close(fds[1]);
    // Let it get going, then kill it at a different moment each round.
    std::uint32_t last = 0, n = 0;
    ASSERT_EQ(::read(fds[0], &last, sizeof last), static_cast<ssize_t>(sizeof last));
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 37 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << status;
    while (::read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) last = n;
    ::close(fds[0]);

    struct stat st {};
    auto journal = dir.path() / "tessery.db-journal";
    if (::stat(journal.c_str(), &st) == 0) {
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }

    // The next opening rolls back a torn write: the row is the last saved document or the one
    // that was being saved.
    auto pool = test::open_test_database(dir.path());
    ASSERT_TRUE(pool);
    ConfigStore store{*pool};
    auto loaded = run_async(store.load_app_config());
    ASSERT_TRUE(loaded) << loaded.error().message();
    auto fps = store.get_app_config()->video.fps;
    EXPECT_TRUE(fps == last || fps == last + 1) << "saved " << last << ", found " << fps;
    auto check = run_async(pool->fetch_optional("PRAGMA integrity_check", {}));
    ASSERT_TRUE(check && *check);
    EXPECT_EQ((**check)[0], "ok");
  }
}

}  // namespace
}  // namespace tessery::config
