// LD_PRELOAD camera: the fake camera model answers open/ioctl/mmap/poll/close on its device
// nodes for an unmodified process, with a moving test picture. Settings come from the
// environment:
//   FAKE_CAMERA_DEVICE  node path (default /dev/video0)
//   FAKE_CAMERA_FORMAT  initial FourCC (YUYV, MJPG, NV12, ...; default YUYV)
//   FAKE_CAMERA_SIZE    WxH (default 1920x1080), also the largest size offered
//   FAKE_CAMERA_FPS     frame rate of the picture (default 30)
//   FAKE_CAMERA_DRIVER, FAKE_CAMERA_CARD  QUERYCAP texts (default uvcvideo, Fake Camera)
//   FAKE_CAMERA_MPLANE  1: the multi-planar capture queue
//   FAKE_CAMERA_SUBDEV  bridge kind (tc358743, rk628): adds /dev/v4l-subdev0, locked at the size
//   FAKE_CAMERA_ROOT    a directory that gets dev/ and sys/class/video4linux/ entries of the
//                       nodes (a private one below /tmp when unset); paths below it open the
//                       same nodes, and /sys/class/video4linux and the listing of /dev come
//                       from it, so that device discovery finds the fake nodes
//   FAKE_CAMERA_STATS   a file that gets "<picture cpu ns> <frames>" at exit
//   FAKE_CAMERA_STAMP   1: each YUYV or JPEG picture carries its capture time
//                       (TestPicture::render_stamped)
//   FAKE_CAMERA_CONTROL a FIFO made by the test; a running process takes commands from it, one
//                       a line: "unplug" (open descriptors fail with ENODEV, poll reports
//                       POLLERR | POLLHUP, the node leaves the dev/sysfs tree) and "plug [path]"
//                       (the camera returns as a new node, under its old path or under `path`,
//                       with fresh dev/sysfs entries), "stats" (FAKE_CAMERA_STATS is
//                       written now), "nosignal" (the source goes dark: frames stop while the
//                       node streams on; the bridge sub-device's DV-timings query answers
//                       ENOLINK) and "signal" (frames and timings are back)
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_camera.hpp"
#include "fakes/next_symbol.hpp"

using tessery::fakes::FakeCamera;
using tessery::fakes::FakeFormat;
using tessery::fakes::FakeFrameSize;
using tessery::fakes::FakeNodeConfig;
using tessery::fakes::NextSymbol;

