#pragma once

#include "error.hpp"
#include "hid/types.hpp"
#include "rustdesk/identity.hpp"
#include "rustdesk/secure_channel.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace google::protobuf {
class MessageLite;
}
namespace tessery::rustdesk::pb {
class PeerMessage;
}

/// The message side of one peer connection, without sockets: each received frame body goes in,
/// the frame bodies to write come out (already sealed where the session has a key), and what the
/// connection must do beyond answering (check a login, drive the HID, change the video) is left
/// as actions to take.
namespace tessery::rustdesk {

enum class ConnectionState { pending, handshaking, active, closed };

/// The codec a peer is sent, in the protocol's numbering; AV1 is never produced.
enum class PeerCodec : std::uint8_t { h264 = 0, h265 = 1, vp8 = 2, vp9 = 3, av1 = 4 };
std::string_view peer_codec_name(PeerCodec codec);

/// A login request to check: the connection first waits out the delay of earlier failures.
struct LoginAttempt {
  std::string password;
};
struct KeyInput {
  std::vector<hid::KeyboardEvent> events;
  /// The first two events tap CapsLock, to follow the peer's lock state.
  bool caps_lock_tap = false;
};
struct MouseInput {
  std::vector<hid::MouseEvent> events;
};
/// Session options of a logged-in peer: 2..4 picks a bitrate preset; a codec it prefers; a
/// custom quality and frame rate, only noted.
struct OptionsChange {
  int image_quality = 0;
  std::optional<PeerCodec> preferred_codec;
  int custom_image_quality = 0;
  int fps = 0;
};
struct RefreshVideo {};
using SessionAction = std::variant<LoginAttempt, KeyInput, MouseInput, OptionsChange, RefreshVideo>;

/// What the login answer tells the peer and which codec it gets.
struct LoginContext {
  std::string hostname;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  /// Allowed by the stream's constraints and with an encoder, in H264, H265, VP8, VP9 order.
  std::array<bool, 4> capable{};
  /// The codec when none of the capable ones qualifies.
  PeerCodec fallback = PeerCodec::h264;
};

/// One message to send in answer, encoded. Those marked are sealed by the caller when it
/// writes them, under the lock every writer of the stream takes, so the nonces reach the wire in
/// the order they are drawn.
struct Answer {
  std::vector<std::uint8_t> body;
  bool seal = true;
};

class PeerSession {
 public:
  using Clock = std::chrono::steady_clock;

  PeerSession(std::string device_id, std::string device_password, SigningKeyPair signing);

  /// The unsealed SignedId that opens the session.
  Result<std::vector<std::uint8_t>> signed_id_frame() const;
  /// The answers to send; an error when the body is no PeerMessage (the connection ends).
  /// Actions to take are kept for `take_actions`.
  Result<std::vector<Answer>> handle_frame(std::span<const std::uint8_t> body);
  std::vector<SessionAction> take_actions();

  /// The proof a client sends: SHA-256(SHA-256(password ‖ device id) ‖ challenge), compared
  /// whole and in constant time. An empty device password admits no one.
  bool verify_password(std::span<const std::uint8_t> provided) const;
  /// The refusal for an empty or wrong password ("Empty Password", "Wrong Password").
  Result<std::vector<std::uint8_t>> login_error_frame(std::string_view text);
  /// After a good password: the session becomes active, the codec is chosen and the login
  /// answer built. Mouse positions are scaled by the size announced here.
  Result<std::vector<std::uint8_t>> login_success_frame(const LoginContext& context);
  /// The appliance's latency probe; none while one is outstanding or before login.
  Result<std::optional<std::vector<std::uint8_t>>> probe_frame();
  /// Seals one serialised message for sending (counter order is write order).
  std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plain) {
    return channel_.seal(plain);
  }

  ConnectionState state() const noexcept { return state_; }
  bool keyed() const noexcept { return channel_.keyed(); }
  const std::string& peer_id() const noexcept { return peer_id_; }
  const std::string& peer_name() const noexcept { return peer_name_; }
  /// The password challenge sent in Hash: random per connection, so a recorded login proof
  /// cannot be replayed on another connection.
  const std::string& challenge() const noexcept { return challenge_; }
  const BoxKeyPair& box_keypair() const noexcept { return box_; }
  SecureChannel& channel() noexcept { return channel_; }
  void set_state(ConnectionState state) noexcept { state_ = state; }
  PeerCodec codec() const noexcept { return codec_; }
  void set_codec(PeerCodec codec) noexcept { codec_ = codec; }
  std::uint32_t last_delay_ms() const noexcept { return last_delay_ms_; }
  void set_mouse_interval(Clock::duration interval) noexcept { mouse_interval_ = interval; }

 private:
  Result<std::vector<std::uint8_t>> sealed(const google::protobuf::MessageLite& message);
  Result<std::vector<Answer>> handle_test_delay(const pb::PeerMessage& message);
  void handle_misc(const pb::PeerMessage& message);
  void handle_key(const pb::PeerMessage& message);
  void handle_mouse(const pb::PeerMessage& message);

  std::string device_id_;
  std::string device_password_;
  std::string peer_id_;
  std::string peer_name_;
  std::string challenge_;
  SigningKeyPair signing_;
  BoxKeyPair box_;
  SecureChannel channel_;
  ConnectionState state_ = ConnectionState::handshaking;
  PeerCodec codec_ = PeerCodec::av1;
  std::vector<SessionAction> actions_;
  bool caps_lock_on_ = false;
  Clock::time_point last_mouse_move_ = Clock::now() - std::chrono::milliseconds(16);
  Clock::duration mouse_interval_ = std::chrono::milliseconds(16);
  std::uint32_t screen_width_ = 1920;
  std::uint32_t screen_height_ = 1080;
  std::optional<Clock::time_point> probe_sent_at_;
  std::uint32_t last_delay_ms_ = 0;
};

}  // namespace tessery::rustdesk
