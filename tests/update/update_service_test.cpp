/*
 * Drives the update service against HTTP peers on the loopback address and checks the status it
 * reports, the JSON it renders and the files it leaves on disk. Tests that need a manifest write
 * it and the artifact into the site directory with publish(), and a child python3 process serves
 * that directory. The service is built by the fixture, run inside a coroutine through run_async,
 * and polled until the upgrade fails or asks for a restart. The fixture's temporary directories
 * stand in for the server's content, the service's working data and the install location. The
 * version that counts as running comes from an environment variable, so it is shared by the whole
 * process.
 */
#include "update/update_service.hpp"

#include "support/async.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <openssl/sha.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

extern char** environ;

namespace tessery::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Probes a loopback port with a fresh socket for each call and drops the connection without
// sending a request. A port with no listener refuses at once, so the waiting between tries is left
// to the caller.
bool can_connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// python3's http.server over a directory: the update service as a real peer.
class FileServer {
 public:
  // The port is chosen before the child starts and passed on its command line, so url() is known
  // without reading anything back from the child.
  explicit FileServer(const fs::path& root) : port_(test::free_port()) {
    auto port = std::to_string(port_);
    auto dir = root.string();
    // argv holds pointers into port and dir, so both strings must stay alive and unchanged until
    // posix_spawnp has returned. The closing nullptr marks the end of the list.
    std::vector<const char*> argv{"python3",    "-m", "http.server", "-b",   "127.0.0.1",
                                  port.c_str(), "-d", dir.c_str(),   nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // http.server logs each request to standard error; both output streams of the child go to
    // /dev/null so that they don't mix with the test's own output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char**>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns before the interpreter has started listening, so a request sent now
    // could be refused. The wait is capped at 200 tries 50 ms apart, about 10 seconds of sleeping.
    for (int i = 0; i < 200 && !can_connect(port_); ++i) std::this_thread::sleep_for(50ms);
  }
  ~FileServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
};

// A server that takes connections and never answers.
class SilentServer {
 public:
  // The socket listens but accept is never called. The kernel completes the handshake from the
  // backlog, so a client connects successfully and then waits for a reply, which exercises the
  // stall limit and not the connect limit.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    // sin_port was left at zero, so bind picked a free port; getsockname reads back which one.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  int fd_;
  std::uint16_t port_;
};

// Gives 64 lower-case characters for the 32 digest bytes. The width in {:02x} keeps leading zeros:
// the byte 10 becomes "0a", not "a".
std::string sha256_hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string hex;
  for (auto b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

// Truncates a file that is already there, so publishing again replaces the earlier content. The
// temporary stream closes at the end of the statement, so the text is written out before a server
// can be asked for it.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream{path, std::ios::binary} << text;
}

// A file that can't be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in{path, std::ios::binary};
  return {std::istreambuf_iterator<char>{in}, {}};
}

class UpgradeTest : public ::testing::Test {
 public:
  // Runs before each test, so every one starts from version 1.0.0 and an executable holding "old
  // program".
  void SetUp() override {
    ::setenv("ONDREL_UPDATE_CURRENT_VERSION", "1.0.0", 1);
    write_file(exe, "old program");
  }
  void TearDown() override { ::unsetenv("ONDREL_UPDATE_CURRENT_VERSION"); }

  // Publishes `artifact` as release 1.1.0 of the stable channel.
  void publish(const std::string& artifact, std::uint64_t size, std::string sha) {
    // The size and hash are taken as given, not computed from the artifact, so a test can publish
    // a manifest that disagrees with the body. Beta points to 1.2.0, for which no release entry is
    // written.
    write_file(site.path() / "v1/channels.json", R"({"stable":"1.1.0","beta":"1.2.0"})");
    write_file(site.path() / "bin/t", artifact);
    // nlohmann turns a list of pairs with string keys into an object. The artifacts are therefore
    // keyed by whatever target_triple() returns in this build, and the tests need no fixed
    // platform name.
    Json release{
        {"version", "1.1.0"},
        {"channel", "stable"},
        {"published_at", "2026-12-01"},
        {"artifacts",
         {{std::string{target_triple()}, {{"url", "/bin/t"}, {"sha256", sha}, {"size", size}}}}}};
    write_file(site.path() / "v1/releases.json", Json{{"releases", {release}}}.dump());
  }

  std::shared_ptr<UpdateService> service(asio::any_io_executor ex, std::string base_url) {
    return UpdateService::create(ex, blocking,
                                 {.base_url = std::move(base_url),
                                  .work_dir = data.path() / "updates",
                                  .limits = {.connect_timeout = 5s, .stall_timeout = 2s},
                                  .executable = exe});
  }

