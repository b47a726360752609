// The GStreamer side of a WebRTC session, built as the module "tessery-webrtc.so": the core
// reaches it only through tessery_webrtc_module().
#include "webrtc/session_module.hpp"

#include "utils/log.hpp"
#include "webrtc/rtp_packetizer.hpp"
#include "webrtc/universal_session.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <nice/debug.h>
#include <nice/interfaces.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <condition_variable>
#include <cstring>
#include <map>
#include <random>

namespace tessery::webrtc {
namespace {

utils::Logger& log() {
  static auto l = utils::get_logger("tessery::webrtc::session");
  return *l;
}

using video::codec::EncoderFormat;

std::uint32_t random_u32() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  return rng();
}

// Pipelines set playing and not yet torn down: while there are any, their streaming tasks run.
std::atomic<int> live_pipelines{0};

void ensure_gst() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    // The ICE agent's debug output names the TURN URI with its credentials: whatever GST_DEBUG
    // or G_MESSAGES_DEBUG ask, the WebRTC categories say no more than warnings and libnice
    // nothing.
    gst_debug_set_threshold_from_string("webrtc*:2", FALSE);
    nice_debug_disable(TRUE);
  });
}

struct ChosenFormat {
  int payload_type = -1;
  std::map<std::string, std::string> fmtp;
};

std::map<std::string, std::string> parse_fmtp(std::string_view params) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  while (pos < params.size()) {
    auto end = params.find(';', pos);
    if (end == std::string_view::npos) end = params.size();
    auto item = params.substr(pos, end - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    auto eq = item.find('=');
    if (eq != std::string_view::npos)
      out[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
    pos = end + 1;
  }
  return out;
}

// The offered payload type that suits our encoder best: for H.264 packetization mode 1,
// constrained baseline preferred (every browser decodes it); for VP9 profile 0.
ChosenFormat choose_format(const GstSDPMessage* sdp, SessionCodec codec) {
  ChosenFormat best;
  int best_score = -1;
  const auto name = encoding_name(codec);
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const GstSDPMedia* m = gst_sdp_message_get_media(sdp, i);
    if (std::string_view(gst_sdp_media_get_media(m)) != "video") continue;
    std::map<int, std::string> fmtps;
    std::vector<int> candidates;
    for (guint j = 0; j < gst_sdp_media_attributes_len(m); ++j) {
      const GstSDPAttribute* a = gst_sdp_media_get_attribute(m, j);
      if (!a->key || !a->value) continue;
      std::string_view key(a->key), value(a->value);
      auto space = value.find(' ');
      if (space == std::string_view::npos) continue;
      int pt = std::atoi(std::string(value.substr(0, space)).c_str());
      auto rest = value.substr(space + 1);
      if (key == "rtpmap") {
        auto slash = rest.find('/');
        auto enc = rest.substr(0, slash);
        if (enc.size() == name.size() &&
            std::equal(enc.begin(), enc.end(), name.begin(),
                       [](char x, char y) { return std::toupper(x) == y; }))
          candidates.push_back(pt);
      } else if (key == "fmtp") {
        fmtps[pt] = std::string(rest);
      }
    }
    for (int pt : candidates) {
      auto fmtp = parse_fmtp(fmtps[pt]);
      int score = 0;
      if (codec == EncoderFormat::H264) {
        if (fmtp["packetization-mode"] != "1") continue;
        const auto& profile = fmtp["profile-level-id"];
        if (profile.starts_with("42e0"))
          score = 3;
        else if (profile.starts_with("42"))
          score = 2;
        else
          score = 1;
      } else if (codec == EncoderFormat::VP9) {
        auto it = fmtp.find("profile-id");
        score = it == fmtp.end() || it->second == "0" ? 2 : -1;
      }
      if (score > best_score) {
        best_score = score;
        best.payload_type = pt;
        best.fmtp = std::move(fmtp);
      }
    }
    break;  // the first video section is ours
  }
  return best;
}

