#include "redfish/routes/route_table.hpp"
#include "system_event.hpp"
#include "utils/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace tessery::redfish::routes {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::redfish::routes::event");
  return *logger;
}

constexpr auto kKeepAlive = 30s;

asio::awaitable<web::Response> redfish_get_event_service() {
  co_return json_answer(
      R"({"@odata.type":"#EventService.v1_8_1.EventService",)"
      R"("@odata.id":"/redfish/v1/EventService",)"
      R"("@odata.context":"/redfish/v1/$metadata#EventService.EventService",)"
      R"("Id":"EventService","Name":"Event Service","Description":"Event Service",)"
      R"("ServiceEnabled":true,"DeliveryRetryAttempts":3,"DeliveryRetryIntervalSeconds":30,)"
      R"("EventFormatTypes":["Event","MetricReport"],"RegistryPrefixes":["Base"],)"
      R"("SubordinateResourcesSupported":true,"SSEFilterPropertiesSupported":{"EventFormatType":false,)"
      R"("MessageId":false,"MetricReportDefinition":false,"OriginResource":false,)"
      R"("RegistryPrefix":false,"ResourceType":false},)"
      R"("ServerSentEventUri":"/redfish/v1/EventService/SSE",)"
      R"("Actions":{"#EventService.SubmitTestEvent":{"target":)"
      R"("/redfish/v1/EventService/Actions/EventService.SubmitTestEvent"}}})");
}

/// One "DeviceInfo" event per new device-info snapshot, its JSON as data; a comment line every
/// half minute, so that a client that went away is noticed on the next write.
class DeviceInfoEvents final : public web::StreamingBody {
 public:
  using Watch = utils::WatchReceiver<std::optional<SystemEvent>>;
  explicit DeviceInfoEvents(Watch watch) : watch_(std::move(watch)) {}

  asio::awaitable<std::optional<Piece>> next() override {
    if (first_) {
      first_ = false;
      auto current = watch_.borrow_and_update();
      if (current) co_return event(*current);
      co_return std::make_shared<const std::string>(": connected\n\n");
    }
    asio::steady_timer timer{co_await asio::this_coro::executor, kKeepAlive};
    auto woke = co_await (watch_.changed() || timer.async_wait(utils::use_tuple));
    if (woke.index() == 1) co_return std::make_shared<const std::string>(": keep-alive\n\n");
    if (!std::get<0>(woke)) co_return std::nullopt;  // the server is stopping
    auto current = watch_.borrow();
    if (!current) co_return std::make_shared<const std::string>(": keep-alive\n\n");
    co_return event(*current);
  }

 private:
  // The serialised snapshot is one line of JSON; any line break would still become its own
  // data line.
  static Piece event(const SystemEvent& e) {
    std::string data = serialize_system_event(e);
    std::string out = "event: DeviceInfo\n";
    std::size_t start = 0;
    while (true) {
      auto end = data.find_first_of("\r\n", start);
      out += "data: ";
      out.append(data, start, end == std::string::npos ? std::string::npos : end - start);
      out += '\n';
      if (end == std::string::npos) break;
      start = end + 1;
      if (data[end] == '\r' && start < data.size() && data[start] == '\n') ++start;
    }
    out += '\n';
    return std::make_shared<const std::string>(std::move(out));
  }

  Watch watch_;
  bool first_ = true;
};

asio::awaitable<web::Response> redfish_event_stream(StatePtr state) {
  auto response = web::Response::streaming(
      200, std::make_unique<DeviceInfoEvents>(state->device_info->subscribe()));
  response.headers.emplace_back("content-type", "text/event-stream");
  response.headers.emplace_back("cache-control", "no-cache");
  co_return response;
}

asio::awaitable<web::Response> redfish_submit_test_event() {
  log().info("Redfish: SubmitTestEvent received (no-op)");
  co_return no_content();
}

}  // namespace

void add_event_routes(RouteTable& table, StatePtr state) {
  table.get("/v1/EventService", [](web::Request) { return redfish_get_event_service(); });
  table.get("/v1/EventService/SSE", [state](web::Request) { return redfish_event_stream(state); });
  table.post("/v1/EventService/Actions/EventService.SubmitTestEvent",
             [](web::Request) { return redfish_submit_test_event(); });
}

}  // namespace tessery::redfish::routes
