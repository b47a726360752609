#include "system_event.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tessery {
namespace {

DeviceInfo sample_device_info() {
  DeviceInfo d;
  d.video = {true, "/dev/video0", "MJPEG", std::pair{1920u, 1080u}, 30, true, "mjpeg", false, std::nullopt};
  d.hid.backend = "none";
  d.hid.led_state.caps_lock = true;
  return d;
}

TEST(SystemEvent, JsonFormsAreExact) {
  StreamStatsUpdate two_clients{2, {{"a", {"a", 30, 5}}, {"b\"", {"b", 0, 1}}}};
  const std::pair<SystemEvent, std::string_view> cases[] = {
      {Error{"x"}, R"({"event":"error","data":{"message":"x"}})"},
      {StreamRecovered{"/dev/video0"}, R"({"event":"stream.recovered","data":{"device":"/dev/video0"}})"},
      {StreamConfigChanging{std::nullopt, "resolution"},
       R"({"event":"stream.config_changing","data":{"reason":"resolution"}})"},
      {StreamConfigChanging{"t1", "resolution"},
       R"({"event":"stream.config_changing","data":{"transition_id":"t1","reason":"resolution"}})"},
      {StreamStateChanged{"no_signal", std::nullopt, std::nullopt, std::nullopt},
       R"({"event":"stream.state_changed","data":{"state":"no_signal","device":null}})"},
      {StreamStateChanged{"device_lost", "/dev/video0", "gone", 1000},
       R"({"event":"stream.state_changed","data":{"state":"device_lost","device":"/dev/video0","reason":"gone","next_retry_ms":1000}})"},
      {StreamConfigApplied{std::nullopt, "/dev/video0", {1280, 720}, "YUYV", 60},
       R"({"event":"stream.config_applied","data":{"device":"/dev/video0","resolution":[1280,720],"format":"YUYV","fps":60}})"},
      {StreamDeviceLost{DeviceKind::audio, "hw:0", "unplugged"},
       R"({"event":"stream.device_lost","data":{"kind":"audio","device":"hw:0","reason":"unplugged"}})"},
      {StreamWebrtcReady{"t", "h264", true},
       R"({"event":"stream.webrtc_ready","data":{"transition_id":"t","codec":"h264","hardware":true}})"},
      {WebrtcIceCandidate{"s1", RawJson{R"({"candidate":"c","sdpMid":"0"})"}},
       R"({"event":"webrtc.ice_candidate","data":{"session_id":"s1","candidate":{"candidate":"c","sdpMid":"0"}}})"},
      {StreamStatsUpdate{}, R"({"event":"stream.stats_update","data":{"clients":0,"clients_stat":{}}})"},
      {two_clients,
       R"({"event":"stream.stats_update","data":{"clients":2,"clients_stat":{"a":{"id":"a","fps":30,"connected_secs":5},"b\"":{"id":"b","fps":0,"connected_secs":1}}}})"},
      {StreamModeChanged{std::nullopt, "webrtc", "mjpeg"},
       R"({"event":"stream.mode_changed","data":{"mode":"webrtc","previous_mode":"mjpeg"}})"},
      {StreamModeReady{"t", "webrtc"}, R"({"event":"stream.mode_ready","data":{"transition_id":"t","mode":"webrtc"}})"},
      {StreamModeSwitching{"t", "webrtc", "mjpeg"},
       R"({"event":"stream.mode_switching","data":{"transition_id":"t","to_mode":"webrtc","from_mode":"mjpeg"}})"},
      {MsdUploadProgress{"u", "a.iso", 5, 10, 50.5f},
       R"({"event":"msd.upload_progress","data":{"upload_id":"u","filename":"a.iso","bytes_uploaded":5,"total_bytes":10,"progress_pct":50.5}})"},
      {MsdUploadProgress{"u", "a.iso", 0, 0, std::nanf("")},
       R"({"event":"msd.upload_progress","data":{"upload_id":"u","filename":"a.iso","bytes_uploaded":0,"total_bytes":0,"progress_pct":null}})"},
      {MsdUploadProgress{"u", "f", 1, 3, 100.0f / 3.0f},
       R"({"event":"msd.upload_progress","data":{"upload_id":"u","filename":"f","bytes_uploaded":1,"total_bytes":3,"progress_pct":33.333332}})"},
      {MsdDownloadProgress{"d", "http://x/a.iso", "a.iso", 7, std::nullopt, std::nullopt, "downloading"},
       R"({"event":"msd.download_progress","data":{"download_id":"d","url":"http://x/a.iso","filename":"a.iso","bytes_downloaded":7,"total_bytes":null,"progress_pct":null,"status":"downloading"}})"},
      {StreamReconnecting{"/dev/video0", 3},
       R"({"event":"stream.reconnecting","data":{"device":"/dev/video0","attempt":3}})"},
      {WebrtcIceComplete{"s"}, R"({"event":"webrtc.ice_complete","data":{"session_id":"s"}})"},
      {Error{"tab\there \x01 \xc3\xa9"}, "{\"event\":\"error\",\"data\":{\"message\":\"tab\\there \\u0001 \xc3\xa9\"}}"},
      {SystemDeviceInfo{sample_device_info()},
       R"({"event":"system.device_info","data":{"video":{"available":true,"device":"/dev/video0","format":"MJPEG","resolution":[1920,1080],"fps":30,"online":true,"stream_mode":"mjpeg","config_changing":false,"error":null},"hid":{"available":false,"backend":"none","initialized":false,"online":false,"supports_absolute_mouse":false,"keyboard_leds_enabled":false,"led_state":{"num_lock":false,"caps_lock":true,"scroll_lock":false,"compose":false,"kana":false},"device":null,"error":null,"error_code":null},"msd":null,"atx":null,"audio":null,"ttyd":{"available":false,"running":false}}})"},
  };
  for (auto& [event, json] : cases) EXPECT_EQ(serialize_system_event(event), json);
}

TEST(SystemEvent, OptionalDeviceInfoSectionsAreObjectsWhenPresent) {
  auto d = sample_device_info();
  d.msd = DeviceInfo::Msd{true, "image", true, "img1", std::nullopt};
  d.atx = DeviceInfo::Atx{true, "gpio", true, false, "no chip"};
  d.audio = DeviceInfo::Audio{true, false, std::nullopt, "balanced", std::nullopt};
  auto json = serialize_system_event(SystemDeviceInfo{d});
  EXPECT_NE(json.find(R"("msd":{"available":true,"mode":"image","connected":true,"image_id":"img1","error":null},"atx":{"available":true,"backend":"gpio","initialized":true,"power_on":false,"error":"no chip"},"audio":{"available":true,"streaming":false,"device":null,"quality":"balanced","error":null},"ttyd")"),
            std::string::npos)
      << json;
}

}  // namespace
}  // namespace tessery
