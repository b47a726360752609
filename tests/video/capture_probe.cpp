// A small client of our own capture stack for end-to-end tests: lists the capture devices below
// the given roots and captures frames from the best one, printing one line per finding.
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "video/capture/frame_capture.hpp"
#include "video/device/discovery.hpp"

int main(int argc, char** argv) {
  tessery::video::VideoPlatform platform;
  int frames = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--dev-root")
      platform.dev_root = argv[i + 1];
    else if (opt == "--sys-root")
      platform.sysfs_root = argv[i + 1];
    else if (opt == "--frames")
      frames = std::atoi(argv[i + 1]);
  }
  auto devices = tessery::video::enumerate_video_devices(platform);
  if (!devices) {
    fmt::print("error {}\n", devices.error().message());
    return 1;
  }
  for (const auto& d : *devices) {
    std::string formats;
    for (const auto& f : d.formats)
      formats +=
          fmt::format(" {}:{}", tessery::video::pixel_format_name(f.format), f.resolutions.size());
    fmt::print("device {} driver={} priority={} signal={} subdev={} formats={}\n", d.path, d.driver,
               d.priority, d.has_signal, d.subdev.value_or("-"), formats);
  }
  if (devices->empty()) return 0;
  const auto& best = devices->front();
  const auto& format = best.formats.front();
  const auto& size = format.resolutions.front();
  std::optional<tessery::video::SubdevSpec> subdev;
  if (best.subdev)
    subdev = {*best.subdev, tessery::video::bridge_kind_from_text(best.bridge_kind.value_or(""))};
  auto stream = tessery::video::open_capture_stream(best.path, size.width, size.height,
                                                    format.format, 0, 4, subdev, platform);
  if (!stream) {
    fmt::print("error {}\n", stream.error().message());
    return 1;
  }
  tessery::video::FrameBufferPool pool;
  auto buffer = pool.take();
  int got = 0;
  std::size_t bytes = 0;
  for (int tries = 0; got < frames && tries < frames * 4; ++tries)
    if (auto frame = tessery::video::capture_next_frame(*stream, buffer))
      ++got, bytes = frame->bytes_used;
  fmt::print("captured {} frames {}x{} {} last={} bytes\n", got, stream->width(), stream->height(),
             tessery::video::pixel_format_name(stream->format()), bytes);
  return got == frames ? 0 : 1;
}
