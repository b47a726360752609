/*
 * Emulates V4L2 capture devices inside a test process: an opened path yields a real eventfd, plane
 * memory lives in memfds, and ioctl, mmap, poll and close are answered from a table of nodes
 * instead of a driver. An application negotiates a format, allocates and queues buffers, then
 * starts streaming; frames come either from feed_frame or from a picture thread, which moves
 * buffers from the queued list to the done list for VIDIOC_DQBUF to hand back. One mutex guards
 * the nodes, files and mappings, and changed_ wakes blocked dequeues, picture threads and waiters
 * whenever readiness is recomputed. Tests can also inject errors, hang named calls, push events,
 * craft raw replies, and unplug or replug a node. A picture thread needs that same mutex to
 * finish, so it must be joined without holding it.
 */
#include "fakes/fake_camera.hpp"

#include <fcntl.h>
#include <linux/v4l2-subdev.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <span>

#include <fmt/format.h>

#include "fakes/test_picture.hpp"

namespace tessery::fakes {
namespace {

// The model's own system calls go straight to the kernel, so that the same code works inside an
// LD_PRELOAD library whose interposed open/mmap/poll must not see them.
namespace sys {
int close(int fd) { return static_cast<int>(::syscall(SYS_close, fd)); }
int dupfd(int fd) { return static_cast<int>(::syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 0)); }
// The counter starts at zero, so a new descriptor is not readable until signal() runs.
// Non-blocking mode keeps drain() from stalling if the counter is already zero.
int eventfd() { return static_cast<int>(::syscall(SYS_eventfd2, 0, EFD_CLOEXEC | EFD_NONBLOCK)); }
int memfd(std::size_t size) {
  int fd = static_cast<int>(::syscall(SYS_memfd_create, "fake-v4l2-plane", MFD_CLOEXEC));
  if (fd >= 0 && ::syscall(SYS_ftruncate, fd, static_cast<off_t>(size)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}
// The syscall wrapper returns -1 on failure, which becomes MAP_FAILED after the cast, so callers
// can test the result and errno as they would with the libc function.
void* mmap(void* addr, std::size_t len, int prot, int flags, int fd, off_t off) {
  return reinterpret_cast<void*>(::syscall(SYS_mmap, addr, len, prot, flags, fd, off));
}
int munmap(void* addr, std::size_t len) {
  return static_cast<int>(::syscall(SYS_munmap, addr, len));
}
// Adds one to the eventfd counter, which makes the descriptor readable for a poll, including one
// made by code that knows nothing of this model.
void signal(int fd) {
  std::uint64_t one = 1;
  (void)::syscall(SYS_write, fd, &one, sizeof one);
}
// A read resets the whole counter to zero, so one drain undoes the signal however often it was
// raised.
void drain(int fd) {
  std::uint64_t v;
  (void)::syscall(SYS_read, fd, &v, sizeof v);
}
// A negative timeout passes a null timespec and waits without limit. Otherwise 1500 ms becomes 1 s
// and 500000000 ns.
int ppoll(pollfd* fds, nfds_t n, int timeout_ms) {
  timespec ts{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
  return static_cast<int>(::syscall(SYS_ppoll, fds, n, timeout_ms < 0 ? nullptr : &ts, nullptr, 8));
}
}  // namespace sys

constexpr std::uint32_t kPage = 4096;
// Rounds up to whole pages: 4096 stays 4096 and 4097 becomes 8192. Allocation, unmapping and the
// length check in mmap() must agree on this value.
std::uint32_t page_round(std::uint32_t n) { return (n + kPage - 1) / kPage * kPage; }
// Builds a token rather than a position in one big area: buffer 2, plane 1 gives (2 * 8 + 1) *
// 4096 = 69632. FakeCamera::mmap reverses it by division and remainder, so the factor 8 must stay
// the same in both places.
std::uint32_t plane_offset(std::uint32_t index, std::uint32_t plane) {
  return (index * 8 + plane) * kPage;
}

// Copies at most size - 1 bytes into the zeroed field, so a longer text is cut and the result
// still ends in a null byte.
void copy_text(__u8* field, std::size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(size - 1, text.size()));
}

// Uses the monotonic clock because the buffers are reported with
// V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC; nanoseconds are truncated to microseconds.
timeval now_timeval() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return {ts.tv_sec, ts.tv_nsec / 1000};
}

}  // namespace

// Plain handles with no destructor: copying one does not duplicate the memory, and
// Node::free_buffers is what unmaps and closes them.
struct PlaneMem {
  int memfd = -1;
  std::uint32_t length = 0;
  std::byte* data = nullptr;
  std::uint32_t bytesused = 0;
  std::uint32_t data_offset = 0;
};

// VIDIOC_QBUF moves a buffer from user to queued, filling it moves it to done, and VIDIOC_DQBUF
// returns it to user. Stopping the stream sends buffers in any state back to user.
enum class BufState { user, queued, done };

struct BufferMem {
  std::vector<PlaneMem> planes;
  BufState state = BufState::user;
  std::uint32_t sequence = 0;
  std::uint32_t flags = 0;
  timeval timestamp{};
};

// Plays the part of the kernel's open file description: descriptors made by dup share one File,
// and with it the events, the non-blocking flag and buffer ownership. The files_ table keeps it
// alive, while the node holds raw pointers that close() must remove first.
struct FakeCamera::File {
  Node* node = nullptr;
  std::set<int> fds;
  bool nonblock = false;
  // Remembers whether the eventfd is currently raised, so update_readiness writes or drains only
  // on a change.
  bool signaled = false;
  std::set<std::uint32_t> subscriptions;
  std::deque<v4l2_event> events;
  std::uint32_t event_sequence = 0;
};

// State of one device. Files and picture threads hold raw pointers to it, which stay valid when
// nodes_ grows because the vector stores unique_ptr.
struct FakeCamera::Node {
  FakeNodeConfig config;
  std::uint32_t queue_type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  v4l2_pix_format fmt{};
  std::vector<BufferMem> buffers;
  // The file whose VIDIOC_REQBUFS allocated the buffers, or null. Queueing, ordinary dequeueing
  // and starting the stream are reserved to it.
  File* owner = nullptr;
  bool streaming = false;
  // Indices into buffers, oldest first; done keeps the order in which the buffers were filled.
  // Both must be emptied whenever buffers is, or they would point past its end.
  std::deque<std::uint32_t> queued;
  std::deque<std::uint32_t> done;
  std::uint32_t sequence = 0;
  // Crafted answers for VIDIOC_DQBUF, served before anything in done.
  std::deque<std::pair<v4l2_buffer, std::vector<v4l2_plane>>> raw_replies;
  struct Failure {
    int error;
    int remaining;  // -1: always
  };
  std::map<std::string, Failure> failures;
  short poll_flags = 0;
  bool unplugged = false;
  /// The source went dark: the picture thread delivers nothing while streaming goes on.
  bool dark = false;
  /// A re-plugged node: its open files keep failing, new opens reach the fresh node.
  bool replaced = false;
  std::optional<v4l2_dv_timings> applied_dv;
  std::vector<File*> files;
  // Counts ticks of a paced picture thread that found no queued buffer.
  std::uint64_t dropped = 0;
  v4l2_fract interval{};

