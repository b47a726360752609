#include "redfish/error.hpp"
#include "redfish/routes/route_table.hpp"

#include <fmt/format.h>

namespace tessery::redfish::routes {
namespace {

asio::awaitable<web::Response> redfish_list_chassis() {
  co_return write_redfish_collection({"#ChassisCollection.ChassisCollection",
                                      "/redfish/v1/Chassis",
                                      "/redfish/v1/$metadata#ChassisCollection.ChassisCollection",
                                      "Chassis Collection",
                                      "Collection of Chassis",
                                      {"/redfish/v1/Chassis/1"}});
}

asio::awaitable<web::Response> redfish_get_chassis(StatePtr state, web::Request request) {
  auto id = param(request, "chassis_id");
  if (id != "1") co_return resource_not_found();
  auto power = co_await redfish_power_state(state);
  std::string self = fmt::format("/redfish/v1/Chassis/{}", id);
  std::string out;
  out.reserve(768);
  utils::JsonWriter w{out};
  begin_resource(w, "#Chassis.v1_25_0.Chassis", self, "/redfish/v1/$metadata#Chassis.Chassis");
  w.key("Id").value(id);
  w.key("Name").value("Tessery Chassis");
  w.key("Description").value("The physical chassis managed by Tessery");
  w.key("ChassisType").value("RackMount");
  w.key("AssetTag").value("");
  w.key("Manufacturer").value("Tessery");
  w.key("Model").value("Virtual");
  w.key("SerialNumber").value("");
  w.key("PartNumber").value("");
  w.key("PowerState").value(power);
  write_status(w);
  write_link(w, "Power", self + "/Power");
  w.key("Links").begin_object();
  write_link_array(w, "ComputerSystems", "/redfish/v1/Systems/1");
  write_link_array(w, "ManagedBy", "/redfish/v1/Managers/1");
  w.end_object().end_object();
  co_return json_answer(std::move(out));
}

asio::awaitable<web::Response> redfish_get_power(web::Request request) {
  auto id = param(request, "chassis_id");
  if (id != "1") co_return resource_not_found();
  std::string self = fmt::format("/redfish/v1/Chassis/{}/Power", id);
  std::string out;
  out.reserve(512);
  utils::JsonWriter w{out};
  begin_resource(w, "#Power.v1_7_3.Power", self, "/redfish/v1/$metadata#Power.Power");
  w.key("Id").value("Power");
  w.key("Name").value("Power");
  w.key("PowerControl").raw("[");
  utils::JsonWriter entry{out};
  entry.begin_object();
  entry.key("@odata.id").value(self + "#/PowerControl/0");
  entry.key("MemberId").value("0");
  entry.key("Name").value("System Power Control");
  entry.key("PowerConsumedWatts").null();
  entry.key("PowerCapacityWatts").null();
  entry.key("PowerRequestedWatts").null();
  entry.key("PowerMetrics").begin_object();
  entry.key("IntervalInMin").null();
  entry.key("MinConsumedWatts").null();
  entry.key("MaxConsumedWatts").null();
  entry.key("AverageConsumedWatts").null();
  entry.end_object();
  write_status(entry);
  entry.end_object();
  w.raw("]").end_object();
  co_return json_answer(std::move(out));
}

}  // namespace

void add_chassis_routes(RouteTable& table, StatePtr state) {
  table.get("/v1/Chassis", [](web::Request) { return redfish_list_chassis(); });
  table.get("/v1/Chassis/{chassis_id}",
            [state](web::Request r) { return redfish_get_chassis(state, std::move(r)); });
  table.get("/v1/Chassis/{chassis_id}/Power",
            [](web::Request r) { return redfish_get_power(std::move(r)); });
}

}  // namespace tessery::redfish::routes
