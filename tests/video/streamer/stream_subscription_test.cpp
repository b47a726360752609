#include <gtest/gtest.h>

#include "auth/session_store.hpp"
#include "pipeline/pipeline_fixture.hpp"
#include "streamer_fixture.hpp"
#include "support/database.hpp"
#include "support/temp_dir.hpp"
#include "video/stream_manager/stream_manager.hpp"
#include "webrtc/webrtc_streamer.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <iterator>

namespace tessery::video {
namespace {

using codec::VideoCodecType;
using testing::FakePlatform;
using testing::StreamerRig;
using webrtc::SessionConnectionState;

/// A registry entry that records what the streamer did with it.
class FakeSession final : public webrtc::Session {
 public:
  FakeSession(std::string id, bool close_fails = false)
      : id_(std::move(id)), close_fails_(close_fails) {}
  const std::string& id() const override { return id_; }
  webrtc::SessionCodec codec() const override { return codec::EncoderFormat::H264; }
  SessionConnectionState connection_state() const override { return SessionConnectionState::New; }
  void start_video(pipeline::FrameReceiver frames, std::function<void()> keyframe) override {
    std::lock_guard lock(mutex);
    receiver.emplace(std::move(frames));
    request_keyframe = std::move(keyframe);
    ++starts;
  }
  asio::awaitable<Result<>> close() override {
    ++closes;
    {
      std::lock_guard lock(mutex);
      receiver.reset();
    }
    if (close_fails_) co_return fail(AppError::video("Failed to close peer connection: boom"));
    co_return Result<>{};
  }
  std::mutex mutex;
  std::optional<pipeline::FrameReceiver> receiver;
  std::function<void()> request_keyframe;
  std::atomic<int> starts{0};
  std::atomic<int> closes{0};

 private:
  std::string id_;
  bool close_fails_;
};

/// The streamer rig with a WebRTC side whose pipelines capture from the same fake camera and
/// encode with the fake encoder.
struct WebRtcRig : StreamerRig {
  pipeline::testing::PipelineRig encoders;
  std::shared_ptr<webrtc::WebRtcStreamer> webrtc;
  std::shared_ptr<VideoStreamManager> manager;

  explicit WebRtcRig(std::function<void(webrtc::WebRtcStreamerEnv&)> adjust = {}) {
    webrtc::WebRtcStreamerEnv env;
    env.executor = io.get_executor();
    env.blocking = &pool;
    env.pipeline = encoders.env();
    // The camera sends JPEG: the fake encoder takes its bytes as they are.
    env.pipeline.make_encoder =
        [inner = env.pipeline.make_encoder](const pipeline::SharedVideoPipelineConfig& c) {
          auto s = inner(c);
          if (s) s->input_format = PixelFormat::Nv12;
          return s;
        };
    env.pipeline.platform = &f.platform;
    env.pipeline.clock = &pipeline::system_pipeline_clock();
    env.hardware_check = [](codec::EncoderFormat) { return false; };
    if (adjust) adjust(env);
    webrtc = webrtc::WebRtcStreamer::create(env);
    run(webrtc->set_event_bus(bus));
    manager = VideoStreamManager::create(streamer, webrtc);
    manager->set_event_bus(bus);
  }
  ~WebRtcRig() { run(webrtc->close_all_and_release()); }