  bool matches(const std::string& path) const {
    if (replaced) return false;
    return config.path == path || std::ranges::find(config.aliases, path) != config.aliases.end();
  }
  // Splits sizeimage over the planes, luma first. With 640 bytes per line, 480 lines, a sizeimage
  // of 460800 and 3 planes, the first gets 307200 and the other two 76800 each. A format without a
  // usable line size, such as a compressed one with 0 bytes per line, is split evenly instead.
  std::vector<std::uint32_t> plane_sizes() const {
    std::uint32_t planes =
        queue_type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE ? std::max(1u, config.planes) : 1;
    if (planes == 1) return {fmt.sizeimage};
    std::uint32_t first = fmt.bytesperline * fmt.height;
    if (first == 0 || first >= fmt.sizeimage)
      first = fmt.sizeimage / planes;  // no luma plane: even split
    std::vector<std::uint32_t> sizes{first};
    std::uint32_t rest = fmt.sizeimage - first;
    for (std::uint32_t i = 1; i < planes; ++i) sizes.push_back(rest / (planes - 1));
    return sizes;
  }
  // Releases only the model's own mappings and descriptors. Mappings the application made through
  // mmap() stay usable, since a shared mapping keeps its memfd's pages alive. The owner and
  // streaming fields are left to the caller.
  void free_buffers() {
    for (auto& b : buffers)
      for (auto& p : b.planes) {
        if (p.data) sys::munmap(p.data, page_round(p.length));
        if (p.memfd >= 0) sys::close(p.memfd);
      }
    buffers.clear();
    queued.clear();
    done.clear();
  }
  // Keeps the buffers allocated but forgets what was queued or filled, so the application has to
  // queue them again before frames can flow. The sequence counter is left alone; the next
  // VIDIOC_STREAMON resets it.
  void stop_streaming() {
    streaming = false;
    for (auto& b : buffers) b.state = BufState::user;
    queued.clear();
    done.clear();
  }
};

// Turns a request number into the key shared by the call log, fail() and hang(), so a test writes
// "VIDIOC_DQBUF". A request not listed is known by its hexadecimal form, which works as a key too.
std::string request_name(unsigned long request) {
  switch (request) {
// The # operator takes the argument before macro expansion, so the text is the constant's name and
// not the expression behind it.
#define NAME(r) \
  case r:       \
    return #r;
    NAME(VIDIOC_QUERYCAP)
    NAME(VIDIOC_ENUM_FMT)
    NAME(VIDIOC_G_FMT)
    NAME(VIDIOC_S_FMT)
    NAME(VIDIOC_TRY_FMT)
    NAME(VIDIOC_REQBUFS) NAME(VIDIOC_QUERYBUF) NAME(VIDIOC_QBUF) NAME(VIDIOC_DQBUF)
        NAME(VIDIOC_STREAMON) NAME(VIDIOC_STREAMOFF) NAME(VIDIOC_G_PARM) NAME(VIDIOC_S_PARM)
            NAME(VIDIOC_ENUM_FRAMESIZES) NAME(VIDIOC_ENUM_FRAMEINTERVALS)
                NAME(VIDIOC_SUBSCRIBE_EVENT) NAME(VIDIOC_UNSUBSCRIBE_EVENT) NAME(VIDIOC_DQEVENT)
                    NAME(VIDIOC_QUERY_DV_TIMINGS) NAME(VIDIOC_G_DV_TIMINGS)
                        NAME(VIDIOC_S_DV_TIMINGS) NAME(VIDIOC_G_INPUT) NAME(VIDIOC_S_INPUT)
                            NAME(VIDIOC_ENUMINPUT) NAME(VIDIOC_G_PRIORITY) NAME(VIDIOC_G_STD)
                                NAME(VIDIOC_QUERYCTRL) NAME(VIDIOC_QUERY_EXT_CTRL)
#undef NAME
                                    default : return fmt::format("ioctl 0x{:x}", request);
  }
}

v4l2_dv_timings make_dv_timings(std::uint32_t width, std::uint32_t height, std::uint64_t pixelclock,
                                std::uint32_t total_width, std::uint32_t total_height) {
  v4l2_dv_timings t{};
  t.type = V4L2_DV_BT_656_1120;
  auto& bt = t.bt;
  bt.width = width;
  bt.height = height;
  bt.pixelclock = pixelclock;
  std::uint32_t hblank = total_width > width ? total_width - width : 0;
  std::uint32_t vblank = total_height > height ? total_height - height : 0;
  bt.hfrontporch = hblank / 4;
  bt.hsync = hblank / 4;
  // The back porch takes the remainder, so nothing is lost to the rounding of the two quarters.
  bt.hbackporch = hblank - bt.hfrontporch - bt.hsync;
  bt.vfrontporch = vblank / 4;
  bt.vsync = vblank / 4;
  bt.vbackporch = vblank - bt.vfrontporch - bt.vsync;
  return t;
}

// The order matters: the first format is the default when a node names no fourcc, and the fallback
// when an application asks for one not in the list.
std::vector<FakeFormat> uvc_formats() {
  auto sizes = [] {
    std::vector<FakeFrameSize> out;
    for (auto [w, h] : {std::pair{1920u, 1080u}, {1280u, 720u}, {640u, 480u}})
      out.push_back({.type = V4L2_FRMSIZE_TYPE_DISCRETE,
                     .width = w,
                     .height = h,
                     .intervals = {{1, 60}, {1, 30}}});
    return out;
  };
  return {{V4L2_PIX_FMT_MJPEG, "Motion-JPEG", sizes()},
          {V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", sizes()},
          {V4L2_PIX_FMT_NV12, "Y/UV 4:2:0", sizes()}};
}

FakeCamera::FakeCamera() = default;

// Hung calls are let go first and the picture threads are joined before the mutex is taken,
// because both need it to finish. Only then can the node memory they use be released.
FakeCamera::~FakeCamera() {
  release();
  stop_pictures();
  std::lock_guard lock(mutex_);
  for (auto& [fd, file] : files_) sys::close(fd);
  files_.clear();
  for (auto& n : nodes_) n->free_buffers();
  // Unmaps what the application mapped and never unmapped.
  for (auto& [addr, len] : mappings_) sys::munmap(addr, len);
}

// Fills in what the config leaves open. Zero capabilities are derived from the subdev and
// multiplanar flags, which also overwrites device_caps; nonzero ones are kept as given.
void FakeCamera::add_node(FakeNodeConfig config) {
  std::lock_guard lock(mutex_);
  auto node = std::make_unique<Node>();
  node->config = std::move(config);
  auto& c = node->config;
  if (c.capabilities == 0) {
    std::uint32_t dev =
        c.subdev ? 0
                 : (c.multiplanar ? V4L2_CAP_VIDEO_CAPTURE_MPLANE : V4L2_CAP_VIDEO_CAPTURE) |
                       V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
    c.device_caps = dev;
    c.capabilities = dev | V4L2_CAP_DEVICE_CAPS;
  }
  node->queue_type =
      c.multiplanar ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE : V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // An explicit fourcc wins, then the first listed format, then YUYV for a node without a list.
  std::uint32_t fourcc =
      c.fourcc ? c.fourcc : (c.formats.empty() ? V4L2_PIX_FMT_YUYV : c.formats[0].fourcc);
  auto layout = layout_for(fourcc, c.width, c.height);
  node->fmt = {.width = c.width,
               .height = c.height,
               .pixelformat = fourcc,
               .field = V4L2_FIELD_NONE,
               .bytesperline = layout.bytesperline,
               .sizeimage = layout.sizeimage,
               .colorspace = V4L2_COLORSPACE_SRGB};
  node->interval = {c.interval.numerator, c.interval.denominator};
  nodes_.push_back(std::move(node));
}

FakeCamera::Node* FakeCamera::node_for(const std::string& path) const {
  // A camera plugged in again is a new node under the old path: the live one answers it, and
  // the descriptors of the unplugged one stay dead.
  Node* gone = nullptr;
  for (auto& n : nodes_)
    if (n->matches(path)) {
      if (!n->unplugged) return n.get();
      // Keeping the first unplugged match lets open() answer ENODEV for a device that has gone, as
      // opposed to ENOENT for a path that was never there.
      if (!gone) gone = n.get();
    }
  return gone;
}

bool FakeCamera::has_path(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return node_for(path) != nullptr;
}

bool FakeCamera::present(const std::string& path) const {
  std::lock_guard lock(mutex_);
  Node* n = node_for(path);
  return n && !n->unplugged;
}

bool FakeCamera::owns_fd(int fd) const {
  std::lock_guard lock(mutex_);
  return files_.contains(fd);
}

bool FakeCamera::owns_mapping(void* addr) const {
  std::lock_guard lock(mutex_);
  return mappings_.contains(addr);
}

// Appends to the list without locking, so the caller must hold the mutex.
void FakeCamera::log(const std::string& path, const std::string& name, int error) {
  if (log_calls_) calls_.push_back({path, name, error});
}

// Looks up a planned failure and uses up one of its uses: with remaining at 2, the first call
// leaves 1 and the second removes the entry, so the third succeeds. A remaining of -1 is never
// counted down. The error is written only when a failure is found, and the caller must hold the
// mutex.
bool FakeCamera::injected(Node& node, const std::string& name, int& error) {
  auto it = node.failures.find(name);
  if (it == node.failures.end()) return false;
  error = it->second.error;
  if (it->second.remaining > 0 && --it->second.remaining == 0) node.failures.erase(it);
  return true;
}

// Must be called without the mutex, which it takes itself. Paths are compared as text: open()
// passes the path it was given, while ioctl() and poll() pass the node's configured path, so a
// hang set on an alias reaches only open().
void FakeCamera::block_if_hung(const std::string& path, const std::string& name) {
  std::unique_lock lock(mutex_);
  auto hung = [&] { return std::ranges::find(hangs_, std::pair{path, name}) != hangs_.end(); };
  if (!hung()) return;
  ++hung_;
  // hung_ has been raised by now, so a test sleeping in wait_hung sees the new count when it
  // wakes.
  hang_cv_.notify_all();
  // Waiting gives up the mutex, which leaves other threads free to use the camera and to call
  // release().
  hang_cv_.wait(lock, [&] { return !hung(); });
  --hung_;
}

// Recomputes whether each file of the node has anything to report and mirrors that single yes or
// no in its eventfd. It has to run, with the mutex held, after a change to the done list, raw
// replies, events, poll flags or the unplugged state, or a sleeping poll would miss it.
void FakeCamera::update_readiness(Node& node) {
  for (File* f : node.files) {
    short r = node.poll_flags;
    if (node.unplugged) r |= POLLERR | POLLHUP;
    // Finished buffers make only the owning file readable; other files on the same node would not
    // be allowed to dequeue them.
    if (f == node.owner && (!node.done.empty() || !node.raw_replies.empty())) r |= POLLIN;
    if (!f->events.empty()) r |= POLLPRI;
    bool ready = r != 0;
    // Descriptors made by dup share one eventfd counter, so writing through the first of the set
    // reaches them all.
    if (ready != f->signaled && !f->fds.empty()) {
      if (ready)
        sys::signal(*f->fds.begin());
      else
        sys::drain(*f->fds.begin());
      f->signaled = ready;
    }
  }
  // Sent even when no eventfd changed, because a blocked dequeue, the picture threads and
  // wait_open_count watch other state too.
  changed_.notify_all();
}

int FakeCamera::open(const char* path, int flags, mode_t) {
  std::string p(path);
  // Has to come before the lock, since it locks the mutex itself and may sleep.
  block_if_hung(p, "open");
  std::lock_guard lock(mutex_);
  Node* node = node_for(p);
  int error = 0;
  if (!node)
    error = ENOENT;
  else if (node->unplugged)
    error = ENODEV;
  else if (injected(*node, "open", error)) {
  }
  // The eventfd gives the caller a genuine descriptor number that cannot clash with others in the
  // process and that an ordinary poll can wait on.
  int fd = error ? -1 : sys::eventfd();
  if (!error && fd < 0) error = errno;
  log(p, "open", error);
  if (error) {
    // Set after logging, because an allocation made there could change errno.
    errno = error;
    return -1;
  }
  auto file = std::make_shared<File>();
  file->node = node;
  file->fds.insert(fd);
  file->nonblock = (flags & O_NONBLOCK) != 0;
  files_[fd] = file;
  node->files.push_back(file.get());
  // Poll flags set before the open must show on the new descriptor as well.
  update_readiness(*node);
  return fd;
}

// Only the last descriptor of a file ends it. If that file owned the buffers, streaming stops and
// they are freed, so another file may then allocate its own.
int FakeCamera::close(int fd) {
  std::lock_guard lock(mutex_);
  auto it = files_.find(fd);
  if (it == files_.end()) {
    errno = EBADF;
    return -1;
  }
  // This copy keeps the File alive after its table entry is erased, since the code below still
  // reads it.
  auto file = it->second;
  files_.erase(it);
  file->fds.erase(fd);
  sys::close(fd);
  Node& node = *file->node;
  log(node.config.path, "close", 0);
  if (file->fds.empty()) {
    if (node.owner == file.get()) {
      node.stop_streaming();
      node.free_buffers();
      node.owner = nullptr;
    }
    std::erase(node.files, file.get());
  }
  // Besides refreshing the remaining files, this wakes wait_open_count and a dequeue blocked on
  // the closed file.
  update_readiness(node);
  return 0;
}

// The new descriptor joins the same File, so closing the original leaves streaming and buffers
// untouched until the copy is closed too.
int FakeCamera::dup(int fd) {
  std::lock_guard lock(mutex_);
  auto it = files_.find(fd);
  if (it == files_.end()) {
    errno = EBADF;
    return -1;
  }
  int error = 0;
  if (injected(*it->second->node, "dup", error)) {
    log(it->second->node->config.path, "dup", error);
    errno = error;
    return -1;
  }
  int nfd = sys::dupfd(fd);
  if (nfd < 0) return -1;
  it->second->fds.insert(nfd);
  files_[nfd] = it->second;
  log(it->second->node->config.path, "dup", 0);
  return nfd;
}

// Works in two steps: it reads the path under the lock, lets a planned hang sleep without it, then
// locks again for the real work. Errors travel as positive numbers until the end, where they
// become -1 and errno.
int FakeCamera::ioctl(int fd, unsigned long request, void* arg) {
  std::string path;
  {
    std::lock_guard lock(mutex_);
    auto it = files_.find(fd);
    if (it == files_.end()) {
      errno = EBADF;
      return -1;
    }
    path = it->second->node->config.path;
  }
  auto name = request_name(request);
  block_if_hung(path, name);
  std::unique_lock lock(mutex_);
  // Looked up afresh because another thread may have closed the descriptor during the hang.
  auto it = files_.find(fd);
  if (it == files_.end()) {
    errno = EBADF;
    return -1;
  }
  // Holding a reference keeps the File valid while VIDIOC_DQBUF sleeps with the mutex released and
  // another thread closes the descriptor.
  auto file = it->second;
  Node& node = *file->node;
  int error = 0;
  // Tested before the planned failures, so calls on an unplugged node do not use those up.
  if (node.unplugged)
    error = ENODEV;
  else if (!injected(node, name, error))
    error = do_ioctl(lock, *file, request, arg);
  log(path, name, error);
  update_readiness(node);
  if (error) {
    errno = error;
    return -1;
  }
  return 0;
}

// Returns 0 or an errno value and runs with the mutex held. The lock is passed in only because
// VIDIOC_DQBUF must release it while it waits for a frame.
int FakeCamera::do_ioctl(std::unique_lock<std::mutex>& lock, File& file, unsigned long request,
                         void* arg) {
  Node& n = *file.node;
  const auto& c = n.config;
  auto find_format = [&](std::uint32_t fourcc) -> const FakeFormat* {
    for (const auto& f : c.formats)
      if (f.fourcc == fourcc) return &f;
    return nullptr;
  };
  // Writes a format in the single or multiplanar shape the node uses. With without_layout the
  // reply carries no sizes, or no planes at all in the multiplanar case.
  auto fill_format = [&](v4l2_format& f, const v4l2_pix_format& pix, bool without_layout) {
    if (n.queue_type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) {
      auto& mp = f.fmt.pix_mp;
      std::memset(&mp, 0, sizeof mp);
      mp.width = pix.width;
      mp.height = pix.height;
      mp.pixelformat = pix.pixelformat;
      mp.field = V4L2_FIELD_NONE;
      mp.colorspace = V4L2_COLORSPACE_SRGB;
      // A throwaway node reuses plane_sizes for a format that may only be under trial and so must
      // not be stored in the real node.
      Node tmp;
      tmp.queue_type = n.queue_type;
      tmp.config.planes = c.planes;
      tmp.fmt = pix;
      auto sizes = tmp.plane_sizes();
      mp.num_planes = without_layout ? 0 : static_cast<__u8>(sizes.size());
      for (std::size_t i = 0; i < mp.num_planes; ++i) {
        mp.plane_fmt[i].sizeimage = sizes[i];
        mp.plane_fmt[i].bytesperline = pix.bytesperline;
      }
    } else {
      f.fmt.pix = pix;
      if (without_layout) f.fmt.pix.bytesperline = f.fmt.pix.sizeimage = 0;
    }
  };
  // Adjusts a request to something the node offers instead of refusing it, as V4L2 drivers do. It
  // stores nothing, which lets VIDIOC_TRY_FMT share it.
  auto negotiate = [&](const v4l2_format& f) {
    if (c.fmt_policy == FmtPolicy::keep_current) return n.fmt;
    bool mp = n.queue_type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    std::uint32_t fourcc = mp ? f.fmt.pix_mp.pixelformat : f.fmt.pix.pixelformat;
    std::uint32_t w = mp ? f.fmt.pix_mp.width : f.fmt.pix.width;
    std::uint32_t h = mp ? f.fmt.pix_mp.height : f.fmt.pix.height;
    if (c.answer_fourcc)
      fourcc = *c.answer_fourcc;
    else if (!find_format(fourcc) && !(c.formats.empty() && is_known_fourcc(fourcc)))
      fourcc = c.formats.empty() ? n.fmt.pixelformat : c.formats[0].fourcc;
    // If either dimension is zero, both are replaced, so the result never mixes a requested width
    // with the current height.
    if (w == 0 || h == 0) w = n.fmt.width, h = n.fmt.height;
    if (const FakeFormat* ff = find_format(fourcc); ff && !ff->sizes.empty()) {
      const auto& s0 = ff->sizes[0];
      if (s0.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        const FakeFrameSize* best = nullptr;
        // Picks the size with the smallest sum of width and height differences. Asking uvc_formats
        // for 1000x700 scores 1300 for 1920x1080, 300 for 1280x720 and 580 for 640x480, so
        // 1280x720 wins. On a tie the earlier entry stays.
        std::uint64_t best_d = ~0ull;
        for (const auto& s : ff->sizes) {
          std::uint64_t d = (s.width > w ? s.width - w : w - s.width) +
                            (s.height > h ? s.height - h : h - s.height);
          if (d < best_d) best = &s, best_d = d;
        }
        w = best->width, h = best->height;
      } else {
        w = std::clamp(w, s0.width, s0.max_width);
        h = std::clamp(h, s0.height, s0.max_height);
      }
    }
    auto layout = layout_for(fourcc, w, h);
    return v4l2_pix_format{.width = w,
                           .height = h,
                           .pixelformat = fourcc,
                           .field = V4L2_FIELD_NONE,
                           .bytesperline = layout.bytesperline,
                           .sizeimage = layout.sizeimage,
                           .colorspace = V4L2_COLORSPACE_SRGB};
  };
  // An error other than ENOTTY from the timings query also counts as support: a receiver that
  // reports a missing signal still has the interface.
  auto dv_supported = [&] { return c.dv_timings || c.dv_errno != ENOTTY || c.g_dv_timings; };

  // A subdevice answers only timings, events and its own capability query. The listed requests
  // leave this switch and are handled by the common one below.
  if (c.subdev) {
    switch (request) {
      case VIDIOC_QUERY_DV_TIMINGS:
      case VIDIOC_G_DV_TIMINGS:
      case VIDIOC_S_DV_TIMINGS:
      case VIDIOC_SUBSCRIBE_EVENT:
      case VIDIOC_UNSUBSCRIBE_EVENT:
      case VIDIOC_DQEVENT:
        break;
      case VIDIOC_SUBDEV_QUERYCAP: {
        auto& cap = *static_cast<v4l2_subdev_capability*>(arg);
        std::memset(&cap, 0, sizeof cap);
        cap.version = (6u << 16) | (1u << 8);
        return 0;
      }
      default:
        return ENOTTY;
    }
  }

  switch (request) {
    case VIDIOC_QUERYCAP: {
      auto& cap = *static_cast<v4l2_capability*>(arg);
      std::memset(&cap, 0, sizeof cap);
      copy_text(cap.driver, sizeof cap.driver, c.driver);
      copy_text(cap.card, sizeof cap.card, c.card);
      copy_text(cap.bus_info, sizeof cap.bus_info, c.bus_info);
      cap.version = (6u << 16) | (1u << 8);
      cap.capabilities = c.capabilities;
      cap.device_caps = c.device_caps;
      return 0;
    }
    case VIDIOC_ENUM_FMT: {
      auto& d = *static_cast<v4l2_fmtdesc*>(arg);
      if (d.type != n.queue_type || d.index >= c.formats.size()) return EINVAL;
      const auto& f = c.formats[d.index];
      // Saved because the memset clears the caller's structure, and the reply must repeat both
      // fields.
      std::uint32_t index = d.index, type = d.type;
      std::memset(&d, 0, sizeof d);
      d.index = index;
      d.type = type;
      d.pixelformat = f.fourcc;
      d.flags = is_jpeg_fourcc(f.fourcc) ? V4L2_FMT_FLAG_COMPRESSED : 0;
      copy_text(d.description, sizeof d.description, f.description);
      return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
      auto& e = *static_cast<v4l2_frmsizeenum*>(arg);
      const FakeFormat* f = find_format(e.pixel_format);
      if (!f) return EINVAL;
      // Running past the end is how an application learns that the list is complete; the config
      // chooses which error says so.
      if (e.index >= f->sizes.size()) return f->sizes_end_errno;
      const auto& s = f->sizes[e.index];
      e.type = s.type;
      if (s.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        e.discrete = {s.width, s.height};
      } else {
        e.stepwise = {s.width, s.max_width, s.step_width, s.height, s.max_height, s.step_height};
      }
      return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
      auto& e = *static_cast<v4l2_frmivalenum*>(arg);
      const FakeFormat* f = find_format(e.pixel_format);
      if (!f) return EINVAL;
      const FakeFrameSize* size = nullptr;
      for (const auto& s : f->sizes) {
        bool hit = s.type == V4L2_FRMSIZE_TYPE_DISCRETE
                       ? s.width == e.width && s.height == e.height
                       : e.width >= s.width && e.width <= s.max_width && e.height >= s.height &&
                             e.height <= s.max_height;
        if (hit) {
          size = &s;
          break;
        }
      }
      if (!size) return EINVAL;
      // A range is reported as one stepwise entry at index 0, so a higher index ends the
      // enumeration.
      if (size->interval_range) {
        if (e.index > 0) return size->intervals_end_errno;
        e.type = V4L2_FRMIVAL_TYPE_STEPWISE;
        auto [lo, hi] = *size->interval_range;
        e.stepwise.min = {lo.numerator, lo.denominator};
        e.stepwise.max = {hi.numerator, hi.denominator};
        e.stepwise.step = {1, 1};
        return 0;
      }
      if (e.index >= size->intervals.size()) return size->intervals_end_errno;
      e.type = V4L2_FRMIVAL_TYPE_DISCRETE;
      e.discrete = {size->intervals[e.index].numerator, size->intervals[e.index].denominator};
      return 0;
    }
    case VIDIOC_G_FMT: {
      auto& f = *static_cast<v4l2_format*>(arg);
      if (f.type != n.queue_type) return EINVAL;
      fill_format(f, n.fmt, false);
      return 0;
    }
    case VIDIOC_S_FMT:
    case VIDIOC_TRY_FMT: {
      auto& f = *static_cast<v4l2_format*>(arg);
      if (f.type != n.queue_type) return EINVAL;
      // Allocated buffers were sized from the current format, so it cannot change until
      // VIDIOC_REQBUFS with a count of 0 frees them. Trying a format stays allowed.
      if (request == VIDIOC_S_FMT && !n.buffers.empty()) return EBUSY;
      auto pix = negotiate(f);
      if (request == VIDIOC_S_FMT) n.fmt = pix;
      // The layout is withheld from this reply only; n.fmt keeps the full sizes, and VIDIOC_G_FMT
      // reports them.
      fill_format(f, pix, c.answer_without_layout);
      return 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
      auto& p = *static_cast<v4l2_streamparm*>(arg);
      if (p.type != n.queue_type) return EINVAL;
      if (!c.parm_supported) return ENOTTY;
      // A zero numerator or denominator leaves the interval as it was, and the reply shows the one
      // in force. The interval is only stored and echoed: the speed of a picture thread comes from
      // start_picture.
      if (request == VIDIOC_S_PARM && p.parm.capture.timeperframe.numerator &&
          p.parm.capture.timeperframe.denominator)
        n.interval = p.parm.capture.timeperframe;
      std::memset(&p.parm, 0, sizeof p.parm);
      p.parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
      p.parm.capture.timeperframe = n.interval;
      return 0;
    }
    case VIDIOC_REQBUFS: {
      auto& r = *static_cast<v4l2_requestbuffers*>(arg);
      if (r.type != n.queue_type || r.memory != V4L2_MEMORY_MMAP) return EINVAL;
      // A second file is refused until the owner releases its buffers or closes, and the owner
      // itself must stop streaming first.
      if (n.owner && n.owner != &file) return EBUSY;
      if (n.streaming) return EBUSY;
      n.free_buffers();
      r.capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP;
      // A count of zero frees the buffers and gives up ownership, which opens the node to other
      // files.
      if (r.count == 0) {
        n.owner = nullptr;
        return 0;
      }
      // The caller must read the count back, as it may have been lowered to the configured
      // maximum.
      r.count = std::min(r.count, c.max_buffers);
      auto sizes = n.plane_sizes();
      for (std::uint32_t i = 0; i < r.count; ++i) {
        BufferMem b;
        for (auto size : sizes) {
          PlaneMem p;
          p.length = size;
          p.memfd = sys::memfd(page_round(size));
          void* data = p.memfd >= 0 ? sys::mmap(nullptr, page_round(size), PROT_READ | PROT_WRITE,
                                                MAP_SHARED, p.memfd, 0)
                                    : MAP_FAILED;
          if (data == MAP_FAILED) {
            // This plane is not yet part of the buffer, so its descriptor is closed by hand. The
            // half-built buffer is then added to the list so that free_buffers releases the planes
            // finished before it.
            if (p.memfd >= 0) sys::close(p.memfd);
            n.buffers.push_back(std::move(b));
            n.free_buffers();
            return ENOMEM;
          }
          p.data = static_cast<std::byte*>(data);
          b.planes.push_back(p);
        }
        n.buffers.push_back(std::move(b));
      }
      n.owner = &file;
      return 0;
    }
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF:
    case VIDIOC_DQBUF: {
      auto& b = *static_cast<v4l2_buffer*>(arg);
      if (b.type != n.queue_type) return EINVAL;
      bool mp = n.queue_type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
      // Crafted replies skip the checks on owner, streaming and memory type below, so a test can
      // return contents that an ordinary dequeue would not produce.
      if (request == VIDIOC_DQBUF && !n.raw_replies.empty()) {
        auto [reply, planes] = n.raw_replies.front();
        n.raw_replies.pop_front();
        // A crafted reply that names a real buffer hands that buffer to the caller.
        if (reply.index < n.buffers.size() && n.buffers[reply.index].state != BufState::user) {
          std::erase(n.queued, reply.index);
          std::erase(n.done, reply.index);
          n.buffers[reply.index].state = BufState::user;
        }
        // Assigning the reply overwrites the whole structure, so the caller's plane array and its
        // capacity are saved first. The copy stops at the smallest of the planes supplied, the
        // caller's room and VIDEO_MAX_PLANES.
        v4l2_plane* mine = b.m.planes;
        std::uint32_t room = b.length;
        b = reply;
        if (mp) {
          b.m.planes = mine;
          for (std::size_t i = 0;
               i < std::min<std::size_t>({planes.size(), room, VIDEO_MAX_PLANES}); ++i)
            mine[i] = planes[i];
        }
        return 0;
      }
      // Any file may query a buffer. To queue or dequeue, a file must be the owner: it gets EBUSY
      // if another file is, and EINVAL if nobody is.
      if (request != VIDIOC_QUERYBUF && n.owner != &file) return n.owner ? EBUSY : EINVAL;
      std::uint32_t index = b.index;
      if (request == VIDIOC_DQBUF) {
        if (!n.streaming) return EINVAL;
        while (n.done.empty()) {
          if (file.nonblock) return EAGAIN;
          // Sleeping releases the mutex, so the node may be unplugged, stopped or taken over
          // meanwhile; each of these is checked again before the done list is trusted.
          changed_.wait(lock);
          if (n.unplugged) return ENODEV;
          if (!n.streaming || n.owner != &file) return EINVAL;
        }
        index = n.done.front();
        n.done.pop_front();
      }
      if (index >= n.buffers.size() || b.memory != V4L2_MEMORY_MMAP) return EINVAL;
      auto& buf = n.buffers[index];
      if (mp && (b.length < buf.planes.size() || !b.m.planes)) return EINVAL;
      if (request == VIDIOC_QBUF) {
        // A buffer already queued or filled cannot be queued again, so an index never stands twice
        // in the lists.
        if (buf.state != BufState::user) return EINVAL;
        buf.state = BufState::queued;
        n.queued.push_back(index);
      } else if (request == VIDIOC_DQBUF) {
        buf.state = BufState::user;
      }
      b.index = index;
      b.field = V4L2_FIELD_NONE;
      b.flags =
          V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_EOF;
      // The state was updated above, so a successful queue already reports the buffer as queued,
      // and a dequeued one shows neither flag.
      if (buf.state == BufState::queued) b.flags |= V4L2_BUF_FLAG_QUEUED;
      if (buf.state == BufState::done) b.flags |= V4L2_BUF_FLAG_DONE;
      if (request == VIDIOC_DQBUF) {
        b.flags |= buf.flags;
        b.sequence = buf.sequence;
        b.timestamp = buf.timestamp;
      }
      if (mp) {
        b.length = static_cast<std::uint32_t>(buf.planes.size());
        for (std::size_t i = 0; i < buf.planes.size(); ++i) {
          auto& p = b.m.planes[i];
          p.length = buf.planes[i].length;
          // The value to pass to mmap() for this plane, not a real position in memory.
          p.m.mem_offset = plane_offset(index, static_cast<std::uint32_t>(i));
          if (request == VIDIOC_DQBUF) {
            p.bytesused = buf.planes[i].bytesused;
            p.data_offset = buf.planes[i].data_offset;
          }
        }
      } else {
        b.length = buf.planes[0].length;
        b.m.offset = plane_offset(index, 0);
        if (request == VIDIOC_DQBUF) b.bytesused = buf.planes[0].bytesused;
      }
      return 0;
    }
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF: {
      int type = *static_cast<int*>(arg);
      if (static_cast<std::uint32_t>(type) != n.queue_type) return EINVAL;
      if (request == VIDIOC_STREAMON) {
        if (n.owner != &file || n.buffers.empty()) return EINVAL;
        // The count restarts only when streaming really begins; a repeated VIDIOC_STREAMON leaves
        // it running.
        if (!n.streaming) n.sequence = 0;
        n.streaming = true;
      } else {
        if (n.owner && n.owner != &file) return EBUSY;
        // A dequeue blocked in another thread is woken by the update_readiness call in ioctl() and
        // then returns EINVAL.
        n.stop_streaming();
      }
      return 0;
    }
    case VIDIOC_SUBSCRIBE_EVENT: {
      auto& s = *static_cast<v4l2_event_subscription*>(arg);
      if (s.type != V4L2_EVENT_SOURCE_CHANGE && s.type != V4L2_EVENT_EOS &&
          s.type != V4L2_EVENT_CTRL)
        return EINVAL;
      file.subscriptions.insert(s.type);
      return 0;
    }
    case VIDIOC_UNSUBSCRIBE_EVENT: {
      auto& s = *static_cast<v4l2_event_subscription*>(arg);
      if (s.type == V4L2_EVENT_ALL) {
        file.subscriptions.clear();
        file.events.clear();
      } else {
        file.subscriptions.erase(s.type);
        // Pending events of the type go together with the subscription, so none arrives after
        // unsubscribing.
        std::erase_if(file.events, [&](const v4l2_event& e) { return e.type == s.type; });
      }
      return 0;
    }
    case VIDIOC_DQEVENT: {
      // Never waits, whether or not the file is non-blocking; POLLPRI tells the application when
      // an event is there.
      if (file.events.empty()) return ENOENT;
      auto& e = *static_cast<v4l2_event*>(arg);
      e = file.events.front();
      file.events.pop_front();
      // Counted after the removal, so it gives the number of events still waiting.
      e.pending = static_cast<std::uint32_t>(file.events.size());
      return 0;
    }
    case VIDIOC_QUERY_DV_TIMINGS: {
      if (!c.dv_timings) return c.dv_errno;
      *static_cast<v4l2_dv_timings*>(arg) = *c.dv_timings;
      return 0;
    }
    case VIDIOC_G_DV_TIMINGS: {
      // Timings fixed by the config hide those the application applied. With neither present, the
      // configured error is returned.
      if (c.g_dv_timings)
        *static_cast<v4l2_dv_timings*>(arg) = *c.g_dv_timings;
      else if (n.applied_dv)
        *static_cast<v4l2_dv_timings*>(arg) = *n.applied_dv;
      else
        return c.g_dv_errno;
      return 0;
    }
    case VIDIOC_S_DV_TIMINGS: {
      if (c.s_dv_errno) return c.s_dv_errno;
      if (!dv_supported()) return ENOTTY;
      n.applied_dv = *static_cast<v4l2_dv_timings*>(arg);
      return 0;
    }
    case VIDIOC_G_INPUT:
      *static_cast<int*>(arg) = 0;
      return 0;
    case VIDIOC_S_INPUT:
      return *static_cast<int*>(arg) == 0 ? 0 : EINVAL;
    case VIDIOC_ENUMINPUT: {
      auto& in = *static_cast<v4l2_input*>(arg);
      if (in.index != 0) return EINVAL;
      std::memset(&in, 0, sizeof in);
      copy_text(in.name, sizeof in.name, "Camera 1");
      in.type = V4L2_INPUT_TYPE_CAMERA;
      if (dv_supported()) in.capabilities = V4L2_IN_CAP_DV_TIMINGS;
      return 0;
    }
    case VIDIOC_G_PRIORITY:
      *static_cast<std::uint32_t*>(arg) = V4L2_PRIORITY_DEFAULT;
      return 0;
    case VIDIOC_QUERYCTRL:
    case VIDIOC_QUERY_EXT_CTRL:
      // Says that the control does not exist, so an application listing controls finds none.
      return EINVAL;
    default:
      return ENOTTY;
  }
}

// Finds the plane from the offset token and maps its memfd from the start. The application then
// shares pages with the model's own mapping if it asks for MAP_SHARED, and sees frames without any
// copying.
void* FakeCamera::mmap(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset) {
  std::lock_guard lock(mutex_);
  auto it = files_.find(fd);
  if (it == files_.end()) {
    errno = EBADF;
    return MAP_FAILED;
  }
  Node& n = *it->second->node;
  int error = 0;
  void* out = MAP_FAILED;
  // The reverse of plane_offset: 69632 / 4096 is 17, which gives buffer 2 and plane 1.
  std::uint32_t index = static_cast<std::uint32_t>(offset / kPage / 8);
  std::uint32_t plane = static_cast<std::uint32_t>(offset / kPage % 8);
  if (n.unplugged)
    error = ENODEV;
  else if (injected(n, "mmap", error)) {
  } else if (length == 0 || offset % kPage != 0 || index >= n.buffers.size() ||
             plane >= n.buffers[index].planes.size() ||
             length > page_round(n.buffers[index].planes[plane].length)) {
    error = EINVAL;
  } else {
    out = sys::mmap(addr, length, prot, flags, n.buffers[index].planes[plane].memfd, 0);
    if (out == MAP_FAILED)
      error = errno;
    else
      mappings_[out] = length;
  }
  log(n.config.path, "mmap", error);
  if (error) errno = error;
  return out;
}

// Addresses not in the table go straight to the kernel and are not logged, so unrelated mappings
// may pass through here.
int FakeCamera::munmap(void* addr, std::size_t length) {
  std::lock_guard lock(mutex_);
  if (auto it = mappings_.find(addr); it != mappings_.end()) {
    mappings_.erase(it);
    log("", "munmap", 0);
  }
  return sys::munmap(addr, length);
}

// Handles fake and ordinary descriptors in one call. The kernel only wakes it up for fake ones;
// what they report is worked out from the node's state afterwards.
int FakeCamera::poll(pollfd* fds, nfds_t count, int timeout_ms) {
  std::vector<short> wanted(count);
  std::string first_path;
  {
    std::lock_guard lock(mutex_);
    for (nfds_t i = 0; i < count; ++i) {
      auto it = files_.find(fds[i].fd);
      if (it == files_.end()) continue;
      if (first_path.empty()) first_path = it->second->node->config.path;
    }
  }
  // Hangs and planned failures are looked up once per call, for the node of the first fake
  // descriptor in the list.
  if (!first_path.empty()) {
    block_if_hung(first_path, "poll");
    std::lock_guard lock(mutex_);
    int error = 0;
    if (Node* n = node_for(first_path); n && injected(*n, "poll", error)) {
      log(first_path, "poll", error);
      errno = error;
      return -1;
    }
  }
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      for (nfds_t i = 0; i < count; ++i) {
        wanted[i] = fds[i].events;
        // The eventfd stands for readiness of any kind, so it is watched for reading whatever the
        // caller asked. The caller's own mask is kept in wanted and put back after the wait.
        if (files_.contains(fds[i].fd)) fds[i].events = POLLIN;
      }
    }
    int left = timeout_ms;
    if (timeout_ms >= 0)
      left = static_cast<int>(std::max<long long>(
          0, std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                          std::chrono::steady_clock::now())
                 .count()));
    int rc = sys::ppoll(fds, count, left);
    // Saved at once because the locking and logging below may change errno.
    int saved = errno;
    std::lock_guard lock(mutex_);
    int ready = 0;
    for (nfds_t i = 0; i < count; ++i) {
      fds[i].events = wanted[i];
      auto it = files_.find(fds[i].fd);
      if (it != files_.end() && rc >= 0) {
        File& f = *it->second;
        Node& n = *f.node;
        short r = n.poll_flags;
        if (n.unplugged) r |= POLLERR | POLLHUP;
        if (&f == n.owner && (!n.done.empty() || !n.raw_replies.empty())) r |= POLLIN | POLLRDNORM;
        if (!f.events.empty()) r |= POLLPRI;
        // Error flags are reported even if not requested, as poll does. Other flags outside the
        // mask are dropped, and if nothing is left the loop waits again.
        fds[i].revents = static_cast<short>(r & (wanted[i] | POLLERR | POLLHUP | POLLNVAL));
      }
      // Ordinary descriptors are counted too, with the revents the kernel gave them.
      if (rc >= 0 && fds[i].revents) ++ready;
    }
    if (rc < 0) {
      log(first_path, "poll", saved);
      errno = saved;
      return rc;
    }
    // Like the kernel's poll, never return a timeout before the whole timeout has passed.
    if (ready > 0 || (timeout_ms >= 0 && std::chrono::steady_clock::now() >= deadline)) {
      log(first_path, "poll", 0);
      return ready;
    }
  }
}