// The offered Opus payload type of the first audio section; -1 when the offer asks no audio.
int offered_opus(const GstSDPMessage* sdp) {
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const GstSDPMedia* m = gst_sdp_message_get_media(sdp, i);
    if (std::string_view(gst_sdp_media_get_media(m)) != "audio") continue;
    for (guint j = 0; j < gst_sdp_media_attributes_len(m); ++j) {
      const GstSDPAttribute* a = gst_sdp_media_get_attribute(m, j);
      if (!a->key || !a->value || std::string_view(a->key) != "rtpmap") continue;
      std::string_view value(a->value);
      auto space = value.find(' ');
      if (space == std::string_view::npos) continue;
      auto enc = value.substr(space + 1);
      if (enc.size() >= 10 && std::equal(enc.begin(), enc.begin() + 10, "opus/48000",
                                         [](char x, char y) { return std::tolower(x) == y; }))
        return std::atoi(std::string(value.substr(0, space)).c_str());
    }
    return -1;  // the first audio section is ours
  }
  return -1;
}

GstCaps* opus_caps(int payload_type, std::uint32_t ssrc) {
  return gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name",
                             G_TYPE_STRING, "OPUS", "payload", G_TYPE_INT, payload_type,
                             "clock-rate", G_TYPE_INT, 48000, "encoding-params", G_TYPE_STRING, "2",
                             "ssrc", G_TYPE_UINT, ssrc, nullptr);
}

GstCaps* rtp_caps(SessionCodec codec, const ChosenFormat& f, std::uint32_t ssrc) {
  GstCaps* caps = gst_caps_new_simple(
      "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING,
      std::string(encoding_name(codec)).c_str(), "payload", G_TYPE_INT, f.payload_type,
      "clock-rate", G_TYPE_INT, 90000, "ssrc", G_TYPE_UINT, ssrc, "rtcp-fb-nack", G_TYPE_BOOLEAN,
      TRUE, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE,
      nullptr);
  GstStructure* s = gst_caps_get_structure(caps, 0);
  for (const auto& [key, value] : f.fmtp)
    if (key == "packetization-mode" || key == "profile-level-id" ||
        key == "level-asymmetry-allowed" || key == "profile-id")
      gst_structure_set(s, key.c_str(), G_TYPE_STRING, value.c_str(), nullptr);
  return caps;
}

// Waits for a webrtcbin promise; the error text when it failed.
std::optional<std::string> wait_promise(GstPromise* promise, const GstStructure** reply) {
  GstPromiseResult r = gst_promise_wait(promise);
  if (r != GST_PROMISE_RESULT_REPLIED) return std::string("no reply");
  const GstStructure* s = gst_promise_get_reply(promise);
  if (reply) *reply = s;
  if (s && gst_structure_has_field(s, "error")) {
    GError* error = nullptr;
    gst_structure_get(s, "error", G_TYPE_ERROR, &error, nullptr);
    std::string text = error ? error->message : "error";
    if (error) g_error_free(error);
    return text;
  }
  return std::nullopt;
}

struct Gst {
  GstElement* pipeline = nullptr;
  GstElement* appsrc = nullptr;
  GstElement* webrtc = nullptr;
  std::vector<GstWebRTCDataChannel*> channels;
  std::unique_ptr<RtpPacketizer> packetizer;
  std::uint32_t rtp_time_base = random_u32();
  GstElement* audio_src = nullptr;  // none: the session has no Opus track
  std::uint8_t opus_payload_type = 0;
  std::uint32_t audio_ssrc = random_u32();
  std::uint16_t audio_sequence = static_cast<std::uint16_t>(random_u32());
  std::uint32_t audio_time = random_u32();
  bool audio_sent = false;
  std::mutex gather_mutex;
  std::condition_variable gathered;
  bool gathering_complete = false;
  std::size_t candidates_seen = 0;
};

class GstSession final : public UniversalSession {
 public:
  static std::shared_ptr<UniversalSession> create(SessionOptions options) {
    ensure_gst();
    return std::shared_ptr<GstSession>(new GstSession(std::move(options)));
  }
  ~GstSession() override { release(); }

  Result<SessionAnswer> negotiate(const std::string& offer_sdp) override;
  Result<> add_remote_candidate(std::uint32_t mline_index, const std::string& candidate) override;
  bool has_audio_track() const override;

 private:
  explicit GstSession(SessionOptions options) : UniversalSession(std::move(options)) {}

  Result<> write_video(const video::pipeline::EncodedFrame& frame,
                       std::span<const std::uint8_t> data) override;
  Result<> write_opus(std::span<const std::uint8_t> packet, std::uint32_t advance) override;
  void release() override;
  /// False with the reason in `error` when appsrc refused the packet.
  bool push_rtp(std::span<const std::uint8_t> packet, std::string& error);
  static void teardown(std::unique_ptr<Gst> g);

