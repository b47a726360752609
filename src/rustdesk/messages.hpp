#pragma once

#include "rustdesk/proto/message.pb.h"
#include "rustdesk/proto/rendezvous.pb.h"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

/// Encoding, parsing and the builders of the messages this program sends. Pure functions.
namespace tessery::rustdesk {

inline constexpr std::string_view kProtocolVersion = "0.2.2";

using pb::PeerMessage;
using pb::RendezvousMessage;

/// Exactly sized encoding; the error is the library's description.
std::expected<std::vector<std::uint8_t>, std::string> encode_message(
    const google::protobuf::MessageLite& message);

/// The whole input as one message (nesting limit 100); no partly decoded message is returned.
std::expected<RendezvousMessage, std::string> parse_rendezvous_message(
    std::span<const std::uint8_t> bytes);
std::expected<PeerMessage, std::string> parse_peer_message(std::span<const std::uint8_t> bytes);
std::expected<pb::IdPk, std::string> parse_id_pk(std::span<const std::uint8_t> bytes);

/// The name an unhandled rendezvous arm is logged with ("Other" for the ones that have none).
std::string_view rendezvous_arm_name(RendezvousMessage::UnionCase arm);
std::string_view register_pk_result_name(int result);

RendezvousMessage build_register_id(std::string_view id, std::int32_t serial);
RendezvousMessage build_register_pk(std::string_view id, std::span<const std::uint8_t> uuid,
                                    std::span<const std::uint8_t> public_key);
/// `nat_type` outside the named values is sent as UNKNOWN_NAT.
RendezvousMessage build_punch_hole_sent(std::string_view socket_addr, std::string_view id,
                                        std::string_view relay_server, int nat_type);
RendezvousMessage build_relay_response(std::string_view uuid, std::string_view socket_addr,
                                       std::string_view relay_server, std::string_view id);
RendezvousMessage build_request_relay(std::string_view uuid, std::string_view relay_key,
                                      std::string_view socket_addr);
RendezvousMessage build_local_addr(std::string_view socket_addr, std::string_view local_addr,
                                   std::string_view relay_server, std::string_view id);

}  // namespace tessery::rustdesk
