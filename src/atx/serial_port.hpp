#pragma once

#include "error.hpp"
#include "hid/unique_fd.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace tessery::atx {

/// One open serial port, shared by the relays that use it; `mutex` serialises their frames.
struct SerialPort {
  std::string path;
  hid::UniqueFd fd;
  std::mutex mutex;
};

/// 8N1, raw, no flow control, any baud rate, exclusive (TIOCEXCL), DTR left as it is. Blocks.
/// Failure: Internal "Serial port open failed: {}".
Result<std::shared_ptr<SerialPort>> open_serial_port(const std::string& path,
                                                     std::uint32_t baud_rate);

/// Writes all bytes within 100 ms; the caller holds `port.mutex`. The error is the system's text.
Result<void> write_serial(SerialPort& port, std::span<const std::uint8_t> bytes);
/// Waits until the bytes have left the port.
Result<void> flush_serial(SerialPort& port);

}  // namespace tessery::atx
