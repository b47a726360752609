#include "rustdesk/peer_session.hpp"

#include "rustdesk/messages.hpp"
#include "utils/log.hpp"

#include <sodium.h>

namespace tessery::rustdesk {
namespace {

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::rustdesk::connection");
  return *logger;
}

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

}  // namespace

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

Result<std::vector<std::vector<std::uint8_t>>> PeerSession::handle_frame(
    std::span<const std::uint8_t> body) {
  std::vector<std::vector<std::uint8_t>> out;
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
      out.push_back(std::move(*answer));
      break;
    }
    case PeerMessage::kPublicKey: {
      const auto& pk = message.public_key().asymmetric_value();
      const auto& sk = message.public_key().symmetric_value();
      log().info("Received PublicKey from peer: asymmetric_len={}, symmetric_len={}", pk.size(),
                 sk.size());
      if (pk.empty() && sk.empty())
        log().warn("Received EMPTY PublicKey - client may have failed signature verification!");
      if (pk.empty()) {
        log().warn("Client requested unencrypted session");
      } else if (pk.size() == 32 && !sk.empty()) {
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
      } else {
        log().debug("Received public key without symmetric value: {} bytes", pk.size());
      }
      PeerMessage hash;
      hash.mutable_hash()->set_text_1(device_id_);
      hash.mutable_hash()->set_text_2(challenge_);
      log().debug("Sending Hash message for password authentication (encrypted={})",
                  channel_.keyed());
      auto frame = sealed(hash);
      if (!frame) return std::unexpected(frame.error());
      out.push_back(std::move(*frame));
      break;
    }
    default:
      log().info("Received unhandled message type: {}", unhandled_name(message.union_case()));
      break;
  }
  return out;
}

}  // namespace tessery::rustdesk
