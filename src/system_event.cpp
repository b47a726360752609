#include "system_event.hpp"

#include "utils/json_writer.hpp"

#include <array>
#include <cstdio>

namespace tessery {
namespace {

constexpr std::array<std::string_view, std::variant_size_v<SystemEvent>> kTopics = {
    "stream.mode_switching", "stream.state_changed", "stream.config_changing",
    "stream.config_applied", "stream.device_lost",   "stream.reconnecting",
    "stream.recovered",      "stream.webrtc_ready",  "webrtc.ice_candidate",
    "webrtc.ice_complete",   "stream.stats_update",  "stream.mode_changed",
    "stream.mode_ready",     "msd.upload_progress",  "msd.download_progress",
    "system.device_info",    "error",
};

// Optional members that are written as null when absent.
template <class T>
void value_or_null(utils::JsonWriter& w, const std::optional<T>& v) {
  if (v)
    w.value(*v);
  else
    w.null();
}

void resolution(utils::JsonWriter& w, std::pair<std::uint32_t, std::uint32_t> r) {
  char buf[32];
  auto n = std::snprintf(buf, sizeof buf, "[%u,%u]", r.first, r.second);
  w.raw({buf, static_cast<std::size_t>(n)});
}

struct DataWriter {
  utils::JsonWriter& w;