  std::string camera() {
    auto path = add("video0", FakePlatform::uvc());
    f.camera.start_picture(path, 100);
    return path;
  }
  /// The topics of the mode events seen so far, each with its transition id.
  std::vector<std::pair<std::string, std::optional<std::string>>> mode_events() {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    for (const auto& e : seen) {
      if (auto* s = std::get_if<StreamModeSwitching>(&e))
        out.emplace_back("switching:" + s->to_mode, s->transition_id);
      else if (auto* c = std::get_if<StreamModeChanged>(&e))
        out.emplace_back("changed:" + c->mode, c->transition_id);
      else if (auto* w = std::get_if<StreamWebrtcReady>(&e))
        out.emplace_back("webrtc_ready:" + w->codec, w->transition_id);
      else if (auto* r = std::get_if<StreamModeReady>(&e))
        out.emplace_back("ready:" + r->mode, r->transition_id);
    }
    return out;
  }
};

std::vector<pipeline::EncodedFramePtr> frames_of(pipeline::FrameReceiver& rx, std::size_t n) {
  return pipeline::testing::collect(rx, n, std::chrono::milliseconds(10000));
}

TEST(EncodedFrames, WithoutADeviceThereIsNoSubscription) {
  WebRtcRig rig;
  EXPECT_FALSE(rig.run(subscribe_encoded_frames(rig.manager)));
  EXPECT_FALSE(rig.run(rig.webrtc->pipeline_current_fps()));
}

TEST(EncodedFrames, SubscribersShareOnePipelineInEitherMode) {
  WebRtcRig rig;
  rig.camera();
  rig.run(init_stream_manager(rig.manager, config::StreamMode::mjpeg));
  auto first = rig.run(subscribe_encoded_frames(rig.manager));
  ASSERT_TRUE(first);
  auto pipeline = rig.run(rig.webrtc->ensure_video_pipeline());
  ASSERT_TRUE(pipeline);
  auto second = rig.run(subscribe_encoded_frames(rig.manager));
  ASSERT_TRUE(second);
  // A consumer that joins a running pipeline asks for its key frame, as RTSP and RustDesk do.
  (*pipeline)->request_keyframe();
  EXPECT_EQ(rig.run(rig.webrtc->ensure_video_pipeline()).value(), *pipeline)
      << "a second subscriber must not build a second pipeline";
  EXPECT_EQ((*pipeline)->subscriber_count(), 2u);

  for (auto* rx : {&*first, &*second}) {
    auto got = frames_of(*rx, 3);
    ASSERT_EQ(got.size(), 3u);
    // The first subscriber gets the pipeline's first frame; the second may join with frames in
    // flight (one being encoded, one whose encode began before its request), then its key frame.
    EXPECT_TRUE(std::ranges::any_of(got, [](const auto& f) { return f->keyframe; }));
    for (std::size_t i = 1; i < got.size(); ++i)
      EXPECT_EQ(got[i]->sequence, got[i - 1]->sequence + 1);
    EXPECT_GT(got.back()->capture_us, 0) << "frames carry their capture time";
  }
  // The capture settings went over to the WebRTC side.
  auto source = rig.webrtc->capture_source();
  ASSERT_TRUE(source);
  EXPECT_EQ(source->device_path, rig.streamer->current_capture_config().device_path);
}

// In WebRTC mode the pipeline captures while the streamer stays ready: the device info calls
// that a live capture only while the pipeline runs.
TEST(EncodedFrames, ARunningPipelineIsALiveCaptureInTheDeviceInfo) {
  WebRtcRig rig;
  rig.camera();
  rig.run(init_stream_manager(rig.manager, config::StreamMode::webrtc));
  EXPECT_FALSE(rig.run(collect_video_info(rig.manager)).online);
  {
    auto rx = rig.run(subscribe_encoded_frames(rig.manager));
    ASSERT_TRUE(rx);
    ASSERT_EQ(frames_of(*rx, 1).size(), 1u);
    EXPECT_EQ(rig.streamer->state(), StreamerState::Ready);
    EXPECT_TRUE(rig.run(collect_video_info(rig.manager)).online);
  }
  rig.run(rig.webrtc->stop_pipeline_if_idle("test"));
  EXPECT_TRUE(pipeline::testing::eventually(
      [&] { return !rig.run(rig.webrtc->pipeline_current_fps()).has_value(); },
      std::chrono::seconds(10)));
  EXPECT_FALSE(rig.run(collect_video_info(rig.manager)).online);
}

TEST(EncodedFrames, ReleasingTheLastSubscriberStopsAndClearsThePipeline) {
  WebRtcRig rig;
  rig.camera();
  rig.run(init_stream_manager(rig.manager, config::StreamMode::webrtc));
  {
    auto rx = rig.run(subscribe_encoded_frames(rig.manager));
    ASSERT_TRUE(rx);
    ASSERT_EQ(frames_of(*rx, 1).size(), 1u);
  }
  rig.run(rig.webrtc->stop_pipeline_if_idle("test"));
  EXPECT_TRUE(pipeline::testing::eventually(
      [&] { return !rig.run(rig.webrtc->pipeline_current_fps()).has_value(); },
      std::chrono::seconds(10)))
      << "the monitor clears a stopped pipeline";
  // The next subscriber builds a new one.
  auto again = rig.run(subscribe_encoded_frames(rig.manager));
  ASSERT_TRUE(again);
  EXPECT_EQ(frames_of(*again, 1).size(), 1u);
}

TEST(WebRtcStreamer, SessionsAreStartedClosedAndReattachedOnACodecSwitch) {
  WebRtcRig rig;
  rig.camera();
  rig.run(init_stream_manager(rig.manager, config::StreamMode::webrtc));
  rig.run(sync_webrtc_capture_source(rig.manager, "test"));
  auto good = std::make_shared<FakeSession>("a");
  auto bad = std::make_shared<FakeSession>("b", true);
  ASSERT_TRUE(rig.run(rig.webrtc->add_session(good)));
  ASSERT_TRUE(rig.run(rig.webrtc->add_session(bad)));
  EXPECT_EQ(rig.run(rig.webrtc->session_count()), 2u);
  {
    std::lock_guard lock(good->mutex);
    ASSERT_TRUE(good->receiver);
    EXPECT_GE(frames_of(*good->receiver, 1).size(), 1u);
  }
  // The same codec changes nothing.
  ASSERT_TRUE(rig.run(rig.webrtc->set_video_codec(VideoCodecType::h264)));
  EXPECT_EQ(good->closes.load(), 0);
  // Another codec closes every session, a failing one included, and builds a new pipeline.
  ASSERT_TRUE(rig.run(rig.webrtc->set_video_codec(VideoCodecType::vp8)));
  EXPECT_EQ(good->closes.load(), 1);
  EXPECT_EQ(bad->closes.load(), 1);
  EXPECT_EQ(rig.run(rig.webrtc->session_count()), 0u);
  EXPECT_EQ(rig.run(rig.webrtc->video_codec()), VideoCodecType::vp8);
  auto p = rig.run(rig.webrtc->ensure_video_pipeline());
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->get_config().codec, codec::EncoderFormat::VP8);