  friend struct GstCallbacks;

  std::mutex negotiate_mutex_;  // one negotiation or release at a time; taken before mutex_
  std::unique_ptr<Gst> gst_;    // under mutex_
  /// gst_'s webrtcbin, for the callbacks that must not take mutex_.
  std::atomic<void*> current_webrtc_{nullptr};
};

struct GstCallbacks {
  struct Data {
    std::weak_ptr<GstSession> self;
  };
  static gpointer make(const std::shared_ptr<GstSession>& s) { return new Data{s}; }
  static void destroy(gpointer data, GClosure*) { delete static_cast<Data*>(data); }
  static std::shared_ptr<GstSession> lock(gpointer data) {
    return static_cast<Data*>(data)->self.lock();
  }

  static void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto self = lock(data);
    if (!self || !candidate) return;
    IceCandidate c{candidate, std::nullopt, static_cast<std::uint16_t>(mline), std::nullopt};
    {
      std::lock_guard lock(self->mutex_);
      if (!self->answered_) {
        self->candidates_.push_back(std::move(c));
        if (self->gst_) {
          std::lock_guard g(self->gst_->gather_mutex);
          ++self->gst_->candidates_seen;
        }
        if (self->gst_) self->gst_->gathered.notify_all();
        return;
      }
    }
    if (self->options_.on_late_candidate) self->options_.on_late_candidate(self->id(), c);
  }

  static void on_gathering_state(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto self = lock(data);
    if (!self) return;
    GstWebRTCICEGatheringState state;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    bool answered = false;
    {
      std::lock_guard lock(self->mutex_);
      if (!self->gst_) return;
      {
        std::lock_guard g(self->gst_->gather_mutex);
        self->gst_->gathering_complete = true;
      }
      self->gst_->gathered.notify_all();
      answered = self->answered_;
    }
    if (answered && self->options_.on_gathering_done) self->options_.on_gathering_done(self->id());
  }

  static void on_connection_state(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto self = lock(data);
    if (!self) return;
    // A connection that a later offer replaced, or one being torn down, speaks no more. Not
    // under mutex_: webrtcbin calls this holding its own lock, which mutex_ holders may wait on.
    if (self->current_webrtc_.load() != webrtc) return;
    GstWebRTCPeerConnectionState state;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    if (state < GST_WEBRTC_PEER_CONNECTION_STATE_NEW ||
        state > GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED)
      return;
    self->set_state(static_cast<SessionConnectionState>(state));
  }

  static void on_peer_rtcp(GstElement* rtpbin, guint, guint, gpointer data) {
    auto self = lock(data);
    // Each RTCP packet from the viewer: webrtcbin itself never notices one that went silent.
    if (self && self->current_webrtc_.load() == GST_ELEMENT_PARENT(rtpbin))
      self->note_peer_report();
  }

  static void on_message_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    auto self = lock(data);
    if (!self || !bytes) return;
    gsize size = 0;
    auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
    std::lock_guard lock(self->mutex_);
    if (self->data_tx_) self->data_tx_->try_send(std::vector<std::uint8_t>(p, p + size));
  }

  static void on_channel_close(GstWebRTCDataChannel*, gpointer data) {
    auto self = lock(data);
    // webrtcbin does not notice a browser's close(); the data channel's end does.
    if (self && self->state_.load() == SessionConnectionState::Connected)
      self->set_state(SessionConnectionState::Disconnected);
  }

  static void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    auto self = lock(data);
    if (!self) return;
    g_signal_connect_data(channel, "on-message-data", G_CALLBACK(on_message_data), make(self),
                          destroy, GConnectFlags(0));
    g_signal_connect_data(channel, "on-close", G_CALLBACK(on_channel_close), make(self), destroy,
                          GConnectFlags(0));
    std::lock_guard lock(self->mutex_);
    if (self->gst_) self->gst_->channels.push_back(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel)));
  }

  static GstPadProbeReturn on_upstream_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    // A PLI or FIR from the browser comes up as a force-key-unit event; appsrc ignores it.
    if (event && gst_video_event_is_force_key_unit(event))
      if (auto self = lock(data)) self->request_keyframe_from_peer();
    return GST_PAD_PROBE_OK;
  }
  static void destroy_probe(gpointer data) { delete static_cast<Data*>(data); }

  static GstBusSyncReply on_bus(GstBus*, GstMessage* message, gpointer data) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR ||
        GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
      GError* error = nullptr;
      const bool is_error = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
      if (is_error)
        gst_message_parse_error(message, &error, nullptr);
      else
        gst_message_parse_warning(message, &error, nullptr);
      const char* source = GST_MESSAGE_SRC_NAME(message);
      log().debug("WebRTC pipeline {} from {}: {}", GST_MESSAGE_TYPE_NAME(message),
                  source ? source : "?", error ? error->message : "");
      if (error) g_error_free(error);
      // webrtcbin never notices a browser's close(); the SCTP association's end is the sign.
      if (is_error && source && std::string_view(source).starts_with("sctp"))
        if (auto self = lock(data);
            self && self->state_.load() == SessionConnectionState::Connected)
          self->set_state(SessionConnectionState::Disconnected);
    }
    // A dropped message is the handler's to release: kept, it holds its source element and,
    // through it, the whole peer connection with its sockets and threads.
    gst_message_unref(message);
    return GST_BUS_DROP;
  }
};

