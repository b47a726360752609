#include "webrtc/universal_session.hpp"

#include "support/async.hpp"
#include "utils/module.hpp"
#include "webrtc/webrtc_streamer.hpp"

#include <gtest/gtest.h>

// This program does not link the sessions' GStreamer side, and the copy of its module that it
// carries is not the one built, as in a damaged program.
namespace {
const unsigned char kDamaged[] = "not a shared object\n";
}  // namespace
extern "C" const tessery::utils::EmbeddedModule tessery_webrtc_module_embedded{
    kDamaged, sizeof kDamaged, sizeof kDamaged, {}};

namespace tessery {
namespace {

TEST(WebRtcModule, UnavailableModuleIsTheSessionsErrorAndTheStreamerKeepsServing) {
  utils::BlockingPool pool(4);
  webrtc::prepare_dtls_certificate();  // logs the reason and returns

  test::run_async([](utils::BlockingPool* pool) -> asio::awaitable<void> {
    webrtc::SessionOptions options;
    options.id = "s-1";
    options.executor = co_await asio::this_coro::executor;
    options.blocking = pool;
    auto direct = webrtc::UniversalSession::create(options);
    EXPECT_FALSE(direct);
    if (direct) co_return;
    EXPECT_EQ(direct.error().kind(), AppError::Kind::webrtc_error);
    EXPECT_EQ(direct.error().text(),
              "Module tessery-webrtc.so unavailable: this program's copy differs from the one "
              "built (SHA-256 mismatch)");

    webrtc::WebRtcStreamerEnv env;
    env.executor = options.executor;
    env.blocking = pool;
    auto streamer = webrtc::WebRtcStreamer::create(env);
    // Asked twice: the first failure is remembered, not retried into a different answer.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto created = co_await streamer->create_session();
      EXPECT_FALSE(created);
      if (!created) {
        EXPECT_EQ(created.error().message(), direct.error().message());
      }
      auto offer = streamer->handle_offer("v=0\r\n", std::nullopt);
      auto answered = co_await std::move(offer);
      EXPECT_FALSE(answered);
      if (!answered) {
        EXPECT_EQ(answered.error().message(), direct.error().message());
      }
    }
    auto count = co_await streamer->session_count();
    EXPECT_EQ(count, 0u);
    co_await streamer->close_all_and_release();
  }(&pool));
}

}  // namespace
}  // namespace tessery
