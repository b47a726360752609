#pragma once

#include <chrono>

namespace tessery::video::pipeline {

/// The monotonic time and the sleeps of the capture side. Tests give a clock whose sleeps only
/// advance its own time, so minutes of retries pass in milliseconds.
class PipelineClock {
public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~PipelineClock() = default;
  virtual time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

/// The real monotonic clock.
PipelineClock& system_pipeline_clock();

}  // namespace tessery::video::pipeline