// Fills the oldest queued buffer and marks it done. It returns false, and the frame is lost, when
// the path is unknown or no buffer is queued; it does not require streaming to be on.
bool FakeCamera::feed_frame(const std::string& path, const FakeFrame& frame) {
  std::lock_guard lock(mutex_);
  Node* n = node_for(path);
  if (!n || n->queued.empty()) return false;
  auto index = n->queued.front();
  n->queued.pop_front();
  auto& buf = n->buffers[index];
  for (std::size_t i = 0; i < buf.planes.size(); ++i) {
    auto& p = buf.planes[i];
    std::span<const std::byte> data;
    if (i < frame.planes.size()) data = frame.planes[i];
    p.data_offset = i < frame.data_offsets.size() ? frame.data_offsets[i] : 0;
    // The reported size can differ from the data, so a test can describe a damaged frame, while
    // the copy stays inside the plane. In a plane of 100 bytes, 50 bytes at offset 90 are cut to
    // 10, yet bytesused says 50.
    p.bytesused =
        i < frame.bytesused.size() ? frame.bytesused[i] : static_cast<std::uint32_t>(data.size());
    if (p.data_offset < p.length && !data.empty())
      std::memcpy(p.data + p.data_offset, data.data(),
                  std::min<std::size_t>(data.size(), p.length - p.data_offset));
  }
  // A chosen number also moves the counter: if 5 was due and the frame says 8, the next one gets
  // 9, which looks to the application like three lost frames.
  buf.sequence = frame.sequence ? *frame.sequence : n->sequence;
  n->sequence = buf.sequence + 1;
  buf.flags = frame.flags;
  buf.timestamp = now_timeval();
  buf.state = BufState::done;
  n->done.push_back(index);
  update_readiness(*n);
  return true;
}

