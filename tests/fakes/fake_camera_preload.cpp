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
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>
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
#include <string>

#include "fakes/fake_camera.hpp"

using tessery::fakes::FakeCamera;
using tessery::fakes::FakeFormat;
using tessery::fakes::FakeFrameSize;
using tessery::fakes::FakeNodeConfig;

namespace {

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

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
// The tree below the root, once the model exists: FAKE_CAMERA_ROOT or a private one.
std::string g_root;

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

FakeCamera* build_model() {
  auto* camera =
      new FakeCamera();  // lives until the process ends: other threads may call in at exit
  camera->set_call_log(false);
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
      static std::string own = root;
      std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(own, ec);
      });
    }
  }
  g_root = root;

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
  if (!root.empty()) {
    video.aliases.push_back(root + "/dev/" + node);
    write_file(root + "/dev/" + node, "");
    write_file(root + "/sys/class/video4linux/" + node + "/name", video.card + "\n");
    write_file(root + "/sys/class/video4linux/" + node + "/device/uevent",
               "DRIVER=" + video.driver + "\nPRODUCT=fake\n");
  }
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
    camera->add_node(sub);
  }
  camera->start_picture(device, fps);
  // FAKE_CAMERA_STATS names a file that gets the picture threads' CPU time and frame count at
  // exit, so that benchmarks can take the camera's own cost out of a client's figures.
  static std::string stats = env("FAKE_CAMERA_STATS", "");
  if (!stats.empty())
    std::atexit([] {
      FakeCamera* m = g_model.load();
      if (!m) return;
      std::ofstream(stats) << m->picture_cpu_ns() << " " << m->pictures_made() << "\n";
    });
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
  return m && m->has_path(path) ? m : nullptr;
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
    if (g_root.empty()) return path;
    storage = g_root + (is_dev_dir(path) ? std::string("/dev") : std::string(path));
    return storage.c_str();
  }
  return path;
}

FakeCamera* model_for_fd(int fd) {
  FakeCamera* m = g_model.load(std::memory_order_acquire);
  return m && m->owns_fd(fd) ? m : nullptr;
}

// Tools find the kind of a node from the uevent of its device number (the one stat gave).
int open_char_uevent(const char* path) {
  const char* name = nullptr;
  if (std::strcmp(path, "/sys/dev/char/81:0/uevent") == 0)
    name = "MAJOR=81\nMINOR=0\nDEVNAME=video0\n";
  if (std::strcmp(path, "/sys/dev/char/81:128/uevent") == 0)
    name = "MAJOR=81\nMINOR=128\nDEVNAME=v4l-subdev0\n";
  if (!name || !g_model.load()) return -1;
  int fd = memfd_create("fake-uevent", MFD_CLOEXEC);
  if (fd < 0) return -1;
  (void)!::write(fd, name, std::strlen(name));
  lseek(fd, 0, SEEK_SET);
  return fd;
}

int open_common(const char* path, int flags, mode_t mode, int dirfd, bool at) {
  if (FakeCamera* m = model_for_path(path)) return m->open(path, flags, mode);
  std::string storage;
  path = redirected(path, storage, (flags & O_DIRECTORY) != 0);
  if (path && std::strncmp(path, "/sys/dev/char/81:", 17) == 0)
    if (int fd = open_char_uevent(path); fd >= 0) return fd;
  static auto next_openat = real<int (*)(int, const char*, int, ...)>("openat");
  static auto next_open = real<int (*)(const char*, int, ...)>("open");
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
  static auto next = real<FILE* (*)(const char*, const char*)>("fopen");
  return next(redirected(path, storage, false), mode);
}
FILE* fopen64(const char* path, const char* mode) {
  if (path && std::strncmp(path, "/sys/dev/char/81:", 17) == 0)
    if (int fd = open_char_uevent(path); fd >= 0) return fdopen(fd, "r");
  std::string storage;
  static auto next = real<FILE* (*)(const char*, const char*)>("fopen64");
  return next(redirected(path, storage, false), mode);
}

DIR* opendir(const char* path) {
  std::string storage;
  static auto next = real<DIR* (*)(const char*)>("opendir");
  return next(redirected(path, storage, true));
}

int close(int fd) {
  if (FakeCamera* m = model_for_fd(fd)) return m->close(fd);
  static auto next = real<int (*)(int)>("close");
  return next(fd);
}