Result<SessionAnswer> GstSession::negotiate(const std::string& offer_sdp) {
  // A second offer for this session waits here; a close waits here too, so nothing below reads
  // a pipeline that a close or a later offer has freed.
  offered_.store(true);
  std::lock_guard negotiating(negotiate_mutex_);
  if (state_.load() == SessionConnectionState::Closed)
    return fail(AppError::not_found(fmt::format("Session not found: {}", options_.id)));
  // A later offer starts over: the earlier peer connection gives back all it holds first.
  std::unique_ptr<Gst> earlier;
  {
    std::lock_guard lock(mutex_);
    earlier = std::move(gst_);
    current_webrtc_.store(nullptr);
    data_tx_.reset();
  }
  teardown(std::move(earlier));
  {
    std::lock_guard lock(mutex_);
    candidates_.clear();
    answered_ = false;
  }
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new(&sdp);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(offer_sdp.data()),
                                   static_cast<guint>(offer_sdp.size()), sdp) != GST_SDP_OK ||
      gst_sdp_message_medias_len(sdp) == 0) {
    gst_sdp_message_free(sdp);
    return fail(AppError::video("Invalid SDP offer: the offer does not parse"));
  }
  auto format = choose_format(sdp, options_.codec);
  if (format.payload_type < 0) {
    gst_sdp_message_free(sdp);
    return fail(AppError::video(fmt::format("Invalid SDP offer: no {} video format offered",
                                            encoding_name(options_.codec))));
  }
  auto self = std::static_pointer_cast<GstSession>(shared_from_this());
  auto g = std::make_unique<Gst>();
  const std::uint32_t ssrc = random_u32();
  g->packetizer = std::make_unique<RtpPacketizer>(options_.codec,
                                                  static_cast<std::uint8_t>(format.payload_type),
                                                  ssrc, static_cast<std::uint16_t>(random_u32()));
  g->pipeline = gst_pipeline_new(nullptr);
  g->appsrc = gst_element_factory_make("appsrc", nullptr);
  g->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!g->pipeline || !g->appsrc || !g->webrtc) {
    gst_sdp_message_free(sdp);
    if (g->pipeline) gst_object_unref(g->pipeline);
    return fail(AppError::webrtc("GStreamer webrtcbin or appsrc is not installed"));
  }
  GstCaps* caps = rtp_caps(options_.codec, format, ssrc);
  g_object_set(g->appsrc, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp",
               TRUE, "min-latency", G_GINT64_CONSTANT(0), nullptr);
  g_object_set(g->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (options_.ice.stun_uri)
    g_object_set(g->webrtc, "stun-server", options_.ice.stun_uri->c_str(), nullptr);
  if (options_.ice.turn_uri) {
    gboolean added = FALSE;
    g_signal_emit_by_name(g->webrtc, "add-turn-server", options_.ice.turn_uri->c_str(), &added);
  }
  gst_bin_add_many(GST_BIN(g->pipeline), g->appsrc, g->webrtc, nullptr);
  GstPad* src_pad = gst_element_get_static_pad(g->appsrc, "src");
  GstPad* sink_pad = gst_element_request_pad_simple(g->webrtc, "sink_%u");
  bool linked = sink_pad && gst_pad_link(src_pad, sink_pad) == GST_PAD_LINK_OK;
  if (linked) {
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(sink_pad, "transceiver", &transceiver, nullptr);
    if (transceiver) {
      g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                   "do-nack", TRUE, "codec-preferences", caps, nullptr);
      gst_object_unref(transceiver);
    }
  }
  gst_pad_add_probe(src_pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, GstCallbacks::on_upstream_event,
                    GstCallbacks::make(self), GstCallbacks::destroy_probe);
  gst_caps_unref(caps);
  gst_object_unref(src_pad);
  if (sink_pad) gst_object_unref(sink_pad);
  if (!linked) {
    gst_sdp_message_free(sdp);
    gst_object_unref(g->pipeline);
    return fail(AppError::webrtc("Failed to link the video source to webrtcbin"));
  }
  if (const int opus = options_.audio ? offered_opus(sdp) : -1; opus >= 0) {
    // Our own Opus RTP, like the video: one 20 ms packet per RTP packet.
    g->audio_src = gst_element_factory_make("appsrc", nullptr);
    g->opus_payload_type = static_cast<std::uint8_t>(opus);
    GstCaps* acaps = opus_caps(opus, g->audio_ssrc);
    g_object_set(g->audio_src, "caps", acaps, "is-live", TRUE, "format", GST_FORMAT_TIME,
                 "do-timestamp", TRUE, "min-latency", G_GINT64_CONSTANT(0), nullptr);
    gst_bin_add(GST_BIN(g->pipeline), g->audio_src);
    GstPad* asrc = gst_element_get_static_pad(g->audio_src, "src");
    GstPad* asink = gst_element_request_pad_simple(g->webrtc, "sink_%u");
    const bool audio_linked = asink && gst_pad_link(asrc, asink) == GST_PAD_LINK_OK;
    if (audio_linked) {
      GstWebRTCRTPTransceiver* transceiver = nullptr;
      g_object_get(asink, "transceiver", &transceiver, nullptr);
      if (transceiver) {
        g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                     "codec-preferences", acaps, nullptr);
        gst_object_unref(transceiver);
      }
    }
    gst_caps_unref(acaps);
    gst_object_unref(asrc);
    if (asink) gst_object_unref(asink);
    if (!audio_linked) {
      gst_sdp_message_free(sdp);
      gst_object_unref(g->pipeline);
      return fail(AppError::webrtc("Failed to link the audio source to webrtcbin"));
    }
  }
  auto connect = [&](const char* signal, GCallback cb) {
    g_signal_connect_data(g->webrtc, signal, cb, GstCallbacks::make(self), GstCallbacks::destroy,
                          GConnectFlags(0));
  };
  connect("on-ice-candidate", G_CALLBACK(GstCallbacks::on_ice_candidate));
  connect("notify::ice-gathering-state", G_CALLBACK(GstCallbacks::on_gathering_state));
  connect("notify::connection-state", G_CALLBACK(GstCallbacks::on_connection_state));
  connect("on-data-channel", G_CALLBACK(GstCallbacks::on_data_channel));
  // A viewer that vanished (killed, its network cut) never says so, and webrtcbin keeps the
  // connection up: its RTCP reports stopping are the sign.
  if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(g->webrtc), "rtpbin")) {
    g_signal_connect_data(rtpbin, "on-ssrc-active", G_CALLBACK(GstCallbacks::on_peer_rtcp),
                          GstCallbacks::make(self), GstCallbacks::destroy, GConnectFlags(0));
    gst_object_unref(rtpbin);
  }
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(g->pipeline));
  gst_bus_set_sync_handler(bus, GstCallbacks::on_bus, GstCallbacks::make(self),
                           [](gpointer data) { delete static_cast<GstCallbacks::Data*>(data); });
  gst_object_unref(bus);

  // Only this negotiation and the release, which waits for it, free the pipeline: it is read
  // through `gp` until the end.
  Gst* gp = g.get();
  {
    // The data channel's first bytes may come as soon as the pipeline plays.
    auto [tx, rx] = utils::make_channel<std::vector<std::uint8_t>>(256);
    std::lock_guard lock(mutex_);
    data_tx_.emplace(std::move(tx));
    gst_ = std::move(g);
    current_webrtc_.store(gp->webrtc);
    restart_silence();  // the new connection's viewer has its own time to report
    asio::co_spawn(asio::make_strand(options_.executor), run_data_channel(self, std::move(rx)),
                   [](std::exception_ptr) {});
  }
  live_pipelines.fetch_add(1);
  gst_element_set_state(gp->pipeline, GST_STATE_PLAYING);

  // libnice leaves loopback out, and adding one address turns its own choice off: give it every
  // usable address.
  GObject* ice = nullptr;
  g_object_get(gp->webrtc, "ice-agent", &ice, nullptr);
  if (ice) {
    NiceAgent* agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent"))
      g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
      // Ports are never mapped on the owner's router unasked: no gateway search (SSDP).
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp"))
        g_object_set(agent, "upnp", FALSE, nullptr);
      GList* ips = nice_interfaces_get_local_ips(TRUE);
      for (GList* i = ips; i; i = i->next) {
        std::string ip = static_cast<const char*>(i->data);
        if (!usable_local_address(ip)) continue;
        NiceAddress address;
        if (nice_address_set_from_string(&address, ip.c_str()))
          nice_agent_add_local_address(agent, &address);
      }
      g_list_free_full(ips, g_free);
      g_object_unref(agent);
    }
    g_object_unref(ice);
  }

  auto* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(gp->webrtc, "set-remote-description", offer, promise);
  auto failed = wait_promise(promise, nullptr);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(offer);
  if (failed)
    return fail(AppError::video(fmt::format("Failed to set remote description: {}", *failed)));

  promise = gst_promise_new();
  g_signal_emit_by_name(gp->webrtc, "create-answer", nullptr, promise);
  const GstStructure* reply = nullptr;
  failed = wait_promise(promise, &reply);
  GstWebRTCSessionDescription* answer = nullptr;
  if (!failed && reply)
    gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
  gst_promise_unref(promise);
  if (failed || !answer)
    return fail(
        AppError::video(fmt::format("Failed to create answer: {}", failed.value_or("none"))));

  promise = gst_promise_new();
  g_signal_emit_by_name(gp->webrtc, "set-local-description", answer, promise);
  failed = wait_promise(promise, nullptr);
  gst_promise_unref(promise);
  gchar* text = gst_sdp_message_as_text(answer->sdp);
  SessionAnswer out{text, {}};
  g_free(text);
  gst_webrtc_session_description_free(answer);
  if (failed)
    return fail(AppError::video(fmt::format("Failed to set local description: {}", *failed)));

  {
    // Host candidates on this machine's addresses come within milliseconds; a STUN or TURN
    // server may take longer, and its candidates then trickle as events.
    // The host candidates come first and together; the answer goes out once they have been
    // quiet for a moment, and whatever comes later trickles as events.
    std::unique_lock lock(gp->gather_mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    std::size_t seen = 0;
    while (!gp->gathering_complete) {
      const bool woke = gp->gathered.wait_until(
          lock,
          std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(30)),
          [&] { return gp->gathering_complete || gp->candidates_seen != seen; });
      if (std::chrono::steady_clock::now() >= deadline) break;
      if (!woke && seen > 0) break;
      seen = gp->candidates_seen;
    }
  }
  std::lock_guard lock(mutex_);
  out.candidates = candidates_;
  answered_ = true;
  return out;
}