// Queues a reply for the next VIDIOC_DQBUF and makes the owning file readable.
void FakeCamera::feed_raw_reply(const std::string& path, const v4l2_buffer& reply,
                                std::vector<v4l2_plane> planes) {
  std::lock_guard lock(mutex_);
  if (Node* n = node_for(path)) {
    n->raw_replies.emplace_back(reply, std::move(planes));
    update_readiness(*n);
  }
}

// Gives each subscribed file its own copy with its own sequence number; files without the
// subscription see nothing and do not advance theirs. The changes argument is used only for source
// change events.
void FakeCamera::push_event(const std::string& path, std::uint32_t type, std::uint32_t changes) {
  std::lock_guard lock(mutex_);
  Node* n = node_for(path);
  if (!n) return;
  for (File* f : n->files) {
    if (!f->subscriptions.contains(type)) continue;
    v4l2_event e{};
    e.type = type;
    if (type == V4L2_EVENT_SOURCE_CHANGE) e.u.src_change.changes = changes;
    e.sequence = f->event_sequence++;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    e.timestamp = ts;
    f->events.push_back(e);
  }
  update_readiness(*n);
}

// An error of 0 keeps the earlier one. No event is raised here, so a test that wants the
// application told must call push_event as well.
void FakeCamera::set_dv_timings(const std::string& path, std::optional<v4l2_dv_timings> timings,
                                int error) {
  std::lock_guard lock(mutex_);
  if (Node* n = node_for(path)) {
    n->config.dv_timings = timings;
    if (error) n->config.dv_errno = error;
  }
}

