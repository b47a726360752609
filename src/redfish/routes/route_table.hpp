#pragma once

#include "app_state.hpp"
#include "utils/json_writer.hpp"
#include "web/routes.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Shared by the route groups of the Redfish tree; not used outside src/redfish.
namespace tessery::redfish::routes {

using StatePtr = std::shared_ptr<AppState>;
/// A Redfish handler always answers; its failures are Redfish error bodies.
using RfHandler = std::function<asio::awaitable<web::Response>(web::Request)>;

/// The routes below "/redfish/", by inner path (the path with "/redfish" removed).
class RouteTable {
 public:
  struct Path {
    std::string inner;
    std::vector<std::pair<web::MethodFilter, RfHandler>> methods;
  };
  void get(std::string inner, RfHandler h) {
    add(web::MethodFilter::get, std::move(inner), std::move(h));
  }
  void post(std::string inner, RfHandler h) {
    add(web::MethodFilter::post, std::move(inner), std::move(h));
  }
  void patch(std::string inner, RfHandler h) {
    add(web::MethodFilter::patch, std::move(inner), std::move(h));
  }
  void del(std::string inner, RfHandler h) {
    add(web::MethodFilter::delete_, std::move(inner), std::move(h));
  }
  void add(web::MethodFilter method, std::string inner, RfHandler handler);
  const std::vector<Path>& paths() const { return paths_; }

 private:
  std::vector<Path> paths_;
};

void add_system_routes(RouteTable& table, StatePtr state);
void add_chassis_routes(RouteTable& table, StatePtr state);
void add_manager_routes(RouteTable& table, StatePtr state);
void add_session_routes(RouteTable& table, StatePtr state);
void add_account_routes(RouteTable& table, StatePtr state);
void add_event_routes(RouteTable& table, StatePtr state);
void add_virtual_media_routes(RouteTable& table, StatePtr state);

/// The shape every Redfish collection shares.
struct RedfishCollection {
  std::string odata_type;
  std::string odata_id;
  std::string odata_context;
  std::string name;
  std::string description;
  std::vector<std::string> members;
};
web::Response write_redfish_collection(const RedfishCollection& collection);

/// 200, "application/json".
web::Response json_answer(std::string body);
/// The "@odata.etag" a resource writes first; `etag_answer` replaces it with one that follows
/// the rest of the body.
inline constexpr std::string_view kEtagPlaceholder = "W/\"0000000000000000\"";
/// The etag of a body written with `kEtagPlaceholder`, filled into the body.
std::string seal_etag(std::string& body);
/// 200 with the sealed body and its "ETag" header.
web::Response etag_answer(std::string body);
/// Whether an "If-Match" header value names `etag` (or is "*").
bool if_match_accepts(std::string_view header, std::string_view etag);
/// 204 with an empty body.
web::Response no_content();
/// The path parameter of the route pattern, as text.
std::string param(const web::Request& request, std::string_view name);

/// "On", "Off" or "Unknown", from the power LED through the ATX slot.
asio::awaitable<std::string_view> redfish_power_state(StatePtr state);

// Member writers for the resources' shared shapes.
/// Opens the resource's object with "@odata.type", "@odata.id" and "@odata.context".
void begin_resource(utils::JsonWriter& w, std::string_view type, std::string_view id,
                    std::string_view context);
void write_link(utils::JsonWriter& w, std::string_view key, std::string_view path);
void write_link_array(utils::JsonWriter& w, std::string_view key, std::string_view path);
void write_status(utils::JsonWriter& w, std::string_view state = "Enabled");
void write_action(utils::JsonWriter& w, std::string_view name, std::string_view target);

}  // namespace tessery::redfish::routes