namespace {

std::string env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::uint32_t fourcc_of(std::string text) {
  if (text == "YUV420" || text == "I420") text = "YU12";
  if (text == "MJPEG") text = "MJPG";
  text.resize(4, ' ');
  return v4l2_fourcc(text[0], text[1], text[2], text[3]);
}

std::atomic<FakeCamera*> g_model{nullptr};

std::string video_root() { return env("FAKE_CAMERA_ROOT", ""); }
// What the library keeps for the life of the process is made on first use and never destroyed:
// the camera's threads and the exit handlers below still use it while the process's static
// objects are being destroyed.

// The tree below the root, once the model exists: FAKE_CAMERA_ROOT or a private one.
std::string& g_root() {
  static auto* root = new std::string;
  return *root;
}

bool is_candidate(const char* path) {
  if (!path) return false;
  if (std::strncmp(path, "/dev/video", 10) == 0 || std::strncmp(path, "/dev/v4l-subdev", 15) == 0)
    return true;
  auto root = video_root();
  return !root.empty() && std::strncmp(path, root.c_str(), root.size()) == 0;
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// What a re-plug needs: the node as first configured, where it is now and its picture rate.
struct PlugState {
  std::mutex mutex;
  FakeNodeConfig video_config;
  std::string video_path;
  unsigned fps = 30;
  bool dark = false;
  std::optional<std::string> subdev_path;
  std::optional<v4l2_dv_timings> subdev_timings;  // while the signal is there
};
PlugState& g_plug() {
  static auto* state = new PlugState;
  return *state;
}

void write_video_tree(const FakeNodeConfig& video) {
  if (g_root().empty()) return;
  std::string node = std::filesystem::path(video.path).filename();
  write_file(g_root() + "/dev/" + node, "");
  write_file(g_root() + "/sys/class/video4linux/" + node + "/name", video.card + "\n");
  write_file(g_root() + "/sys/class/video4linux/" + node + "/device/uevent",
             "DRIVER=" + video.driver + "\nPRODUCT=fake\n");
}

void remove_video_tree(const std::string& path) {
  if (g_root().empty()) return;
  std::string node = std::filesystem::path(path).filename();
  std::error_code ec;
  std::filesystem::remove(g_root() + "/dev/" + node, ec);
  std::filesystem::remove_all(g_root() + "/sys/class/video4linux/" + node, ec);
}

void unplug_camera(FakeCamera& camera) {
  std::lock_guard lock(g_plug().mutex);
  camera.unplug(g_plug().video_path);
  remove_video_tree(g_plug().video_path);
}

void plug_camera(FakeCamera& camera, std::string path) {
  std::lock_guard lock(g_plug().mutex);
  if (path.empty()) path = g_plug().video_path;
  if (camera.present(path)) return;  // already there
  if (path != g_plug().video_path && camera.present(g_plug().video_path)) {
    camera.unplug(g_plug().video_path);  // one camera: moving it takes it off its old node
    remove_video_tree(g_plug().video_path);
  }
  FakeNodeConfig video = g_plug().video_config;
  video.path = path;
  video.aliases.clear();
  if (!g_root().empty())
    video.aliases.push_back(g_root() + "/dev/" + std::filesystem::path(path).filename().string());
  write_video_tree(video);
  camera.add_node(video);
  camera.start_picture(path, g_plug().fps);
  camera.set_signal(path, !g_plug().dark);
  g_plug().video_path = path;
}

void set_signal(FakeCamera& camera, bool present) {
  std::lock_guard lock(g_plug().mutex);
  g_plug().dark = !present;
  camera.set_signal(g_plug().video_path, present);
  if (g_plug().subdev_path)
    camera.set_dv_timings(*g_plug().subdev_path, present ? g_plug().subdev_timings : std::nullopt,
                          present ? 0 : ENOLINK);
}

// Written whole under a temporary name, so that a reader never sees half a line.
void write_stats() {
  static const std::string& path = *new std::string(env("FAKE_CAMERA_STATS", ""));
  FakeCamera* m = g_model.load();
  if (path.empty() || !m) return;
  std::string part = path + ".part";
  std::ofstream(part) << m->picture_cpu_ns() << " " << m->pictures_made() << "\n";
  std::rename(part.c_str(), path.c_str());
}

// Reads commands from the FIFO for the life of the process. The FIFO is held open for writing
// too, so that a test closing its end is no end of file.
void control_loop(std::string fifo) {
  static constinit NextSymbol<int (*)(const char*, int, ...)> real_open_symbol{"open"};
  auto real_open = real_open_symbol.get();
  static constinit NextSymbol<ssize_t (*)(int, void*, size_t)> real_read_symbol{"read"};
  auto real_read = real_read_symbol.get();
  int fd = real_open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "fake camera: cannot open control FIFO %s: %s\n", fifo.c_str(),
                 std::strerror(errno));
    return;
  }
  std::string pending;
  char buf[256];
  for (;;) {
    ssize_t n = real_read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    pending.append(buf, static_cast<std::size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::istringstream line(pending.substr(0, end));
      pending.erase(0, end + 1);
      std::string command, path;
      line >> command >> path;
      FakeCamera* camera = g_model.load();
      if (!camera) continue;
      if (command == "unplug")
        unplug_camera(*camera);
      else if (command == "plug")
        plug_camera(*camera, path);
      else if (command == "stats")
        write_stats();
      else if (command == "nosignal")
        set_signal(*camera, false);
      else if (command == "signal")
        set_signal(*camera, true);
      else if (!command.empty())
        std::fprintf(stderr, "fake camera: unknown command %s\n", command.c_str());
    }
  }
}

