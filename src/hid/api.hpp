#pragma once

#include "hid/controller.hpp"

#include <string>

namespace tessery::hid {

/// GET /api/hid/status: the bare object, keys in their fixed order, absent values as null.
std::string hid_status_json(const HidRuntimeState& state);

/// The `message` of a successful POST /api/hid/reset.
inline constexpr const char* kHidResetMessage = "HID state reset";

}  // namespace tessery::hid
