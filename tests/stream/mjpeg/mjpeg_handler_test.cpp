#include "stream/mjpeg/mjpeg_handler.hpp"

#include "hwcodec/log_capture.hpp"
#include "support/jpeg_bytes.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <thread>
#include <vector>

namespace tessery::stream {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::byte>;
using test::jpeg_bytes;
using video::PixelFormat;

class StepClock final : public HubClock {
 public:
  time_point now() override { return now_; }
  void advance(std::chrono::steady_clock::duration d) { now_ += d; }

 private:
  time_point now_ = time_point{} + 1000s;
};

FramePtr make_frame(Bytes bytes, PixelFormat format = PixelFormat::Mjpeg, std::uint32_t w = 64,
                    std::uint32_t h = 32, bool online = true, std::uint32_t stride = 0) {
  auto f = std::make_shared<CapturedFrame>();
  f->buffer = std::make_shared<video::FrameBuffer>(std::move(bytes), nullptr);
  f->width = w;
  f->height = h;
  f->stride = stride;
  f->format = format;
  f->online = online;
  return f;
}

FramePtr yuyv_frame(std::uint32_t w, std::uint32_t h) {
  return make_frame(Bytes(std::size_t(w) * h * 2, std::byte{0x80}), PixelFormat::Yuyv, w, h);
}

struct Hub : testing::Test {
  StepClock clock;
  std::shared_ptr<MjpegStreamHandler> hub = MjpegStreamHandler::create(clock);
  test::LogCapture logs{{"tessery::stream::mjpeg"}};
};

TEST_F(Hub, WithoutClientsOnlyCapturedJpegsAreKept) {
  hub->publish_mjpeg_frame(yuyv_frame(64, 32));
  EXPECT_EQ(hub->current_mjpeg_frame(), nullptr);
  EXPECT_EQ(hub->sequence(), 1u);
  EXPECT_TRUE(hub->online());

  auto jpeg = make_frame(jpeg_bytes(500));
  hub->publish_mjpeg_frame(jpeg);
  EXPECT_EQ(hub->current_mjpeg_frame(), jpeg);
  EXPECT_EQ(hub->sequence(), 2u);

  // A raw frame clears the slot again: a snapshot never shows an old picture as the latest.
  hub->publish_mjpeg_frame(yuyv_frame(64, 32));
  EXPECT_EQ(hub->current_mjpeg_frame(), nullptr);
}

TEST_F(Hub, RepeatedJpegsAreSkippedAtMostASecondAndAHundredTimes) {
  auto guard = hub->register_client("viewer");
  auto rx = hub->subscribe_frames();
  hub->publish_mjpeg_frame(make_frame(jpeg_bytes(500)));
  auto first = hub->current_mjpeg_frame();
  hub->publish_mjpeg_frame(make_frame(jpeg_bytes(500)));
  EXPECT_EQ(hub->current_mjpeg_frame(), first);
  EXPECT_EQ(hub->dropped_same_frames(), 1u);
  EXPECT_EQ(hub->sequence(), 1u);

  clock.advance(1s);
  hub->publish_mjpeg_frame(make_frame(jpeg_bytes(500)));
  EXPECT_NE(hub->current_mjpeg_frame(), first);
  EXPECT_EQ(hub->dropped_same_frames(), 0u);

  // A burst: 100 skipped in a row at most, then one is stored.
  auto stored = hub->current_mjpeg_frame();
  for (int i = 0; i < 100; ++i) hub->publish_mjpeg_frame(make_frame(jpeg_bytes(500)));
  EXPECT_EQ(hub->current_mjpeg_frame(), stored);
  EXPECT_EQ(hub->dropped_same_frames(), 100u);
  hub->publish_mjpeg_frame(make_frame(jpeg_bytes(500)));
  EXPECT_NE(hub->current_mjpeg_frame(), stored);
  EXPECT_EQ(hub->dropped_same_frames(), 0u);

  // One wake-up per stored frame.
  int wakeups = 0;
  while (rx.try_recv()) ++wakeups;
  EXPECT_EQ(wakeups, 3);

  hub->set_max_dropped_same_frames(0);
  stored = hub->current_mjpeg_frame();
  hub->publish_mjpeg_frame(make_frame(jpeg_bytes(500)));
  EXPECT_NE(hub->current_mjpeg_frame(), stored);
}

TEST_F(Hub, WhatCountsAsARepeat) {
  struct Case {
    const char* name;
    FramePtr first, second;
    bool skipped;
  };
  auto differ_at = [](std::size_t size, std::size_t at) {
    auto b = jpeg_bytes(size);
    b[at] = std::byte{0x43};
    return b;
  };
  const Case cases[] = {
      {"identical", make_frame(jpeg_bytes(300000)), make_frame(jpeg_bytes(300000)), true},
      {"offline", make_frame(jpeg_bytes(500), PixelFormat::Mjpeg, 64, 32, false),
       make_frame(jpeg_bytes(500), PixelFormat::Mjpeg, 64, 32, false), false},
      {"small, last data byte", make_frame(jpeg_bytes(200)), make_frame(differ_at(200, 199)),
       false},
      {"large, between the samples", make_frame(jpeg_bytes(300000)),
       make_frame(differ_at(300000, 1000)), false},
      {"other length", make_frame(jpeg_bytes(500)), make_frame(jpeg_bytes(501)), false},
      {"other size", make_frame(jpeg_bytes(500)),
       make_frame(jpeg_bytes(500), PixelFormat::Mjpeg, 32, 64), false},
      {"other format", make_frame(jpeg_bytes(500)), make_frame(jpeg_bytes(500), PixelFormat::Jpeg),
       false},
  };
  for (const auto& c : cases) {
    auto local = MjpegStreamHandler::create(clock);
    auto guard = local->register_client("viewer");
    local->publish_mjpeg_frame(c.first);
    local->publish_mjpeg_frame(c.second);
    EXPECT_EQ(local->current_mjpeg_frame() == c.first, c.skipped) << c.name;
  }
}

TEST_F(Hub, RawFramesAreEncodedWhileSomeoneWatches) {
  auto guard = hub->register_client("viewer");
  hub->publish_mjpeg_frame(yuyv_frame(64, 32));
  auto frame = hub->current_mjpeg_frame();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->format, PixelFormat::Mjpeg);
  EXPECT_EQ(frame->width, 64u);
  EXPECT_EQ(frame->stride, 0u);
  EXPECT_EQ(frame->sequence, 0u);  // the sequence before this frame was stored
  EXPECT_EQ(std::to_integer<int>(frame->data()[0]), 0xFF);
  EXPECT_EQ(logs.count("Created JPEG encoder for MJPEG stream: 64x32 (q=80)"), 1u);

