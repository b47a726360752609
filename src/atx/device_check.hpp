#pragma once

#include "error.hpp"

#include <functional>
#include <string>

namespace tessery::atx {

/// The kind of node a configured path must be before anything opens it.
enum class DeviceKind { gpio_chip, hidraw, serial };

/// Nodes are checked before they are opened: opening some nodes has side effects (a watchdog
/// arms on open), so a path that names anything but a character device of the kind's driver is
/// refused. BadRequest "device '{path}' is not a character device" (or "is not a GPIO chip",
/// "a hidraw device", "a serial port").
using DeviceCheck = std::function<Result<void>(const std::string& path, DeviceKind kind)>;

Result<void> check_char_device(const std::string& path, DeviceKind kind);

}  // namespace tessery::atx
