// The MJPEG hub's cost per 1920x1080 frame (raw formats encoded to JPEG, captured JPEGs passed
// through) and the cost of building the multipart parts for 1 and for 32 client streams.
#include "stream/mjpeg/mjpeg_handler.hpp"
#include "video/codec/jpeg/jpeg_encoder.hpp"
#include "web/handlers/stream/mjpeg_stream.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using namespace tessery;
using Bytes = std::vector<std::byte>;

constexpr std::uint32_t kW = 1920, kH = 1080;

// A desktop-like picture: smooth gradients with sharp-edged blocks, shifted per frame so that no
// two frames are equal.
Bytes yuyv_picture(int shift) {
  Bytes out(std::size_t(kW) * kH * 2);
  for (std::uint32_t y = 0; y < kH; ++y)
    for (std::uint32_t x = 0; x < kW; x += 2) {
      auto* p = &out[(std::size_t(y) * kW + x) * 2];
      auto luma = [&](std::uint32_t c) {
        return std::byte(static_cast<std::uint8_t>(((c + y + shift) & 0xFF) / 2 +
                                                   (((c / 64) ^ (y / 64)) & 1) * 100));
      };
      p[0] = luma(x);
      p[1] = std::byte(static_cast<std::uint8_t>(96 + (x * 64) / kW));
      p[2] = luma(x + 1);
      p[3] = std::byte(static_cast<std::uint8_t>(160 - (y * 64) / kH));
    }
  return out;
}

Bytes nv12_picture(int shift) {
  auto yuyv = yuyv_picture(shift);
  Bytes out(std::size_t(kW) * kH * 3 / 2);
  for (std::size_t i = 0; i < std::size_t(kW) * kH; ++i) out[i] = yuyv[2 * i];
  std::byte* uv = out.data() + std::size_t(kW) * kH;
  for (std::uint32_t y = 0; y < kH / 2; ++y)
    for (std::uint32_t x = 0; x < kW / 2; ++x) {
      uv[std::size_t(y) * kW + 2 * x] = yuyv[(std::size_t(2 * y) * kW + 2 * x) * 2 + 1];
      uv[std::size_t(y) * kW + 2 * x + 1] = yuyv[(std::size_t(2 * y) * kW + 2 * x) * 2 + 3];
    }
  return out;
}

stream::FramePtr frame_of(Bytes bytes, video::PixelFormat format, std::uint32_t stride) {
  auto f = std::make_shared<stream::CapturedFrame>();
  f->buffer = std::make_shared<video::FrameBuffer>(std::move(bytes), nullptr);
  f->width = kW;
  f->height = kH;
  f->stride = stride;
  f->format = format;
  return f;
}

// A few distinct frames, published in turn by a hub with one registered client.
void publish_frames(benchmark::State& state, std::vector<stream::FramePtr> frames) {
  auto hub = stream::MjpegStreamHandler::create();
  auto guard = hub->register_client("bench");
  std::size_t i = 0;
  for (auto _ : state) {
    hub->publish_mjpeg_frame(frames[i++ % frames.size()]);
    benchmark::DoNotOptimize(hub->current_mjpeg_frame());
  }
  state.counters["jpeg_bytes"] = static_cast<double>(hub->current_mjpeg_frame()->data().size());
}

void BM_HubYuyvToJpeg(benchmark::State& state) {
  std::vector<stream::FramePtr> frames;
  for (int s = 0; s < 4; ++s)
    frames.push_back(frame_of(yuyv_picture(s), video::PixelFormat::Yuyv, kW * 2));
  publish_frames(state, std::move(frames));
}

void BM_HubNv12ToJpeg(benchmark::State& state) {
  std::vector<stream::FramePtr> frames;
  for (int s = 0; s < 4; ++s)
    frames.push_back(frame_of(nv12_picture(s), video::PixelFormat::Nv12, kW));
  publish_frames(state, std::move(frames));
}

std::vector<stream::FramePtr> jpeg_frames(int count) {
  auto encoder = video::codec::JpegEncoder::create({kW, kH, 80});
  std::vector<stream::FramePtr> frames;
  for (int s = 0; s < count; ++s) {
    auto raw = yuyv_picture(s);
    auto jpeg = encoder->encode(raw, 0, video::PixelFormat::Yuyv, 0);
    frames.push_back(frame_of(std::move(jpeg->data), video::PixelFormat::Mjpeg, 0));
  }
  return frames;
}

// Captured JPEGs: the repeat check (samples, and the hash only when they match) and the slot.
void BM_HubMjpegPassThrough(benchmark::State& state) { publish_frames(state, jpeg_frames(4)); }

// A still screen: every captured JPEG equals the last one, so the samples match and the whole
// frame is hashed before it is skipped (or stored once a second).
void BM_HubMjpegRepeat(benchmark::State& state) {
  auto jpeg = jpeg_frames(1).front();
  auto hub = stream::MjpegStreamHandler::create();
  auto guard = hub->register_client("bench");
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh =
        frame_of(Bytes(jpeg->data().begin(), jpeg->data().end()), video::PixelFormat::Mjpeg, 0);
    state.ResumeTiming();
    hub->publish_mjpeg_frame(std::move(fresh));
  }
  state.counters["skipped_in_a_row"] = static_cast<double>(hub->dropped_same_frames());
}

// Per frame: what `clients` client streams spend on parts, with the shared part cache the
// routes use (arg 1 = 1) or a part built by every client (arg 1 = 0).
void BM_PartsFanOut(benchmark::State& state) {
  auto frames = jpeg_frames(2);
  const auto clients = state.range(0);
  const bool shared = state.range(1) != 0;
  web::handlers::MjpegPartCache cache;
  std::size_t i = 0;
  for (auto _ : state) {
    // A fresh frame record per iteration, as the hub stores one per frame; not timed.
    state.PauseTiming();
    const auto& frame = frames[i++ % frames.size()];
    auto fresh =
        frame_of(Bytes(frame->data().begin(), frame->data().end()), video::PixelFormat::Mjpeg, 0);
    state.ResumeTiming();
    for (std::int64_t c = 0; c < clients; ++c) {
      if (!web::handlers::is_sendable_mjpeg_frame(*fresh)) state.SkipWithError("not sendable");
      if (shared)
        benchmark::DoNotOptimize(cache.part_for(fresh));
      else
        benchmark::DoNotOptimize(web::handlers::build_mjpeg_part(fresh->data()));
    }
  }
}

}  // namespace

BENCHMARK(BM_HubYuyvToJpeg)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HubNv12ToJpeg)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HubMjpegPassThrough)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HubMjpegRepeat)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PartsFanOut)
    ->ArgsProduct({{1, 32}, {1, 0}})
    ->ArgNames({"clients", "shared"})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
