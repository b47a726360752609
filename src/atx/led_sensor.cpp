/*
 * Reads the power LED through one GPIO input line. init checks the node, opens the chip and
 * requests the line; read turns its level into lit or unlit, and shutdown drops it. A mutex guards
 * the line, so a shutdown cannot take it away in the middle of a read.
 */
#include "atx/led_sensor.hpp"

#include "utils/log.hpp"

namespace tessery::atx {
namespace {

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::atx");
  return *logger;
}

}  // namespace

LedSensor::LedSensor(config::AtxLedConfig config, AtxEnv env)
    : config_(std::move(config)), env_(std::move(env)) {}

LedSensor::~LedSensor() {
  std::lock_guard lock{mutex_};
  line_.reset();
}

bool LedSensor::is_configured() const { return config_.enabled && !config_.gpio_chip.empty(); }

// Without a configuration this succeeds but leaves `line_` empty, so a later read still returns an
// error. The calls block on the caller's own thread.
Result<void> LedSensor::init() {
  if (!is_configured()) {
    log().debug("LED sensor not configured, skipping init");
    return {};
  }
  log().info("Initializing LED sensor on {} pin {}", config_.gpio_chip, config_.gpio_pin);
  auto checked = env_.check_device(config_.gpio_chip, DeviceKind::gpio_chip);
  if (!checked)
    return fail(
        AppError::internal(fmt::format("LED GPIO chip failed: {}", reason_of(checked.error()))));
  auto chip = env_.open_chip(config_.gpio_chip);
  if (!chip)
    return fail(
        AppError::internal(fmt::format("LED GPIO chip failed: {}", reason_of(chip.error()))));
  // Offsets start at 0, so a pin equal to the line count is already out of range.
  if (config_.gpio_pin >= (*chip)->line_count())
    return fail(AppError::internal(fmt::format("LED GPIO line {} failed: Offset {} is out of range",
                                               config_.gpio_pin, config_.gpio_pin)));
  auto line = (*chip)->request_input(config_.gpio_pin, "tessery-led");
  if (!line)
    return fail(
        AppError::internal(fmt::format("LED GPIO request failed: {}", reason_of(line.error()))));
  // Locked only to store the finished line; a read during the slow steps above does not wait for
  // them.
  std::lock_guard lock{mutex_};
  line_ = std::move(*line);
  initialized_ = true;
  log().debug("LED sensor initialized successfully");
  return {};
}

Result<bool> LedSensor::read() {
  std::lock_guard lock{mutex_};
  if (!line_) return fail(AppError::internal("LED sensor not initialized"));
  auto value = line_->get_value();
  if (!value)
    return fail(AppError::internal(fmt::format("LED read failed: {}", reason_of(value.error()))));
  bool lit = *value != 0;
  // With `inverted` set, level 0 means lit: value 0 gives lit = false and the result true.
  return config_.inverted ? !lit : lit;
}

void LedSensor::shutdown() {
  std::lock_guard lock{mutex_};
  line_.reset();
  initialized_ = false;
  log().debug("LED sensor shutdown complete");
}

}  // namespace tessery::atx
