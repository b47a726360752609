#pragma once

#include "hid/types.hpp"
#include "rustdesk/messages.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/// A peer's key and mouse messages as the HID controller's events. Pure functions.
namespace tessery::rustdesk {

/// Empty when the key has no HID counterpart; two events (down, up) for a full click.
std::vector<hid::KeyboardEvent> key_event_to_hid(const pb::PeerKeyEvent& event);

/// Absolute positions are scaled by the display size the peer was told and clamped to
/// 0..32767; empty for what the mouse cannot do.
std::vector<hid::MouseEvent> mouse_event_to_hid(const pb::PeerMouseEvent& event,
                                                std::uint32_t width, std::uint32_t height);

/// A control key's name, or its number when it has none.
std::string control_key_text(int key);
/// The key of the event as the log lines show it: "None", "Some(ControlKey(Alt))",
/// "Some(Chr(97))", "Some(Seq(\"ab\"))".
std::string key_text(const pb::PeerKeyEvent& event);
/// "[Shift, 80]".
std::string control_keys_text(const google::protobuf::RepeatedField<int>& keys);

/// The mouse message's event type: the low three bits of its mask.
inline int mouse_event_type(const pb::PeerMouseEvent& event) { return event.event_code() & 7; }

}  // namespace tessery::rustdesk