  hub->publish_mjpeg_frame(yuyv_frame(32, 16));
  EXPECT_EQ(hub->current_mjpeg_frame()->width, 32u);
  hub->publish_mjpeg_frame(yuyv_frame(32, 16));
  EXPECT_EQ(logs.count("Resolution changed, recreating JPEG encoder: 32x16"), 1u);

  // Failures leave the last frame in place.
  auto before = hub->current_mjpeg_frame();
  hub->publish_mjpeg_frame(make_frame(Bytes(32 * 16 * 2), PixelFormat::Uyvy, 32, 16));
  hub->publish_mjpeg_frame(make_frame(Bytes(100), PixelFormat::Yuyv, 32, 16));
  EXPECT_EQ(hub->current_mjpeg_frame(), before);
  EXPECT_EQ(logs.count("Failed to encode frame to JPEG: Video error: Unsupported format for JPEG "
                       "encoding: UYVY"),
            1u);
  EXPECT_EQ(
      logs.count("Failed to encode frame to JPEG: Video error: YUYV data too small: 100 < 1024"),
      1u);
  hub->publish_mjpeg_frame(make_frame(Bytes(10), PixelFormat::Yuyv, 0, 0));
  EXPECT_EQ(logs.count("Failed to create JPEG encoder:"),
            0u);  // an encoder exists: it is a re-creation
  EXPECT_EQ(logs.count("Failed to encode frame to JPEG: Failed to create encoder:"), 1u);
  EXPECT_EQ(hub->current_mjpeg_frame(), before);
}

TEST_F(Hub, QualityChangesReachTheEncoder) {
  auto guard = hub->register_client("viewer");
  hub->set_max_dropped_same_frames(0);
  Bytes pattern(64 * 32 * 2);
  for (std::size_t i = 0; i < pattern.size(); ++i)
    pattern[i] = std::byte(static_cast<std::uint8_t>(i * 7));
  hub->publish_mjpeg_frame(make_frame(pattern, PixelFormat::Yuyv));
  auto at_80 = hub->current_mjpeg_frame()->data().size();
  hub->set_jpeg_quality(20);
  hub->publish_mjpeg_frame(make_frame(pattern, PixelFormat::Yuyv));
  EXPECT_LT(hub->current_mjpeg_frame()->data().size(), at_80);
}

