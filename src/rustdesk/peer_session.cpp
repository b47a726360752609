#include "rustdesk/peer_session.hpp"

#include "hid/keys.hpp"
#include "rustdesk/messages.hpp"
#include "rustdesk/peer_input.hpp"
#include "utils/log.hpp"

#include <sodium.h>

#include <algorithm>

namespace tessery::rustdesk {
namespace {

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::rustdesk::connection");
  return *logger;
}

using Bytes = std::vector<std::uint8_t>;

std::string random_challenge() {
  std::array<std::uint8_t, 12> raw;
  randombytes_buf(raw.data(), raw.size());
  return base64_encode(raw);
}

std::string_view unhandled_name(PeerMessage::UnionCase arm) {
  switch (arm) {
    case PeerMessage::kVideoFrame:
      return "VideoFrame";
    case PeerMessage::kHash:
      return "Hash";
    case PeerMessage::kAudioFrame:
      return "AudioFrame";
    case PeerMessage::kCursorData:
      return "CursorData";
    case PeerMessage::kCursorPosition:
      return "CursorPosition";
    case PeerMessage::kCursorId:
      return "CursorId";
    case PeerMessage::kFileAction:
      return "FileAction";
    case PeerMessage::kFileResponse:
      return "FileResponse";
    case PeerMessage::kSwitchSidesResponse:
      return "SwitchSidesResponse";
    case PeerMessage::kPointerDeviceEvent:
      return "PointerDeviceEvent";
    default:
      return "Other";
  }
}

std::optional<PeerCodec> preferred_codec(int prefer) {
  switch (prefer) {
    case pb::CodecPreference::VP9:
      return PeerCodec::vp9;
    case pb::CodecPreference::H264:
      return PeerCodec::h264;
    case pb::CodecPreference::H265:
      return PeerCodec::h265;
    case pb::CodecPreference::VP8:
      return PeerCodec::vp8;
    default:
      return std::nullopt;  // Auto, AV1: no switch
  }
}

using Digest = std::array<std::uint8_t, crypto_hash_sha256_BYTES>;

Digest sha256_of(std::string_view a, std::span<const std::uint8_t> b) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, reinterpret_cast<const std::uint8_t*>(a.data()), a.size());
  crypto_hash_sha256_update(&state, b.data(), b.size());
  Digest out;
  crypto_hash_sha256_final(&state, out.data());
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string_view peer_codec_name(PeerCodec codec) {
  switch (codec) {
    case PeerCodec::h264:
      return "H264";
    case PeerCodec::h265:
      return "H265";
    case PeerCodec::vp8:
      return "VP8";
    case PeerCodec::vp9:
      return "VP9";
    case PeerCodec::av1:
      return "AV1";
  }
  return "AV1";
}

PeerSession::PeerSession(std::string device_id, std::string device_password, SigningKeyPair signing)
    : device_id_(std::move(device_id)),
      device_password_(std::move(device_password)),
      challenge_(random_challenge()),
      signing_(std::move(signing)),
      box_(BoxKeyPair::generate()) {}

Result<std::vector<std::uint8_t>> PeerSession::signed_id_frame() const {
  PeerMessage message;
  auto signed_bytes = sign_id_pk(device_id_, box_.public_key, signing_);
  message.mutable_signed_id()->set_id(std::string(signed_bytes.begin(), signed_bytes.end()));
  auto encoded = encode_message(message);
  if (!encoded)
    return fail(AppError::internal(fmt::format("Failed to encode SignedId: {}", encoded.error())));
  return std::move(*encoded);
}

Result<std::vector<std::uint8_t>> PeerSession::sealed(
    const google::protobuf::MessageLite& message) {
  auto encoded = encode_message(message);
  if (!encoded)
    return fail(AppError::internal(fmt::format("Failed to encode: {}", encoded.error())));
  return channel_.seal(*encoded);
}

