// The encode step (conversion + encode) against the ffmpeg command line with the same encoder and
// options on the same raw frames, in the same run. Prints fps, CPU per frame and encoder delay.
#include "video/codec/encode_step.hpp"
#include "video/codec/encoders.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Compares our in-process encode step with ffmpeg child processes, for each picture size, input
// layout and encoder. main has ffmpeg generate a raw clip once per size and layout; our_side reads
// it from memory and ffmpeg_side from the file, so both encode identical pictures. Each side
// yields a Measure, and median folds three of them into one table row. The settings in options_for
// and those passed in make describe the same encoders twice, so a change to one needs the same
// change in the other.
extern char** environ;

namespace {

using namespace tessery::video;
using namespace tessery::video::codec;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int kFrames = 90;  // measured run
// Both sides report on the same 80 frames, 90 minus 10: ffmpeg by subtracting a short run, ours by
// starting the clock late.
constexpr int kShort = 10;   // ffmpeg's start-up and tear-down, taken off its figures

struct Cost {
  double wall_s = 0;
  double cpu_s = 0;
};

double cpu_of(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

struct ToolRun {
  Cost cost;
  std::string output;
};

// Runs a tool to its end, keeping its standard error as text and its wall and CPU time. If the
// pipe or the spawn fails, the result is all zeros with empty output.
ToolRun run(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on descriptor 2 does not inherit O_CLOEXEC, so it survives the exec while both
  // original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to go before the read loop, or the pipe would never report end of
  // file.
  close(fds[1]);
  ToolRun result;
  if (rc != 0) {
    close(fds[0]);
    return result;
  }
  char buf[65536];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) result.output.append(buf, n);
  close(fds[0]);
  int status;
  rusage usage{};
  // Waiting comes after draining the pipe: a child blocked on a full pipe would never exit.
  wait4(pid, &status, 0, &usage);
  result.cost.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  result.cost.cpu_s = cpu_of(usage);
  return result;
}

Bytes read_all(const std::filesystem::path& p) {
  std::ifstream in{p, std::ios::binary};
  return Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Case {
  EncoderFormat codec;
  const char* encoder;
  std::vector<std::string> options;  // what our presets set, as ffmpeg options
};

// Options shared by all four encoders. At 30 fps, -g 30 gives a key frame at least once a second,
// and -bf 0 rules out B-frames, which would hold packets back for reordering.
std::vector<std::string> common(int kbps) {
  auto b = fmt::format("{}k", kbps);
  return {"-g", "30", "-keyint_min", "30", "-bf", "0", "-b:v", b, "-flags", "+low_delay",
          "-color_primaries", "smpte170m", "-color_trc", "smpte170m", "-colorspace", "smpte170m",
          "-color_range", "tv"};
}

std::vector<std::string> options_for(EncoderFormat codec, int kbps) {
  auto o = common(kbps);
  auto b = fmt::format("{}k", kbps);
  auto add = [&](std::initializer_list<const char*> more) { o.insert(o.end(), more.begin(), more.end()); };
  switch (codec) {
    case EncoderFormat::H264:
      add({"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-threads", "4",
           "-thread_type", "slice", "-rc-lookahead", "0", "-mbtree", "0", "-aq-mode", "0",
           "-forced-idr", "1"});
      // add accepts only string literals and other char pointers, so the options containing b are
      // inserted directly. A buffer equal to the rate holds one second of video: 4000 kbit at 4000
      // kbit/s.
      o.insert(o.end(), {"-maxrate", b, "-bufsize", b});
      break;
    case EncoderFormat::H265:
      add({"-c:v", "libx265", "-preset", "superfast", "-tune", "zerolatency", "-threads", "1",
           "-forced-idr", "1", "-x265-params",
           "bframes=0:rc-lookahead=0:ref=1:no-b-adapt=1:aq-mode=0:repeat-headers=1:log-level=error"});
      break;
    case EncoderFormat::VP8:
      add({"-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "6", "-lag-in-frames", "0",
           "-threads", "1"});
      break;
    case EncoderFormat::VP9:
      add({"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "6", "-lag-in-frames", "0",
           "-row-mt", "1", "-threads", "1"});
      break;
  }
  return o;
}

struct Measure {
  double fps = 0;
  double cpu_ms = 0;  // CPU per frame
  // Stays -1 when no packet was seen.
  int delay = -1;     // frames in before the first packet out
};

// Takes speed and CPU from the difference of two runs, and the delay from a third run with
// timestamp logging, so that the logging costs nothing in the timed ones.
Measure ffmpeg_side(const std::filesystem::path& raw, const char* in_fmt, int w, int h,
                    EncoderFormat codec, int kbps) {
  // Must match use_yuv420p in our_side, so that both sides convert to the same layout before
  // encoding.
  const char* enc_fmt = codec == EncoderFormat::H264 ? "nv12" : "yuv420p";
  auto args = [&](int frames, bool debug) {
    std::vector<std::string> a = {"ffmpeg", "-hide_banner", "-nostdin", "-v", debug ? "info" : "error"};
    if (debug) a.push_back("-debug_ts");
    std::vector<std::string> in = {"-f", "rawvideo", "-pix_fmt", in_fmt, "-s", fmt::format("{}x{}", w, h),
                                   "-r", "30", "-i", raw.string(), "-frames:v", std::to_string(frames),
                                   "-pix_fmt", enc_fmt};
    a.insert(a.end(), in.begin(), in.end());
    auto o = options_for(codec, kbps);
    a.insert(a.end(), o.begin(), o.end());
    a.insert(a.end(), {"-f", "null", "-"});
    return a;
  };
  auto full = run(args(kFrames, false));
  auto brief = run(args(kShort, false));
  Measure m;
  // Start-up appears in both runs and cancels out. For example, 2.0 s for 90 frames less 0.4 s for
  // 10 leaves 1.6 s for 80 frames, or 50 fps.
  double wall = full.cost.wall_s - brief.cost.wall_s, cpu = full.cost.cpu_s - brief.cost.cpu_s;
  m.fps = (kFrames - kShort) / wall;
  m.cpu_ms = cpu * 1000 / (kFrames - kShort);
  auto debug = run(args(kShort, true));
  int inputs = 0;
  std::size_t pos = 0;
  // Walks the log in order, counting frames going into the encoder until the first packet comes
  // out. In, in, out gives a delay of 1; in, out gives 0, the same counting as the frame index in
  // our_side.
  while ((pos = debug.output.find("encoder ", pos)) != std::string::npos) {
    if (debug.output.compare(pos, 10, "encoder <-") == 0) ++inputs;
    if (debug.output.compare(pos, 10, "encoder ->") == 0) {
      m.delay = inputs - 1;
      break;
    }
    pos += 8;
  }
  return m;
}

tessery::Result<std::unique_ptr<VideoEncoder>> make(EncoderFormat codec, int w, int h, int kbps, bool yuv420p) {
  auto h26x = yuv420p ? H26xInputFormat::Yuv420p : H26xInputFormat::Nv12;
  auto vpx = yuv420p ? VpxInputFormat::Yuv420p : VpxInputFormat::Nv12;
  auto k = static_cast<std::uint32_t>(kbps);
  // Each create returns its own result type; this moves the encoder into a base-class pointer and
  // passes an error through unchanged.
  auto up = [](auto r) -> tessery::Result<std::unique_ptr<VideoEncoder>> {
    if (!r) return tessery::fail(r.error());
    return std::unique_ptr<VideoEncoder>{std::move(*r)};
  };
  switch (codec) {
    case EncoderFormat::H264: return up(H264Encoder::create({w, h, k, 30, 30, h26x}, "libx264"));
    case EncoderFormat::H265: return up(H265Encoder::create({w, h, k, 30, 30, h26x}, "libx265"));
    case EncoderFormat::VP8: return up(VP8Encoder::create({w, h, k, 30, 30, vpx}, "libvpx"));
    case EncoderFormat::VP9: return up(VP9Encoder::create({w, h, k, 30, 30, vpx}, "libvpx-vp9"));
  }
  return tessery::fail(tessery::AppError::video("codec"));
}

// Encodes the clip in this process. A failure to create the encoder or encode a frame prints the
// error and returns an empty Measure, with 0 fps and a delay of -1.
Measure our_side(const std::vector<Bytes>& frames, PixelFormat in, int w, int h, EncoderFormat codec, int kbps) {
  FrameEncoderState s;
  s.codec = codec;
  s.input_format = in;
  s.use_yuv420p = codec != EncoderFormat::H264;
  auto uw = static_cast<std::uint32_t>(w), uh = static_cast<std::uint32_t>(h);
  // NV12 input for H.264 matches neither branch: it is already in the encoder's layout and needs
  // no converter.
  if (s.use_yuv420p) s.yuv420p_converter = PixelConverter::to_yuv420p(in, uw, uh);
  else if (in == PixelFormat::Yuyv) s.nv12_converter = PixelConverter::yuyv_to_nv12(uw, uh);
  auto e = make(codec, w, h, kbps, s.use_yuv420p);
  if (!e) {
    std::fprintf(stderr, "%s\n", e.error().message().c_str());
    return {};
  }
  s.encoder = std::move(*e);
  PipelineFrameState pipeline;
  // Bytes per row: YUYV packs two bytes per pixel, so 1280 pixels take 2560, while an NV12 luma
  // row takes 1280.
  std::uint32_t stride = in == PixelFormat::Yuyv ? 2 * uw : uw;
  Measure m;
  rusage before{}, after{};
  // The first frames (encoder warm-up) are outside the measurement, as ffmpeg's start-up is.
  Clock::time_point start;
  for (int i = 0; i < kFrames; ++i) {
    if (i == kShort) {
      // RUSAGE_SELF covers all threads of this process, so encoder worker threads are counted, but
      // ffmpeg children are not.
      getrusage(RUSAGE_SELF, &before);
      start = Clock::now();
    }
    auto out = encode_pipeline_frame(pipeline, s, {frames[i], uw, uh, stride, in}, i + 1);
    if (!out) {
      std::fprintf(stderr, "%s\n", out.error().message().c_str());
      return {};
    }
    // Checked from frame 0, warm-up included, because the first packet normally comes before the
    // clock starts.
    if (m.delay < 0 && !out->empty()) m.delay = i;
  }
  auto wall = std::chrono::duration<double>(Clock::now() - start).count();
  getrusage(RUSAGE_SELF, &after);
  m.fps = (kFrames - kShort) / wall;
  m.cpu_ms = (cpu_of(after) - cpu_of(before)) * 1000 / (kFrames - kShort);
  return m;
}

// Takes the middle fps and the middle CPU time separately, so the two may come from different
// runs; the delay is the largest seen. Fps of 50, 70 and 60 gives 60. The list must not be empty.
Measure median(std::vector<Measure> runs) {
  auto mid = runs.size() / 2;
  Measure m = runs[0];
  std::sort(runs.begin(), runs.end(), [](auto& a, auto& b) { return a.fps < b.fps; });
  m.fps = runs[mid].fps;
  std::sort(runs.begin(), runs.end(), [](auto& a, auto& b) { return a.cpu_ms < b.cpu_ms; });
  m.cpu_ms = runs[mid].cpu_ms;
  for (auto& r : runs) m.delay = std::max(m.delay, r.delay);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  // An encoder name as argument runs only that encoder.
  std::string only = argc > 1 && argv[1][0] != '-' ? argv[1] : "";
  // /dev/shm is held in memory, which keeps disk speed out of ffmpeg's reading time. The process
  // id keeps concurrent runs apart.
  auto dir = std::filesystem::path{std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp"} /
             fmt::format("tessery-codec-bench-{}", getpid());
  std::filesystem::create_directories(dir);
  struct Size {
    int w, h, kbps;
  };
  const Size sizes[] = {{1280, 720, 4000}, {1920, 1080, 8000}};
  const std::pair<PixelFormat, const char*> inputs[] = {{PixelFormat::Yuyv, "yuyv422"},
                                                        {PixelFormat::Nv12, "nv12"}};
  const EncoderFormat codecs[] = {EncoderFormat::H264, EncoderFormat::H265, EncoderFormat::VP8,
                                  EncoderFormat::VP9};
  std::printf("%-10s %-9s %-5s | %8s %8s %5s | %8s %8s %5s | %6s %6s\n", "codec", "size", "in",
              "our fps", "our cpu", "delay", "ff fps", "ff cpu", "delay", "fps x", "cpu x");
  for (auto& size : sizes) {
    for (auto& [format, name] : inputs) {
      auto raw = dir / fmt::format("{}_{}x{}.raw", name, size.w, size.h);
      // The clip is written in the input layout under test, so generating and converting it stays
      // outside the timings.
      run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
           fmt::format("testsrc2=size={}x{}:rate=30", size.w, size.h), "-frames:v",
           std::to_string(kFrames), "-pix_fmt", name, "-f", "rawvideo", raw.string()});
      auto all = read_all(raw);
      // The file has no headers, so an even split gives the frames: 1280x720 YUYV is 1,843,200
      // bytes each.
      std::size_t frame_size = all.size() / kFrames;
      std::vector<Bytes> frames;
      for (int i = 0; i < kFrames; ++i)
        frames.emplace_back(all.begin() + i * frame_size, all.begin() + (i + 1) * frame_size);
      all = {};
      for (auto codec : codecs) {
        // The argument must equal the encoder's name exactly; any other text leaves the table
        // without rows.
        if (!only.empty() && only != software_encoder(codec)) continue;
        // Median of three runs each, alternating, so that a busy moment hurts neither side alone.
        std::vector<Measure> our_runs, their_runs;
        for (int r = 0; r < 3; ++r) {
          our_runs.push_back(our_side(frames, format, size.w, size.h, codec, size.kbps));
          their_runs.push_back(ffmpeg_side(raw, name, size.w, size.h, codec, size.kbps));
        }
        auto ours = median(our_runs), theirs = median(their_runs);
        std::printf("%-10s %4dx%-4d %-5s | %8.1f %7.2fms %5d | %8.1f %7.2fms %5d | %6.2f %6.2f\n",
                    std::string{software_encoder(codec)}.c_str(), size.w, size.h,
                    std::string{pixel_format_name(format)}.c_str(), ours.fps, ours.cpu_ms, ours.delay,
                    theirs.fps, theirs.cpu_ms, theirs.delay, ours.fps / theirs.fps,
                    theirs.cpu_ms / ours.cpu_ms);
        // Shows each row as soon as it is ready, even when the output goes to a pipe or a file.
        std::fflush(stdout);
      }
      // Removed only after the last codec, since ffmpeg_side reads it on each run. Dropping it
      // before the next clip matters in memory: 1080p YUYV takes about 373 MB.
      std::filesystem::remove(raw);
    }
  }
  std::filesystem::remove_all(dir);
  std::printf("fps x: our frames per second over ffmpeg's; cpu x: ffmpeg's CPU per frame over ours "
              "(above 1: we use less)\n");
  return 0;
}
