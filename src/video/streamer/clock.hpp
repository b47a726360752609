#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>

namespace v4l2 {
class Raw;
}

namespace tessery::video {

/// The time and the waits of the MJPEG capture loop. Tests give a clock whose waits only advance
/// its own time, so seconds of back-off pass in milliseconds.
class StreamerClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~StreamerClock() = default;
  virtual time_point now() = 0;
  /// Returns early once `stop` is set.
  virtual void sleep_for(std::chrono::milliseconds duration, const std::atomic<bool>& stop) = 0;
  /// poll() through the V4L2 seam.
  virtual int poll(v4l2::Raw& raw, pollfd* fds, nfds_t count,
                   std::chrono::milliseconds timeout) = 0;
};

StreamerClock& system_streamer_clock();

}  // namespace tessery::video
