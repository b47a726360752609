// The audio routes and the audio configuration routes over a real controller on the ALSA stand-in.
#include "web/handlers/app_routes.hpp"

#include "audio/controller.hpp"
#include "config/store.hpp"
#include "db/database.hpp"
#include "fakes/fake_alsa.hpp"
#include "support/async.hpp"
#include "support/regex.hpp"
#include "support/string_body.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace tessery::web {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

using test::StringSource;

class AudioHandlers : public ::testing::Test {
 protected:
  void add_cards() {
    alsa.add_card(0, "PCH", "HDA Intel PCH", "HDA Intel PCH at 0xf7f10000 irq 32", {0});
    alsa.add(testing::FakePcm{.name = "hw:0,0", .rates = {44100, 48000}});
    alsa.add_card(1, "MS2109", "MS2109", "MACROSILICON MS2109 at usb-0000:00:14.0-2, high speed",
                  {0});
    alsa.add(testing::FakePcm{.name = "hw:1,0"});
    alsa.link_card_device(1, "../../../devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0");
    alsa.install();
  }

  // Runs `body` with a state whose audio controller lives on the test's executor.
  void with_router(std::function<asio::awaitable<void>()> body,
                   std::string setup_body = R"({"username":"admin","password":"secret"})",
                   std::string setup_answer = R"({"success":true,"message":"Setup completed"})") {
    test::run_async([&]() -> asio::awaitable<void> {
      auto opened = co_await db::open_database(dir.path() / fmt::format("db{}", ++runs));
      if (!opened) {
        ADD_FAILURE() << opened.error().message();
        co_return;
      }
      auto pool = *opened;
      auto store = config::new_config_holder(pool);
      auto loaded = co_await store->load_app_config();
      EXPECT_TRUE(loaded);
      auth::SessionStore sessions{3600};
      auto revoked = std::make_shared<auth::RevokedSessions>();
      audio::AudioControllerEnv env;
      env.executor = co_await asio::this_coro::executor;
      env.roots = audio::AudioRoots::under(dir.path());
      env.retry_delay = 50ms;
      audio_controller = audio::AudioController::create(std::move(env), {});
      state = std::make_shared<AppState>(AppState{
          .data_dir = dir.path(),
          .sessions = sessions,
          .revoked_sessions = revoked,
          .login_sessions = auth::LoginSessions{sessions, revoked},
          .pool = pool,
          .config = store,
          .otg = nullptr,
          .hid = nullptr,
          .events = std::make_shared<EventBus>(),
          .audio = audio_controller,
      });
      router = build_api_router({.events = {}, .blocking = &blocking, .state = state},
                                {.auth = {state->sessions, state->revoked_sessions, [s = state] {
                                            return s->config->get_app_config()->initialized;
                                          }}});
      auto setup = co_await call("POST", "/api/setup/init", setup_body);
      EXPECT_EQ(setup, setup_answer);
      co_await body();
      co_await audio_controller->shutdown();
      router.reset();
      state.reset();
      audio_controller.reset();
    }());
  }

  // The answer's body, with the session of `login` once there is one.
  asio::awaitable<std::string> call(std::string method, std::string target, std::string body = {}) {
    Request request;
    request.method_text = method;
    request.method = parse_method(method);
    request.target = std::move(target);
    if (!body.empty()) request.headers.emplace_back("content-type", "application/json");
    if (!session.empty()) request.headers.emplace_back("cookie", "tessery_session=" + session);
    StringSource source{std::move(body)};
    request.body_stream = BodyStream{&source};
    auto response = co_await router->handle(std::move(request));
    co_return response.body;
  }

  asio::awaitable<void> login() {
    StringSource source{R"({"username":"admin","password":"secret"})"};
    Request request;
    request.method_text = "POST";
    request.method = Method::post;
    request.target = "/api/auth/login";
    request.headers.emplace_back("content-type", "application/json");
    request.body_stream = BodyStream{&source};
    auto response = co_await router->handle(std::move(request));
    for (const auto& [k, v] : response.headers) {
      std::smatch m;
      if (k == "set-cookie" &&
          std::regex_search(v, m, std::regex{"^tessery_session=([0-9a-f-]{36});"}))
        session = m[1];
    }
    EXPECT_FALSE(session.empty()) << response.body;
  }

  test::TempDir dir;
  testing::FakeAlsa alsa{dir.path()};
  utils::BlockingPool blocking{1};
  std::shared_ptr<audio::AudioController> audio_controller;
  std::shared_ptr<AppState> state;
  std::shared_ptr<const Router> router;
  std::string session;
  int runs = 0;
};

