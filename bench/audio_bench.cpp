// CPU per 20 ms audio frame, capture + Opus encode, against `ffmpeg -f s16le ... -c:a libopus` on
// the same PCM in the same run. Ours runs the whole streamer (ALSA capture thread, framing,
// encoder, one subscriber) on the `file` PCM over the paced test device, so the samples are the
// file's and the periods come as a sound card gives them. ffmpeg runs twice: reading at the
// input's own rate (`-re`), as a sound card would feed it, which is the like-for-like peer, and
// as fast as it can. An encoder that runs once every 20 ms finds its caches cold and costs about
// twice what it costs in a tight loop, so only the paced figure compares like with like. Three
// rounds; the ratios are taken within a round, then the median and the spread.
#include "audio/opus_encoder.hpp"
#include "audio/streamer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tessery::audio;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int kFrames = 500;  // 10 s of audio
constexpr int kShort = 25;    // ffmpeg's start-up and tear-down, taken off its figures
constexpr int kRounds = 3;

double cpu_seconds(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Child CPU of one ffmpeg run.
double ffmpeg_cpu(const fs::path& pcm, int frames, int kbps, const char* application, bool paced) {
  std::vector<std::string> args = {"ffmpeg",
                                   "-hide_banner",
                                   "-nostdin",
                                   "-v",
                                   "error",
                                   "-f",
                                   "s16le",
                                   "-ar",
                                   "48000",
                                   "-ac",
                                   "2",
                                   "-i",
                                   pcm.string(),
                                   "-frames:a",
                                   std::to_string(frames),
                                   "-c:a",
                                   "libopus",
                                   "-b:a",
                                   fmt::format("{}k", kbps),
                                   "-application",
                                   application,
                                   "-frame_duration",
                                   "20",
                                   "-fec",
                                   "1",
                                   "-f",
                                   "null",
                                   "-"};
  if (paced) args.insert(args.begin() + 1, "-re");  // an input option: before "-i"
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return cpu_seconds(usage);
}

struct Ours {
  double cpu_ms = 0;  // per packet
  std::uint64_t packets = 0;
  double wall_s = 0;
};

Ours our_side(const std::string& device, AudioQuality quality) {
  asio::io_context io;
  Ours result;
  rusage before{}, after{};
  Clock::time_point start;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto streamer = AudioStreamer::create(streamer_config_for(device, quality),
                                              co_await asio::this_coro::executor, nullptr);
        auto sub = streamer->subscribe();
        auto started = co_await streamer->start();
        if (!started) {
          std::fprintf(stderr, "start: %s\n", started.error().message().c_str());
          co_return;
        }
        // Counted from the first packet to the last: opening and closing the device (ALSA's
        // configuration and plugin loading) are left out, as ffmpeg's start-up is.
        auto first = co_await sub.recv();
        if (!first) co_return;
        getrusage(RUSAGE_SELF, &before);
        start = Clock::now();
        while (result.packets < static_cast<std::uint64_t>(kFrames)) {
          auto p = co_await sub.recv();
          if (!p) break;
          ++result.packets;
        }
        result.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
        getrusage(RUSAGE_SELF, &after);
        co_await streamer->stop();
      },
      asio::detached);
  io.run();
  if (result.packets)
    result.cpu_ms = (cpu_seconds(after) - cpu_seconds(before)) * 1000 / result.packets;
  return result;
}

// The encoder alone on the same samples, from memory: what the capture side adds is the rest.
double encoder_alone_ms(const fs::path& pcm, AudioQuality quality) {
  std::ifstream in{pcm, std::ios::binary};
  std::vector<std::int16_t> samples(static_cast<std::size_t>(kFrames) * 960 * 2);
  in.read(reinterpret_cast<char*>(samples.data()),
          static_cast<std::streamsize>(samples.size() * sizeof(std::int16_t)));
  auto encoder = tessery::audio::OpusEncoder::create(opus_config_for(quality));
  if (!encoder) return -1;
  rusage before{}, after{};
  getrusage(RUSAGE_THREAD, &before);
  for (int i = 0; i < kFrames; ++i) {
    auto packet = encoder->encode(
        std::span<const std::int16_t>{samples.data() + static_cast<std::size_t>(i) * 1920, 1920});
    if (!packet) return -1;
  }
  getrusage(RUSAGE_THREAD, &after);
  return (cpu_seconds(after) - cpu_seconds(before)) * 1000 / kFrames;
}

}  // namespace

