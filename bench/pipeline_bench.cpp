// Capture -> encode -> subscriber through the shared pipeline at 1280x720 and 1920x1080, H.264
// (libx264) from YUYV, through the LD_PRELOAD fake camera, against `ffmpeg -f v4l2 ... -c:v
// libx264` with the options our presets set, on the same fake in the same run.
//  - paced (camera at 30 fps): per-frame latency from the captured frame's publication to the
//    subscriber holding the packet, p50/p99, beside the encode step's own time;
//  - unpaced (camera as fast as buffers return): frames per second and CPU per frame.
// Each side runs as its own process; the camera's own picture cost is reported by the fake and
// taken out of the CPU figures.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "video/codec/registry.hpp"
#include "video/pipeline/shared_pipeline.hpp"

extern char** environ;

namespace {

using namespace tessery;
using namespace tessery::video::pipeline;
using Clock = std::chrono::steady_clock;

constexpr int kPacedFrames = 150;
constexpr int kFreeFrames = 300;
constexpr int kWarmup = 10;
constexpr int kShort = 10;
constexpr int kUnpaced = 1000;  // camera rate standing for "as fast as it goes"

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

asio::awaitable<void> receive(FrameReceiver rx, int frames, std::vector<std::pair<std::uint64_t, Clock::time_point>>* out) {
  for (int i = 0; i < frames; ++i) {
    auto f = co_await rx.recv();
    if (!f) co_return;
    out->emplace_back((*f)->sequence, Clock::now());
  }
}

int run_child(std::uint32_t w, std::uint32_t h, int frames, const char* result_path) {
  auto registry = video::codec::EncoderRegistry::detect([] { return std::vector<hwcodec::EncoderCandidate>{}; },
                                                 std::chrono::milliseconds(5000));
  std::mutex mutex;
  std::map<std::uint64_t, FrameTiming> timings;
  PipelineEnvironment env;
  env.make_encoder = [&registry](const SharedVideoPipelineConfig& c) {
    return create_encoder_state(c, registry);
  };
  env.on_frame_encoded = [&](const FrameTiming& t) {
    std::lock_guard lock(mutex);
    timings[t.first_sequence] = t;
  };
  SharedVideoPipelineConfig config;
  config.width = w;
  config.height = h;
  config.fps = 30;
  config.codec = EncoderFormat::H264;
  config.input_format = video::PixelFormat::Yuyv;
  auto pipeline = SharedVideoPipeline::create(config, env);
  auto rx = pipeline->subscribe();
  auto cpu0 = std::clock();
  auto started = Clock::now();
  if (auto r = pipeline->start({"/dev/video0", std::nullopt, std::nullopt, 4}); !r) {
    std::fprintf(stderr, "start failed: %s\n", r.error().message().c_str());
    return 1;
  }
  std::vector<std::pair<std::uint64_t, Clock::time_point>> got;
  got.reserve(frames + kWarmup);
  asio::io_context io;
  asio::co_spawn(io, receive(std::move(rx), frames + kWarmup, &got), asio::detached);
  io.run();
  auto wall = std::chrono::duration<double>(Clock::now() - started).count();
  pipeline->stop_and_wait();
  (void)cpu0;

  std::vector<double> latency, encode, overhead;
  Clock::time_point first{}, last{};
  int counted = 0;
  {
    std::lock_guard lock(mutex);
    for (std::size_t i = kWarmup; i < got.size(); ++i) {
      auto it = timings.find(got[i].first);
      if (it == timings.end()) continue;
      latency.push_back(std::chrono::duration<double, std::milli>(got[i].second - it->second.captured_at).count());
      encode.push_back(std::chrono::duration<double, std::milli>(it->second.encode_done - it->second.encode_started).count());
      overhead.push_back(latency.back() - encode.back());
      if (counted == 0) first = got[i].second;
      last = got[i].second;
      ++counted;
    }
  }
  double fps = counted > 1 ? (counted - 1) / std::chrono::duration<double>(last - first).count() : 0;
  std::ofstream(result_path) << fps << ' ' << pct(latency, 0.5) << ' ' << pct(latency, 0.99) << ' '
                             << pct(encode, 0.5) << ' ' << pct(encode, 0.99) << ' ' << counted << ' '
                             << wall << ' ' << pct(overhead, 0.5) << ' ' << pct(overhead, 0.99) << '\n';
  return counted >= frames ? 0 : 2;
}

struct Run {
  double wall_s = 0;
  double cpu_s = 0;
  double camera_cpu_s = 0;
  bool ok = false;
};

Run spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  for (const auto& e : extra_env) env_store.push_back(e);
  std::vector<char*> envp, argv;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_store = args;
  for (auto& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  Run run;
  auto start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) return run;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  run.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  run.cpu_s = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
              usage.ru_stime.tv_usec / 1e6;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

Run measure(const std::vector<std::string>& args, const std::string& lib, std::uint32_t w,
            std::uint32_t h, int fps) {
  char stats[] = "/tmp/tessery-pipeline-bench-XXXXXX";
  int fd = mkstemp(stats);
  if (fd >= 0) close(fd);
  auto run = spawn(args, {"LD_PRELOAD=" + lib, "FAKE_CAMERA_FORMAT=YUYV",
                          fmt::format("FAKE_CAMERA_SIZE={}x{}", w, h),
                          fmt::format("FAKE_CAMERA_FPS={}", fps),
                          std::string("FAKE_CAMERA_STATS=") + stats,
                          "ASAN_OPTIONS=verify_asan_link_order=0"});
  std::uint64_t ns = 0, made = 0;
  std::ifstream(stats) >> ns >> made;
  std::remove(stats);
  run.camera_cpu_s = ns / 1e9;
  return run;
}

std::vector<std::string> ffmpeg_args(std::uint32_t w, std::uint32_t h, int fps, int frames) {
  return {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "v4l2",
          "-input_format", "yuyv422", "-framerate", std::to_string(fps == 0 ? 30 : fps),
          "-video_size", fmt::format("{}x{}", w, h), "-i", "/dev/video0",
          "-frames:v", std::to_string(frames + kWarmup), "-pix_fmt", "yuv420p",
          "-g", "30", "-keyint_min", "30", "-bf", "0", "-b:v", "4000k", "-maxrate", "4000k",
          "-bufsize", "4000k", "-flags", "+low_delay", "-c:v", "libx264", "-preset", "ultrafast",
          "-tune", "zerolatency", "-threads", "4", "-thread_type", "slice", "-rc-lookahead", "0",
          "-mbtree", "0", "-aq-mode", "0", "-f", "null", "-"};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && std::strcmp(argv[1], "--child") == 0)
    return run_child(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
  std::string lib = std::getenv("FAKE_CAMERA_LIB") ? std::getenv("FAKE_CAMERA_LIB") : FAKE_CAMERA_LIB;
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return 1;
  path[n] = 0;

  fmt::print("shared pipeline, H.264 libx264 from YUYV, through the LD_PRELOAD fake camera\n"
             "(CPU per frame and ffmpeg's frames per second from a long run minus a {}-frame run, so\n"
             "start-up and tear-down are out of both sides' figures; camera CPU taken out)\n",
             kShort);
  for (auto [w, h] : {std::pair{1280u, 720u}, std::pair{1920u, 1080u}}) {
    char result[] = "/tmp/tessery-pipeline-result-XXXXXX";
    int fd = mkstemp(result);
    if (fd >= 0) close(fd);
    auto ours = [&](int frames, int fps, double* out) {
      auto run = measure({path, "--child", std::to_string(w), std::to_string(h),
                          std::to_string(frames), result},
                         lib, w, h, fps);
      std::ifstream in(result);
      for (int i = 0; i < 9; ++i) in >> out[i];
      return run;
    };
    auto theirs = [&](int frames, int fps) { return measure(ffmpeg_args(w, h, fps, frames), lib, w, h, fps); };
    auto steady_cpu = [](const Run& lng, const Run& shrt, int frames) {
      double d = (lng.cpu_s - lng.camera_cpu_s) - (shrt.cpu_s - shrt.camera_cpu_s);
      return std::max(0.0, d) * 1000 / (frames - kShort);
    };
    double paced[9] = {}, free_run[9] = {}, scratch[9] = {};
    auto ours_paced = ours(kPacedFrames, 30, paced);
    auto ours_paced_short = ours(kShort, 30, scratch);
    auto ours_free = ours(kFreeFrames, kUnpaced, free_run);
    auto ours_free_short = ours(kShort, kUnpaced, scratch);
    std::remove(result);
    auto theirs_paced = theirs(kPacedFrames, 30);
    auto theirs_paced_short = theirs(kShort, 30);
    auto theirs_free = theirs(kFreeFrames, kUnpaced);
    auto theirs_free_short = theirs(kShort, kUnpaced);
    bool ok = ours_paced.ok && ours_free.ok && theirs_paced.ok && theirs_free.ok &&
              ours_paced_short.ok && ours_free_short.ok && theirs_paced_short.ok && theirs_free_short.ok;
    double their_fps = (kFreeFrames - kShort) / std::max(1e-9, theirs_free.wall_s - theirs_free_short.wall_s);
    double our_cpu_paced = steady_cpu(ours_paced, ours_paced_short, kPacedFrames);
    double their_cpu_paced = steady_cpu(theirs_paced, theirs_paced_short, kPacedFrames);
    double our_cpu_free = steady_cpu(ours_free, ours_free_short, kFreeFrames);
    double their_cpu_free = steady_cpu(theirs_free, theirs_free_short, kFreeFrames);
    fmt::print("\n{}x{} {}\n", w, h, ok ? "" : "(A RUN FAILED)");
    fmt::print("  paced 30 fps:  ours latency p50 {:.2f} ms p99 {:.2f} ms | encode step p50 {:.2f} ms p99 "
               "{:.2f} ms | latency - encode per frame p50 {:.2f} ms p99 {:.2f} ms\n",
               paced[1], paced[2], paced[3], paced[4], paced[7], paced[8]);
    fmt::print("                 cpu/frame ours {:.2f} ms, ffmpeg {:.2f} ms\n", our_cpu_paced, their_cpu_paced);
    fmt::print("  unpaced ({} fps camera): ours {:.1f} frames/s (latency p50 {:.2f} p99 {:.2f} ms), "
               "ffmpeg {:.1f} frames/s\n",
               kUnpaced, free_run[0], free_run[1], free_run[2], their_fps);
    fmt::print("                 cpu/frame ours {:.2f} ms, ffmpeg {:.2f} ms\n", our_cpu_free, their_cpu_free);
    fmt::print("  ratios: frames/s ours/ffmpeg {:.2f}; cpu/frame ffmpeg/ours paced {:.2f}, unpaced {:.2f}\n",
               free_run[0] / std::max(1e-9, their_fps), their_cpu_paced / std::max(1e-9, our_cpu_paced),
               their_cpu_free / std::max(1e-9, our_cpu_free));
  }
  return 0;
}
