#include "event_bus.hpp"

#include "support/async.hpp"

#include <gtest/gtest.h>

namespace tessery {
namespace {

using Kind = utils::RecvError::Kind;

// One event of each of the seventeen kinds.
std::vector<SystemEvent> one_of_each() {
  std::vector<SystemEvent> events;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (events.push_back(SystemEvent{std::in_place_index<I>}), ...);
  }(std::make_index_sequence<std::variant_size_v<SystemEvent>>{});
  return events;
}

std::vector<std::string> drain(EventReceiver& rx) {
  std::vector<std::string> topics;
  while (auto e = rx.try_recv()) topics.emplace_back(event_topic(*e));
  return topics;
}

TEST(EventBus, DeliversByTopicByPrefixAndToAll) {
  EventBus bus;
  auto all = bus.subscribe("*");
  auto stream = bus.subscribe("stream.*");
  auto msd = bus.subscribe("msd.*");
  auto exact = bus.subscribe("stream.state_changed");
  auto error = bus.subscribe("error");
  ASSERT_TRUE(all && stream && msd && exact && error);
  for (auto& e : one_of_each()) bus.publish(e);

  EXPECT_EQ(drain(*all).size(), 17u);
  auto stream_topics = drain(*stream);
  EXPECT_EQ(stream_topics.size(), 11u);
  for (auto& t : stream_topics) EXPECT_TRUE(t.starts_with("stream.")) << t;
  EXPECT_EQ(drain(*msd), (std::vector<std::string>{"msd.upload_progress", "msd.download_progress"}));
  EXPECT_EQ(drain(*exact), std::vector<std::string>{"stream.state_changed"});
  EXPECT_EQ(drain(*error), std::vector<std::string>{"error"});
}

TEST(EventBus, UnknownNamesGiveNoReceiver) {
  EventBus bus;
  for (auto name : {"error.*", "stream.state_changed.*", "x", "", "Stream.state_changed", "stream",
                    "stream.", ".*", "system.*x"})
    EXPECT_FALSE(bus.subscribe(name)) << name;
  for (auto name : {"system.*", "webrtc.*", "system.device_info", "webrtc.ice_complete"})
    EXPECT_TRUE(bus.subscribe(name)) << name;
}

TEST(EventBus, TwoSubscriptionsSeeTheEventTwice) {
  EventBus bus;
  auto wildcard = bus.subscribe("stream.*");
  auto exact = bus.subscribe("stream.state_changed");
  bus.publish(StreamStateChanged{"streaming"});
  EXPECT_EQ(drain(*wildcard).size() + drain(*exact).size(), 2u);
}

TEST(EventBus, SlowReceiverIsToldWhatItMissed) {
  EventBus bus;
  auto rx = bus.subscribe("error");
  for (int i = 0; i < 300; ++i) bus.publish(Error{std::to_string(i)});
  EXPECT_EQ(rx->try_recv().error(), (utils::RecvError{Kind::lagged, 44}));
  auto next = rx->try_recv();
  ASSERT_TRUE(next);
  EXPECT_EQ(std::get<Error>(*next).message, "44");
}

TEST(EventBus, EventWithoutSubscribersDisappears) {
  EventBus bus;
  bus.publish(Error{"lost"});
  auto rx = bus.subscribe("*");
  EXPECT_EQ(rx->try_recv().error().kind, Kind::empty);
}

TEST(EventBus, DirtySignalReachesItsListener) {
  EventBus bus;
  bus.mark_device_info_dirty();  // nobody listens yet: dropped
  auto rx = bus.subscribe_device_info_dirty();
  bus.mark_device_info_dirty();
  EXPECT_TRUE(rx.try_recv());
  EXPECT_EQ(rx.try_recv().error().kind, Kind::empty);
}

TEST(EventBus, PipelineStatePublisherNamesItsDevice) {
  auto bus = std::make_shared<EventBus>();
  auto rx = bus->subscribe("stream.state_changed");
  auto callback = publish_pipeline_state(bus, "/dev/video1");
  callback("no_signal", "cable", 500);
  auto e = rx->try_recv();
  ASSERT_TRUE(e);
  EXPECT_EQ(serialize_system_event(*e),
            R"({"event":"stream.state_changed","data":{"state":"no_signal","device":"/dev/video1","reason":"cable","next_retry_ms":500}})");
}

TEST(EventBus, AwaitingSubscriberWakesOnPublish) {
  EventBus bus;
  auto rx = bus.subscribe("webrtc.*");
  std::jthread publisher{[&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bus.publish(WebrtcIceComplete{"s"});
  }};
  auto e = test::run_async(rx->recv());
  ASSERT_TRUE(e);
  EXPECT_EQ(event_topic(*e), "webrtc.ice_complete");
}

}  // namespace
}  // namespace tessery
