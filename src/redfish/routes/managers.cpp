#include "auth/user_store.hpp"
#include "config/store.hpp"
#include "extensions/manager.hpp"
#include "redfish/error.hpp"
#include "redfish/routes/route_table.hpp"
#include "version.hpp"

#include <fmt/format.h>

namespace tessery::redfish::routes {
namespace {

asio::awaitable<web::Response> redfish_list_managers() {
  co_return write_redfish_collection({"#ManagerCollection.ManagerCollection",
                                      "/redfish/v1/Managers",
                                      "/redfish/v1/$metadata#ManagerCollection.ManagerCollection",
                                      "Manager Collection",
                                      "Collection of Managers",
                                      {"/redfish/v1/Managers/1"}});
}

void write_console(utils::JsonWriter& w, std::string_view key, bool enabled, std::uint32_t sessions,
                   std::string_view type) {
  w.key(key).begin_object();
  w.key("ServiceEnabled").value(enabled);
  w.key("MaxConcurrentSessions").value(sessions);
  w.key("ConnectTypesSupported").value(std::vector<std::string>{std::string{type}});
  w.end_object();
}

asio::awaitable<web::Response> redfish_get_manager(StatePtr state, web::Request request) {
  auto id = param(request, "manager_id");
  if (id != "1") co_return resource_not_found();
  bool shell = state->extensions && state->extensions->is_available(extensions::ExtensionId::ttyd);
  std::string self = fmt::format("/redfish/v1/Managers/{}", id);
  std::string out;
  out.reserve(1024);
  utils::JsonWriter w{out};
  begin_resource(w, "#Manager.v1_15_0.Manager", self, "/redfish/v1/$metadata#Manager.Manager");
  w.key("Id").value(id);
  w.key("Name").value("Tessery Manager");
  w.key("Description").value("Tessery Management Controller");
  w.key("ManagerType").value("BMC");
  write_status(w);
  w.key("FirmwareVersion").value(kVersion);
  w.key("Manufacturer").value("Tessery");
  w.key("Model").value("Tessery");
  w.key("DateTime").value(auth::rfc3339_now());
  w.key("DateTimeLocalOffset").value("+00:00");
  w.key("ServiceEntryPointUUID").value("00000000-0000-0000-0000-000000000001");
  // The shell is a terminal in the browser, which the standard's connect types do not name.
  write_console(w, "CommandShell", shell, 1, "Oem");
  write_console(w, "GraphicalConsole", true, 4, "KVMIP");
  write_link(w, "VirtualMedia", self + "/VirtualMedia");
  w.key("Links").begin_object();
  write_link_array(w, "ManagerForServers", "/redfish/v1/Systems/1");
  write_link_array(w, "ManagerForChassis", "/redfish/v1/Chassis/1");
  w.end_object();
  write_link(w, "NetworkProtocol", self + "/NetworkProtocol");
  w.end_object();
  co_return json_answer(std::move(out));
}

// Written with its member names in byte order.
asio::awaitable<web::Response> redfish_get_network_protocol(StatePtr state, web::Request request) {
  auto id = param(request, "manager_id");
  if (id != "1") co_return resource_not_found();
  auto config = state->config->get_app_config();
  const auto& ports = config->web;
  std::string out;
  out.reserve(512);
  utils::JsonWriter w{out};
  w.begin_object();
  w.key("@odata.context")
      .value("/redfish/v1/$metadata#ManagerNetworkProtocol.ManagerNetworkProtocol");
  w.key("@odata.id").value(fmt::format("/redfish/v1/Managers/{}/NetworkProtocol", id));
  w.key("@odata.type").value("#ManagerNetworkProtocol.v1_10_0.ManagerNetworkProtocol");
  w.key("Description").value("Network protocol settings");
  w.key("HTTP").begin_object();
  w.key("Port").value(ports.http_port).key("ProtocolEnabled").value(!ports.https_enabled);
  w.end_object();
  w.key("HTTPS").begin_object();
  w.key("Port").value(ports.https_port).key("ProtocolEnabled").value(ports.https_enabled);
  w.end_object();
  w.key("Id").value("NetworkProtocol");
  w.key("Name").value("Manager Network Protocol");
  w.key("SSDP").begin_object().key("ProtocolEnabled").value(false).end_object();
  w.key("Status").begin_object();  // "Health" sorts before "State"
  w.key("Health").value("OK").key("State").value("Enabled");
  w.end_object();
  w.end_object();
  co_return json_answer(std::move(out));
}

}  // namespace

void add_manager_routes(RouteTable& table, StatePtr state) {
  table.get("/v1/Managers", [](web::Request) { return redfish_list_managers(); });
  table.get("/v1/Managers/{manager_id}",
            [state](web::Request r) { return redfish_get_manager(state, std::move(r)); });
  table.get("/v1/Managers/{manager_id}/NetworkProtocol",
            [state](web::Request r) { return redfish_get_network_protocol(state, std::move(r)); });
}

}  // namespace tessery::redfish::routes
