#pragma once

#include "error.hpp"
#include "rustdesk/identity.hpp"
#include "rustdesk/secure_channel.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace google::protobuf {
class MessageLite;
}

/// The message side of one peer connection, without sockets: each received frame body goes in,
/// the frame bodies to write come out (already sealed where the session has a key).
namespace tessery::rustdesk {

enum class ConnectionState { pending, handshaking, active, closed };

class PeerSession {
 public:
  PeerSession(std::string device_id, std::string device_password, SigningKeyPair signing);

  /// The unsealed SignedId that opens the session.
  Result<std::vector<std::uint8_t>> signed_id_frame() const;
  /// Frames to send in answer; an error when the body is no PeerMessage (the connection ends).
  Result<std::vector<std::vector<std::uint8_t>>> handle_frame(std::span<const std::uint8_t> body);

  ConnectionState state() const noexcept { return state_; }
  bool keyed() const noexcept { return channel_.keyed(); }
  const std::string& peer_id() const noexcept { return peer_id_; }
  /// The password challenge sent in Hash: random per connection, so a recorded login proof
  /// cannot be replayed on another connection.
  const std::string& challenge() const noexcept { return challenge_; }
  const BoxKeyPair& box_keypair() const noexcept { return box_; }
  SecureChannel& channel() noexcept { return channel_; }
  void set_state(ConnectionState state) noexcept { state_ = state; }

 private:
  Result<std::vector<std::uint8_t>> sealed(const google::protobuf::MessageLite& message);

  std::string device_id_;
  std::string device_password_;
  std::string peer_id_;
  std::string challenge_;
  SigningKeyPair signing_;
  BoxKeyPair box_;
  SecureChannel channel_;
  ConnectionState state_ = ConnectionState::handshaking;
};

}  // namespace tessery::rustdesk
