#pragma once

#include "video/capture/capture_stream.hpp"

namespace tessery::video {

/// Frame capture's view of a stream's private parts; not for other areas.
struct CaptureAccess {
  static const v4l2::Fd& fd(const CaptureStream& s) { return s.fd_; }
  static const std::vector<std::vector<v4l2::PlaneMapping>>& buffers(const CaptureStream& s) {
    return s.buffers_;
  }
};

}  // namespace tessery::video
