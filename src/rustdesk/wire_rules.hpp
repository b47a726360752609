#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

/// The wire rules of the RustDesk messages that the protobuf runtime does not keep by itself:
/// 32-bit values out of range are a decode error, a singular message or a one-of seen again
/// replaces the earlier one instead of merging with it (its strings still have to be UTF-8),
/// groups are skipped and not kept, unknown fields are kept grouped by field number, and a one-of
/// is written after the plain fields. The message types come from the schema compiled from our
/// .proto files.
namespace tessery::rustdesk::wire {

struct Type;

/// The type of that full name ("tessery.rustdesk.pb.PeerMessage"); none for an unknown name.
const Type* find_type(std::string_view full_name);

/// Checks `bytes` as a message of `type`, drops the occurrences that a later one replaces and the
/// groups, and puts the unknown fields last, by field number and then fixed32, fixed64, varint,
/// length-delimited (each kind in arrival order). Nothing when the input stands as it is; the
/// error on input that must not decode.
std::expected<std::optional<std::vector<std::uint8_t>>, std::string> normalize(
    const Type& type, std::span<const std::uint8_t> bytes);

/// Moves, in place and at every depth, each set one-of arm after the plain fields and before the
/// unknown fields. The input is a well-formed encoding of `type`.
void order_one_of_last(const Type& type, std::span<std::uint8_t> bytes);

}  // namespace tessery::rustdesk::wire