  // A re-attach gives a live session a fresh subscription.
  auto c = std::make_shared<FakeSession>("c");
  ASSERT_TRUE(rig.run(rig.webrtc->add_session(c)));
  EXPECT_EQ(rig.run(rig.webrtc->reconnect_sessions_to_pipeline("test")).value(), 1u);
  EXPECT_EQ(c->starts.load(), 2);
  EXPECT_EQ(rig.run(rig.webrtc->close_all_and_release()), 1u);
  EXPECT_FALSE(rig.run(rig.webrtc->pipeline_current_fps()));
}

TEST(ModeSwitch, EventsComeInOrderWithOneIdAndTheModeIsPersisted) {
  WebRtcRig rig;
  rig.camera();
  test::TempDir dir;
  auto db = test::open_test_database(dir.path());
  ASSERT_TRUE(db);
  auto store = std::make_shared<config::ConfigStore>(*db);
  ASSERT_TRUE(rig.run(store->load_app_config()));
  rig.manager->set_config_store(store);
  rig.run(init_stream_manager(rig.manager, config::StreamMode::mjpeg));

  // The current mode: nothing to do, nothing published.
  auto same = rig.run(request_mode_switch(rig.manager, config::StreamMode::mjpeg));
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->transition_id);
  EXPECT_FALSE(same->switch_in_progress);

