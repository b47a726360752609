#include "extensions/manager.hpp"

#include "support/async.hpp"
#include "utils/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tessery::extensions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::run_async;
using test::sleep_for;

struct LineCase {
  const char* name;
  ExtensionsConfig config;
  ExtensionId id;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string error;
};

ExtensionsConfig gostc(std::string addr, std::string key, bool tls) {
  ExtensionsConfig c;
  c.gostc = {true, std::move(addr), std::move(key), tls};
  return c;
}

ExtensionsConfig easytier_and_gostc() {
  ExtensionsConfig c;
  c.gostc = {true, "a", "k", false};
  c.easytier.enabled = true;
  c.easytier.network_name = "lab";
  return c;
}

ExtensionsConfig easytier(std::string secret, std::vector<std::string> peers,
                          std::optional<std::string> ip) {
  ExtensionsConfig c;
  c.easytier = {true, "lab", std::move(secret), std::move(peers), std::move(ip)};
  return c;
}

TEST(CommandLine, BuiltFromTheSettings) {
  ExtensionPaths paths;
  paths.socket_dir = "/run/t";
  ExtensionsConfig ttyd;
  ttyd.ttyd.shell = "";
  const LineCase cases[] = {
      {"ttyd with an empty shell",
       ttyd,
       ExtensionId::ttyd,
       {"-i", "/run/t/ttyd.sock", "-b", "/api/terminal", "-W", ""},
       {},
       ""},
      {"gostc with tls, address trimmed",
       gostc("  relay:443 ", "k3y", true),
       ExtensionId::gostc,
       {"--tls=true", "-addr", "relay:443", "-key", "k3y"},
       {},
       ""},
      {"gostc without tls",
       gostc("relay", "k", false),
       ExtensionId::gostc,
       {"-addr", "relay", "-key", "k"},
       {},
       ""},
      {"gostc address of blanks",
       gostc("   ", "k", true),
       ExtensionId::gostc,
       {},
       {},
       "GOSTC server address is required"},
      {"gostc without key",
       gostc("relay", "", true),
       ExtensionId::gostc,
       {},
       {},
       "GOSTC client key is required"},
      {"easytier: empty peers skipped, no ip gives -d",
       easytier("", {"tcp://a", "", "udp://b"}, ""),
       ExtensionId::easytier,
       {"--network-name", "lab", "--peers", "tcp://a", "--peers", "udp://b", "-d"},
       {{"ET_NETWORK_SECRET", ""}},
       ""},
      {"easytier with a virtual ip",
       easytier("s3cret", {}, "10.0.0.2"),
       ExtensionId::easytier,
       {"--network-name", "lab", "-i", "10.0.0.2"},
       {{"ET_NETWORK_SECRET", "s3cret"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = build_command_line(c.id, c.config, paths);
    if (!c.error.empty()) {
      ASSERT_FALSE(line);
      EXPECT_EQ(line.error(), c.error);
      continue;
    }
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(line->args, c.args);
    EXPECT_EQ(line->env, c.env);
  }
  auto no_name = easytier("s", {}, std::nullopt);
  no_name.easytier.network_name.clear();
  EXPECT_EQ(build_command_line(ExtensionId::easytier, no_name, paths).error(),
            "EasyTier network name is required");
}

TEST(CommandLine, MaskingAndSelection) {
  using V = std::vector<std::string>;
  EXPECT_EQ(mask_command_arguments(V{"-addr", "a", "-key", "k", "--key=x", "--network-secret", "s",
                                     "--network-secret=y", "--keys", "z"}),
            (V{"-addr", "a", "-key", "****", "--key=****", "--network-secret", "****",
               "--network-secret=****", "--keys", "z"}));
  ExtensionsConfig c;
  EXPECT_FALSE(extension_should_run(ExtensionId::ttyd, c));
  c.ttyd.enabled = true;
  EXPECT_TRUE(extension_should_run(ExtensionId::ttyd, c));
  EXPECT_FALSE(extension_should_run(ExtensionId::gostc, gostc(" ", "k", true)));
  EXPECT_FALSE(extension_should_run(ExtensionId::gostc, gostc("a", "", true)));
  EXPECT_TRUE(extension_should_run(ExtensionId::gostc, gostc("a", " ", true)));
  EXPECT_TRUE(extension_should_run(ExtensionId::easytier, easytier("", {}, std::nullopt)));
}

// Stand-in programs: shell scripts at the extension paths of a temporary tree.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            fs::path("extensions-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    paths_ = ExtensionPaths::under(root_);
    fs::create_directories(paths_.gostc.parent_path());
  }
  void TearDown() override { fs::remove_all(root_); }

  void program(const fs::path& path, const std::string& body) {
    std::ofstream{path} << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }

  std::shared_ptr<ExtensionManager> manager(asio::io_context& io) {
    return ExtensionManager::create(io.get_executor(), pool_, paths_);
  }

  template <class F>
  void run(F body) {
    asio::io_context io;
    auto m = manager(io);
    asio::co_spawn(io, body(m), [m](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.run_for(30s);
    run_async(m->shutdown());
  }

  fs::path root_;
  ExtensionPaths paths_;
  utils::BlockingPool pool_{2};
};

TEST_F(ManagerTest, AvailabilityIsFixedAtCreation) {
  asio::io_context io;
  auto m = manager(io);
  program(paths_.gostc, "exit 0");
  EXPECT_FALSE(m->is_available(ExtensionId::gostc));
  auto started = run_async(m->start_extension_process(ExtensionId::gostc, gostc("a", "k", true)));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "gostc not found at " + paths_.gostc.string());
  EXPECT_EQ(run_async(m->get_extension_status(ExtensionId::gostc)).state,
            ExtensionStatus::State::unavailable);
  EXPECT_TRUE(manager(io)->is_available(ExtensionId::gostc));
}

TEST_F(ManagerTest, OutputIsKeptAndTheExitCollected) {
  // 250 lines, one of them not UTF-8, then an exit: the last 200 stay until the exit is collected.
  program(paths_.gostc,
          "i=0; while [ $i -lt 249 ]; do echo line$i; i=$((i+1)); done; printf 'bad\\377\\r\\n'; "
          "exit 3");
  run([](std::shared_ptr<ExtensionManager> m) -> asio::awaitable<void> {
    auto started = co_await m->start_extension_process(ExtensionId::gostc, gostc("a", "k", true));
    EXPECT_TRUE(started);
    std::vector<std::string> logs;
    for (int i = 0; i < 200 && logs.size() < 200; ++i) {
      co_await sleep_for(20ms);
      logs = co_await m->read_extension_logs(ExtensionId::gostc, 500);
    }
    EXPECT_EQ(logs.size(), 200u);
    EXPECT_EQ(logs.front(), "line50");
    EXPECT_EQ(logs.back(), "bad\xEF\xBF\xBD");
    auto last = co_await m->read_extension_logs(ExtensionId::gostc, 2);
    EXPECT_EQ(last, (std::vector<std::string>{"line248", "bad\xEF\xBF\xBD"}));
    auto status = co_await m->get_extension_status(ExtensionId::gostc);
    EXPECT_EQ(status.state, ExtensionStatus::State::stopped);
    EXPECT_TRUE((co_await m->read_extension_logs(ExtensionId::gostc, 10)).empty());
  });
}

TEST_F(ManagerTest, ARunningProgramShowsItsLinesAndStops) {
  auto seen = root_ / "args";
  program(paths_.gostc, "echo \"$*\" > " + seen.string() + "; echo one; echo two; exec sleep 60");
  run([seen](std::shared_ptr<ExtensionManager> m) -> asio::awaitable<void> {
    auto started =
        co_await m->start_extension_process(ExtensionId::gostc, gostc("a", "s3cret", false));
    EXPECT_TRUE(started);
    std::vector<std::string> logs;
    for (int i = 0; i < 200 && logs.size() < 2; ++i) {
      co_await sleep_for(20ms);
      logs = co_await m->read_extension_logs(ExtensionId::gostc, 100);
    }
    EXPECT_EQ(logs, (std::vector<std::string>{"one", "two"}));
    auto status = co_await m->get_extension_status(ExtensionId::gostc);
    EXPECT_EQ(status.state, ExtensionStatus::State::running);
    std::string args;
    std::getline(std::ifstream{seen}, args);
    EXPECT_EQ(args, "-addr a -key s3cret");

    co_await m->stop_extension_process(ExtensionId::gostc);
    EXPECT_EQ((co_await m->get_extension_status(ExtensionId::gostc)).state,
              ExtensionStatus::State::stopped);
    EXPECT_NE(::kill(static_cast<pid_t>(status.pid), 0), 0);
    co_await m->stop_extension_process(ExtensionId::gostc);  // nothing left: no effect
  });
}

TEST_F(ManagerTest, OutputWithoutLineEndsIsShownInBoundedPieces) {
  // A line whose two-byte character straddles the bound, then three bounds and a bit more with no
  // newline from a program that goes on running: whole pieces show at once, the rest waits.
  program(paths_.gostc,
          "head -c 4095 /dev/zero | tr '\\0' a; printf '\\303\\251z\\n'; "
          "head -c 12388 /dev/zero | tr '\\0' 7; exec sleep 60");
  run([](std::shared_ptr<ExtensionManager> m) -> asio::awaitable<void> {
    auto started = co_await m->start_extension_process(ExtensionId::gostc, gostc("a", "k", true));
    EXPECT_TRUE(started);
    std::vector<std::string> logs;
    for (int i = 0; i < 500 && logs.size() < 5; ++i) {
      co_await sleep_for(20ms);
      logs = co_await m->read_extension_logs(ExtensionId::gostc, 10);
    }
    std::string piece(4096, '7');
    EXPECT_EQ(logs,
              (std::vector<std::string>{std::string(4095, 'a'), "\xC3\xA9z", piece, piece, piece}));
    co_await m->stop_extension_process(ExtensionId::gostc);
  });
}

TEST(OutputLogBudget, LogsABoundedNumberPerWindowAndTellsHowManyWereLeftOut) {
  using Clock = OutputLogBudget::Clock;
  OutputLogBudget budget;
  auto start = Clock::now();
  auto logged = [&](Clock::time_point at, std::size_t lines) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < lines; ++i) {
      auto d = budget.take(at);
      EXPECT_EQ(d.left_out, 0u) << i;
      count += d.log;
    }
    return count;
  };
  EXPECT_EQ(logged(start, 250), OutputLogBudget::kLines);
  EXPECT_EQ(logged(start + OutputLogBudget::kWindow - 1ms, 5), 0u);
  // The first line of the next window is logged, after the count of those left out.
  auto next = budget.take(start + OutputLogBudget::kWindow);
  EXPECT_TRUE(next.log);
  EXPECT_EQ(next.left_out, 155u);
  EXPECT_EQ(logged(start + OutputLogBudget::kWindow, 100), OutputLogBudget::kLines - 1);
  EXPECT_EQ(budget.untold(), 1u);
  EXPECT_EQ(budget.untold(), 0u) << "told once";
}