int dup(int fd) {
  if (FakeCamera* m = model_for_fd(fd)) return m->dup(fd);
  static auto next = real<int (*)(int)>("dup");
  return next(fd);
}

int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC)
    if (FakeCamera* m = model_for_fd(fd)) return m->dup(fd);
  static auto next = real<int (*)(int, int, ...)>("fcntl");
  return next(fd, cmd, arg);
}
int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC)
    if (FakeCamera* m = model_for_fd(fd)) return m->dup(fd);
  static auto next = real<int (*)(int, int, ...)>("fcntl64");
  return next(fd, cmd, arg);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (FakeCamera* m = model_for_fd(fd)) return m->ioctl(fd, request, arg);
  static auto next = real<int (*)(int, unsigned long, ...)>("ioctl");
  return next(fd, request, arg);
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  if (FakeCamera* m = model_for_fd(fd)) return m->mmap(addr, length, prot, flags, fd, offset);
  static auto next = real<void* (*)(void*, size_t, int, int, int, off_t)>("mmap");
  return next(addr, length, prot, flags, fd, offset);
}
void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return mmap(addr, length, prot, flags, fd, offset);
}

int munmap(void* addr, size_t length) {
  FakeCamera* m = g_model.load(std::memory_order_acquire);
  if (m && m->owns_mapping(addr)) return m->munmap(addr, length);
  static auto next = real<int (*)(void*, size_t)>("munmap");
  return next(addr, length);
}

int poll(struct pollfd* fds, nfds_t count, int timeout) {
  FakeCamera* m = g_model.load(std::memory_order_acquire);
  if (m)
    for (nfds_t i = 0; i < count; ++i)
      if (m->owns_fd(fds[i].fd)) return m->poll(fds, count, timeout);
  static auto next = real<int (*)(struct pollfd*, nfds_t, int)>("poll");
  return next(fds, count, timeout);
}
int __poll_chk(struct pollfd* fds, nfds_t count, int timeout, size_t) {
  return poll(fds, count, timeout);
}

// Programs stat a device path before opening it: the nodes look like V4L2 character devices.
int stat_common(const char*& path, struct stat* st, std::string& storage) {
  path = redirected(path, storage, false);
  if (!model_for_path(path)) return 1;
  std::memset(st, 0, sizeof *st);
  st->st_mode = S_IFCHR | 0660;
  st->st_rdev = makedev(81, std::strstr(path, "subdev") ? 128 : 0);
  st->st_nlink = 1;
  st->st_blksize = 4096;
  return 0;
}

int stat(const char* path, struct stat* st) {
  std::string storage;
  if (stat_common(path, st, storage) == 0) return 0;
  static auto next = real<int (*)(const char*, struct stat*)>("stat");
  return next(path, st);
}
int stat64(const char* path, struct stat64* st) {
  std::string storage;
  if (stat_common(path, reinterpret_cast<struct stat*>(st), storage) == 0) return 0;
  static auto next = real<int (*)(const char*, struct stat64*)>("stat64");
  return next(path, st);
}
int lstat(const char* path, struct stat* st) {
  std::string storage;
  if (stat_common(path, st, storage) == 0) return 0;
  static auto next = real<int (*)(const char*, struct stat*)>("lstat");
  return next(path, st);
}
int lstat64(const char* path, struct stat64* st) {
  std::string storage;
  if (stat_common(path, reinterpret_cast<struct stat*>(st), storage) == 0) return 0;
  static auto next = real<int (*)(const char*, struct stat64*)>("lstat64");
  return next(path, st);
}
int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  std::string storage;
  if (stat_common(path, st, storage) == 0) return 0;
  static auto next = real<int (*)(int, const char*, struct stat*, int)>("fstatat");
  return next(dirfd, path, st, flags);
}
int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
  std::string storage;
  if (stat_common(path, reinterpret_cast<struct stat*>(st), storage) == 0) return 0;
  static auto next = real<int (*)(int, const char*, struct stat64*, int)>("fstatat64");
  return next(dirfd, path, st, flags);
}

ssize_t read(int fd, void* buf, size_t count) {
  if (model_for_fd(fd)) {
    errno = EINVAL;
    return -1;
  }
  static auto next = real<ssize_t (*)(int, void*, size_t)>("read");
  return next(fd, buf, count);
}

}  // extern "C"
