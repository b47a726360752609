/*
 * Implements the GPIO interfaces on libgpiod. open_gpio_chip wraps the raw chip in a shared
 * object, and each line requested from it holds a reference to that object, so the chip is closed
 * only after its last line is gone. Failures are turned into the system's error text, to which
 * callers add context.
 */
#include "atx/gpio.hpp"

#include <gpiod.h>

#include <cerrno>
#include <cstring>

namespace tessery::atx {
namespace {

std::string os_error(int error) { return std::strerror(error); }

// Declared ahead because the line class stores a shared pointer to the chip, while the chip class
// below creates lines.
class LibgpiodChip;

class LibgpiodLine final : public GpioLine {
 public:
  LibgpiodLine(std::shared_ptr<LibgpiodChip> chip, gpiod_line* line)
      : chip_(std::move(chip)), line_(line) {}
  // Runs before `chip_` is destroyed, so the line is released while its chip is still open.
  ~LibgpiodLine() override { gpiod_line_release(line_); }

  Result<void> set_value(int value) override {
    if (gpiod_line_set_value(line_, value) != 0) return fail(AppError::internal(os_error(errno)));
    return {};
  }
  Result<int> get_value() override {
    int value = gpiod_line_get_value(line_);
    // libgpiod answers 0 or 1, and -1 on failure; only the failure becomes an error.
    if (value < 0) return fail(AppError::internal(os_error(errno)));
    return value;
  }

 private:
  std::shared_ptr<LibgpiodChip> chip_;  // the line belongs to the chip's memory
  gpiod_line* line_;
};

// Must be owned by a shared_ptr before a line is requested, or shared_from_this throws;
// open_gpio_chip sees to that.
class LibgpiodChip final : public GpioChip, public std::enable_shared_from_this<LibgpiodChip> {
 public:
  explicit LibgpiodChip(gpiod_chip* chip) : chip_(chip) {}
  ~LibgpiodChip() override { gpiod_chip_close(chip_); }

  std::uint32_t line_count() const override { return gpiod_chip_num_lines(chip_); }

  Result<std::unique_ptr<GpioLine>> request_output(std::uint32_t offset,
                                                   const std::string& consumer,
                                                   int default_value) override {
    auto* line = gpiod_chip_get_line(chip_, offset);
    if (!line) return fail(AppError::internal(os_error(errno)));
    // The level is set as part of the request, so the line does not become an output at some other
    // value first. After a failure no LibgpiodLine exists, so nothing is released.
    if (gpiod_line_request_output(line, consumer.c_str(), default_value) != 0)
      return fail(AppError::internal(os_error(errno)));
    return std::make_unique<LibgpiodLine>(shared_from_this(), line);
  }

  Result<std::unique_ptr<GpioLine>> request_input(std::uint32_t offset,
                                                  const std::string& consumer) override {
    auto* line = gpiod_chip_get_line(chip_, offset);
    if (!line) return fail(AppError::internal(os_error(errno)));
    if (gpiod_line_request_input(line, consumer.c_str()) != 0)
      return fail(AppError::internal(os_error(errno)));
    return std::make_unique<LibgpiodLine>(shared_from_this(), line);
  }

 private:
  gpiod_chip* chip_;
};

}  // namespace

Result<std::shared_ptr<GpioChip>> open_gpio_chip(const std::string& path) {
  // libgpiod opens with O_CLOEXEC and checks that the node is a GPIO chip.
  gpiod_chip* chip = gpiod_chip_open(path.c_str());
  if (!chip)
    return fail(AppError::internal(fmt::format("GPIO chip open failed: {}", os_error(errno))));
  return std::make_shared<LibgpiodChip>(chip);
}

}  // namespace tessery::atx
