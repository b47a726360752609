#include "rustdesk/messages.hpp"

#include "rustdesk/wire_rules.hpp"

#include <google/protobuf/io/coded_stream.h>

namespace tessery::rustdesk {
namespace {

template <class M>
std::expected<M, std::string> parse_whole(std::span<const std::uint8_t> bytes, const char* what) {
  // The runtime would take a 32-bit value out of range and merge a message seen twice.
  std::optional<std::vector<std::uint8_t>> replaced;
  if (const auto* type = wire::find_type(M::default_instance().GetTypeName())) {
    auto checked = wire::normalize(*type, bytes);
    if (!checked) return std::unexpected(std::string("failed to decode ") + what);
    replaced = std::move(*checked);
    if (replaced) bytes = *replaced;
  }
  M message;
  google::protobuf::io::CodedInputStream input(bytes.data(), static_cast<int>(bytes.size()));
  input.SetRecursionLimit(100);
  if (!message.MergeFromCodedStream(&input) || !input.ConsumedEntireMessage() ||
      input.CurrentPosition() != static_cast<int>(bytes.size()))
    return std::unexpected(std::string("failed to decode ") + what);
  return message;
}

std::string as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_message(
    const google::protobuf::MessageLite& message) {
  auto size = message.ByteSizeLong();
  if (size > static_cast<std::size_t>(INT32_MAX))
    return std::unexpected(std::string("message of ") + std::to_string(size) +
                           " bytes is too large");
  std::vector<std::uint8_t> out(size);
  auto* end = message.SerializeWithCachedSizesToArray(out.data());
  if (static_cast<std::size_t>(end - out.data()) != size)
    return std::unexpected(std::string("failed to encode ") + message.GetTypeName());
  // The runtime writes fields by number; a one-of goes after the plain fields.
  if (const auto* type = wire::find_type(message.GetTypeName()))
    wire::order_one_of_last(*type, out);
  return out;
}

std::expected<RendezvousMessage, std::string> parse_rendezvous_message(
    std::span<const std::uint8_t> bytes) {
  return parse_whole<RendezvousMessage>(bytes, "RendezvousMessage");
}

std::expected<PeerMessage, std::string> parse_peer_message(std::span<const std::uint8_t> bytes) {
  return parse_whole<PeerMessage>(bytes, "PeerMessage");
}

std::expected<pb::IdPk, std::string> parse_id_pk(std::span<const std::uint8_t> bytes) {
  return parse_whole<pb::IdPk>(bytes, "IdPk");
}

std::string_view rendezvous_arm_name(RendezvousMessage::UnionCase arm) {
  switch (arm) {
    case RendezvousMessage::kPunchHoleRequest:
      return "PunchHoleRequest";
    case RendezvousMessage::kPunchHoleResponse:
      return "PunchHoleResponse";
    case RendezvousMessage::kSoftwareUpdate:
      return "SoftwareUpdate";
    case RendezvousMessage::kRelayResponse:
      return "RelayResponse";
    case RendezvousMessage::kTestNatRequest:
      return "TestNatRequest";
    case RendezvousMessage::kTestNatResponse:
      return "TestNatResponse";
    case RendezvousMessage::kPeerDiscovery:
      return "PeerDiscovery";
    case RendezvousMessage::kOnlineRequest:
      return "OnlineRequest";
    case RendezvousMessage::kOnlineResponse:
      return "OnlineResponse";
    case RendezvousMessage::kKeyExchange:
      return "KeyExchange";
    case RendezvousMessage::kHealthCheck:
      return "HealthCheck";
    default:
      return "Other";
  }
}

std::string_view register_pk_result_name(int result) {
  if (pb::RegisterPkResponse::Result_IsValid(result))
    return pb::RegisterPkResponse::Result_Name(static_cast<pb::RegisterPkResponse::Result>(result));
  return {};
}

RendezvousMessage build_register_id(std::string_view id, std::int32_t serial) {
  RendezvousMessage m;
  auto* r = m.mutable_register_id();
  r->set_id(std::string(id));
  r->set_serial(serial);
  return m;
}

RendezvousMessage build_register_pk(std::string_view id, std::span<const std::uint8_t> uuid,
                                    std::span<const std::uint8_t> public_key) {
  RendezvousMessage m;
  auto* r = m.mutable_register_pk();
  r->set_id(std::string(id));
  r->set_uuid(as_text(uuid));
  r->set_pk(as_text(public_key));
  return m;
}

RendezvousMessage build_punch_hole_sent(std::string_view socket_addr, std::string_view id,
                                        std::string_view relay_server, int nat_type) {
  RendezvousMessage m;
  auto* r = m.mutable_punch_hole_sent();
  r->set_socket_addr(std::string(socket_addr));
  r->set_id(std::string(id));
  r->set_relay_server(std::string(relay_server));
  r->set_nat_type(pb::NatType_IsValid(nat_type) ? static_cast<pb::NatType>(nat_type)
                                                : pb::UNKNOWN_NAT);
  r->set_version(std::string(kProtocolVersion));
  return m;
}

RendezvousMessage build_relay_response(std::string_view uuid, std::string_view socket_addr,
                                       std::string_view relay_server, std::string_view id) {
  RendezvousMessage m;
  auto* r = m.mutable_relay_response();
  r->set_socket_addr(std::string(socket_addr));
  r->set_uuid(std::string(uuid));
  r->set_relay_server(std::string(relay_server));
  r->set_id(std::string(id));
  r->set_version(std::string(kProtocolVersion));
  return m;
}

RendezvousMessage build_request_relay(std::string_view uuid, std::string_view relay_key,
                                      std::string_view socket_addr) {
  RendezvousMessage m;
  auto* r = m.mutable_request_relay();
  r->set_uuid(std::string(uuid));
  r->set_socket_addr(std::string(socket_addr));
  r->set_relay_key(std::string(relay_key));
  return m;
}

RendezvousMessage build_local_addr(std::string_view socket_addr, std::string_view local_addr,
                                   std::string_view relay_server, std::string_view id) {
  RendezvousMessage m;
  auto* r = m.mutable_local_addr();
  r->set_socket_addr(std::string(socket_addr));
  r->set_local_addr(std::string(local_addr));
  r->set_relay_server(std::string(relay_server));
  r->set_id(std::string(id));
  r->set_version(std::string(kProtocolVersion));
  return m;
}

}  // namespace tessery::rustdesk