FakeCamera* build_model() {
  auto* camera =
      new FakeCamera();  // lives until the process ends: other threads may call in at exit
  camera->set_call_log(false);
  camera->set_time_stamp(env("FAKE_CAMERA_STAMP", "0") == "1");
  std::string device = env("FAKE_CAMERA_DEVICE", "/dev/video0");
  std::uint32_t fourcc = fourcc_of(env("FAKE_CAMERA_FORMAT", "YUYV"));
  unsigned width = 1920, height = 1080;
  std::sscanf(env("FAKE_CAMERA_SIZE", "1920x1080").c_str(), "%ux%u", &width, &height);
  unsigned fps = static_cast<unsigned>(std::atoi(env("FAKE_CAMERA_FPS", "30").c_str()));
  if (fps == 0) fps = 30;
  std::string root = video_root();
  if (root.empty()) {
    char tmpl[] = "/tmp/fake-camera-XXXXXX";
    if (mkdtemp(tmpl)) {
      root = tmpl;
      static const std::string& own = *new std::string(root);
      std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(own, ec);
      });
    }
  }
  g_root() = root;

  std::vector<std::pair<unsigned, unsigned>> sizes{{width, height}};
  for (auto s : {std::pair{1920u, 1080u}, {1280u, 720u}, {640u, 480u}})
    if (s.first * s.second < width * height) sizes.push_back(s);
  auto frame_sizes = [&] {
    std::vector<FakeFrameSize> out;
    for (auto [w, h] : sizes) {
      FakeFrameSize s{.type = V4L2_FRMSIZE_TYPE_DISCRETE, .width = w, .height = h};
      s.intervals.push_back({1, fps});
      if (fps != 30) s.intervals.push_back({1, 30});
      out.push_back(s);
    }
    return out;
  };
  FakeNodeConfig video;
  video.path = device;
  video.driver = env("FAKE_CAMERA_DRIVER", "uvcvideo");
  video.card = env("FAKE_CAMERA_CARD", "Fake Camera");
  video.multiplanar = env("FAKE_CAMERA_MPLANE", "0") == "1";
  video.formats = {{V4L2_PIX_FMT_MJPEG, "Motion-JPEG", frame_sizes()},
                   {V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", frame_sizes()},
                   {V4L2_PIX_FMT_NV12, "Y/UV 4:2:0", frame_sizes()}};
  bool listed = false;
  for (const auto& f : video.formats) listed |= f.fourcc == fourcc;
  if (!listed) video.formats.push_back({fourcc, "", frame_sizes()});
  video.fourcc = fourcc;
  video.width = width;
  video.height = height;
  video.interval = {1, fps};
  std::string node = std::filesystem::path(device).filename();
  g_plug().video_config = video;
  g_plug().video_path = device;
  g_plug().fps = fps;
  if (!root.empty()) video.aliases.push_back(root + "/dev/" + node);
  write_video_tree(video);
  camera->add_node(video);

  std::string bridge = env("FAKE_CAMERA_SUBDEV", "");
  if (!bridge.empty()) {
    FakeNodeConfig sub;
    sub.path = "/dev/v4l-subdev0";
    sub.subdev = true;
    sub.driver = bridge;
    // A CEA-861 mode at the chosen size: 280 columns and 45 lines of blanking.
    std::uint64_t clock = std::uint64_t{width + 280} * (height + 45) * fps;
    sub.dv_timings =
        tessery::fakes::make_dv_timings(width, height, clock, width + 280, height + 45);
    if (!root.empty()) {
      sub.aliases.push_back(root + "/dev/v4l-subdev0");
      write_file(root + "/dev/v4l-subdev0", "");
      write_file(root + "/sys/class/video4linux/v4l-subdev0/name", bridge + " 4-000f\n");
    }
    g_plug().subdev_path = sub.path;
    g_plug().subdev_timings = sub.dv_timings;
    camera->add_node(sub);
  }
  camera->start_picture(device, fps);
  if (auto fifo = env("FAKE_CAMERA_CONTROL", ""); !fifo.empty())
    std::thread(control_loop, fifo).detach();
  // FAKE_CAMERA_STATS names a file that gets the picture threads' CPU time and frame count at
  // exit (and on the "stats" command), so that benchmarks can report the camera's own cost.
  if (!env("FAKE_CAMERA_STATS", "").empty()) std::atexit([] { write_stats(); });
  return camera;
}