Result<> GstSession::add_remote_candidate(std::uint32_t mline, const std::string& candidate) {
  // A candidate line is a few hundred bytes; the ICE agent logs one it cannot parse whole.
  constexpr std::size_t kMaxCandidate = 4096;
  if (candidate.size() > kMaxCandidate)
    return fail(AppError::bad_request(fmt::format("ICE candidate too long ({} bytes, at most {})",
                                                  candidate.size(), kMaxCandidate)));
  GstElement* webrtc = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!gst_) return fail(AppError::bad_request("Session has no offer yet"));
    webrtc = GST_ELEMENT(gst_object_ref(gst_->webrtc));
  }
  // Outside mutex_: webrtcbin takes its own lock here, and calls us back holding it.
  g_signal_emit_by_name(webrtc, "add-ice-candidate", mline, candidate.c_str());
  gst_object_unref(webrtc);
  return {};
}

bool GstSession::push_rtp(std::span<const std::uint8_t> packet, std::string& error) {
  // Caller holds mutex_ and checked gst_.
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, packet.size(), nullptr);
  gst_buffer_fill(buffer, 0, packet.data(), packet.size());
  const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(gst_->appsrc), buffer);
  if (flow != GST_FLOW_OK) {
    error = gst_flow_get_name(flow);
    return false;
  }
  packets_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