// Affects only the picture thread; streaming stays on, and feed_frame still delivers. The wake-up
// lets the thread notice before its idle wait runs out.
void FakeCamera::set_signal(const std::string& path, bool present) {
  std::lock_guard lock(mutex_);
  if (Node* n = node_for(path)) n->dark = !present;
  changed_.notify_all();
}

// Replaces any failure already planned for the same name, including its remaining count.
void FakeCamera::fail(const std::string& path, const std::string& name, int error, int times) {
  std::lock_guard lock(mutex_);
  if (Node* n = node_for(path)) n->failures[name] = {error, times};
}

void FakeCamera::fail_always(const std::string& path, const std::string& name, int error) {
  std::lock_guard lock(mutex_);
  if (Node* n = node_for(path)) n->failures[name] = {error, -1};
}

void FakeCamera::set_poll_flags(const std::string& path, short flags) {
  std::lock_guard lock(mutex_);
  if (Node* n = node_for(path)) {
    n->poll_flags = flags;
    update_readiness(*n);
  }
}

void FakeCamera::unplug(const std::string& path) {
  std::vector<std::jthread> stopped;  // joined after the lock, which the picture loop takes
  std::lock_guard lock(mutex_);
  if (Node* n = node_for(path)) {
    n->unplugged = true;
    // Files still open now report POLLERR and POLLHUP, and a blocked dequeue wakes to return
    // ENODEV.
    update_readiness(*n);
    stopped = take_pictures(*n);
  }
}