  auto first = rig.run(request_mode_switch(rig.manager, config::StreamMode::webrtc));
  auto second = rig.run(request_mode_switch(rig.manager, config::StreamMode::webrtc));
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->transition_id);
  EXPECT_EQ(first->transition_id->size(), 36u);
  EXPECT_TRUE(first->switch_started);
  if (second->switch_in_progress) {
    EXPECT_FALSE(second->switch_started);
    EXPECT_EQ(second->transition_id, first->transition_id);
  }
  ASSERT_TRUE(rig.wait_for([&] {
    return !rig.mode_events().empty() && rig.mode_events().back().first.starts_with("ready:");
  }));
  const auto& id = first->transition_id;
  using E = std::vector<std::pair<std::string, std::optional<std::string>>>;
  EXPECT_EQ(rig.mode_events(), (E{{"switching:h264", id},
                                  {"changed:h264", id},
                                  {"webrtc_ready:h264", id},
                                  {"ready:h264", id}}));
  EXPECT_EQ(rig.manager->mode(), config::StreamMode::webrtc);
  EXPECT_FALSE(rig.manager->switching());
  EXPECT_FALSE(rig.manager->transition_id());
  EXPECT_EQ(store->get_app_config()->stream.mode, config::StreamMode::webrtc);

  // Back to MJPEG closes the WebRTC sessions.
  auto viewer = std::make_shared<FakeSession>("v");
  ASSERT_TRUE(rig.run(rig.webrtc->add_session(viewer)));
  rig.seen.clear();
  auto back = rig.run(request_mode_switch(rig.manager, config::StreamMode::mjpeg));
  ASSERT_TRUE(back && back->switch_started);
  ASSERT_TRUE(rig.wait_for([&] {
    return !rig.mode_events().empty() && rig.mode_events().back().first.starts_with("ready:");
  }));
  EXPECT_EQ(rig.mode_events(), (E{{"switching:mjpeg", back->transition_id},
                                  {"changed:mjpeg", back->transition_id},
                                  {"ready:mjpeg", back->transition_id}}));
  EXPECT_EQ(viewer->closes.load(), 1);
  EXPECT_EQ(store->get_app_config()->stream.mode, config::StreamMode::mjpeg);
}

