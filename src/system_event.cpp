#include "system_event.hpp"

#include <array>
#include <charconv>
#include <cmath>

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

// One pass into a growing buffer, keys in a fixed order; no document tree.
class Writer {
public:
  Writer() { out_.reserve(128); }

  Writer& key(std::string_view k) {
    if (need_comma_) out_ += ',';
    str(k);
    out_ += ':';
    need_comma_ = false;
    return *this;
  }
  void begin() {
    if (need_comma_) out_ += ',';
    out_ += '{';
    need_comma_ = false;
  }
  void end() {
    out_ += '}';
    need_comma_ = true;
  }
  void str(std::string_view s) {
    out_ += '"';
    for (unsigned char c : s) {
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
          if (c < 0x20) {
            static constexpr char kHex[] = "0123456789abcdef";
            out_ += "\\u00";
            out_ += kHex[c >> 4];
            out_ += kHex[c & 0xf];
          } else {
            out_ += static_cast<char>(c);
          }
      }
    }
    out_ += '"';
    need_comma_ = true;
  }
  void uint(std::uint64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, end);
    need_comma_ = true;
  }
  void boolean(bool v) {
    out_ += v ? "true" : "false";
    need_comma_ = true;
  }
  void null() {
    out_ += "null";
    need_comma_ = true;
  }
  // Shortest form that reads back as the same float; never widened to double.
  void f32(float v) {
    if (!std::isfinite(v)) return null();
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, end);
    need_comma_ = true;
  }
  void raw(std::string_view json) {
    out_ += json.empty() ? std::string_view{"null"} : json;
    need_comma_ = true;
  }
  void pair(std::pair<std::uint32_t, std::uint32_t> p) {
    out_ += '[';
    need_comma_ = false;
    uint(p.first);
    out_ += ',';
    uint(p.second);
    out_ += ']';
  }

  template <class T, class F>
  void opt(const std::optional<T>& v, F&& write) {
    if (v)
      write(*v);
    else
      null();
  }
  void opt_str(const std::optional<std::string>& v) {
    opt(v, [this](const std::string& s) { str(s); });
  }

  std::string take() { return std::move(out_); }

private:
  std::string out_;
  bool need_comma_ = false;
};

struct DataWriter {
  Writer& w;