// Adds a fresh node with the old config, including timings set later. Format, buffers and planned
// failures are not carried over. The old node is kept, since open files still point to it.
void FakeCamera::replug(const std::string& path) {
  FakeNodeConfig config;
  {
    std::vector<std::jthread> stopped;
    std::lock_guard lock(mutex_);
    Node* n = node_for(path);
    if (!n) return;
    config = n->config;
    n->unplugged = true;
    n->replaced = true;
    update_readiness(*n);
    stopped = take_pictures(*n);
  }
  // Outside the block because add_node takes the mutex itself, and by now the old picture threads
  // have been joined.
  add_node(std::move(config));
}

// Must be called with the mutex held. It asks the node's threads to stop and hands them over,
// because destroying a jthread joins it and the caller must have unlocked by then.
std::vector<std::jthread> FakeCamera::take_pictures(const Node& node) {
  // A node never comes back once unplugged (a plug adds a new one): its pictures end with it.
  std::vector<std::jthread> taken;
  for (auto it = pictures_.begin(); it != pictures_.end();) {
    if (it->first != &node) {
      ++it;
      continue;
    }
    it->second.request_stop();
    taken.push_back(std::move(it->second));
    it = pictures_.erase(it);
  }
  changed_.notify_all();
  return taken;
}

// Calls of this name on this path block from now on, until release() clears all hangs together.
void FakeCamera::hang(const std::string& path, const std::string& name) {
  std::lock_guard lock(mutex_);
  hangs_.emplace_back(path, name);
}

