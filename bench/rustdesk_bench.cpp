// The RustDesk frame codec per video-sized frame: encode into a reused buffer (the peer
// session's path), encode into a new buffer, and split a stream back into bodies. Reports bytes
// per second and heap allocations per frame.
#include "rustdesk/frame_codec.hpp"
#include "rustdesk/secure_channel.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// GCC 12 inlines these into their callers and then pairs the free() with the call to operator new
// above, not knowing that this replacement operator new returns malloc()'s memory.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace tessery::rustdesk {
namespace {

void report(benchmark::State& state, std::size_t body, std::size_t allocations) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body));
  state.counters["allocs_per_frame"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

// The floor every encoder is measured against: one copy of the body into a reused buffer.
void BM_CopyBaseline(benchmark::State& state) {
  Bytes body(static_cast<std::size_t>(state.range(0)), 0x5A);
  Bytes buffer;
  auto before = g_allocations.load();
  for (auto _ : state) {
    buffer.assign(body.begin(), body.end());
    benchmark::DoNotOptimize(buffer.data());
  }
  report(state, body.size(), g_allocations.load() - before);
}
BENCHMARK(BM_CopyBaseline)->Arg(1200)->Arg(64 * 1024)->Arg(512 * 1024);

void BM_EncodeIntoReusedBuffer(benchmark::State& state) {
  Bytes body(static_cast<std::size_t>(state.range(0)), 0x5A);
  Bytes buffer;
  auto before = g_allocations.load();
  for (auto _ : state) {
    buffer.clear();
    benchmark::DoNotOptimize(encode_frame_into(body, buffer));
    benchmark::DoNotOptimize(buffer.data());
  }
  report(state, body.size(), g_allocations.load() - before);
}
BENCHMARK(BM_EncodeIntoReusedBuffer)->Arg(1200)->Arg(64 * 1024)->Arg(512 * 1024);

void BM_EncodeNewBuffer(benchmark::State& state) {
  Bytes body(static_cast<std::size_t>(state.range(0)), 0x5A);
  auto before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(encode_frame(body));
  report(state, body.size(), g_allocations.load() - before);
}
BENCHMARK(BM_EncodeNewBuffer)->Arg(1200)->Arg(64 * 1024)->Arg(512 * 1024);

void BM_DecodeStream(benchmark::State& state) {
  Bytes body(static_cast<std::size_t>(state.range(0)), 0x5A);
  Bytes wire;
  for (int i = 0; i < 16; ++i) (void)encode_frame_into(body, wire);
  auto before = g_allocations.load();
  std::size_t frames = 0;
  for (auto _ : state) {
    FrameDecoder decoder;
    decoder.feed(wire);
    while (auto next = decoder.next()) {
      if (!*next) break;
      ++frames;
      benchmark::DoNotOptimize((*next)->data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(frames * body.size()));
  state.counters["allocs_per_frame"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(frames);
}
BENCHMARK(BM_DecodeStream)->Arg(1200)->Arg(64 * 1024);

// Seal then frame: what every video item costs a keyed session before the write.
void BM_SealAndFrame(benchmark::State& state) {
  (void)init_crypto();
  SecureChannel channel;
  std::array<std::uint8_t, 32> key{};
  channel.set_key(key);
  Bytes body(static_cast<std::size_t>(state.range(0)), 0x5A);
  Bytes buffer;
  auto before = g_allocations.load();
  for (auto _ : state) {
    auto sealed = channel.seal(body);
    buffer.clear();
    benchmark::DoNotOptimize(encode_frame_into(sealed, buffer));
  }
  report(state, body.size(), g_allocations.load() - before);
}
BENCHMARK(BM_SealAndFrame)->Arg(64 * 1024)->Arg(512 * 1024);

}  // namespace
}  // namespace tessery::rustdesk

BENCHMARK_MAIN();