  // Starts an upgrade to the stable channel and waits for it to end.
  UpgradeStatus upgrade(std::string base_url, RestartRequester restart) {
    // The lambda captures nothing and takes its data as parameters, because a coroutine keeps its
    // parameters in its own frame while captures stay in the lambda object.
    return test::run_async(
        [](UpgradeTest* t, std::string base_url,
           RestartRequester restart) -> asio::awaitable<UpgradeStatus> {
          auto s = t->service(co_await asio::this_coro::executor, std::move(base_url));
          auto started = s->start_upgrade({.channel = UpdateChannel::stable}, std::move(restart));
          EXPECT_TRUE(started);
          auto status = s->status();
          // Polls for about 12 seconds at most, 600 rounds of 20 ms. If neither end phase is
          // reached, the last status seen is returned and the caller's expectations report it.
          for (int i = 0; i < 600; ++i) {
            co_await test::sleep_for(20ms);
            status = s->status();
            if (status.phase == UpgradePhase::failed || status.phase == UpgradePhase::restarting)
              break;
          }
          // The status was saved before the shutdown, so what the caller gets describes the end of
          // the upgrade and not the effect of stopping the service.
          co_await s->shutdown();
          co_return status;
        }(this, std::move(base_url), std::move(restart)),
        2);
  }

  // Declaration order matters: exe is built from install.path(), so install must come first. The
  // pool is declared last and so is destroyed first, while the directories still exist.
  test::TempDir site, data, install;
  fs::path exe = install.path() / "tessery";
  utils::BlockingPool blocking{4};
};

TEST_F(UpgradeTest, ReplacesTheExecutableAndAsksForARestart) {
  std::string program = "new program";
  // No size in the manifest: no size check, and an upper-case hash with a file name after it.
  std::string sha = sha256_hex(program);
  // Digits are unchanged by toupper and a to f become A to F, so the upgrade can only succeed if
  // the hash comparison ignores case.
  for (auto& c : sha) c = static_cast<char>(std::toupper(c));
  publish(program, 0, sha + "  tessery");
  FileServer server{site.path()};
  std::optional<fs::path> asked;
  // The base URL ends in a slash here, while the manifest's artifact path begins with one; the
  // other tests pass it without the slash. The callback may write to asked by reference because
  // upgrade() blocks until the run has ended.
  auto status = upgrade(server.url() + "/", [&](fs::path p) -> std::expected<void, std::string> {
    asked = p;
    return {};
  });
  // Progress stops at 95 because the restart has only been requested. There is no last_error key
  // after a success.
  EXPECT_EQ(upgrade_status_json(status),
            R"({"success":true,"phase":"restarting","progress":95,"current_version":"1.0.0",)"
            R"("target_version":"1.1.0","message":"Restarting service"})");
  EXPECT_EQ(asked, exe);
  EXPECT_EQ(read_file(exe), program);
  // SetUp created the old file through an ofstream, which sets no execute bits, so mode 0755 has
  // to come from the install.
  EXPECT_EQ(fs::status(exe).permissions(), fs::perms(0755));
  // After a success the download stays in the work directory; the failure cases below expect it to
  // be gone.
  EXPECT_EQ(read_file(data.path() / "updates/tessery-1.1.0-download"), program);
}