thread_local bool t_building = false;

void ensure_model() {
  static std::once_flag once;
  std::call_once(once, [] {
    t_building = true;
    g_model.store(build_model());
    t_building = false;
  });
}

FakeCamera* model_for_path(const char* path) {
  // Building writes the sysfs copy below the root through open() itself.
  if (t_building || !is_candidate(path)) return nullptr;
  ensure_model();
  FakeCamera* m = g_model.load();
  // An unplugged node is gone from the file system: its path opens and stats as the system's.
  return m && m->present(path) ? m : nullptr;
}

// The class directory and the listing of /dev come from the tree below the root, so that a
// process that looks for capture devices finds the fake ones (and only those).
bool is_sysfs_class(const char* p) {
  return p && std::strncmp(p, "/sys/class/video4linux", 22) == 0 && (p[22] == 0 || p[22] == '/');
}
bool is_dev_dir(const char* p) {
  return p && (std::strcmp(p, "/dev") == 0 || std::strcmp(p, "/dev/") == 0);
}

const char* redirected(const char* path, std::string& storage, bool directory) {
  if (t_building) return path;
  if (is_sysfs_class(path) || (directory && is_dev_dir(path))) {
    ensure_model();
    if (g_root().empty()) return path;
    storage = g_root() + (is_dev_dir(path) ? std::string("/dev") : std::string(path));
    return storage.c_str();
  }
  return path;
}

FakeCamera* model_for_fd(int fd) {
  FakeCamera* m = g_model.load(std::memory_order_acquire);
  return m && m->owns_fd(fd) ? m : nullptr;
}

// Device numbers: videoN is 81:N, v4l-subdevN is 81:128+N.
unsigned minor_of(const char* path) {
  std::string node = std::filesystem::path(path).filename();
  bool subdev = node.starts_with("v4l-subdev");
  auto digits = node.find_last_not_of("0123456789") + 1;  // "v4l" has a digit of its own
  unsigned n = static_cast<unsigned>(std::atoi(node.c_str() + digits));
  return (subdev ? 128 : 0) + n;
}

// Tools find the kind of a node from the uevent of its device number (the one stat gave).
int open_char_uevent(const char* path) {
  unsigned minor = 0;
  char tail[16] = {};
  if (std::sscanf(path, "/sys/dev/char/81:%u/%15s", &minor, tail) != 2 ||
      std::strcmp(tail, "uevent") != 0 || !g_model.load())
    return -1;
  std::string name =
      minor >= 128 ? "v4l-subdev" + std::to_string(minor - 128) : "video" + std::to_string(minor);
  if (!g_model.load()->present("/dev/" + name)) return -1;
  std::string text = "MAJOR=81\nMINOR=" + std::to_string(minor) + "\nDEVNAME=" + name + "\n";
  int fd = memfd_create("fake-uevent", MFD_CLOEXEC);
  if (fd < 0) return -1;
  (void)!::write(fd, text.data(), text.size());
  lseek(fd, 0, SEEK_SET);
  return fd;
}