Result<> GstSession::write_video(const video::pipeline::EncodedFrame& frame,
                                 std::span<const std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  if (!gst_) return fail(AppError::webrtc("the session is closed"));
  auto& g = *gst_;
  // The capture time, not a nominal step: a late frame keeps its place in time.
  const std::int64_t us = frame.capture_us != 0 ? frame.capture_us : frame.pts_ms * 1000;
  const auto ts = static_cast<std::uint32_t>(g.rtp_time_base + us * 9 / 100);
  std::string error;
  g.packetizer->packetize(data, frame.keyframe, ts, [&](std::span<const std::uint8_t> packet) {
    // The unit's other packets are not sent after one failed; their numbers stay used.
    if (error.empty()) push_rtp(packet, error);
  });
  if (!error.empty()) return fail(AppError::webrtc(error));
  return {};
}

bool GstSession::has_audio_track() const {
  std::lock_guard lock(mutex_);
  return gst_ && gst_->audio_src;
}

Result<> GstSession::write_opus(std::span<const std::uint8_t> packet, std::uint32_t advance) {
  std::lock_guard lock(mutex_);
  if (!gst_ || !gst_->audio_src) {
    log().error("Failed to write Opus sample: {}", "the session is closed");
    return fail(AppError::webrtc("Failed to write audio sample: the session is closed"));
  }
  auto& g = *gst_;
  const bool first = !g.audio_sent;
  if (!first) g.audio_time += advance;
  g.audio_sent = true;
  const std::uint16_t sequence = g.audio_sequence++;
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 12 + packet.size(), nullptr);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  std::uint8_t* p = map.data;
  p[0] = 0x80;
  p[1] = static_cast<std::uint8_t>((first ? 0x80 : 0) | g.opus_payload_type);  // talk-spurt start
  p[2] = static_cast<std::uint8_t>(sequence >> 8);
  p[3] = static_cast<std::uint8_t>(sequence);
  for (int i = 0; i < 4; ++i) {
    p[4 + i] = static_cast<std::uint8_t>(g.audio_time >> (24 - 8 * i));
    p[8 + i] = static_cast<std::uint8_t>(g.audio_ssrc >> (24 - 8 * i));
  }
  std::memcpy(p + 12, packet.data(), packet.size());
  gst_buffer_unmap(buffer, &map);
  const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(g.audio_src), buffer);
  if (flow != GST_FLOW_OK) {
    log().error("Failed to write Opus sample: {}", gst_flow_get_name(flow));
    return fail(
        AppError::webrtc(fmt::format("Failed to write audio sample: {}", gst_flow_get_name(flow))));
  }
  return {};
}

