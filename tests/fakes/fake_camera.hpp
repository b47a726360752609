#pragma once

#include <linux/videodev2.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "v4l2/raw.hpp"

namespace tessery::fakes {

struct FakeInterval {
  std::uint32_t numerator = 1;
  std::uint32_t denominator = 30;
};

/// One ENUM_FRAMESIZES entry: discrete (type 1) or a range (2 continuous, 3 stepwise, from
/// width/height up to max_width/max_height).
struct FakeFrameSize {
  std::uint32_t type = V4L2_FRMSIZE_TYPE_DISCRETE;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  std::uint32_t step_width = 1;
  std::uint32_t step_height = 1;
  /// Discrete intervals; with `interval_range` the size answers one stepwise entry instead.
  std::vector<FakeInterval> intervals;
  std::optional<std::pair<FakeInterval, FakeInterval>> interval_range;  // min, max interval
  /// Errno of ENUM_FRAMEINTERVALS past the listed entries (EINVAL like a driver by default).
  int intervals_end_errno = EINVAL;
};

struct FakeFormat {
  std::uint32_t fourcc = 0;
  std::string description;
  std::vector<FakeFrameSize> sizes;
  /// Errno of ENUM_FRAMESIZES past the listed entries.
  int sizes_end_errno = EINVAL;
};

/// How S_FMT and TRY_FMT answer.
enum class FmtPolicy {
  accept,        // a listed FourCC and size as asked; otherwise the nearest a driver would pick
  keep_current,  // always the current format, whatever was asked
};

/// One device node of the model: a video node or a bridge sub-device.
struct FakeNodeConfig {
  std::string path = "/dev/video0";
  /// Further paths that open the same node (a copy of /dev under a test root).
  std::vector<std::string> aliases;
  bool subdev = false;
  std::string driver = "uvcvideo";
  std::string card = "Fake Camera";
  std::string bus_info = "usb-0000:00:14.0-1";
  bool multiplanar = false;
  /// Planes per buffer on the multi-planar queue.
  std::uint32_t planes = 1;
  /// Override of the capabilities words; 0 derives them from `multiplanar`.
  std::uint32_t capabilities = 0;
  std::uint32_t device_caps = 0;
  std::vector<FakeFormat> formats;
  /// The G_FMT answer before any S_FMT; plane layouts are derived from the FourCC.
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::uint32_t fourcc = 0;  // 0: the first listed format
  FmtPolicy fmt_policy = FmtPolicy::accept;
  /// S_FMT answers this FourCC whatever was asked (a driver that changes the format).
  std::optional<std::uint32_t> answer_fourcc;
  /// S_FMT answers with no plane layout at all (bytesperline and sizeimage 0).
  bool answer_without_layout = false;
  FakeInterval interval{1, 30};
  bool parm_supported = true;
  std::uint32_t max_buffers = 32;
  /// QUERY_DV_TIMINGS: these timings, or `dv_errno` when unset.
  std::optional<v4l2_dv_timings> dv_timings;
  int dv_errno = ENOTTY;
  /// G_DV_TIMINGS: these timings, or `g_dv_errno`.
  std::optional<v4l2_dv_timings> g_dv_timings;
  int g_dv_errno = ENOTTY;
  int s_dv_errno = 0;
  /// sysfs "name" of the node; empty gives the card text.
  std::string sysfs_name;
};

/// A frame fed by the test into the oldest queued buffer.
struct FakeFrame {
  std::vector<std::vector<std::byte>> planes;
  /// Per plane: bytesused and data offset written into the reply; unset gives the data size and 0.
  std::vector<std::uint32_t> bytesused;
  std::vector<std::uint32_t> data_offsets;
  std::optional<std::uint32_t> sequence;
  std::uint32_t flags = 0;
};

struct FakeCall {
  std::string path;
  std::string name;  // "open", "VIDIOC_QBUF", "mmap", ...
  int error = 0;     // errno of a failed call, 0 on success
};

/// A V4L2 camera model behind the raw seam. Descriptors are real eventfds (so dup, close and
/// poll behave as the system's); buffers are memfds, so mappings are real mappings. Everything is
/// guarded by one lock: tests drive it from their own thread while the code under test calls it.
class FakeCamera final : public v4l2::Raw {
 public:
  FakeCamera();
  ~FakeCamera() override;

  void add_node(FakeNodeConfig config);
  /// Node paths the model serves.
  bool has_path(const std::string& path) const;
  /// A node that is not unplugged answers the path.
  bool present(const std::string& path) const;
  bool owns_fd(int fd) const;
  bool owns_mapping(void* addr) const;

  // The raw seam.
  int open(const char* path, int flags, mode_t mode) override;
  int close(int fd) override;
  int dup(int fd) override;
  int ioctl(int fd, unsigned long request, void* arg) override;
  void* mmap(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset) override;
  int munmap(void* addr, std::size_t length) override;
  int poll(pollfd* fds, nfds_t count, int timeout_ms) override;

