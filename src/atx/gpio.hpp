#pragma once

#include "error.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tessery::atx {

/// One requested line of a GPIO chip. Calls block briefly (one ioctl): keep them off the I/O
/// threads. Dropping the line releases it.
class GpioLine {
 public:
  virtual ~GpioLine() = default;
  /// Errors carry the system's own text only; callers add their context.
  virtual Result<void> set_value(int value) = 0;
  virtual Result<int> get_value() = 0;
};

/// An open GPIO character device. Lines keep their chip alive.
class GpioChip {
 public:
  virtual ~GpioChip() = default;
  virtual std::uint32_t line_count() const = 0;
  virtual Result<std::unique_ptr<GpioLine>> request_output(std::uint32_t offset,
                                                           const std::string& consumer,
                                                           int default_value) = 0;
  virtual Result<std::unique_ptr<GpioLine>> request_input(std::uint32_t offset,
                                                          const std::string& consumer) = 0;
};

/// Opens a chip by path; failure is Internal "GPIO chip open failed: {}".
using GpioChipOpener = std::function<Result<std::shared_ptr<GpioChip>>(const std::string& path)>;

/// The chip through libgpiod (character-device interface, first version).
Result<std::shared_ptr<GpioChip>> open_gpio_chip(const std::string& path);

}  // namespace tessery::atx
