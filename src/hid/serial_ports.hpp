#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessery::hid {

/// A device of udev's "tty" subsystem, as far as the serial-port listing looks at it.
struct TtyDevice {
  std::string name;                 // the kernel name, e.g. "ttyS0" or "rfcomm0"
  std::optional<std::string> node;  // the device node, when it has one
  bool has_parent = false;
  std::optional<std::string> parent_driver;
};

/// The serial ports among `devices`: those with a node and a parent device, and parentless ones
/// named "rfcomm*" (Bluetooth serial links are virtual devices); a serial8250 port only when
/// `opens` (at 9600 baud) holds for its node, as most of those are absent UARTs. Sorted, without
/// duplicates.
std::vector<std::string> select_serial_ports(const std::vector<TtyDevice>& devices,
                                             const std::function<bool(const std::string&)>& opens);

/// True when the node opens and takes 9600 baud.
bool opens_at_9600(const std::string& node);

/// The serial ports udev knows (see `select_serial_ports`); empty when udev is unavailable.
/// Blocks: run it on the blocking pool.
std::vector<std::string> list_serial_ports();

}  // namespace tessery::hid