TEST_F(UpgradeTest, FailuresShowInTheStatusAndLeaveTheProgram) {
  struct Case {
    const char* name;
    std::string artifact;
    std::uint64_t size;
    std::string sha;
    std::string error;
  };
  // Ten bytes long, which is what the sizes 10, 11 and 4 in the table are measured against.
  std::string body = "0123456789";
  // Each case breaks one thing. The first two give the right size, so the hash decides; the others
  // give the right hash, so the size decides. 1ull << 60 is 1152921504606846976, the number in the
  // last message, and is meant to exceed the free space of any disk the test runs on.
  const Case cases[] = {
      {"wrong hash", body, 10, std::string(64, '0'),
       "Internal error: SHA256 mismatch: expected " + std::string(64, '0') + ", got " +
           sha256_hex(body)},
      {"hash that is no hash", body, 10, "abc",
       "Internal error: Invalid sha256 format in manifest: abc"},
      {"body shorter than the size", body, 11, sha256_hex(body),
       "Internal error: Downloaded size mismatch: expected 11, got 10"},
      {"body longer than the size", body, 4, sha256_hex(body),
       "Internal error: Downloaded size mismatch: expected 4, got 10"},
      {"more than the data disk holds", body, 1ull << 60, sha256_hex(body),
       "Internal error: Not enough disk space: the download needs 1152921504606846976 bytes and "
       "256 MiB must stay free"},
  };
  for (const auto& c : cases) {
    // Each round publishes over the last one and uses a new server and service. The executable is
    // written only once, in SetUp, so finding "old program" also shows that no earlier round
    // replaced it.
    publish(c.artifact, c.size, c.sha);
    FileServer server{site.path()};
    auto status = upgrade(server.url(), [](fs::path) -> std::expected<void, std::string> {
      // Reaching this callback fails the test, as a restart must not be requested when the
      // download was rejected.
      ADD_FAILURE() << "restart asked for";
      return {};
    });
    EXPECT_EQ(status.phase, UpgradePhase::failed) << c.name;
    EXPECT_FALSE(status.success) << c.name;
    // Progress falls back to 0 on failure, yet the target version stays known because it was
    // resolved before the download was checked.
    EXPECT_EQ(status.progress, 0) << c.name;
    EXPECT_EQ(status.target_version, "1.1.0") << c.name;
    EXPECT_EQ(status.last_error, c.error) << c.name;
    EXPECT_EQ(status.message, c.error) << c.name;
    EXPECT_EQ(read_file(exe), "old program") << c.name;
    EXPECT_FALSE(fs::exists(data.path() / "updates/tessery-1.1.0-download"))
        << c.name << ": the failed download is removed";
  }
}

// The program is replaced before the restart is requested. A refused request is therefore reported
// as an error while the new program is already in place, and it isn't rolled back.
TEST_F(UpgradeTest, RestartWithoutListenerFailsAfterTheInstall) {
  publish("new", 3, sha256_hex("new"));
  FileServer server{site.path()};
  auto status = upgrade(server.url(), [](fs::path) -> std::expected<void, std::string> {
    return std::unexpected(std::string{"channel closed"});
  });
  EXPECT_EQ(status.last_error, "Internal error: Failed to request restart: channel closed");
  EXPECT_EQ(read_file(exe), "new");
}

TEST_F(UpgradeTest, RequestsAreCheckedAndOneUpgradeRunsAtATime) {
  // Declared outside the coroutine so that it keeps the port open for the whole run; closing it
  // early would turn the stall into a different error.
  SilentServer silent;
  test::run_async(
      [](UpgradeTest* t, std::string url) -> asio::awaitable<void> {
        auto s = t->service(co_await asio::this_coro::executor, url);
        auto none = [](fs::path) -> std::expected<void, std::string> { return {}; };
        EXPECT_EQ(upgrade_status_json(s->status()),
                  R"({"success":true,"phase":"idle","progress":0,"current_version":"1.0.0"})");
        // The first request sets neither field and the second sets both, the two ways of breaking
        // the rule of exactly one.
        for (auto both : {UpgradeRequest{}, UpgradeRequest{UpdateChannel::beta, "2.0.0"}})
          EXPECT_EQ(s->start_upgrade(both, none).error().message(),
                    "Bad request: Provide exactly one of channel or target_version");
        // start_upgrade returns without waiting for the fetch, which now hangs on the silent
        // server, so the next call is sure to meet a running upgrade.
        EXPECT_TRUE(s->start_upgrade({.target_version = "2.0.0"}, none));
        EXPECT_EQ(s->start_upgrade({.channel = UpdateChannel::beta}, none).error().message(),
                  "Bad request: Upgrade is already running");
        // The silent server stalls the fetch until the client gives up; then a new try may start.
        while (s->status().phase != UpgradePhase::failed) co_await test::sleep_for(50ms);
        // The part after the URL is libcurl's own wording, with the fixture's 2 second stall limit
        // in it.
        EXPECT_EQ(*s->status().last_error,
                  fmt::format("Internal error: Failed to fetch {}/v1/channels.json: Timeout was "
                              "reached (Operation too slow. Less than 1 bytes/sec transferred "
                              "the last 2 seconds)",
                              url));
        co_await test::sleep_for(50ms);
        EXPECT_TRUE(s->start_upgrade({.channel = UpdateChannel::beta}, none));
        // The second upgrade has only just begun against a server that never answers, so the
        // shutdown is awaited with that work still under way.
        co_await s->shutdown();
      }(this, silent.url()),
      2);
}

