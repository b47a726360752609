// Our time from an encoded frame to its RTP packets handed on (the step before webrtcbin's appsrc):
// H.264 (FU-A) and VP8 for a 1080p P-frame of 15 kB and a key frame of 150 kB. The same packets
// copied into GStreamer buffers, as a session pushes them, are measured alongside.
#include "webrtc/rtp_packetizer.hpp"

#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <vector>

namespace {

using namespace tessery;
using video::codec::EncoderFormat;

std::vector<std::uint8_t> access_unit(EncoderFormat codec, std::size_t size) {
  std::vector<std::uint8_t> unit;
  if (codec == EncoderFormat::H264) unit = {0, 0, 0, 1, 0x65};
  while (unit.size() < size) unit.push_back(static_cast<std::uint8_t>((unit.size() * 131) | 1));
  return unit;
}

void packetize(benchmark::State& state, EncoderFormat codec, bool to_gst) {
  const auto unit = access_unit(codec, static_cast<std::size_t>(state.range(0)));
  webrtc::RtpPacketizer p(codec, 96, 0x1234, 0);
  std::uint32_t ts = 0;
  std::size_t packets = 0;
  for (auto _ : state) {
    packets += p.packetize(unit, false, ts += 3000, [&](std::span<const std::uint8_t> packet) {
      if (to_gst) {
        GstBuffer* b = gst_buffer_new_allocate(nullptr, packet.size(), nullptr);
        gst_buffer_fill(b, 0, packet.data(), packet.size());
        gst_buffer_unref(b);
      } else {
        benchmark::DoNotOptimize(packet.data());
      }
    });
  }
  state.counters["packets/frame"] = static_cast<double>(packets) / state.iterations();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * unit.size()));
}

void BM_H264(benchmark::State& s) { packetize(s, EncoderFormat::H264, false); }
void BM_VP8(benchmark::State& s) { packetize(s, EncoderFormat::VP8, false); }
void BM_H264_IntoGstBuffers(benchmark::State& s) {
  gst_init(nullptr, nullptr);
  packetize(s, EncoderFormat::H264, true);
}

BENCHMARK(BM_H264)->Arg(15000)->Arg(150000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VP8)->Arg(15000)->Arg(150000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_H264_IntoGstBuffers)->Arg(15000)->Arg(150000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
