#include "msd/nbd.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <thread>

namespace tessery::msd {
namespace {

namespace fs = std::filesystem;
using test::run_async;

std::string read(const fs::path& p) {
  std::ifstream in{p};
  return {std::istreambuf_iterator<char>(in), {}};
}

void script(const fs::path& path, const std::string& body) {
  std::ofstream{path} << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

// A fake kernel tree and fake programs; `size` per device number, nothing for no size file.
struct FakeTree {
  test::TempDir dir;
  utils::BlockingPool pool{4};
  NbdPaths paths;

  FakeTree() {
    paths.dev = dir.path() / "dev";
    paths.sys_block = dir.path() / "sys/block";
    paths.socket_parent = dir.path();
    paths.modprobe = (dir.path() / "modprobe").string();
    paths.nbd_client = (dir.path() / "nbd-client").string();
    fs::create_directories(paths.dev);
    script(paths.modprobe, "echo \"$@\" >> " + (dir.path() / "modprobe.log").string());
    script(paths.nbd_client, "echo \"$@\" >> " + (dir.path() / "client.log").string());
  }

  void device(int n, std::optional<std::string> size) {
    std::ofstream{paths.dev / ("nbd" + std::to_string(n))};
    if (!size) return;
    fs::create_directories(paths.sys_block / ("nbd" + std::to_string(n)));
    std::ofstream{paths.sys_block / ("nbd" + std::to_string(n)) / "size"} << *size;
  }

  Result<NbdSessionInfo> start(NbdManager& nbd) { return run_async(nbd.start_session(4096, true)); }
};

struct NbdFixture : ::testing::Test, FakeTree {};

TEST_F(NbdFixture, TakesTheFirstFreeDeviceAndAPrivateSocket) {
  // nbd0 has no node; nbd1 no size file (taken); nbd2 in use; nbd3 free with a line break.
  device(1, std::nullopt);
  device(2, "8\n");
  device(3, "0\n");
  device(4, "0");
  NbdManager nbd{pool, paths};
  auto info = start(nbd);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->nbd_device, (paths.dev / "nbd3").string());
  EXPECT_EQ(nbd_session_info_json(*info),
            "{\"nbd_device\":\"" + info->nbd_device + "\",\"file_size\":4096,\"cdrom\":true}");
  EXPECT_EQ(read(dir.path() / "modprobe.log"), "nbd max_part=8\n")
      << "no nbd0: the module is loaded";

  auto socket = run_async(nbd.bridge_socket());
  ASSERT_TRUE(socket);
  struct stat st {};
  ASSERT_EQ(::stat(socket->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "no other user reaches the bridge socket";

  auto again = start(nbd);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "Internal error: An NBD session is already active. Disconnect first.");

  ASSERT_TRUE(run_async(nbd.disconnect_nbd_session()));
  EXPECT_EQ(read(dir.path() / "client.log"), "-d " + info->nbd_device + "\n");
  EXPECT_FALSE(fs::exists(socket->parent_path()));
  EXPECT_FALSE(run_async(nbd.is_active()));
  auto none = run_async(nbd.disconnect_nbd_session());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Internal error: No active NBD session");
}

TEST_F(NbdFixture, SetUpFailuresLeaveNoSession) {
  struct Case {
    const char* name;
    std::function<void(FakeTree&)> setup;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"all sixteen attached; nbd16 is never looked at",
       [](FakeTree& f) {
         for (int n = 0; n <= 15; ++n) f.device(n, "1\n");
         f.device(16, "0\n");
       },
       "Internal error: No free /dev/nbdX device available"},
      {"modprobe fails",
       [](FakeTree& f) { script(f.paths.modprobe, "echo 'no module' >&2; exit 1"); },
       "Internal error: Failed to load nbd kernel module: no module\n"},
      {"modprobe cannot be run",
       [](FakeTree& f) { f.paths.modprobe = (f.dir.path() / "absent").string(); },
       "Internal error: Cannot run modprobe (is this running as root?): No such file or directory "
       "(os error 2)"},
      {"no nbd-client",
       [](FakeTree& f) {
         f.device(0, "0");
         f.paths.nbd_client = (f.dir.path() / "absent").string();
       },
       "Internal error: nbd-client not found. Install nbd-client package."},
  };
  for (const auto& c : cases) {
    FakeTree f;
    c.setup(f);
    NbdManager nbd{f.pool, f.paths};
    auto info = f.start(nbd);
    ASSERT_FALSE(info) << c.name;
    EXPECT_EQ(info.error().message(), c.message) << c.name;
    EXPECT_FALSE(run_async(nbd.is_active())) << c.name;
  }
}

// One io_context for the whole session: the client's supervisor and its kill signal live on it.
asio::awaitable<void> client_session(FakeTree& t) {
  NbdManager nbd{t.pool, t.paths};
  auto started = co_await nbd.start_session(4096, true);
  if (!started) co_return ADD_FAILURE() << started.error().message();
  auto client = co_await nbd.start_client();
  if (!client) co_return ADD_FAILURE() << client.error().message();
  EXPECT_TRUE(co_await nbd.client_pid());
  // The client is the fake script: it logs its command line and ends, seconds later on a busy
  // machine.
  for (int i = 0; i < 3000 && read(t.dir.path() / "client.log").find("-b") == std::string::npos;
       ++i)
    co_await test::sleep_for(std::chrono::milliseconds(10));
  auto socket = co_await nbd.bridge_socket();
  auto device = (t.paths.dev / "nbd0").string();
  EXPECT_EQ(read(t.dir.path() / "client.log"),
            "-d " + device + "\n-b 4096 -B 1048576 -u " + socket->string() + " " + device + "\n");

  std::ofstream{t.paths.sys_block / "nbd0" / "size"} << "2048\n";
  auto bytes = co_await nbd.wait_for_device(1);
  EXPECT_EQ(bytes.value_or(0), 2048u * 512);

  EXPECT_TRUE(co_await nbd.mark_connected());
  auto refused = co_await nbd.start_client();
  EXPECT_EQ(refused ? std::string{} : refused.error().message(),
            "Internal error: NBD session is in wrong state: Connected");
  EXPECT_TRUE(co_await nbd.disconnect_nbd_session());
}

TEST_F(NbdFixture, ClientStartsOnlyWhileWaitingAndTheDeviceWaitReadsItsSize) {
  device(0, "0\n");
  run_async(client_session(*this));
}

TEST_F(NbdFixture, DeviceThatNeverGetsASizeTimesOut) {
  device(0, "0\n");
  NbdManager nbd{pool, paths};
  ASSERT_TRUE(start(nbd));
  auto bytes = run_async(nbd.wait_for_device(1));
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), "Internal error: NBD device " + (paths.dev / "nbd0").string() +
                                         " did not become ready within 1 seconds");
}

}  // namespace
}  // namespace tessery::msd