// The stable channel offers 1.1.0 and the running version is set to the same before the service is
// created. The target must be strictly greater, so equality is refused. start_upgrade itself still
// succeeds, since the channel is resolved later; the refusal appears in the status, without a
// target_version.
TEST_F(UpgradeTest, RunningVersionIsNoTarget) {
  ::setenv("ONDREL_UPDATE_CURRENT_VERSION", "1.1.0", 1);
  publish("x", 1, sha256_hex("x"));
  FileServer server{site.path()};
  auto status =
      upgrade(server.url(), [](fs::path) -> std::expected<void, std::string> { return {}; });
  EXPECT_EQ(
      upgrade_status_json(status),
      R"({"success":false,"phase":"failed","progress":0,"current_version":"1.1.0",)"
      R"("message":"Bad request: Target version 1.1.0 must be greater than current version 1.1.0",)"
      R"("last_error":"Bad request: Target version 1.1.0 must be greater than current version 1.1.0"})");
}

TEST_F(UpgradeTest, OverviewListsTheNotesUpToTheLatest) {
  publish("x", 1, sha256_hex("x"));
  FileServer server{site.path()};
  // The coroutine returns either the JSON or the error text, so one comparison covers both and an
  // unexpected failure shows its message in the test output.
  auto overview =
      test::run_async([](UpgradeTest* t, std::string url) -> asio::awaitable<std::string> {
        auto s = t->service(co_await asio::this_coro::executor, url);
        auto o = co_await s->overview(UpdateChannel::stable);
        co_return o ? update_overview_json(*o) : o.error().message();
      }(this, server.url()));
  // The running 1.0.0 is left out of the notes and the latest, 1.1.0, is included. The published
  // release has no notes key, which comes out as an empty list.
  EXPECT_EQ(
      overview,
      R"({"success":true,"current_version":"1.0.0","channel":"stable","latest_version":"1.1.0",)"
      R"("upgrade_available":true,"target_version":"1.1.0","notes_between":[)"
      R"({"version":"1.1.0","published_at":"2026-12-01","notes":[]}]})");

  // Plain http off this machine is refused before anything is sent.
  auto refused = test::run_async([](UpgradeTest* t) -> asio::awaitable<std::string> {
    auto s = t->service(co_await asio::this_coro::executor, "http://updates.example");
    auto o = co_await s->overview(UpdateChannel::beta);
    co_return o ? std::string{"fetched"} : o.error().message();
  }(this));
  EXPECT_EQ(refused,
            "Internal error: Failed to fetch http://updates.example/v1/channels.json: plain http "
            "is refused for an update server off this machine: use https");
}

TEST_F(UpgradeTest, WithoutAServerNothingIsAskedAndTheOverviewSaysSo) {
  struct Case {
    const char* env;  // nullptr: unset
    std::string base_url;
  } cases[] = {
      {nullptr, ""}, {" \t ", ""}, {" https://kvm-updates.lan/ ", " https://kvm-updates.lan/ "}};
  for (const auto& c : cases) {
    if (c.env)
      ::setenv("ONDREL_UPDATE_BASE_URL", c.env, 1);
    else
      ::unsetenv("ONDREL_UPDATE_BASE_URL");
    // A value of blanks only gives the same result as an unset variable, while one with text comes
    // back with its surrounding spaces untouched.
    EXPECT_EQ(UpdateService::base_url_from_env(), c.base_url) << (c.env ? c.env : "unset");
  }
  ::unsetenv("ONDREL_UPDATE_BASE_URL");

  // Collects three results in order: the overview, the answer to start_upgrade and the status
  // after it.
  auto seen = test::run_async([](UpgradeTest* t) -> asio::awaitable<std::vector<std::string>> {
    auto s = t->service(co_await asio::this_coro::executor, "");
    std::vector<std::string> seen;
    auto o = co_await s->overview(UpdateChannel::beta);
    seen.push_back(o ? update_overview_json(*o) : o.error().message());
    auto none = [](fs::path) -> std::expected<void, std::string> { return {}; };
    auto started = s->start_upgrade({.channel = UpdateChannel::stable}, none);
    seen.push_back(started ? std::string{"started"} : started.error().message());
    seen.push_back(upgrade_status_json(s->status()));
    co_await s->shutdown();
    co_return seen;
  }(this));
  // Having no server is not an error for the overview, which succeeds with null versions and says
  // that none is configured. Starting an upgrade is refused up front, so the phase stays idle and
  // no failure is recorded.
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                R"({"success":true,"current_version":"1.0.0","channel":"beta",)"
                R"("latest_version":null,"upgrade_available":false,"target_version":null,)"
                R"("notes_between":[],"update_server_configured":false})",
                "Bad request: No update server is configured",
                R"({"success":true,"phase":"idle","progress":0,"current_version":"1.0.0"})"}));
}

}  // namespace
}  // namespace tessery::update