  // Test controls.
  /// Fills the oldest queued buffer and marks it done; false when none is queued.
  bool feed_frame(const std::string& path, const FakeFrame& frame);
  /// The next DQBUF answers exactly this record (plane array copied into the caller's).
  void feed_raw_reply(const std::string& path, const v4l2_buffer& reply,
                      std::vector<v4l2_plane> planes = {});
  void push_event(const std::string& path, std::uint32_t type, std::uint32_t changes = 0);
  void set_dv_timings(const std::string& path, std::optional<v4l2_dv_timings> timings,
                      int error = 0);
  /// Without a signal the node streams on but delivers no frame, as a USB capture dongle whose
  /// source went dark.
  void set_signal(const std::string& path, bool present);
  /// The next `times` calls named `name` ("open", "VIDIOC_DQBUF", ...) on `path` fail with errno.
  void fail(const std::string& path, const std::string& name, int error, int times = 1);
  void fail_always(const std::string& path, const std::string& name, int error);
  /// Extra poll flags reported on every open file of the node (POLLERR, POLLHUP, POLLPRI).
  void set_poll_flags(const std::string& path, short flags);
  /// The node is gone: calls fail with ENODEV and poll reports POLLERR | POLLHUP; its picture
  /// thread ends.
  void unplug(const std::string& path);
  /// The device comes back at `path` as a fresh node (descriptors of the old one stay dead).
  void replug(const std::string& path);
  /// Calls named `name` on `path` block until `release` (hung driver).
  void hang(const std::string& path, const std::string& name);
  void release();
  /// Waits until `count` calls are blocked in a hang; false after the time-out.
  bool wait_hung(int count, int timeout_ms = 5000);
  /// Waits until at most `count` descriptors are open (abandoned workers closing theirs).
  bool wait_open_count(int count, int timeout_ms = 5000);

  /// Produces a moving test picture on a streaming node at `fps` (0: as fast as buffers return).
  void start_picture(const std::string& path, unsigned fps);
  void stop_pictures();
  /// Picture threads running (one per plugged node that `start_picture` started).
  std::size_t picture_threads() const;

  std::vector<FakeCall> calls() const;
  void clear_calls();
  void set_call_log(bool on);
  /// Stamps each picture with its capture time (CLOCK_REALTIME milliseconds, `render_stamped`).
  void set_time_stamp(bool on) { stamp_.store(on); }
  /// Open descriptors and live mappings, for leak checks.
  int open_count() const;
  int mapping_count() const;
  bool streaming(const std::string& path) const;
  std::uint32_t allocated_buffers(const std::string& path) const;
  /// The format as the node stands (after S_FMT).
  v4l2_pix_format current_format(const std::string& path) const;
  std::optional<v4l2_dv_timings> applied_dv_timings(const std::string& path) const;
  /// Frames produced but dropped because no buffer was queued.
  std::uint64_t dropped_frames(const std::string& path) const;
  /// CPU time spent by the picture threads, for benchmarks that subtract the camera's own cost.
  std::uint64_t picture_cpu_ns() const { return picture_cpu_ns_.load(std::memory_order_relaxed); }
  std::uint64_t pictures_made() const { return pictures_made_.load(std::memory_order_relaxed); }

  struct Node;
  struct File;

 private:
  Node* node_for(const std::string& path) const;
  int do_ioctl(std::unique_lock<std::mutex>& lock, File& file, unsigned long request, void* arg);
  bool injected(Node& node, const std::string& name, int& error);
  void log(const std::string& path, const std::string& name, int error);
  void update_readiness(Node& node);
  void picture_loop(std::stop_token stop, Node* node, unsigned fps);
  /// Under `mutex_`: the node's picture threads, told to stop; the caller joins them unlocked.
  std::vector<std::jthread> take_pictures(const Node& node);
  void block_if_hung(const std::string& path, const std::string& name);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::map<int, std::shared_ptr<File>> files_;
  std::map<void*, std::size_t> mappings_;
  std::vector<FakeCall> calls_;
  bool log_calls_ = true;
  std::vector<std::pair<std::string, std::string>> hangs_;
  int hung_ = 0;
  std::condition_variable hang_cv_;
  std::vector<std::pair<Node*, std::jthread>> pictures_;
  std::atomic<std::uint64_t> picture_cpu_ns_{0};
  std::atomic<bool> stamp_{false};
  std::atomic<std::uint64_t> pictures_made_{0};
};

/// The request name of an ioctl number ("VIDIOC_QUERYCAP"), or its number in hex.
std::string request_name(unsigned long request);

/// DV timings of a CEA-861 mode: 1920x1080 at 60 Hz is 148.5 MHz over 2200x1125.
v4l2_dv_timings make_dv_timings(std::uint32_t width, std::uint32_t height, std::uint64_t pixelclock,
                                std::uint32_t total_width, std::uint32_t total_height);

/// A UVC-like format list: MJPEG, YUYV and NV12 at 1920x1080, 1280x720 and 640x480, 60 and
/// 30 fps.
std::vector<FakeFormat> uvc_formats();

}  // namespace tessery::fakes