TEST_F(Hub, RegistrationTokensKeepTheNewestConnection) {
  auto old_connection = hub->register_client("tab-1");
  auto new_connection = hub->register_client("tab-1");
  EXPECT_EQ(hub->client_count(), 1u);
  EXPECT_NE(old_connection->token(), new_connection->token());
  EXPECT_FALSE(hub->is_registered("tab-1", old_connection->token()));
  old_connection.reset();
  EXPECT_TRUE(hub->is_registered("tab-1", new_connection->token()));
  EXPECT_EQ(logs.count("disconnected after"), 0u);
  clock.advance(2s);
  new_connection.reset();
  EXPECT_EQ(hub->client_count(), 0u);
  EXPECT_EQ(logs.count("Client tab-1 disconnected after 2.0s (0 frames, 0.0 avg FPS)"), 1u);
}

TEST_F(Hub, DeliveriesMakeTheClientStatistics) {
  auto guard = hub->register_client("viewer");
  for (int i = 0; i < 5; ++i) {
    hub->record_delivery("viewer");
    clock.advance(300ms);
  }
  auto stats = hub->collect_mjpeg_client_stats();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats["viewer"].fps, 3u);  // the deliveries of the last second
  EXPECT_EQ(stats["viewer"].connected_secs, 1u);
  hub->record_delivery("nobody");  // unknown ids are ignored
  EXPECT_EQ(hub->collect_mjpeg_client_stats().size(), 1u);
}

// A viewer that takes no frame for longer than the time-out (a slow link, a sleeping laptop)
// keeps its registration while its connection holds it, so the hub still counts a watcher and
// the viewer gets frames again when it resumes; it goes with its connection.
TEST_F(Hub, IdleClientsStayWhileTheirConnectionHoldsThem) {
  hub->set_auto_pause({.client_timeout_secs = 30});
  auto idle = hub->register_client("idle");
  auto busy = hub->register_client("busy");
  clock.advance(34s);
  hub->record_delivery("busy");
  hub->remove_stale_clients();
  EXPECT_TRUE(hub->is_registered("idle", idle->token()));
  EXPECT_TRUE(hub->is_registered("busy", busy->token()));
  EXPECT_EQ(logs.count("Removed stale client"), 0u);

  busy.reset();
  EXPECT_EQ(hub->client_count(), 1u) << "the last viewer left still counts";
  clock.advance(60s);
  hub->remove_stale_clients();
  hub->record_delivery("idle");  // it resumed
  EXPECT_EQ(hub->collect_mjpeg_client_stats().at("idle").fps, 1u);
  idle.reset();
  EXPECT_EQ(hub->client_count(), 0u);
}

TEST_F(Hub, DisconnectAllClearsOnlineAndWakesEveryStream) {
  hub->set_online(true);
  auto rx = hub->subscribe_frames();
  hub->disconnect_all_mjpeg_clients();
  EXPECT_FALSE(hub->online());
  EXPECT_TRUE(rx.try_recv());
  EXPECT_EQ(logs.count("Disconnected all"), 0u);

  auto a = hub->register_client("a");
  auto b = hub->register_client("b");
  hub->disconnect_all_mjpeg_clients();
  EXPECT_EQ(hub->client_count(), 0u);
  EXPECT_EQ(logs.count("Disconnected all 2 MJPEG clients for config change"), 1u);
  a.reset();  // already gone: nothing to log
  EXPECT_EQ(logs.count("disconnected after"), 0u);
}

TEST_F(Hub, CleanupTaskTicksAtOnceAndEndsWithTheHub) {
  hub->set_auto_pause({.client_timeout_secs = 1});
  clock.advance(10s);  // no frame for longer than 5 s: the tick wakes the streams
  auto rx = hub->subscribe_frames();
  asio::io_context io;
  hub->start_mjpeg_cleanup_task(io.get_executor());
  io.run_for(100ms);
  auto wake = rx.try_recv();
  ASSERT_TRUE(wake);
  EXPECT_TRUE(wake->idle);
  hub.reset();
  // With the hub gone the task ends at its next tick, or at once when cancelled.
  io.restart();
  auto started = std::chrono::steady_clock::now();
  io.run_for(6s);
  EXPECT_TRUE(io.stopped());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5500ms);
}

TEST(LoggableClientId, EscapesControlBytes) {
  EXPECT_EQ(loggable_client_id("tab-1_ok"), "tab-1_ok");
  EXPECT_EQ(loggable_client_id("a\nINFO fake line\r\x1b[31m"),
            "a\\x0aINFO fake line\\x0d\\x1b[31m");
  EXPECT_EQ(loggable_client_id("back\\slash \x7f\xc3\xa9"), "back\\\\slash \\x7f\\xc3\\xa9");
}

}  // namespace
}  // namespace tessery::stream
