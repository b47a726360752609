// Capture throughput and CPU per frame at 1920x1080 and 60 fps, YUYV and MJPEG, through the
// LD_PRELOAD fake camera: our capture stream against `ffmpeg -f v4l2 ... -f null -` on the same
// fake in the same run. Each side runs as its own process; the camera's own picture cost is
// reported by the fake and taken out, so the figures are the client's.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "video/capture/frame_capture.hpp"

// Runs each client as a child process and charges it only for the CPU left after the fake camera's
// share. For our side main starts this same program again with --child, which lands in run_child;
// for the other side it starts ffmpeg. measure wraps spawn with the fake's settings and a stats
// file, which it reads after the child has been waited for. Runs go one after another, and the
// parent itself does not open the camera.
extern char** environ;

namespace {

using tessery::video::PixelFormat;

// At 60 fps this is 5 s of pictures. Both clients are told to stop at this count, and the
// per-frame figures divide by it, so the two uses must stay equal.
constexpr int kFrames = 300;

int run_child(const std::string& format, int frames) {
  auto pixel = format == "mjpeg" ? PixelFormat::Mjpeg : PixelFormat::Yuyv;
  auto stream =
      tessery::video::open_capture_stream("/dev/video0", 1920, 1080, pixel, 60, 4, std::nullopt);
  if (!stream) {
    std::fprintf(stderr, "open failed: %s\n", stream.error().message().c_str());
    return 1;
  }
  tessery::video::FrameBufferPool pool;
  auto buffer = pool.take();
  int got = 0, errors = 0;
  // Failures add up over the whole run, not in a row: 49 are tolerated, the 50th ends the loop and
  // the child exits with 2, which the parent shows as FAILED.
  while (got < frames && errors < 50) {
    auto frame = tessery::video::capture_next_frame(*stream, buffer);
    if (frame)
      ++got;
    else
      ++errors;
  }
  return got == frames ? 0 : 2;
}

struct Run {
  double wall_s = 0;
  double cpu_s = 0;
  // Part of cpu_s, not an addition to it: the preloaded fake runs inside the child.
  double camera_cpu_s = 0;
  bool ok = false;
};

Run spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  for (const auto& e : extra_env) env_store.push_back(e);
  std::vector<char*> envp, argv;
  // Pointers are taken only once env_store is complete, since a later push_back could move the
  // strings and leave envp dangling.
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  // posix_spawnp wants non-const char pointers, so the const arguments are copied; the copy has to
  // outlive the call.
  std::vector<std::string> arg_store = args;
  for (auto& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // ffmpeg complains about buffers it still holds when it closes the device; not ours to show.
  if (args[0] == "ffmpeg")
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  Run run;
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) return run;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  // Waits for the child and returns the usage of this one alone, so earlier runs do not add to it.
  wait4(pid, &status, 0, &usage);
  run.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.cpu_s = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
              usage.ru_stime.tv_usec / 1e6;
  // A child killed by a signal has no exit code, so WIFEXITED is tested first.
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

Run measure(const std::vector<std::string>& args, const std::string& lib,
            const std::string& fourcc) {
  char stats[] = "/tmp/tessery-capture-bench-XXXXXX";
  // Creates an empty file with a unique name in place of the X's. Only the name is needed, so the
  // descriptor is closed at once.
  int fd = mkstemp(stats);
  if (fd >= 0) close(fd);
  auto run = spawn(
      args, {"LD_PRELOAD=" + lib, "FAKE_CAMERA_FORMAT=" + fourcc, "FAKE_CAMERA_SIZE=1920x1080",
             "FAKE_CAMERA_FPS=60", std::string("FAKE_CAMERA_STATS=") + stats,
             "ASAN_OPTIONS=verify_asan_link_order=0"});
  std::uint64_t ns = 0, made = 0;
  // If the file is still empty, ns stays 0 and the whole CPU time counts as the client's.
  std::ifstream(stats) >> ns >> made;
  std::remove(stats);
  run.camera_cpu_s = ns / 1e9;
  return run;
}

void report(const std::string& name, const Run& r) {
  // With 1.5 s of child CPU, 0.9 s of it the camera's, the columns show 5.000 and 2.000 ms per
  // frame. The clamp keeps a slightly larger camera figure from printing a negative cost.
  double client = std::max(0.0, r.cpu_s - r.camera_cpu_s);
  fmt::print("{:<34} {:>6} {:>8.2f} {:>9.1f} {:>12.3f} {:>12.3f}\n", name, r.ok ? "ok" : "FAILED",
             r.wall_s, kFrames / r.wall_s, r.cpu_s * 1000 / kFrames, client * 1000 / kFrames);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--child") == 0)
    return run_child(argv[2], std::atoi(argv[3]));
  std::string lib =
      std::getenv("FAKE_CAMERA_LIB") ? std::getenv("FAKE_CAMERA_LIB") : FAKE_CAMERA_LIB;
  std::string self = "/proc/self/exe";
  char path[4096];
  // readlink adds no terminating zero, so one byte of path is held back for it.
  ssize_t n = readlink(self.c_str(), path, sizeof path - 1);
  if (n <= 0) return 1;
  path[n] = 0;

  fmt::print("capture of {} frames at 1920x1080, 60 fps, through the LD_PRELOAD fake camera\n",
             kFrames);
  fmt::print("{:<34} {:>6} {:>8} {:>9} {:>12} {:>12}\n", "client", "", "wall s", "frames/s",
             "cpu ms/frm", "client ms/frm");
  // One pixel format under three names: run_child's argument, ffmpeg's input format and the fake's
  // setting. run_child takes anything but "mjpeg" as YUYV.
  for (auto [format, ffmpeg_format, fourcc] :
       {std::tuple{"yuyv", "yuyv422", "YUYV"}, std::tuple{"mjpeg", "mjpeg", "MJPG"}}) {
    auto ours = measure({path, "--child", format, std::to_string(kFrames)}, lib, fourcc);
    std::vector<std::string> ff = {
        "ffmpeg",     "-hide_banner", "-loglevel",     "error",
        "-f",         "v4l2",         "-input_format", ffmpeg_format,
        "-framerate", "60",           "-video_size",   "1920x1080",
        "-i",         "/dev/video0",  "-frames:v",     std::to_string(kFrames)};
    auto plain = ff;
    plain.insert(plain.end(), {"-f", "null", "-"});
    // With copy, ffmpeg passes packets on undecoded; the plain run decodes MJPEG pictures first.
    auto copy = ff;
    copy.insert(copy.end(), {"-c", "copy", "-f", "null", "-"});
    auto theirs = measure(plain, lib, fourcc);
    auto theirs_copy = measure(copy, lib, fourcc);
    report(fmt::format("tessery capture {}", format), ours);
    report(fmt::format("ffmpeg -f null {}", format), theirs);
    report(fmt::format("ffmpeg -c copy -f null {}", format), theirs_copy);
    // The floor keeps the ratio below from dividing by zero.
    auto client = [](const Run& r) { return std::max(1e-9, r.cpu_s - r.camera_cpu_s); };
    fmt::print("  {}: client CPU ffmpeg/ours = {:.2f} (ffmpeg -c copy/ours = {:.2f})\n", format,
               client(theirs) / client(ours), client(theirs_copy) / client(ours));
  }
  return 0;
}
