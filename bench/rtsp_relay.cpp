// Our RTSP server relaying an H.264 file for bench/rtsp_bench.py: the access units of an Annex-B
// file (split at access unit delimiters) go out at 30 frames/s through the real service and
// sessions, as the shared pipeline would hand them over. A line "mark" on standard input prints
// the encoded-frame -> RTP-written times since the last mark as one JSON line.
//   rtsp_relay <clip.h264> <port>
#include "rtsp/service.hpp"
#include "utils/channel.hpp"
#include "video/codec/h264_bitstream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

using namespace tessery;
using video::pipeline::EncodedFramePtr;

namespace {

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::vector<std::vector<std::uint8_t>> access_units(const std::vector<std::uint8_t>& clip) {
  std::vector<std::vector<std::uint8_t>> units;
  std::size_t start = 0;
  bool first = true;
  video::codec::for_each_nal_unit(clip, [&](std::size_t code, std::size_t begin, std::size_t) {
    if ((clip[begin] & 0x1F) != 9) return;  // an access unit delimiter starts the next unit
    if (!first) units.emplace_back(clip.begin() + start, clip.begin() + code);
    first = false;
    start = code;
  });
  units.emplace_back(clip.begin() + start, clip.end());
  return units;
}

class Replay final : public rtsp::RtspVideoSource {
 public:
  asio::awaitable<Result<>> set_codec(config::RtspCodec) override { co_return Result<>{}; }
  asio::awaitable<std::optional<video::pipeline::FrameReceiver>> subscribe() override {
    auto [tx, rx] = utils::make_channel<EncodedFramePtr>(video::pipeline::kSubscriberCapacity);
    std::lock_guard lock{mutex};
    senders.push_back(std::move(tx));
    co_return std::move(rx);
  }
  asio::awaitable<Result<>> request_keyframe() override { co_return Result<>{}; }

  void publish(const EncodedFramePtr& frame) {
    std::lock_guard lock{mutex};
    std::erase_if(senders, [](auto& s) { return s.is_closed(); });
    for (auto& s : senders) (void)s.try_send(EncodedFramePtr{frame});
  }

  std::mutex mutex;
  std::vector<utils::ChannelSender<EncodedFramePtr>> senders;
};

asio::awaitable<void> replay(std::shared_ptr<Replay> source,
                             std::vector<std::vector<std::uint8_t>> units) {
  asio::steady_timer timer{co_await asio::this_coro::executor};
  auto next = std::chrono::steady_clock::now();
  for (std::size_t i = 0;; i = (i + 1) % units.size()) {
    auto f = std::make_shared<video::codec::EncodedFrame>();
    f->data = hwcodec::SharedBytes::from_vector(units[i]);
    f->duration = std::chrono::milliseconds(33);
    f->codec = video::codec::EncoderFormat::H264;
    video::codec::for_each_nal_unit(units[i], [&](std::size_t, std::size_t b, std::size_t) {
      if ((units[i][b] & 0x1F) == 5) f->keyframe = true;
    });
    f->capture_us = now_us();
    source->publish(f);
    next += std::chrono::microseconds(33'333);
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

std::mutex latency_mutex;
std::vector<std::int64_t> latencies;

asio::awaitable<void> marks(asio::posix::stream_descriptor input) {
  asio::streambuf buffer;
  while (true) {
    auto [ec, n] = co_await asio::async_read_until(input, buffer, '\n', utils::use_tuple);
    if (ec) break;
    buffer.consume(n);
    std::vector<std::int64_t> taken;
    {
      std::lock_guard lock{latency_mutex};
      taken.swap(latencies);
    }
    std::sort(taken.begin(), taken.end());
    auto at = [&](double q) {
      return taken.empty() ? 0 : taken[static_cast<std::size_t>(q * (taken.size() - 1))];
    };
    fmt::print("{{\"writes\":{},\"p50_us\":{},\"p99_us\":{},\"max_us\":{}}}\n", taken.size(),
               at(0.5), at(0.99), taken.empty() ? 0 : taken.back());
    std::fflush(stdout);
  }
  std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: {} <clip.h264> <port>\n", argv[0]);
    return 2;
  }
  std::ifstream in{argv[1], std::ios::binary};
  std::vector<std::uint8_t> clip{std::istreambuf_iterator<char>(in), {}};
  auto units = access_units(clip);
  asio::io_context io;
  auto source = std::make_shared<Replay>();
  config::RtspConfig c;
  c.enabled = true;
  c.bind = "127.0.0.1";
  c.port = static_cast<std::uint16_t>(std::stoi(argv[2]));
  c.allow_one_client = false;
  rtsp::RtspServiceEnv env;
  env.executor = io.get_executor();
  env.video = source;
  env.on_frame_written = [](const video::codec::EncodedFrame& f) {
    auto took = now_us() - f.capture_us;
    std::lock_guard lock{latency_mutex};
    latencies.push_back(took);
  };
  auto service = rtsp::RtspService::create(c, env);
  asio::co_spawn(
      io,
      [](std::shared_ptr<rtsp::RtspService> s) -> asio::awaitable<void> {
        auto started = co_await s->start();
        if (!started) {
          fmt::print(stderr, "start failed: {}\n", started.error().message());
          std::exit(1);
        }
        fmt::print("listening\n");
        std::fflush(stdout);
      }(service),
      asio::detached);
  asio::co_spawn(io, replay(source, std::move(units)), asio::detached);
  asio::co_spawn(io, marks(asio::posix::stream_descriptor{io, ::dup(0)}), asio::detached);
  io.run();
}