TEST_F(AudioHandlers, AnswerEachStepOfTheControllersLife) {
  add_cards();
  with_router([this]() -> asio::awaitable<void> {
    co_await login();
    struct Step {
      const char* method;
      const char* target;
      const char* body;
      std::string answer;
    };
    const std::string idle =
        R"({"enabled":false,"streaming":false,"state":"stopped","device":null,"quality":"balanced","subscriber_count":0,"error":null})";
    const std::string devices =
        R"([{"name":"hw:0,0","description":"HDA Intel PCH - Device 0","card_index":0,"device_index":0,)"
        R"("sample_rates":[44100,48000],"channels":[2],"is_capture":true,"is_hdmi":false,"usb_bus":null},)"
        R"({"name":"hw:1,0","description":"MS2109 - Device 0","card_index":1,"device_index":0,)"
        R"("sample_rates":[48000],"channels":[2],"is_capture":true,"is_hdmi":true,"usb_bus":"1-2"}])";
    const std::vector<Step> steps{
        {"GET", "/api/audio/status", "", idle},
        {"POST", "/api/audio/start", "",
         R"({"success":false,"message":"Audio error: Audio is disabled"})"},
        {"GET", "/api/audio/status", "", idle},  // a disabled start reports nothing
        {"GET", "/api/audio/devices", "", devices},
        {"GET", "/api/config/audio", "", R"({"enabled":false,"device":"","quality":"balanced"})"},
        {"PATCH", "/api/config/audio", R"({"quality":"High"})",
         R"({"success":false,"message":"Bad request: Invalid quality: must be 'voice', 'balanced', or 'high'"})"},
        {"PATCH", "/api/config/audio", R"({"device":"file:'/tmp/x',raw"})",
         R"({"success":false,"message":"Bad request: Invalid audio device: must be empty (automatic) or an ALSA hardware device such as hw:0,0 or plughw:0,0"})"},
        {"PATCH", "/api/config/audio", R"({"enabled":true,"device":"hw:1,0","quality":"voice"})",
         R"({"enabled":true,"device":"hw:1,0","quality":"voice"})"},
        {"GET", "/api/audio/status", "",
         R"({"enabled":true,"streaming":true,"state":"streaming","device":"hw:1,0","quality":"voice","subscriber_count":0,"error":null})"},
        {"POST", "/api/audio/quality", R"({"quality":"loud"})",
         R"j({"success":false,"message":"Bad request: invalid audio quality loud (expected voice, balanced, or high)"})j"},
        {"POST", "/api/audio/quality", R"({"quality":" High "})",
         R"({"success":true,"message":"Audio quality set to high"})"},
        // The selection keeps the device's name, not the text that found it.
        {"POST", "/api/audio/device", R"({"device":"HDA Intel"})",
         R"({"success":true,"message":"Audio device selected: hw:0,0"})"},
        {"POST", "/api/audio/device", R"({"device":""})",
         R"({"success":false,"message":"Bad request: Audio device name is empty"})"},
        {"POST", "/api/audio/device", R"({"device":"file:'/tmp/x',raw"})",
         R"({"success":false,"message":"Audio error: Audio device not found: file:'/tmp/x',raw"})"},
        {"GET", "/api/audio/status", "",
         R"({"enabled":true,"streaming":true,"state":"streaming","device":"hw:0,0","quality":"high","subscriber_count":0,"error":null})"},
        // Neither control route stores anything.
        {"GET", "/api/config/audio", "", R"({"enabled":true,"device":"hw:1,0","quality":"voice"})"},
        {"POST", "/api/audio/start", "", R"({"success":true,"message":"Audio streaming started"})"},
        {"POST", "/api/audio/stop", "", R"({"success":true,"message":"Audio streaming stopped"})"},
        {"POST", "/api/audio/stop", "", R"({"success":true,"message":"Audio streaming stopped"})"},
        {"GET", "/api/audio/status", "",
         R"({"enabled":true,"streaming":false,"state":"stopped","device":"hw:0,0","quality":"high","subscriber_count":0,"error":null})"},
        // A device that is not there: the section is saved, the answer is the start's error.
        {"PATCH", "/api/config/audio", R"({"device":"hw:7,0"})", "<start error>"},
        {"GET", "/api/config/audio", "", R"({"enabled":true,"device":"hw:7,0","quality":"voice"})"},
        {"PATCH", "/api/config/audio", R"({"enabled":false})",
         R"({"enabled":false,"device":"hw:7,0","quality":"voice"})"},
        {"GET", "/api/audio/status", "",
         R"({"enabled":false,"streaming":false,"state":"stopped","device":null,"quality":"voice","subscriber_count":0,"error":null})"},
    };
    for (const auto& step : steps) {
      auto answer = co_await call(step.method, step.target, step.body);
      if (step.answer == "<start error>") {
        auto j = Json::parse(answer);
        EXPECT_EQ(j["success"], false) << answer;
        EXPECT_TRUE(j["message"].get<std::string>().starts_with(
            "Audio error: Audio capture failed to start: Failed to open audio device hw:7,0"))
            << answer;
      } else {
        EXPECT_EQ(answer, step.answer) << step.method << " " << step.target << " " << step.body;
      }
    }
  });
}

TEST_F(AudioHandlers, SetupStartsTheChosenDeviceAndRefusesPluginNames) {
  add_cards();
  with_router(
      [this]() -> asio::awaitable<void> {
        co_await login();
        auto status = co_await call("GET", "/api/audio/status");
        EXPECT_EQ(
            status,
            R"({"enabled":true,"streaming":true,"state":"streaming","device":"hw:0,0","quality":"balanced","subscriber_count":0,"error":null})");
      },
      R"({"username":"admin","password":"secret","audio_device":"hw:0,0"})");
  session.clear();
  with_router(
      []() -> asio::awaitable<void> { co_return; },
      R"({"username":"admin","password":"secret","audio_device":"file:'/tmp/x',raw"})",
      R"({"success":false,"message":"Bad request: Invalid audio device: must be an ALSA hardware device such as hw:0,0"})");
}

TEST_F(AudioHandlers, NoSoundCardListsNothing) {
  alsa.install();
  with_router([this]() -> asio::awaitable<void> {
    co_await login();
    auto devices = co_await call("GET", "/api/audio/devices");
    EXPECT_EQ(devices, "[]");
    auto start = co_await call("PATCH", "/api/config/audio", R"({"enabled":true})");
    EXPECT_EQ(
        start,
        R"({"success":false,"message":"Audio error: Failed to select audio device: Audio error: No audio capture devices found"})");
    auto status = Json::parse(co_await call("GET", "/api/audio/status"));
    EXPECT_EQ(status["streaming"], false);
    EXPECT_EQ(status["error"],
              "Failed to select audio device: Audio error: No audio capture devices found");
  });
}

}  // namespace
}  // namespace tessery::web
