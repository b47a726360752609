/*
 * Supplies the default platform, built once on first use, and picks its V4L2 back-end.
 */
#include "video/platform.hpp"

#include "v4l2/raw.hpp"

namespace tessery::video {

v4l2::Raw& VideoPlatform::backend() const { return raw ? *raw : v4l2::system_raw(); }

const VideoPlatform& default_video_platform() {
  static const VideoPlatform platform;
  return platform;
}

}  // namespace tessery::video