int open_common(const char* path, int flags, mode_t mode, int dirfd, bool at) {
  if (FakeCamera* m = model_for_path(path)) return m->open(path, flags, mode);
  std::string storage;
  path = redirected(path, storage, (flags & O_DIRECTORY) != 0);
  if (path && std::strncmp(path, "/sys/dev/char/81:", 17) == 0)
    if (int fd = open_char_uevent(path); fd >= 0) return fd;
  static constinit NextSymbol<int (*)(int, const char*, int, ...)> next_openat_symbol{"openat"};
  auto next_openat = next_openat_symbol.get();
  static constinit NextSymbol<int (*)(const char*, int, ...)> next_open_symbol{"open"};
  auto next_open = next_open_symbol.get();
  if (at) return next_openat(dirfd, path, flags, mode);
  return next_open(path, flags, mode);
}

mode_t mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_common(path, flags, mode, AT_FDCWD, false);
}
int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_common(path, flags, mode, AT_FDCWD, false);
}
int __open_2(const char* path, int flags) { return open_common(path, flags, 0, AT_FDCWD, false); }
int __open64_2(const char* path, int flags) { return open_common(path, flags, 0, AT_FDCWD, false); }
int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_common(path, flags, mode, dirfd, true);
}
int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_common(path, flags, mode, dirfd, true);
}
int __openat_2(int dirfd, const char* path, int flags) {
  return open_common(path, flags, 0, dirfd, true);
}
int __openat64_2(int dirfd, const char* path, int flags) {
  return open_common(path, flags, 0, dirfd, true);
}

FILE* fopen(const char* path, const char* mode) {
  if (path && std::strncmp(path, "/sys/dev/char/81:", 17) == 0)
    if (int fd = open_char_uevent(path); fd >= 0) return fdopen(fd, "r");
  std::string storage;
  static constinit NextSymbol<FILE* (*)(const char*, const char*)> next_symbol{"fopen"};
  auto next = next_symbol.get();
  return next(redirected(path, storage, false), mode);
}
FILE* fopen64(const char* path, const char* mode) {
  if (path && std::strncmp(path, "/sys/dev/char/81:", 17) == 0)
    if (int fd = open_char_uevent(path); fd >= 0) return fdopen(fd, "r");
  std::string storage;
  static constinit NextSymbol<FILE* (*)(const char*, const char*)> next_symbol{"fopen64"};
  auto next = next_symbol.get();
  return next(redirected(path, storage, false), mode);
}

DIR* opendir(const char* path) {
  std::string storage;
  static constinit NextSymbol<DIR* (*)(const char*)> next_symbol{"opendir"};
  auto next = next_symbol.get();
  return next(redirected(path, storage, true));
}

int close(int fd) {
  if (FakeCamera* m = model_for_fd(fd)) return m->close(fd);
  static constinit NextSymbol<int (*)(int)> next_symbol{"close"};
  auto next = next_symbol.get();
  return next(fd);
}

int dup(int fd) {
  if (FakeCamera* m = model_for_fd(fd)) return m->dup(fd);
  static constinit NextSymbol<int (*)(int)> next_symbol{"dup"};
  auto next = next_symbol.get();
  return next(fd);
}

int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC)
    if (FakeCamera* m = model_for_fd(fd)) return m->dup(fd);
  static constinit NextSymbol<int (*)(int, int, ...)> next_symbol{"fcntl"};
  auto next = next_symbol.get();
  return next(fd, cmd, arg);
}
int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC)
    if (FakeCamera* m = model_for_fd(fd)) return m->dup(fd);
  static constinit NextSymbol<int (*)(int, int, ...)> next_symbol{"fcntl64"};
  auto next = next_symbol.get();
  return next(fd, cmd, arg);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  // The kernel takes the request as 32 bits; programs that pass an int sign-extend it.
  if (FakeCamera* m = model_for_fd(fd))
    return m->ioctl(fd, static_cast<unsigned int>(request), arg);
  static constinit NextSymbol<int (*)(int, unsigned long, ...)> next_symbol{"ioctl"};
  auto next = next_symbol.get();
  return next(fd, request, arg);
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  if (FakeCamera* m = model_for_fd(fd)) return m->mmap(addr, length, prot, flags, fd, offset);
  static constinit NextSymbol<void* (*)(void*, size_t, int, int, int, off_t)> next_symbol{"mmap"};
  auto next = next_symbol.get();
  return next(addr, length, prot, flags, fd, offset);
}
void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return mmap(addr, length, prot, flags, fd, offset);
}