void FakeCamera::release() {
  std::lock_guard lock(mutex_);
  hangs_.clear();
  hang_cv_.notify_all();
}

// Lets a test wait until that many calls are really blocked; false means the time ran out first.
bool FakeCamera::wait_hung(int count, int timeout_ms) {
  std::unique_lock lock(mutex_);
  return hang_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return hung_ >= count; });
}

// Waits for the number of open descriptors to fall to count or below. Duplicated descriptors count
// separately.
bool FakeCamera::wait_open_count(int count, int timeout_ms) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return static_cast<int>(files_.size()) <= count; });
}

// A rate of 0 means no pacing: a picture is made as soon as a buffer is queued. Each call adds
// another thread, even for the same node.
void FakeCamera::start_picture(const std::string& path, unsigned fps) {
  std::lock_guard lock(mutex_);
  Node* n = node_for(path);
  if (!n) return;
  pictures_.emplace_back(
      n, std::jthread{[this, n, fps](std::stop_token st) { picture_loop(st, n, fps); }});
}

void FakeCamera::stop_pictures() {
  std::vector<std::pair<Node*, std::jthread>> threads;
  {
    std::lock_guard lock(mutex_);
    // The threads are moved out under the lock and joined after it, because each must take the
    // mutex once more to see the stop request.
    threads.swap(pictures_);
    for (auto& [node, t] : threads) t.request_stop();
    changed_.notify_all();
  }
  threads.clear();
}