TEST(CodecConstraints, FollowTheRtspAndRustDeskSettings) {
  using V = VideoCodecType;
  struct Row {
    bool rtsp;
    config::RtspCodec rtsp_codec;
    bool rustdesk;
    std::vector<V> allowed;
    std::optional<V> locked;
    bool allow_mjpeg;
    std::string reason;
  };
  const std::vector<V> all{V::h264, V::h265, V::vp8, V::vp9};
  const Row rows[] = {
      {false, config::RtspCodec::h264, false, all, std::nullopt, true, "No codec lock active"},
      {false, config::RtspCodec::h264, true, all, std::nullopt, false,
       "RustDesk enabled, MJPEG disabled"},
      {true,
       config::RtspCodec::h264,
       false,
       {V::h264},
       V::h264,
       false,
       "RTSP enabled with codec lock (H264)"},
      {true,
       config::RtspCodec::h265,
       true,
       {V::h265},
       V::h265,
       false,
       "RTSP enabled with codec lock (H265) and RustDesk enabled"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    config::AppConfig c;
    c.rtsp.enabled = row.rtsp;
    c.rtsp.codec = row.rtsp_codec;
    c.rustdesk.enabled = row.rustdesk;
    auto got = compute_codec_constraints(c);
    EXPECT_EQ(got.allowed_codecs, row.allowed);
    EXPECT_EQ(got.locked_codec, row.locked);
    EXPECT_EQ(got.allow_mjpeg, row.allow_mjpeg);
    EXPECT_EQ(got.rtsp_enabled, row.rtsp);
    EXPECT_EQ(got.rustdesk_enabled, row.rustdesk);
    EXPECT_EQ(got.reason, row.reason);
  }
}

TEST(CodecConstraints, EnforcementMovesTheStreamIntoLine) {
  WebRtcRig rig;
  rig.camera();
  test::TempDir dir;
  auto db = test::open_test_database(dir.path());
  ASSERT_TRUE(db);
  auto store = std::make_shared<config::ConfigStore>(*db);
  ASSERT_TRUE(rig.run(store->load_app_config()));
  rig.manager->set_config_store(store);
  rig.run(init_stream_manager(rig.manager, config::StreamMode::mjpeg));
  EXPECT_EQ(current_codec_constraints(*rig.manager).reason, "No codec lock active");
  EXPECT_EQ(rig.run(enforce_codec_constraints(rig.manager)).value(), std::nullopt);

  ASSERT_TRUE(
      rig.run(store->update_app_config([](config::AppConfig& c) { c.rustdesk.enabled = true; })));
  EXPECT_EQ(rig.run(enforce_codec_constraints(rig.manager)).value(),
            "Auto-switched from MJPEG to h264 due to codec lock");
  ASSERT_TRUE(rig.wait_for([&] { return !rig.all<StreamModeReady>().empty(); }));
  EXPECT_EQ(rig.manager->mode(), config::StreamMode::webrtc);

  ASSERT_TRUE(rig.run(rig.webrtc->set_video_codec(VideoCodecType::vp9)));
  ASSERT_TRUE(rig.run(store->update_app_config([](config::AppConfig& c) {
    c.rtsp.enabled = true;
    c.rtsp.codec = config::RtspCodec::h264;
  })));
  EXPECT_EQ(rig.run(enforce_codec_constraints(rig.manager)).value(),
            "Auto-switched codec from vp9 to h264 due to codec lock");
  EXPECT_EQ(rig.run(rig.webrtc->video_codec()), VideoCodecType::h264);
}

TEST(WebRtcSessions, ASessionThatNeverConnectsIsClosedAndHoldsNobodyBack) {
  WebRtcRig rig([](webrtc::WebRtcStreamerEnv& env) {
    env.connect_limit = std::chrono::milliseconds(1500);
    env.watch_period = std::chrono::milliseconds(100);
  });
  rig.camera();
  rig.run(init_stream_manager(rig.manager, config::StreamMode::webrtc));
  rig.run(sync_webrtc_capture_source(rig.manager, "test"));
  // A viewer that does connect, fed from the same pipeline.
  auto viewer = std::make_shared<FakeSession>("viewer");
  ASSERT_TRUE(rig.run(rig.webrtc->add_session(viewer)));
  // A browser that asked for a session and never sent its offer.
  auto id = rig.run(rig.webrtc->create_session());
  ASSERT_TRUE(id);
  auto silent =
      std::dynamic_pointer_cast<webrtc::UniversalSession>(rig.run(rig.webrtc->find_session(*id)));
  ASSERT_TRUE(silent);
  EXPECT_EQ(rig.run(rig.webrtc->session_count()), 2u);

  // The viewer gets every frame while the silent session's frames are dropped and counted.
  {
    std::lock_guard lock(viewer->mutex);
    ASSERT_TRUE(viewer->receiver);
    EXPECT_EQ(frames_of(*viewer->receiver, 20).size(), 20u);
  }
  EXPECT_GT(silent->video_stats().dropped_unconnected, 0u);
  EXPECT_EQ(silent->video_stats().frames_sent, 0u);

  // Past the limit it is closed and leaves the registry; the viewer keeps its stream.
  ASSERT_TRUE(rig.wait_for([&] { return rig.run(rig.webrtc->session_count()) == 1u; }));
  EXPECT_EQ(silent->connection_state(), SessionConnectionState::Closed);
  EXPECT_FALSE(rig.run(rig.webrtc->find_session(*id)));
  {
    std::lock_guard lock(viewer->mutex);
    EXPECT_EQ(frames_of(*viewer->receiver, 5).size(), 5u);
  }
  EXPECT_EQ(viewer->closes.load(), 0);
}

TEST(WebRtcSessions, ASessionEndsWithTheLoginThatMadeIt) {
  auth::SessionStore logins{3600};
  WebRtcRig rig(
      [](webrtc::WebRtcStreamerEnv& env) { env.watch_period = std::chrono::milliseconds(100); });
  rig.webrtc->set_session_hooks(
      {.login_ended = [logins](std::string id) { return logins.wait_until_ended(std::move(id)); }});
  rig.camera();
  rig.run(init_stream_manager(rig.manager, config::StreamMode::webrtc));
  rig.run(sync_webrtc_capture_source(rig.manager, "test"));
  auto mine = rig.run(logins.create_auth_session("admin"));
  auto other = rig.run(logins.create_auth_session("admin"));
  ASSERT_TRUE(mine && other);
  auto ended = rig.run(rig.webrtc->create_session(mine->id));
  auto kept = rig.run(rig.webrtc->create_session(other->id));
  auto unowned = rig.run(rig.webrtc->create_session());
  ASSERT_TRUE(ended && kept && unowned);
  auto closed_early = rig.run(rig.webrtc->create_session(other->id));
  ASSERT_TRUE(closed_early);
  ASSERT_TRUE(rig.run(rig.webrtc->close_session(*closed_early, "test")));
  EXPECT_EQ(rig.run(rig.webrtc->session_count()), 3u);

  // A logout (or a login elsewhere, a password change) ends the login: its session closes.
  ASSERT_TRUE(rig.run(logins.delete_session(mine->id)));
  ASSERT_TRUE(rig.wait_for([&] { return !rig.run(rig.webrtc->find_session(*ended)); }));
  EXPECT_TRUE(rig.run(rig.webrtc->find_session(*kept)));
  EXPECT_TRUE(rig.run(rig.webrtc->find_session(*unowned)));
  // The other login's end closes only what is still open.
  ASSERT_TRUE(rig.run(logins.delete_session(other->id)));
  ASSERT_TRUE(rig.wait_for([&] { return rig.run(rig.webrtc->session_count()) == 1u; }));
  EXPECT_TRUE(rig.run(rig.webrtc->find_session(*unowned)));
}

// ---- device loss in WebRTC mode ----------------------------------------------------------------

/// A WebRTC-mode rig with one session playing from the camera; the camera's path.
std::string play_one_session(WebRtcRig& rig, const std::shared_ptr<FakeSession>& viewer) {
  auto path = rig.camera();
  rig.run(init_stream_manager(rig.manager, config::StreamMode::webrtc));
  rig.run(sync_webrtc_capture_source(rig.manager, "test"));
  EXPECT_TRUE(rig.run(rig.webrtc->add_session(viewer)));
  std::lock_guard lock(viewer->mutex);
  EXPECT_TRUE(viewer->receiver && frames_of(*viewer->receiver, 3).size() == 3u);
  return path;
}

TEST(WebRtcRecovery, ALostDeviceIsAwaitedAndTheSessionsPlayAgainFromItsNewNode) {
  using namespace std::chrono_literals;
  WebRtcRig rig;
  auto viewer = std::make_shared<FakeSession>("viewer");
  auto path = play_one_session(rig, viewer);

  rig.f.camera.unplug(path);
  ASSERT_TRUE(rig.wait_for([&] { return !rig.all<StreamDeviceLost>().empty(); }));
  auto lost = rig.all<StreamDeviceLost>().front();
  EXPECT_EQ(lost.kind, DeviceKind::video);
  EXPECT_EQ(lost.device, path);
  EXPECT_TRUE(rig.saw_state("device_lost/device_lost"));
  // Still looking after the first attempts failed: the fifth is announced too.
  ASSERT_TRUE(rig.wait_for([&] { return rig.all<StreamReconnecting>().size() >= 2; }, 10000ms));
  auto tries = rig.all<StreamReconnecting>();
  EXPECT_EQ(tries[0].attempt, 1u);
  EXPECT_EQ(tries[1].attempt, 5u);
  EXPECT_EQ(tries[1].device, path);
  EXPECT_EQ(viewer->closes.load(), 0) << "the session waits for the device";

  // The same camera comes back as video2.
  auto again = rig.add("video2", FakePlatform::uvc());
  rig.f.camera.start_picture(again, 100);
  ASSERT_TRUE(rig.wait_for([&] { return !rig.all<StreamRecovered>().empty(); }, 8000ms));
  EXPECT_EQ(rig.all<StreamRecovered>().front().device, again);
  EXPECT_EQ(rig.webrtc->capture_source()->device_path, again);
  EXPECT_EQ(rig.streamer->current_capture_config().device_path, again);
  EXPECT_EQ(rig.streamer->state(), StreamerState::Ready);
  EXPECT_FALSE(rig.streamer->recovery_in_progress());
  EXPECT_EQ(viewer->starts.load(), 2);
  EXPECT_EQ(viewer->closes.load(), 0);
  std::lock_guard lock(viewer->mutex);
  ASSERT_TRUE(viewer->receiver);
  EXPECT_EQ(frames_of(*viewer->receiver, 3).size(), 3u);
}

// Closed, a session's viewer would hear nothing until its ICE gave up: the sessions stay and
// play on from the pipeline rebuilt with the new settings, also after an apply that failed.
TEST(WebRtcStreamer, AVideoConfigChangeKeepsTheSessionsPlaying) {
  WebRtcRig rig;
  auto viewer = std::make_shared<FakeSession>("viewer");
  auto path = play_one_session(rig, viewer);
  const auto config = rig.streamer->current_capture_config();
  const std::uint32_t fps = config.fps == 15 ? 20 : 15;
  rig.collect();
  const auto said = rig.states().size();
  auto applied = rig.run(apply_video_config(
      rig.manager, path, config.format, config.resolution.width, config.resolution.height, fps));
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(rig.webrtc->video_settings().fps, fps);
  auto failed = rig.run(apply_video_config(rig.manager, "/dev/video9", config.format,
                                           config.resolution.width, config.resolution.height, 30));
  ASSERT_FALSE(failed);
  EXPECT_EQ(rig.webrtc->video_settings().fps, fps);

  EXPECT_EQ(rig.run(rig.webrtc->session_count()), 1u);
  EXPECT_EQ(viewer->closes.load(), 0);
  EXPECT_EQ(viewer->starts.load(), 3);
  {
    std::lock_guard lock(viewer->mutex);
    ASSERT_TRUE(viewer->receiver);
    EXPECT_EQ(frames_of(*viewer->receiver, 3).size(), 3u);
  }
  // Each apply's "device_busy" gives way to the streamer's own state, so consoles drop the
  // notice they showed meanwhile. A rebuilt pipeline also says "streaming" once its frames flow,
  // whenever that comes.
  rig.collect();
  auto states = rig.states();
  std::vector<std::string> applies;
  std::ranges::copy_if(states.begin() + static_cast<std::ptrdiff_t>(said), states.end(),
                       std::back_inserter(applies), [](const auto& s) { return s != "streaming"; });
  EXPECT_EQ(applies, (std::vector<std::string>{"device_busy", "ready", "device_busy", "ready"}));
}

// ---- the pipeline's capture state in WebRTC mode -----------------------------------------------

/// The state events of `device` as "state/reason", from `from` on.
std::vector<std::string> states_of(const WebRtcRig& rig, const std::string& device,
                                   std::size_t from = 0) {
  std::vector<std::string> out;
  auto all = rig.all<StreamStateChanged>();
  for (std::size_t i = from; i < all.size(); ++i)
    if (all[i].device == device)
      out.push_back(all[i].state + (all[i].reason ? "/" + *all[i].reason : ""));
  return out;
}

// A capture dongle whose source goes dark stops its frames: the viewers hear it from the
// pipeline, once, with the device; the device info calls the capture offline until the picture
// is back, and the same session plays on.
TEST(WebRtcSignal, ALossOfSignalIsPublishedAndTheCaptureIsOfflineUntilItEnds) {
  WebRtcRig rig;
  auto viewer = std::make_shared<FakeSession>("viewer");
  auto path = play_one_session(rig, viewer);
  ASSERT_TRUE(rig.wait_for([&] { return rig.saw_state("streaming"); }));
  EXPECT_TRUE(rig.run(collect_video_info(rig.manager)).online);

  rig.f.camera.set_signal(path, false);
  ASSERT_TRUE(rig.wait_for([&] { return rig.saw_state("no_signal/uvc_capture_stall"); }));
  auto lost = rig.all<StreamStateChanged>().back();
  EXPECT_EQ(lost.device, path);
  EXPECT_EQ(lost.next_retry_ms, 2000u);
  auto info = rig.run(collect_video_info(rig.manager));
  EXPECT_FALSE(info.online);
  EXPECT_EQ(info.error, "No video signal");
  // Time-outs and soft restarts go on meanwhile; the viewers are not told again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  rig.collect();
  auto during = states_of(rig, path);
  EXPECT_EQ(std::ranges::count(during, "no_signal/uvc_capture_stall"), 1)
      << fmt::format("{}", fmt::join(during, " "));

  auto before = rig.all<StreamStateChanged>().size();
  rig.f.camera.set_signal(path, true);
  ASSERT_TRUE(rig.wait_for([&] { return !states_of(rig, path, before).empty(); }));
  EXPECT_EQ(states_of(rig, path, before), std::vector<std::string>{"streaming"});
  info = rig.run(collect_video_info(rig.manager));
  EXPECT_TRUE(info.online);
  EXPECT_FALSE(info.error);
  EXPECT_EQ(viewer->starts.load(), 1) << "the session was never re-attached";
  std::lock_guard lock(viewer->mutex);
  ASSERT_TRUE(viewer->receiver);
  while (viewer->receiver->try_recv()) {
  }
  EXPECT_EQ(frames_of(*viewer->receiver, 3).size(), 3u);
}

// Both capture paths publish on one topic with one record of the last event: a new pipeline's
// "streaming" after the streamer's "device_busy" (a settings apply) is heard, so no notice stays.
TEST(WebRtcSignal, APipelinesStreamingAfterTheStreamersBusyIsPublished) {
  WebRtcRig rig;
  auto viewer = std::make_shared<FakeSession>("viewer");
  auto path = play_one_session(rig, viewer);
  ASSERT_TRUE(rig.wait_for([&] { return rig.saw_state("streaming"); }));
  rig.streamer->set_state_and_publish(StreamerState::DeviceBusy);
  rig.streamer->set_state(StreamerState::Ready);
  ASSERT_TRUE(rig.wait_for([&] { return rig.states().back() == "device_busy"; }));
  // What a saved capture setting does on the WebRTC side: a new pipeline for new sessions.
  rig.run(rig.webrtc->close_all_and_release());
  auto again = std::make_shared<FakeSession>("again");
  ASSERT_TRUE(rig.run(rig.webrtc->add_session(again)));
  ASSERT_TRUE(rig.wait_for([&] { return rig.states().back() == "streaming"; }))
      << fmt::format("{}", fmt::join(rig.states(), " "));
  EXPECT_EQ(rig.all<StreamStateChanged>().back().device, path);
}

// A console opened after the last viewer left has not heard the loss: the new pipeline says it
// again, though it repeats the last event.
TEST(WebRtcSignal, ANewPipelineRepeatsTheLossOfSignal) {
  WebRtcRig rig;
  auto viewer = std::make_shared<FakeSession>("viewer");
  auto path = play_one_session(rig, viewer);
  rig.f.camera.set_signal(path, false);
  auto lost = [&] {
    return std::ranges::count(states_of(rig, path), "no_signal/uvc_capture_stall");
  };
  ASSERT_TRUE(rig.wait_for([&] { return lost() == 1; }));
  rig.run(rig.webrtc->close_all_and_release());
  auto again = std::make_shared<FakeSession>("again");
  ASSERT_TRUE(rig.run(rig.webrtc->add_session(again)));
  ASSERT_TRUE(rig.wait_for([&] { return lost() == 2; }))
      << fmt::format("{}", fmt::join(states_of(rig, path), " "));
}

TEST(WebRtcRecovery, AStopEndsTheWaitWithoutARecovery) {
  WebRtcRig rig;
  auto viewer = std::make_shared<FakeSession>("viewer");
  auto path = play_one_session(rig, viewer);
  rig.f.camera.unplug(path);
  ASSERT_TRUE(rig.wait_for([&] { return !rig.all<StreamReconnecting>().empty(); }));
  // What the stop of the stream does in WebRTC mode.
  rig.run(rig.webrtc->close_all_and_release());
  ASSERT_TRUE(rig.run(stop_video_streaming(rig.streamer)));
  ASSERT_TRUE(rig.wait_for([&] { return !rig.streamer->recovery_in_progress(); }));
  EXPECT_TRUE(rig.all<StreamRecovered>().empty());
  EXPECT_EQ(viewer->starts.load(), 1);
}

}  // namespace
}  // namespace tessery::video