int munmap(void* addr, size_t length) {
  FakeCamera* m = g_model.load(std::memory_order_acquire);
  if (m && m->owns_mapping(addr)) return m->munmap(addr, length);
  static constinit NextSymbol<int (*)(void*, size_t)> next_symbol{"munmap"};
  auto next = next_symbol.get();
  return next(addr, length);
}

int poll(struct pollfd* fds, nfds_t count, int timeout) {
  FakeCamera* m = g_model.load(std::memory_order_acquire);
  if (m)
    for (nfds_t i = 0; i < count; ++i)
      if (m->owns_fd(fds[i].fd)) return m->poll(fds, count, timeout);
  static constinit NextSymbol<int (*)(struct pollfd*, nfds_t, int)> next_symbol{"poll"};
  auto next = next_symbol.get();
  return next(fds, count, timeout);
}
int __poll_chk(struct pollfd* fds, nfds_t count, int timeout, size_t) {
  return poll(fds, count, timeout);
}

// select() on a node: through the model's poll, with the kernel's mapping of poll bits to the
// three sets (an error counts as readable and writable, as a driver's POLLERR does).
int select_through_model(int nfds, fd_set* rd, fd_set* wr, fd_set* ex, int timeout_ms) {
  std::vector<pollfd> fds;
  for (int fd = 0; fd < nfds; ++fd) {
    short events = 0;
    if (rd && FD_ISSET(fd, rd)) events |= POLLIN;
    if (wr && FD_ISSET(fd, wr)) events |= POLLOUT;
    if (ex && FD_ISSET(fd, ex)) events |= POLLPRI;
    if (events) fds.push_back({fd, events, 0});
  }
  int rc = poll(fds.data(), fds.size(), timeout_ms);
  if (rc < 0) return rc;
  if (rd) FD_ZERO(rd);
  if (wr) FD_ZERO(wr);
  if (ex) FD_ZERO(ex);
  int count = 0;
  for (const auto& p : fds) {
    if (p.revents & POLLNVAL) {
      errno = EBADF;
      return -1;
    }
    if (rd && (p.events & POLLIN) && (p.revents & (POLLIN | POLLRDNORM | POLLHUP | POLLERR))) {
      FD_SET(p.fd, rd);
      ++count;
    }
    if (wr && (p.events & POLLOUT) && (p.revents & (POLLOUT | POLLWRNORM | POLLERR))) {
      FD_SET(p.fd, wr);
      ++count;
    }
    if (ex && (p.events & POLLPRI) && (p.revents & POLLPRI)) {
      FD_SET(p.fd, ex);
      ++count;
    }
  }
  return count;
}

bool selects_model(int nfds, fd_set* rd, fd_set* wr, fd_set* ex) {
  FakeCamera* m = g_model.load(std::memory_order_acquire);
  if (!m) return false;
  for (int fd = 0; fd < nfds; ++fd)
    if (((rd && FD_ISSET(fd, rd)) || (wr && FD_ISSET(fd, wr)) || (ex && FD_ISSET(fd, ex))) &&
        m->owns_fd(fd))
      return true;
  return false;
}

int select(int nfds, fd_set* rd, fd_set* wr, fd_set* ex, struct timeval* timeout) {
  if (selects_model(nfds, rd, wr, ex)) {
    int ms = timeout ? static_cast<int>(timeout->tv_sec * 1000 + timeout->tv_usec / 1000) : -1;
    return select_through_model(nfds, rd, wr, ex, ms);
  }
  static constinit NextSymbol<int (*)(int, fd_set*, fd_set*, fd_set*, struct timeval*)> next_symbol{
      "select"};
  auto next = next_symbol.get();
  return next(nfds, rd, wr, ex, timeout);
}
int pselect(int nfds, fd_set* rd, fd_set* wr, fd_set* ex, const struct timespec* timeout,
            const sigset_t* mask) {
  if (selects_model(nfds, rd, wr, ex)) {
    int ms = timeout ? static_cast<int>(timeout->tv_sec * 1000 + timeout->tv_nsec / 1'000'000) : -1;
    return select_through_model(nfds, rd, wr, ex, ms);
  }
  static constinit NextSymbol<int (*)(int, fd_set*, fd_set*, fd_set*, const struct timespec*,
                                      const sigset_t*)>
      next_symbol{"pselect"};
  auto next = next_symbol.get();
  return next(nfds, rd, wr, ex, timeout, mask);
}