void GstSession::teardown(std::unique_ptr<Gst> g) {
  if (!g) return;
  gst_element_set_state(g->pipeline, GST_STATE_NULL);
  live_pipelines.fetch_sub(1);
  for (auto* c : g->channels) g_object_unref(c);
  gst_object_unref(g->pipeline);
}

void GstSession::release() {
  std::lock_guard negotiating(negotiate_mutex_);
  std::unique_ptr<Gst> g;
  {
    std::lock_guard lock(mutex_);
    g = std::move(gst_);
    current_webrtc_.store(nullptr);
    data_tx_.reset();
    keyframe_ = nullptr;
  }
  teardown(std::move(g));
}

void prepare_certificate() {
  ensure_gst();
  // A DTLS decoder without a certificate of its own takes the process's generated one, making it
  // on first use.
  if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr)) {
    gst_object_ref_sink(dtls);
    gst_object_unref(dtls);
  }
}

// A finished streaming or DTLS thread idles in GLib's pools for up to half a second (the
// unused ones for 15 s) and then ends on its own, maybe while the process exits, running its
// thread-exit clean-up beside the exit handlers and the leak checker. Ended here, before the
// process's end, nothing of GStreamer's is still running then.
void end_idle_threads() {
  ensure_gst();  // GStreamer still starting, at a stop during start-up, is waited for
  g_thread_pool_set_max_unused_threads(0);
  // Frees the streaming threads' pool, which waits for every task it runs: only with none left.
  if (live_pipelines.load() == 0) gst_task_cleanup_all();
  g_thread_pool_stop_unused_threads();
}

constexpr SessionModule kModule{GstSession::create, prepare_certificate, end_idle_threads};

}  // namespace
}  // namespace tessery::webrtc

extern "C" const tessery::webrtc::SessionModule* tessery_webrtc_module() {
  return &tessery::webrtc::kModule;
}