TEST_F(ManagerTest, HealthCheckRestartsAProgramThatEnded) {
  auto count = root_ / "starts";
  program(paths_.easytier, "echo x >> " + count.string() + "; exit 1");
  run([count](std::shared_ptr<ExtensionManager> m) -> asio::awaitable<void> {
    auto config = easytier("", {}, std::nullopt);
    co_await m->start_selected(config, false);
    for (int i = 0; i < 100 && !fs::exists(count); ++i) co_await sleep_for(20ms);
    co_await sleep_for(100ms);
    // Nobody asked for its status: the health check collects the exit itself.
    co_await m->start_selected(config, true);
    std::size_t lines = 0;
    for (int i = 0; i < 100 && lines < 2; ++i) {
      co_await sleep_for(20ms);
      std::ifstream in{count};
      lines = std::count(std::istreambuf_iterator<char>{in}, {}, '\n');
    }
    EXPECT_EQ(lines, 2u);
  });
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator{"/proc/self/fd"}, fs::directory_iterator{}));
}

// Live processes whose process group is `group`.
std::vector<pid_t> group_members(std::uint32_t group) {
  std::vector<pid_t> members;
  for (const auto& entry : fs::directory_iterator{"/proc"}) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in{entry.path() / "stat"};
    std::string stat{std::istreambuf_iterator<char>{in}, {}};
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields{stat.substr(close + 1)};
    std::string state;
    long parent = 0, pgrp = 0;
    fields >> state >> parent >> pgrp;
    if (state != "Z" && pgrp == static_cast<long>(group)) members.push_back(std::stoi(name));
  }
  return members;
}