  void operator()(const StreamModeSwitching& e) {
    w.key("transition_id").value(e.transition_id);
    w.key("to_mode").value(e.to_mode);
    w.key("from_mode").value(e.from_mode);
  }
  void operator()(const StreamStateChanged& e) {
    w.key("state").value(e.state);
    value_or_null(w.key("device"), e.device);
    if (e.reason) w.key("reason").value(*e.reason);
    if (e.next_retry_ms) w.key("next_retry_ms").value(*e.next_retry_ms);
  }
  void operator()(const StreamConfigChanging& e) {
    if (e.transition_id) w.key("transition_id").value(*e.transition_id);
    w.key("reason").value(e.reason);
  }
  void operator()(const StreamConfigApplied& e) {
    if (e.transition_id) w.key("transition_id").value(*e.transition_id);
    w.key("device").value(e.device);
    resolution(w.key("resolution"), e.resolution);
    w.key("format").value(e.format);
    w.key("fps").value(e.fps);
  }
  void operator()(const StreamDeviceLost& e) {
    w.key("kind").value(e.kind == DeviceKind::video ? "video" : "audio");
    w.key("device").value(e.device);
    w.key("reason").value(e.reason);
  }
  void operator()(const StreamReconnecting& e) {
    w.key("device").value(e.device);
    w.key("attempt").value(e.attempt);
  }
  void operator()(const StreamRecovered& e) { w.key("device").value(e.device); }
  void operator()(const StreamWebrtcReady& e) {
    if (e.transition_id) w.key("transition_id").value(*e.transition_id);
    w.key("codec").value(e.codec);
    w.key("hardware").value(e.hardware);
  }
  void operator()(const WebrtcIceCandidate& e) {
    w.key("session_id").value(e.session_id);
    w.key("candidate").raw(e.candidate.text.empty() ? std::string_view{"null"} : std::string_view{e.candidate.text});
  }
  void operator()(const WebrtcIceComplete& e) { w.key("session_id").value(e.session_id); }
  void operator()(const StreamStatsUpdate& e) {
    w.key("clients").value(e.clients);
    w.key("clients_stat").begin_object();
    for (auto& [client, stat] : e.clients_stat) {
      w.key(client).begin_object();
      w.key("id").value(stat.id);
      w.key("fps").value(stat.fps);
      w.key("connected_secs").value(stat.connected_secs);
      w.end_object();
    }
    w.end_object();
  }
  void operator()(const StreamModeChanged& e) {
    if (e.transition_id) w.key("transition_id").value(*e.transition_id);
    w.key("mode").value(e.mode);
    w.key("previous_mode").value(e.previous_mode);
  }
  void operator()(const StreamModeReady& e) {
    w.key("transition_id").value(e.transition_id);
    w.key("mode").value(e.mode);
  }
  void operator()(const MsdUploadProgress& e) {
    w.key("upload_id").value(e.upload_id);
    w.key("filename").value(e.filename);
    w.key("bytes_uploaded").value(e.bytes_uploaded);
    w.key("total_bytes").value(e.total_bytes);
    w.key("progress_pct").value(e.progress_pct);
  }
  void operator()(const MsdDownloadProgress& e) {
    w.key("download_id").value(e.download_id);
    w.key("url").value(e.url);
    w.key("filename").value(e.filename);
    w.key("bytes_downloaded").value(e.bytes_downloaded);
    value_or_null(w.key("total_bytes"), e.total_bytes);
    value_or_null(w.key("progress_pct"), e.progress_pct);
    w.key("status").value(e.status);
  }
  void operator()(const SystemDeviceInfo& e) {
    auto& d = e.info;
    w.key("video").begin_object();
    w.key("available").value(d.video.available);
    value_or_null(w.key("device"), d.video.device);
    value_or_null(w.key("format"), d.video.format);
    if (d.video.resolution)
      resolution(w.key("resolution"), *d.video.resolution);
    else
      w.key("resolution").null();
    w.key("fps").value(d.video.fps);
    w.key("online").value(d.video.online);
    w.key("stream_mode").value(d.video.stream_mode);
    w.key("config_changing").value(d.video.config_changing);
    value_or_null(w.key("error"), d.video.error);
    w.end_object();

    w.key("hid").begin_object();
    w.key("available").value(d.hid.available);
    w.key("backend").value(d.hid.backend);
    w.key("initialized").value(d.hid.initialized);
    w.key("online").value(d.hid.online);
    w.key("supports_absolute_mouse").value(d.hid.supports_absolute_mouse);
    w.key("keyboard_leds_enabled").value(d.hid.keyboard_leds_enabled);
    w.key("led_state").begin_object();
    w.key("num_lock").value(d.hid.led_state.num_lock);
    w.key("caps_lock").value(d.hid.led_state.caps_lock);
    w.key("scroll_lock").value(d.hid.led_state.scroll_lock);
    w.key("compose").value(d.hid.led_state.compose);
    w.key("kana").value(d.hid.led_state.kana);
    w.end_object();
    value_or_null(w.key("device"), d.hid.device);
    value_or_null(w.key("error"), d.hid.error);
    value_or_null(w.key("error_code"), d.hid.error_code);
    w.end_object();

    w.key("msd");
    if (!d.msd) {
      w.null();
    } else {
      auto& m = *d.msd;
      w.begin_object();
      w.key("available").value(m.available);
      w.key("mode").value(m.mode);
      w.key("connected").value(m.connected);
      value_or_null(w.key("image_id"), m.image_id);
      value_or_null(w.key("error"), m.error);
      w.end_object();
    }
    w.key("atx");
    if (!d.atx) {
      w.null();
    } else {
      auto& a = *d.atx;
      w.begin_object();
      w.key("available").value(a.available);
      w.key("backend").value(a.backend);
      w.key("initialized").value(a.initialized);
      w.key("power_on").value(a.power_on);
      value_or_null(w.key("error"), a.error);
      w.end_object();
    }
    w.key("audio");
    if (!d.audio) {
      w.null();
    } else {
      auto& a = *d.audio;
      w.begin_object();
      w.key("available").value(a.available);
      w.key("streaming").value(a.streaming);
      value_or_null(w.key("device"), a.device);
      w.key("quality").value(a.quality);
      value_or_null(w.key("error"), a.error);
      w.end_object();
    }
    w.key("ttyd").begin_object();
    w.key("available").value(d.ttyd.available);
    w.key("running").value(d.ttyd.running);
    w.end_object();
  }
  void operator()(const Error& e) { w.key("message").value(e.message); }
};

}  // namespace

std::string_view event_topic(const SystemEvent& event) noexcept { return kTopics[event.index()]; }

std::string serialize_system_event(const SystemEvent& event) {
  std::string out;
  out.reserve(128);
  utils::JsonWriter w{out};
  w.begin_object();
  w.key("event").value(event_topic(event));
  w.key("data").begin_object();
  std::visit(DataWriter{w}, event);
  w.end_object();
  w.end_object();
  return out;
}

}  // namespace tessery
