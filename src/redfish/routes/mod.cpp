#include "redfish/routes/mod.hpp"

#include "atx/controller.hpp"
#include "redfish/auth.hpp"
#include "redfish/error.hpp"
#include "redfish/routes/route_table.hpp"

namespace tessery::redfish {
namespace routes {

void RouteTable::add(web::MethodFilter method, std::string inner, RfHandler handler) {
  for (auto& p : paths_)
    if (p.inner == inner) {
      p.methods.emplace_back(method, std::move(handler));
      return;
    }
  paths_.push_back({std::move(inner), {{method, std::move(handler)}}});
}

web::Response json_answer(std::string body) { return web::Response::json(std::move(body)); }

web::Response no_content() {
  web::Response r;
  r.status = 204;
  return r;
}

std::string param(const web::Request& request, std::string_view name) {
  return std::string{request.param(name).value_or("")};
}

void begin_resource(utils::JsonWriter& w, std::string_view type, std::string_view id,
                    std::string_view context) {
  w.begin_object();
  w.key("@odata.type").value(type);
  w.key("@odata.id").value(id);
  w.key("@odata.context").value(context);
}

void write_link(utils::JsonWriter& w, std::string_view key, std::string_view path) {
  w.key(key).begin_object().key("@odata.id").value(path).end_object();
}

void write_link_array(utils::JsonWriter& w, std::string_view key, std::string_view path) {
  std::string links = "[{\"@odata.id\":";
  utils::append_json_string(links, path);
  links += "}]";
  w.key(key).raw(links);
}

void write_status(utils::JsonWriter& w, std::string_view state) {
  w.key("Status").begin_object().key("State").value(state).key("Health").value("OK").end_object();
}

void write_action(utils::JsonWriter& w, std::string_view name, std::string_view target) {
  w.key(name).begin_object().key("target").value(target).end_object();
}

web::Response write_redfish_collection(const RedfishCollection& c) {
  std::string out;
  out.reserve(128);
  utils::JsonWriter w{out};
  begin_resource(w, c.odata_type, c.odata_id, c.odata_context);
  w.key("Name").value(c.name);
  w.key("Description").value(c.description);
  w.key("Members@odata.count").value(static_cast<std::uint64_t>(c.members.size()));
  w.key("Members").raw("[");
  for (std::size_t i = 0; i < c.members.size(); ++i) {
    if (i) out += ',';
    utils::JsonWriter{out}.begin_object().key("@odata.id").value(c.members[i]).end_object();
  }
  w.raw("]").end_object();
  return json_answer(std::move(out));
}

asio::awaitable<std::string_view> redfish_power_state(StatePtr state) {
  if (!state->atx) co_return "Unknown";
  auto slot = co_await state->atx->controller.read();
  if (!slot || !*slot) co_return "Unknown";
  auto led = co_await (*slot)->read_power_led();
  switch (led) {
    case atx::PowerStatus::on:
      co_return "On";
    case atx::PowerStatus::off:
      co_return "Off";
    case atx::PowerStatus::unknown:
      break;
  }
  co_return "Unknown";
}

namespace {

constexpr std::string_view kServiceRoot =
    R"({"@odata.type":"#ServiceRoot.v1_17_0.ServiceRoot","@odata.id":"/redfish/v1",)"
    R"("@odata.context":"/redfish/v1/$metadata#ServiceRoot.ServiceRoot","Id":"RootService",)"
    R"("Name":"Tessery Redfish Service","RedfishVersion":"1.18.1",)"
    R"("UUID":"00000000-0000-0000-0000-000000000001",)"
    R"("ProtocolFeaturesSupported":{"ExcerptQuery":false,"ExpandQuery":{"ExpandAll":false,)"
    R"("Levels":false,"MaxLevels":0,"NoLinks":false,"Top":false},"FilterQuery":false,)"
    R"("OnlyMemberQuery":true,"SelectQuery":false},)"
    R"("Systems":{"@odata.id":"/redfish/v1/Systems"},"Chassis":{"@odata.id":"/redfish/v1/Chassis"},)"
    R"("Managers":{"@odata.id":"/redfish/v1/Managers"},)"
    R"("SessionService":{"@odata.id":"/redfish/v1/SessionService"},)"
    R"("AccountService":{"@odata.id":"/redfish/v1/AccountService"},)"
    R"("EventService":{"@odata.id":"/redfish/v1/EventService"},)"
    R"("Links":{"Sessions":{"@odata.id":"/redfish/v1/SessionService/Sessions"}}})";

// Every object with its keys in byte order.
constexpr std::string_view kODataDocument =
    R"({"@odata.context":"/redfish/v1/$metadata","value":[)"
    R"({"kind":"Singleton","name":"ServiceRoot","url":"/redfish/v1"},)"
    R"({"kind":"Collection","name":"Systems","url":"/redfish/v1/Systems"},)"
    R"({"kind":"Collection","name":"Chassis","url":"/redfish/v1/Chassis"},)"
    R"({"kind":"Collection","name":"Managers","url":"/redfish/v1/Managers"}]})";

std::string metadata_document() {
  static constexpr std::pair<const char*, const char*> kSchemas[] = {
      {"ServiceRoot_v1.xml", "ServiceRoot"},
      {"ComputerSystem_v1.xml", "ComputerSystem"},
      {"Manager_v1.xml", "Manager"},
      {"Chassis_v1.xml", "Chassis"},
      {"Power_v1.xml", "Power"},
      {"VirtualMedia_v1.xml", "VirtualMedia"},
      {"SessionService_v1.xml", "SessionService"},
      {"AccountService_v1.xml", "AccountService"},
      {"EventService_v1.xml", "EventService"},
      {"ManagerNetworkProtocol_v1.xml", "ManagerNetworkProtocol"},
      {"Role_v1.xml", "Role"},
  };
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<edmx:Edmx xmlns:edmx=\"http://docs.oasis-open.org/odata/ns/edmx\" Version=\"4.0\">\n";
  for (auto [file, ns] : kSchemas) {
    out += "  <edmx:Reference Uri=\"http://redfish.dmtf.org/schemas/v1/";
    out += file;
    out += "\">\n    <edmx:Include Namespace=\"";
    out += ns;
    out += "\"/>\n  </edmx:Reference>\n";
  }
  out +=
      "  <edmx:Reference Uri=\"http://docs.oasis-open.org/odata/ns/edm\">\n"
      "    <edmx:Include Namespace=\"Edm\" />\n"
      "  </edmx:Reference>\n"
      "  <edmx:DataServices>\n"
      "    <Schema xmlns=\"http://docs.oasis-open.org/odata/ns/edm\" Namespace=\"Ondrel\">\n"
      "      <EntityContainer Name=\"Service\" Extends=\"ServiceRoot.v1_17_0.ServiceContainer\"/>\n"
      "    </Schema>\n"
      "  </edmx:DataServices>\n"
      "</edmx:Edmx>";
  return out;
}

asio::awaitable<web::Response> redfish_redirect_v1() {
  web::Response r;
  r.status = 308;
  r.headers.emplace_back("location", "/redfish/v1/");
  co_return r;
}

asio::awaitable<web::Response> redfish_get_service_root() {
  co_return json_answer(std::string{kServiceRoot});
}

asio::awaitable<web::Response> redfish_get_odata_document() {
  co_return json_answer(std::string{kODataDocument});
}

asio::awaitable<web::Response> redfish_get_metadata() {
  web::Response r;
  r.headers.emplace_back("content-type", "application/xml");
  r.body = metadata_document();
  co_return r;
}

void add_root_routes(RouteTable& table) {
  table.get("/", [](web::Request) { return redfish_get_service_root(); });
  table.get("/v1", [](web::Request) { return redfish_redirect_v1(); });
  table.get("/v1/", [](web::Request) { return redfish_get_service_root(); });
  table.get("/v1/odata", [](web::Request) { return redfish_get_odata_document(); });
  table.get("/v1/$metadata", [](web::Request) { return redfish_get_metadata(); });
}

web::Response method_not_allowed(const RouteTable::Path& path) {
  std::string allow;
  for (const auto& [method, handler] : path.methods) {
    if (!allow.empty()) allow += ", ";
    allow += web::method_filter_name(method);
    if (method == web::MethodFilter::get) allow += ", HEAD";
  }
  web::Response r;
  r.status = 405;
  r.headers.emplace_back("allow", std::move(allow));
  return r;
}

bool serves(web::MethodFilter filter, web::Method method) {
  switch (filter) {
    case web::MethodFilter::get:
      return method == web::Method::get || method == web::Method::head;
    case web::MethodFilter::post:
      return method == web::Method::post;
    case web::MethodFilter::patch:
      return method == web::Method::patch;
    case web::MethodFilter::delete_:
      return method == web::Method::delete_;
    default:
      return false;
  }
}

// The guard runs before the method is looked at, so an unaccepted method without credentials
// is refused as unauthenticated, not answered 405.
asio::awaitable<web::Response> answer(StatePtr state, std::shared_ptr<const RouteTable::Path> path,
                                      bool guarded, web::Request request) {
  if (guarded) {
    std::string inner = request.path.substr(std::string_view{"/redfish"}.size());
    auto refusal = co_await redfish_auth(state, request, std::move(inner));
    if (refusal) co_return std::move(*refusal);
  }
  for (const auto& [method, handler] : path->methods)
    if (serves(method, request.method)) co_return co_await handler(std::move(request));
  co_return method_not_allowed(*path);
}

asio::awaitable<Result<web::Response>> serve(StatePtr state,
                                             std::shared_ptr<const RouteTable::Path> path,
                                             bool guarded, web::Request request) {
  auto response = co_await answer(std::move(state), std::move(path), guarded, std::move(request));
  if (!response.header("odata-version")) response.headers.emplace_back("odata-version", "4.0");
  co_return response;
}

void bind_path(web::Routes& routes, std::string full_path, StatePtr state, RouteTable::Path path,
               bool guarded) {
  auto shared = std::make_shared<const RouteTable::Path>(std::move(path));
  routes.any(std::move(full_path),
             [state = std::move(state), shared, guarded](web::Request r) {
               return serve(state, shared, guarded, std::move(r));
             },
             {.scope = web::RouteScope::bare});
}

}  // namespace
}  // namespace routes

void register_redfish_routes(web::Routes& routes, std::shared_ptr<AppState> state) {
  using namespace routes;
  RouteTable table;
  add_root_routes(table);
  add_system_routes(table, state);
  add_chassis_routes(table, state);
  add_manager_routes(table, state);
  add_session_routes(table, state);
  add_account_routes(table, state);
  add_event_routes(table, state);
  add_virtual_media_routes(table, state);
  for (const auto& path : table.paths()) {
    // "/" is served at "/redfish/", every other inner path right after "/redfish".
    std::string full = path.inner == "/" ? "/redfish/" : "/redfish" + path.inner;
    bind_path(routes, std::move(full), state, path, true);
  }
  RouteTable::Path outer{"/redfish", {}};
  outer.methods.emplace_back(web::MethodFilter::get,
                             [](web::Request) { return routes::redfish_redirect_v1(); });
  bind_path(routes, "/redfish", state, std::move(outer), false);
}

}  // namespace tessery::redfish