  void operator()(const StreamModeSwitching& e) {
    w.key("transition_id").str(e.transition_id);
    w.key("to_mode").str(e.to_mode);
    w.key("from_mode").str(e.from_mode);
  }
  void operator()(const StreamStateChanged& e) {
    w.key("state").str(e.state);
    w.key("device").opt_str(e.device);
    if (e.reason) w.key("reason").str(*e.reason);
    if (e.next_retry_ms) w.key("next_retry_ms").uint(*e.next_retry_ms);
  }
  void operator()(const StreamConfigChanging& e) {
    if (e.transition_id) w.key("transition_id").str(*e.transition_id);
    w.key("reason").str(e.reason);
  }
  void operator()(const StreamConfigApplied& e) {
    if (e.transition_id) w.key("transition_id").str(*e.transition_id);
    w.key("device").str(e.device);
    w.key("resolution").pair(e.resolution);
    w.key("format").str(e.format);
    w.key("fps").uint(e.fps);
  }
  void operator()(const StreamDeviceLost& e) {
    w.key("kind").str(e.kind == DeviceKind::video ? "video" : "audio");
    w.key("device").str(e.device);
    w.key("reason").str(e.reason);
  }
  void operator()(const StreamReconnecting& e) {
    w.key("device").str(e.device);
    w.key("attempt").uint(e.attempt);
  }
  void operator()(const StreamRecovered& e) { w.key("device").str(e.device); }
  void operator()(const StreamWebrtcReady& e) {
    if (e.transition_id) w.key("transition_id").str(*e.transition_id);
    w.key("codec").str(e.codec);
    w.key("hardware").boolean(e.hardware);
  }
  void operator()(const WebrtcIceCandidate& e) {
    w.key("session_id").str(e.session_id);
    w.key("candidate").raw(e.candidate.text);
  }
  void operator()(const WebrtcIceComplete& e) { w.key("session_id").str(e.session_id); }
  void operator()(const StreamStatsUpdate& e) {
    w.key("clients").uint(e.clients);
    w.key("clients_stat").begin();
    for (auto& [client, stat] : e.clients_stat) {
      w.key(client);
      w.begin();
      w.key("id").str(stat.id);
      w.key("fps").uint(stat.fps);
      w.key("connected_secs").uint(stat.connected_secs);
      w.end();
    }
    w.end();
  }
  void operator()(const StreamModeChanged& e) {
    if (e.transition_id) w.key("transition_id").str(*e.transition_id);
    w.key("mode").str(e.mode);
    w.key("previous_mode").str(e.previous_mode);
  }
  void operator()(const StreamModeReady& e) {
    w.key("transition_id").str(e.transition_id);
    w.key("mode").str(e.mode);
  }
  void operator()(const MsdUploadProgress& e) {
    w.key("upload_id").str(e.upload_id);
    w.key("filename").str(e.filename);
    w.key("bytes_uploaded").uint(e.bytes_uploaded);
    w.key("total_bytes").uint(e.total_bytes);
    w.key("progress_pct").f32(e.progress_pct);
  }
  void operator()(const MsdDownloadProgress& e) {
    w.key("download_id").str(e.download_id);
    w.key("url").str(e.url);
    w.key("filename").str(e.filename);
    w.key("bytes_downloaded").uint(e.bytes_downloaded);
    w.key("total_bytes").opt(e.total_bytes, [this](std::uint64_t v) { w.uint(v); });
    w.key("progress_pct").opt(e.progress_pct, [this](float v) { w.f32(v); });
    w.key("status").str(e.status);
  }
  void operator()(const SystemDeviceInfo& e) {
    auto& d = e.info;
    w.key("video").begin();
    w.key("available").boolean(d.video.available);
    w.key("device").opt_str(d.video.device);
    w.key("format").opt_str(d.video.format);
    w.key("resolution").opt(d.video.resolution, [this](auto p) { w.pair(p); });
    w.key("fps").uint(d.video.fps);
    w.key("online").boolean(d.video.online);
    w.key("stream_mode").str(d.video.stream_mode);
    w.key("config_changing").boolean(d.video.config_changing);
    w.key("error").opt_str(d.video.error);
    w.end();

    w.key("hid").begin();
    w.key("available").boolean(d.hid.available);
    w.key("backend").str(d.hid.backend);
    w.key("initialized").boolean(d.hid.initialized);
    w.key("online").boolean(d.hid.online);
    w.key("supports_absolute_mouse").boolean(d.hid.supports_absolute_mouse);
    w.key("keyboard_leds_enabled").boolean(d.hid.keyboard_leds_enabled);
    w.key("led_state").begin();
    w.key("num_lock").boolean(d.hid.led_state.num_lock);
    w.key("caps_lock").boolean(d.hid.led_state.caps_lock);
    w.key("scroll_lock").boolean(d.hid.led_state.scroll_lock);
    w.key("compose").boolean(d.hid.led_state.compose);
    w.key("kana").boolean(d.hid.led_state.kana);
    w.end();
    w.key("device").opt_str(d.hid.device);
    w.key("error").opt_str(d.hid.error);
    w.key("error_code").opt_str(d.hid.error_code);
    w.end();

    w.key("msd").opt(d.msd, [this](const DeviceInfo::Msd& m) {
      w.begin();
      w.key("available").boolean(m.available);
      w.key("mode").str(m.mode);
      w.key("connected").boolean(m.connected);
      w.key("image_id").opt_str(m.image_id);
      w.key("error").opt_str(m.error);
      w.end();
    });
    w.key("atx").opt(d.atx, [this](const DeviceInfo::Atx& a) {
      w.begin();
      w.key("available").boolean(a.available);
      w.key("backend").str(a.backend);
      w.key("initialized").boolean(a.initialized);
      w.key("power_on").boolean(a.power_on);
      w.key("error").opt_str(a.error);
      w.end();
    });
    w.key("audio").opt(d.audio, [this](const DeviceInfo::Audio& a) {
      w.begin();
      w.key("available").boolean(a.available);
      w.key("streaming").boolean(a.streaming);
      w.key("device").opt_str(a.device);
      w.key("quality").str(a.quality);
      w.key("error").opt_str(a.error);
      w.end();
    });
    w.key("ttyd").begin();
    w.key("available").boolean(d.ttyd.available);
    w.key("running").boolean(d.ttyd.running);
    w.end();
  }
  void operator()(const Error& e) { w.key("message").str(e.message); }
};

}  // namespace

std::string_view event_topic(const SystemEvent& event) noexcept { return kTopics[event.index()]; }

std::string serialize_system_event(const SystemEvent& event) {
  Writer w;
  w.begin();
  w.key("event").str(event_topic(event));
  w.key("data").begin();
  std::visit(DataWriter{w}, event);
  w.end();
  w.end();
  return w.take();
}

}  // namespace tessery
