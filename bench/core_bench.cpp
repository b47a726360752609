// Hot paths of the application core: event-bus publish, event JSON, the log throttle and a
// filtered-out log call.
#include "event_bus.hpp"
#include "system_event.hpp"
#include "utils/log.hpp"
#include "utils/throttle.hpp"

#include <benchmark/benchmark.h>

namespace tessery {
namespace {

SystemEvent state_change() {
  return StreamStateChanged{"streaming", "/dev/video0", std::nullopt, std::nullopt};
}

// Receivers that never read: the channel stays full, so each publish also drops the oldest event.
void BM_EventBusPublish(benchmark::State& state) {
  EventBus bus;
  std::vector<EventReceiver> receivers;
  for (int i = 0; i < state.range(0); ++i) receivers.push_back(*bus.subscribe("stream.state_changed"));
  auto event = state_change();
  for (auto _ : state) bus.publish(event);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventBusPublish)->Arg(0)->Arg(1)->Arg(8);

// The same with each receiver on "*", so every publish reaches all channels' receivers.
void BM_EventBusPublishAllTopics(benchmark::State& state) {
  EventBus bus;
  std::vector<EventReceiver> receivers;
  for (int i = 0; i < state.range(0); ++i) {
    receivers.push_back(*bus.subscribe("*"));
    receivers.push_back(*bus.subscribe("stream.*"));
    receivers.push_back(*bus.subscribe("stream.state_changed"));
  }
  auto event = state_change();
  for (auto _ : state) bus.publish(event);
}
BENCHMARK(BM_EventBusPublishAllTopics)->Arg(1)->Arg(8);

void BM_SerializeDeviceInfo(benchmark::State& state) {
  DeviceInfo d;
  d.video = {true, "/dev/video0", "MJPEG", std::pair{1920u, 1080u}, 30, true, "mjpeg", false, std::nullopt};
  d.msd = DeviceInfo::Msd{true, "image", false, std::nullopt, std::nullopt};
  SystemEvent event = SystemDeviceInfo{d};
  for (auto _ : state) benchmark::DoNotOptimize(serialize_system_event(event));
}
BENCHMARK(BM_SerializeDeviceInfo);

void BM_ThrottleRecentKey(benchmark::State& state) {
  static utils::LogThrottler throttle{std::chrono::hours(1)};
  if (state.thread_index() == 0) throttle.should_log("capture: no signal");
  for (auto _ : state) benchmark::DoNotOptimize(throttle.should_log("capture: no signal"));
}
BENCHMARK(BM_ThrottleRecentKey)->Threads(1)->Threads(8);

void BM_FilteredOutLogCall(benchmark::State& state) {
  auto logger = utils::get_logger("tessery::bench");  // no filter installed: off
  int frame = 0;
  for (auto _ : state) logger->debug("frame {} captured", ++frame);
}
BENCHMARK(BM_FilteredOutLogCall);

}  // namespace
}  // namespace tessery

BENCHMARK_MAIN();