std::uint32_t group_of(std::uint32_t pid) {
  std::ifstream in{"/proc/" + std::to_string(pid) + "/stat"};
  std::string stat{std::istreambuf_iterator<char>{in}, {}};
  std::istringstream fields{stat.substr(stat.rfind(')') + 1)};
  std::string state;
  long parent = 0, pgrp = 0;
  fields >> state >> parent >> pgrp;
  return static_cast<std::uint32_t>(pgrp);
}

// Whether this process holds a descriptor on `target` (such as "pipe:[4711]").
bool holds(const std::string& target) {
  for (const auto& entry : fs::directory_iterator{"/proc/self/fd"}) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec).string() == target) return true;
  }
  return false;
}

TEST_F(ManagerTest, AStoppedOrEndedProgramTakesItsHelpersAndPipesWithIt) {
  // The helper holds the program's output pipes and ignores SIGTERM.
  program(paths_.gostc, "sh -c 'trap \"\" TERM; echo helper; exec sleep 60' & exec sleep 60");
  auto go = root_ / "go";
  program(paths_.easytier,
          "sleep 60 & while [ ! -e " + go.string() + " ]; do sleep 0.05; done; exit 0");
  auto escaped = root_ / "escaped";
  program(paths_.ttyd, "setsid sleep 60 & echo $! > " + escaped.string() + "; exec sleep 60");
  run([go, escaped](std::shared_ptr<ExtensionManager> m) -> asio::awaitable<void> {
    struct Instance {
      std::uint32_t group;
      std::vector<std::string> pipes;  // the program's standard output and error
    };
    auto running = [&](ExtensionId id) -> asio::awaitable<Instance> {
      auto started = co_await m->start_extension_process(id, easytier_and_gostc());
      EXPECT_TRUE(started);
      auto pid = (co_await m->get_extension_status(id)).pid;
      Instance instance{group_of(pid), {}};
      EXPECT_NE(instance.group, static_cast<std::uint32_t>(::getpgrp()));
      for (int fd : {1, 2})
        instance.pipes.push_back(
            fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)));
      // The keeper, the program and the helper.
      for (int i = 0; i < 250 && group_members(instance.group).size() < 3; ++i)
        co_await sleep_for(20ms);
      EXPECT_GE(group_members(instance.group).size(), 3u);
      co_return instance;
    };
    // Killed processes end a moment after the signal; readers close a moment after the stop.
    auto ended = [](const Instance& instance) -> asio::awaitable<bool> {
      auto done = [&] {
        return group_members(instance.group).empty() &&
               std::none_of(instance.pipes.begin(), instance.pipes.end(), holds);
      };
      for (int i = 0; i < 250 && !done(); ++i) co_await sleep_for(20ms);
      co_return done();
    };

    std::size_t before = 0;
    for (int round = 0; round < 6; ++round) {
      auto instance = co_await running(ExtensionId::gostc);
      co_await m->stop_extension_process(ExtensionId::gostc);
      EXPECT_TRUE(co_await ended(instance)) << round;
      // The first round opens the reactor's own descriptors, which stay.
      if (round == 0) before = open_descriptors();
    }
    EXPECT_EQ(open_descriptors(), before);

    // A helper that left the group keeps the pipes' write ends: the server closes its read ends
    // all the same.
    ExtensionsConfig defaults;
    EXPECT_TRUE(co_await m->start_extension_process(ExtensionId::ttyd, defaults));
    auto ttyd_pid = (co_await m->get_extension_status(ExtensionId::ttyd)).pid;
    auto pipe = fs::read_symlink("/proc/" + std::to_string(ttyd_pid) + "/fd/1").string();
    auto written = [&] {
      std::error_code ec;
      auto size = fs::file_size(escaped, ec);
      return !ec && size > 1;
    };
    for (int i = 0; i < 250 && !written(); ++i) co_await sleep_for(20ms);
    co_await m->stop_extension_process(ExtensionId::ttyd);
    for (int i = 0; i < 250 && holds(pipe); ++i) co_await sleep_for(20ms);
    EXPECT_FALSE(holds(pipe));
    std::string escaped_pid;
    std::getline(std::ifstream{escaped}, escaped_pid);
    EXPECT_EQ(::kill(std::stoi(escaped_pid), SIGKILL), 0) << "the escaped helper still ran";
    EXPECT_EQ(open_descriptors(), before);

    // Ended by itself, its helper goes when the exit is collected.
    auto instance = co_await running(ExtensionId::easytier);
    std::ofstream{go} << "";
    for (int i = 0; i < 250 && group_members(instance.group).size() > 2; ++i)
      co_await sleep_for(20ms);
    EXPECT_EQ((co_await m->get_extension_status(ExtensionId::easytier)).state,
              ExtensionStatus::State::stopped);
    EXPECT_TRUE(co_await ended(instance));
    EXPECT_EQ(open_descriptors(), before);
  });
}

TEST_F(ManagerTest, TtydSocketDirectoryIsPrivateAndAStaleSocketRemoved) {
  program(paths_.ttyd, "exec sleep 60");
  fs::create_directories(paths_.socket_dir);
  fs::permissions(paths_.socket_dir, fs::perms::all);
  std::ofstream{paths_.ttyd_socket()} << "stale";
  run([this](std::shared_ptr<ExtensionManager> m) -> asio::awaitable<void> {
    ExtensionsConfig c;
    auto started = co_await m->start_extension_process(ExtensionId::ttyd, c);
    EXPECT_TRUE(started);
    EXPECT_FALSE(fs::exists(paths_.ttyd_socket()));
    struct stat st {};
    ::stat(paths_.socket_dir.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    co_await m->stop_extension_process(ExtensionId::ttyd);
  });
}

}  // namespace
}  // namespace tessery::extensions

int main(int argc, char** argv) {
  // The keeper of a started program's group runs this executable again.
  tessery::extensions::run_group_keeper_if_asked(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