std::size_t FakeCamera::picture_threads() const {
  std::lock_guard lock(mutex_);
  return pictures_.size();
}

// Draws test pictures into queued buffers until asked to stop. The mutex is held while drawing, so
// buffers cannot be freed or the format changed under the picture; it is released only in the
// waits on changed_.
void FakeCamera::picture_loop(std::stop_token stop, Node* n, unsigned fps) {
  using clock = std::chrono::steady_clock;
  // At 30 pictures per second this is 33333333 ns.
  const auto period =
      fps ? std::chrono::nanoseconds(1'000'000'000 / fps) : std::chrono::nanoseconds(0);
  std::unique_ptr<TestPicture> picture;
  v4l2_pix_format drawn{};
  std::vector<std::byte> scratch;
  std::uint64_t frame = 0;
  auto next = clock::now();
  std::uint64_t counted_cpu = 0;
  // The thread clock gives a running total, so only the growth since the last call is added to the
  // shared counter.
  auto account = [&] {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    std::uint64_t now = std::uint64_t(ts.tv_sec) * 1'000'000'000u + std::uint64_t(ts.tv_nsec);
    picture_cpu_ns_.fetch_add(now - counted_cpu, std::memory_order_relaxed);
    counted_cpu = now;
  };
  // Adds the CPU time spent so far and takes it straight off again: with 40000 ns used at this
  // point the shared total is unchanged, but counted_cpu starts at 40000.
  account();
  picture_cpu_ns_.fetch_sub(counted_cpu, std::memory_order_relaxed);  // count from here on
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    account();
    if (!n->streaming || n->unplugged || n->dark) {
      changed_.wait_for(lock, std::chrono::milliseconds(100));
      // Moves the schedule along while nothing is delivered, so the thread does not make up for
      // the pause with a burst of pictures.
      next = clock::now();
      continue;
    }
    if (fps && clock::now() < next) {
      // Any notification may end the wait early, hence the return to the top, where the state and
      // the time are checked again.
      changed_.wait_until(lock, next);
      continue;
    }
    if (n->queued.empty()) {
      if (fps) {
        // Like a camera whose application is too slow, a paced thread skips the tick. The sequence
        // number does not advance, so the loss shows in dropped_frames() and not as a gap.
        ++n->dropped;
        next += period;
      } else {
        changed_.wait_for(lock, std::chrono::milliseconds(100));
      }
      continue;
    }
    if (!picture || std::memcmp(&drawn, &n->fmt, sizeof drawn) != 0) {
      drawn = n->fmt;
      picture = std::make_unique<TestPicture>(drawn.pixelformat, drawn.width, drawn.height,
                                              drawn.bytesperline);
      continue;  // the format may have changed while the lock was held for long
    }
    auto index = n->queued.front();
    n->queued.pop_front();
    auto& buf = n->buffers[index];
    std::size_t size;
    if (buf.planes.size() == 1 && stamp_.load()) {
      timespec wall{};
      clock_gettime(CLOCK_REALTIME, &wall);
      const auto ms = std::uint64_t(wall.tv_sec) * 1000 + std::uint64_t(wall.tv_nsec) / 1'000'000;
      size = picture->render_stamped(frame, ms, buf.planes[0].data, buf.planes[0].length);
      buf.planes[0].bytesused = static_cast<std::uint32_t>(size);
      buf.planes[0].data_offset = 0;
    } else if (buf.planes.size() == 1) {
      size = picture->render(frame, buf.planes[0].data, buf.planes[0].length);
      buf.planes[0].bytesused = static_cast<std::uint32_t>(size);
      buf.planes[0].data_offset = 0;
    } else {
      // The picture is drawn in one piece and then cut along the plane sizes. With planes of
      // 307200 and 153600 bytes and a picture of 400000, the parts are 307200 and 92800.
      std::size_t total = 0;
      for (auto& p : buf.planes) total += p.length;
      scratch.resize(total);
      size = picture->render(frame, scratch.data(), scratch.size());
      std::size_t at = 0;
      for (auto& p : buf.planes) {
        // The inner minimum keeps the unsigned subtraction from going below zero.
        std::size_t part = std::min<std::size_t>(p.length, size - std::min(size, at));
        std::memcpy(p.data, scratch.data() + at, part);
        p.bytesused = static_cast<std::uint32_t>(part);
        p.data_offset = 0;
        at += part;
      }
    }
    ++frame;
    pictures_made_.fetch_add(1, std::memory_order_relaxed);
    buf.sequence = n->sequence++;
    buf.flags = 0;
    buf.timestamp = now_timeval();
    buf.state = BufState::done;
    n->done.push_back(index);
    update_readiness(*n);
    if (fps) {
      next += period;
      // A short delay is made up by quicker pictures. Beyond four periods, about 133 ms at 30 per
      // second, the schedule restarts from now.
      if (clock::now() - next > 4 * period) next = clock::now();
    }
  }
}

std::vector<FakeCall> FakeCamera::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeCamera::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

// Switching the log off keeps the entries already recorded; clear_calls() removes them.
void FakeCamera::set_call_log(bool on) {
  std::lock_guard lock(mutex_);
  log_calls_ = on;
}

int FakeCamera::open_count() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(files_.size());
}

// Counts mappings the application still holds, including those whose buffers have since been
// freed.
int FakeCamera::mapping_count() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(mappings_.size());
}

// Like the getters below, this answers for the live node on the path, or for an unplugged one if
// there is no other. After a replug the values are those of the fresh node.
bool FakeCamera::streaming(const std::string& path) const {
  std::lock_guard lock(mutex_);
  Node* n = node_for(path);
  return n && n->streaming;
}

std::uint32_t FakeCamera::allocated_buffers(const std::string& path) const {
  std::lock_guard lock(mutex_);
  Node* n = node_for(path);
  return n ? static_cast<std::uint32_t>(n->buffers.size()) : 0;
}

v4l2_pix_format FakeCamera::current_format(const std::string& path) const {
  std::lock_guard lock(mutex_);
  Node* n = node_for(path);
  return n ? n->fmt : v4l2_pix_format{};
}

// Returns only what the application set with VIDIOC_S_DV_TIMINGS, not the timings from the config.
std::optional<v4l2_dv_timings> FakeCamera::applied_dv_timings(const std::string& path) const {
  std::lock_guard lock(mutex_);
  Node* n = node_for(path);
  return n ? n->applied_dv : std::nullopt;
}

std::uint64_t FakeCamera::dropped_frames(const std::string& path) const {
  std::lock_guard lock(mutex_);
  Node* n = node_for(path);
  return n ? n->dropped : 0;
}

}  // namespace tessery::fakes
