#pragma once

#include <string>
#include <vector>

namespace tessery::hid {

/// Device paths of the serial ports udev knows (tty devices with a node and a driving device; a
/// serial8250 port only when it opens at 9600 baud, as most of those are absent UARTs), sorted,
/// without duplicates; empty when udev is unavailable. Blocks: run it on the blocking pool.
std::vector<std::string> list_serial_ports();

}  // namespace tessery::hid
