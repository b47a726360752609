#pragma once

#include "atx/executor.hpp"
#include "config/sections.hpp"

#include <memory>
#include <mutex>

namespace tessery::atx {

/// The target's power LED on one GPIO input line. Calls block (ioctl): run them on the pool.
class LedSensor {
 public:
  LedSensor(config::AtxLedConfig config, AtxEnv env);
  ~LedSensor();

  /// Enabled and a chip given; otherwise the controller keeps no sensor.
  bool is_configured() const;
  Result<void> init();
  /// The LED state with `inverted` applied.
  Result<bool> read();
  void shutdown();
  const config::AtxLedConfig& config() const { return config_; }

 private:
  const config::AtxLedConfig config_;
  const AtxEnv env_;
  std::mutex mutex_;
  std::unique_ptr<GpioLine> line_;
  bool initialized_ = false;
};

}  // namespace tessery::atx