Result<std::vector<Answer>> PeerSession::handle_frame(std::span<const std::uint8_t> body) {
  std::vector<Answer> out;
  auto opened = channel_.open(body);
  if (!opened) {
    log().debug("Dropped a frame that does not open under the session key");
    return out;
  }
  auto parsed = parse_peer_message(*opened);
  if (!parsed) return fail(AppError::bad_request(parsed.error()));
  auto& message = *parsed;
  switch (message.union_case()) {
    case PeerMessage::UNION_NOT_SET:
      log().debug("Received empty message");
      break;
    case PeerMessage::kSignedId: {
      const auto& id = message.signed_id().id();
      log().info("Received SignedId from peer, id_len={}", id.size());
      // The peer's signature is not checked (its key is unknown here): the id serves logs only.
      std::string_view payload = id;
      if (payload.size() > 64) payload.remove_prefix(64);
      auto idpk =
          parse_id_pk({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
      if (!idpk) {
        log().warn("Failed to parse IdPk from SignedId");
      } else {
        log().info("Received SignedId from peer: id={}, pk_len={}", idpk->id(), idpk->pk().size());
        if (!idpk->id().empty()) peer_id_ = idpk->id();
      }
      auto answer = signed_id_frame();
      if (!answer) return std::unexpected(answer.error());
      out.push_back({std::move(*answer), false});  // the identity always goes out plain
      break;
    }
    case PeerMessage::kPublicKey: {
      const auto& pk = message.public_key().asymmetric_value();
      const auto& sk = message.public_key().symmetric_value();
      log().info("Received PublicKey from peer: asymmetric_len={}, symmetric_len={}", pk.size(),
                 sk.size());
      if (pk.empty() && sk.empty())
        log().warn("Received EMPTY PublicKey - client may have failed signature verification!");
      // No key at all asks for a plain session; a key of the wrong shape is no request for one,
      // and going on unencrypted would leave the peer sealing what we send in the clear.
      bool absent = pk.empty() && sk.empty();
      if (!absent && (pk.size() != 32 || sk.size() != 32 + crypto_box_MACBYTES))
        return fail(AppError::bad_request(fmt::format(
            "Malformed PublicKey: asymmetric_len={}, symmetric_len={}", pk.size(), sk.size())));
      if (pk.empty()) {
        log().debug("Client requested unencrypted session");
      } else {
        auto key = open_session_key({reinterpret_cast<const std::uint8_t*>(pk.data()), pk.size()},
                                    {reinterpret_cast<const std::uint8_t*>(sk.data()), sk.size()},
                                    box_.secret_key);
        if (key) {
          log().info("Session key negotiated successfully");
          channel_.set_key(*key);
          sodium_memzero(key->data(), key->size());
        } else {
          log().warn("Failed to decrypt session key: {}, falling back to unencrypted",
                     crypto_error_text(key.error()));
        }
      }
      PeerMessage hash;
      hash.mutable_hash()->set_text_1(device_id_);
      hash.mutable_hash()->set_text_2(challenge_);
      log().debug("Sending Hash message for password authentication (encrypted={})",
                  channel_.keyed());
      auto frame = encode_message(hash);
      if (!frame)
        return fail(AppError::internal(fmt::format("Failed to encode: {}", frame.error())));
      out.push_back({std::move(*frame)});
      break;
    }
    case PeerMessage::kLoginRequest: {
      const auto& request = message.login_request();
      log().debug("Received login request from {}", request.text_4());
      peer_id_ = request.text_4();
      peer_name_ = request.text_5();
      log().info("Login request from {} ({}), password_len={}", request.text_4(), request.text_5(),
                 request.password().size());
      if (state_ == ConnectionState::closed) break;  // a closed session stays closed
      actions_.push_back(LoginAttempt{request.password()});
      break;
    }
    case PeerMessage::kDelayProbe:
      return handle_test_delay(message);
    case PeerMessage::kMisc:
      handle_misc(message);
      break;
    case PeerMessage::kKeyEvent:
      if (state_ == ConnectionState::active) handle_key(message);
      break;
    case PeerMessage::kMouseEvent:
      if (state_ == ConnectionState::active) handle_mouse(message);
      break;
    case PeerMessage::kClipboard:
      if (state_ == ConnectionState::active) log().debug("Received clipboard data");
      break;
    default:
      log().info("Received unhandled message type: {}", unhandled_name(message.union_case()));
      break;
  }
  return out;
}

std::vector<SessionAction> PeerSession::take_actions() { return std::exchange(actions_, {}); }

bool PeerSession::verify_password(std::span<const std::uint8_t> provided) const {
  if (device_password_.empty()) return false;
  auto h1 = sha256_of(device_password_, bytes_of(device_id_));
  auto h2 = sha256_of(std::string_view(reinterpret_cast<const char*>(h1.data()), h1.size()),
                      bytes_of(challenge_));
  bool match =
      provided.size() == h2.size() && sodium_memcmp(provided.data(), h2.data(), h2.size()) == 0;
  sodium_memzero(h1.data(), h1.size());
  sodium_memzero(h2.data(), h2.size());
  if (match) {
    log().debug("Password verified with double hash");
    return true;
  }
  log().debug("Password mismatch: provided_len={}, expected_double_len={}", provided.size(), 32);
  return false;
}

Result<std::vector<std::uint8_t>> PeerSession::login_error_frame(std::string_view text) {
  PeerMessage message;
  message.mutable_login_response()->set_error(std::string(text));
  return sealed(message);
}

Result<std::vector<std::uint8_t>> PeerSession::login_success_frame(const LoginContext& context) {
  if (state_ == ConnectionState::closed) return fail(AppError::auth("The session is closed"));
  state_ = ConnectionState::active;
  constexpr std::array kOrder{PeerCodec::h264, PeerCodec::h265, PeerCodec::vp8, PeerCodec::vp9};
  std::optional<PeerCodec> chosen;
  for (std::size_t i = 0; i < kOrder.size() && !chosen; ++i)
    if (context.capable[i]) chosen = kOrder[i];
  if (!chosen) {
    log().warn("No allowed encoder available in priority order, falling back to {}",
               peer_codec_name(context.fallback));
    chosen = context.fallback;
  }
  codec_ = *chosen;
  log().info("Negotiated video codec: {}", peer_codec_name(codec_));
  log().info("Server encoding capabilities: H264={}, H265={}, VP8={}, VP9={}", context.capable[0],
             context.capable[1], context.capable[2], context.capable[3]);
  screen_width_ = context.width;
  screen_height_ = context.height;

  PeerMessage message;
  auto* info = message.mutable_login_response()->mutable_peer_info();
  info->set_text_1("tessery");
  info->set_hostname(context.hostname);
  info->set_text_3("Windows");
  auto* display = info->add_displays();
  display->set_width(static_cast<std::int32_t>(context.width));
  display->set_height(static_cast<std::int32_t>(context.height));
  display->set_name("KVM Display");
  display->set_flag_6(true);
  display->set_scale(1.0);
  info->set_text_7("1.4.5");
  auto* encoding = info->mutable_encoding();
  encoding->set_h264(context.capable[0]);
  encoding->set_h265(context.capable[1]);
  encoding->set_vp8(context.capable[2]);
  return sealed(message);
}

Result<std::optional<std::vector<std::uint8_t>>> PeerSession::probe_frame() {
  if (state_ != ConnectionState::active || probe_sent_at_) return std::optional<Bytes>{};
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  PeerMessage message;
  auto* probe = message.mutable_delay_probe();
  probe->set_stamp(ms);
  probe->set_value_3(last_delay_ms_);
  auto frame = sealed(message);
  if (!frame) return std::unexpected(frame.error());
  probe_sent_at_ = Clock::now();
  log().debug("TestDelay sent: time={}, last_delay={}ms", ms, last_delay_ms_);
  return std::optional<Bytes>{std::move(*frame)};
}

Result<std::vector<Answer>> PeerSession::handle_test_delay(const PeerMessage& message) {
  std::vector<Answer> out;
  const auto& probe = message.delay_probe();
  if (probe.flag()) {
    PeerMessage echo;
    echo.mutable_delay_probe()->set_stamp(probe.stamp());
    echo.mutable_delay_probe()->set_value_3(last_delay_ms_);
    auto frame = encode_message(echo);
    if (!frame) return fail(AppError::internal(fmt::format("Failed to encode: {}", frame.error())));
    out.push_back({std::move(*frame)});
    log().debug("TestDelay response sent: time={}, last_delay={}ms", probe.stamp(), last_delay_ms_);
    return out;
  }
  if (auto sent = std::exchange(probe_sent_at_, std::nullopt)) {
    auto rtt = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *sent);
    last_delay_ms_ = static_cast<std::uint32_t>(rtt.count());
    log().debug("TestDelay RTT measured: {}ms (from echoed time={})", last_delay_ms_,
                probe.stamp());
  }
  return out;
}

void PeerSession::handle_misc(const PeerMessage& message) {
  const auto& misc = message.misc();
  // Options and refreshes act on the shared video: nobody may before logging in.
  const bool active = state_ == ConnectionState::active;
  switch (misc.kind_case()) {
    case pb::MiscMessage::kOption: {
      if (!active) {
        log().debug("Session options before login ignored");
        break;
      }
      const auto& option = misc.option();
      OptionsChange change;
      change.image_quality = option.option_1();
      if (option.has_codec_preference()) {
        log().debug("Client codec preference: prefer={}",
                    static_cast<int>(option.codec_preference().prefer()));
        change.preferred_codec = preferred_codec(option.codec_preference().prefer());
      }
      change.custom_image_quality = option.option_6();
      change.fps = option.option_11();
      actions_.push_back(change);
      break;
    }
    case pb::MiscMessage::kSwitchDisplay:
      log().debug("Switch display request: {}", misc.switch_display().display());
      break;
    case pb::MiscMessage::kRefreshVideo:
      if (!misc.refresh_video()) break;
      log().debug("Video refresh requested");
      if (active) actions_.push_back(RefreshVideo{});
      break;
    case pb::MiscMessage::kVideoReceived:
      if (misc.video_received()) log().debug("Video received acknowledgement");
      break;
    default:
      log().debug("Unhandled misc message");
      break;
  }
}

void PeerSession::handle_key(const PeerMessage& message) {
  const auto& key = message.key_event();
  log().debug("Key event: down={}, press={}, chr={}, modifiers={}", key.down(), key.press(),
              key_text(key), control_keys_text(key.modifiers()));
  KeyInput input;
  bool caps = std::find(key.modifiers().begin(), key.modifiers().end(),
                        static_cast<int>(pb::ControlKey::CapsLock)) != key.modifiers().end();
  if (caps != caps_lock_on_) {
    caps_lock_on_ = caps;
    log().debug("CapsLock state changed to {}, sending CapsLock key", caps);
    input.events.push_back({hid::KeyEventType::down, 0, hid::kCapsLockKey});
    input.events.push_back({hid::KeyEventType::up, 0, hid::kCapsLockKey});
    input.caps_lock_tap = true;
  }
  auto converted = key_event_to_hid(key);
  if (converted.empty()) log().warn("Could not convert key event to HID: chr={}", key_text(key));
  for (auto& e : converted) {
    log().debug("Converted to HID: key=0x{:02x}, event_type={}, modifiers=0x{:02x}",
                hid::canonical_key_usage(e.key), e.type == hid::KeyEventType::down ? "Down" : "Up",
                e.modifiers);
    input.events.push_back(e);
  }
  if (!input.events.empty()) actions_.push_back(std::move(input));
}

void PeerSession::handle_mouse(const PeerMessage& message) {
  const auto& mouse = message.mouse_event();
  int type = mouse_event_type(mouse);
  if (type == 0 || type == 5) {
    auto now = Clock::now();
    if (now - last_mouse_move_ < mouse_interval_) return;
    last_mouse_move_ = now;
  }
  log().debug("Mouse event: x={}, y={}, mask={}", mouse.x(), mouse.y(), mouse.event_code());
  auto events = mouse_event_to_hid(mouse, screen_width_, screen_height_);
  if (!events.empty()) actions_.push_back(MouseInput{std::move(events)});
}

}  // namespace tessery::rustdesk