// Programs stat a device path before opening it: the nodes look like V4L2 character devices.
int stat_common(const char*& path, struct stat* st, std::string& storage) {
  path = redirected(path, storage, false);
  if (!model_for_path(path)) return 1;
  std::memset(st, 0, sizeof *st);
  st->st_mode = S_IFCHR | 0660;
  st->st_rdev = makedev(81, minor_of(path));
  st->st_nlink = 1;
  st->st_blksize = 4096;
  return 0;
}

int stat(const char* path, struct stat* st) {
  std::string storage;
  if (stat_common(path, st, storage) == 0) return 0;
  static constinit NextSymbol<int (*)(const char*, struct stat*)> next_symbol{"stat"};
  auto next = next_symbol.get();
  return next(path, st);
}
int stat64(const char* path, struct stat64* st) {
  std::string storage;
  if (stat_common(path, reinterpret_cast<struct stat*>(st), storage) == 0) return 0;
  static constinit NextSymbol<int (*)(const char*, struct stat64*)> next_symbol{"stat64"};
  auto next = next_symbol.get();
  return next(path, st);
}
int lstat(const char* path, struct stat* st) {
  std::string storage;
  if (stat_common(path, st, storage) == 0) return 0;
  static constinit NextSymbol<int (*)(const char*, struct stat*)> next_symbol{"lstat"};
  auto next = next_symbol.get();
  return next(path, st);
}
int lstat64(const char* path, struct stat64* st) {
  std::string storage;
  if (stat_common(path, reinterpret_cast<struct stat*>(st), storage) == 0) return 0;
  static constinit NextSymbol<int (*)(const char*, struct stat64*)> next_symbol{"lstat64"};
  auto next = next_symbol.get();
  return next(path, st);
}
int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  std::string storage;
  if (stat_common(path, st, storage) == 0) return 0;
  static constinit NextSymbol<int (*)(int, const char*, struct stat*, int)> next_symbol{"fstatat"};
  auto next = next_symbol.get();
  return next(dirfd, path, st, flags);
}
int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
  std::string storage;
  if (stat_common(path, reinterpret_cast<struct stat*>(st), storage) == 0) return 0;
  static constinit NextSymbol<int (*)(int, const char*, struct stat64*, int)> next_symbol{
      "fstatat64"};
  auto next = next_symbol.get();
  return next(dirfd, path, st, flags);
}

// ustreamer checks that it may use the node before it opens it.
int access(const char* path, int mode) {
  if (model_for_path(path)) return 0;
  static constinit NextSymbol<int (*)(const char*, int)> next_symbol{"access"};
  auto next = next_symbol.get();
  return next(path, mode);
}
int faccessat(int dirfd, const char* path, int mode, int flags) {
  if (model_for_path(path)) return 0;
  static constinit NextSymbol<int (*)(int, const char*, int, int)> next_symbol{"faccessat"};
  auto next = next_symbol.get();
  return next(dirfd, path, mode, flags);
}

ssize_t read(int fd, void* buf, size_t count) {
  if (model_for_fd(fd)) {
    errno = EINVAL;
    return -1;
  }
  static constinit NextSymbol<ssize_t (*)(int, void*, size_t)> next_symbol{"read"};
  auto next = next_symbol.get();
  return next(fd, buf, count);
}

}  // extern "C"