int main() {
  auto dir = fs::temp_directory_path() / fmt::format("tessery-audio-bench-{}", getpid());
  fs::create_directories(dir);
  // 10 s of programme-like sound (two tones and a little noise), 48 kHz stereo S16LE.
  auto pcm = dir / "input.s16le";
  {
    std::ofstream out{pcm, std::ios::binary};
    std::uint32_t noise = 12345;
    for (int i = 0; i < (kFrames + 20) * 960; ++i) {
      double t = i / 48000.0;
      noise = noise * 1664525u + 1013904223u;
      double n = (static_cast<int>(noise >> 16) - 32768) / 32768.0;
      double l =
          0.4 * std::sin(2 * M_PI * 440 * t) + 0.1 * std::sin(2 * M_PI * 3100 * t) + 0.02 * n;
      double r =
          0.4 * std::sin(2 * M_PI * 660 * t) + 0.1 * std::sin(2 * M_PI * 1700 * t) + 0.02 * n;
      std::int16_t s[2] = {static_cast<std::int16_t>(l * 32767),
                           static_cast<std::int16_t>(r * 32767)};
      out.write(reinterpret_cast<const char*>(s), sizeof s);
    }
  }
  auto conf = dir / "asound.conf";
  std::ofstream{conf} << fmt::format(
      "pcm_type.tessery_fake {{ lib \"{}\" }}\n"
      "pcm.paced {{ type tessery_fake amplitude 0 }}\n"
      "pcm.bench {{ type file slave.pcm \"paced\" file \"/dev/null\" infile \"{}\" format \"raw\" "
      "}}\n",
      FAKE_PCM_LIB, pcm.string());
  ::setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);

  std::printf("audio capture + encode, 48 kHz stereo, 20 ms frames, %d frames, %d rounds\n",
              kFrames, kRounds);
  std::printf("%-10s %10s %12s %8s %16s %12s %8s %10s\n", "quality", "ours ms", "ffmpeg -re ms",
              "ratio", "spread", "ffmpeg fast", "ratio", "enc alone");
  struct Case {
    AudioQuality quality;
    int kbps;
    const char* application;
  };
  auto per_frame = [&](const Case& c, bool paced) {
    double full = ffmpeg_cpu(pcm, kFrames, c.kbps, c.application, paced);
    double brief = ffmpeg_cpu(pcm, kShort, c.kbps, c.application, paced);
    return full < 0 || brief < 0 ? -1 : (full - brief) * 1000 / (kFrames - kShort);
  };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  for (auto c : {Case{AudioQuality::voice, 32, "voip"}, Case{AudioQuality::balanced, 64, "audio"},
                 Case{AudioQuality::high, 128, "audio"}}) {
    std::vector<double> ours, paced, fast, paced_ratio, fast_ratio, alone;
    for (int round = 0; round < kRounds; ++round) {
      auto our = our_side("bench", c.quality);
      double re = per_frame(c, true);
      double quick = per_frame(c, false);
      ours.push_back(our.cpu_ms);
      paced.push_back(re);
      fast.push_back(quick);
      paced_ratio.push_back(re > 0 ? our.cpu_ms / re : 0.0);
      fast_ratio.push_back(quick > 0 ? our.cpu_ms / quick : 0.0);
      alone.push_back(encoder_alone_ms(pcm, c.quality));
    }
    auto [low, high] = std::minmax_element(paced_ratio.begin(), paced_ratio.end());
    std::printf("%-10s %10.3f %12.3f %8.2f %8.2f-%-7.2f %12.3f %8.2f %10.3f\n",
                std::string{quality_name(c.quality)}.c_str(), median(ours), median(paced),
                median(paced_ratio), *low, *high, median(fast), median(fast_ratio), median(alone));
  }
  fs::remove_all(dir);
  return 0;
}
