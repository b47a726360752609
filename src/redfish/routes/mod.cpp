#include "redfish/routes/mod.hpp"

#include "atx/controller.hpp"
#include "redfish/auth.hpp"
#include "redfish/error.hpp"
#include "redfish/query.hpp"
#include "redfish/routes/route_table.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

std::string seal_etag(std::string& body) {
  constexpr std::string_view zeros = "0000000000000000";
  auto at = body.find(R"("@odata.etag":"W/\")");
  if (at == std::string::npos) return {};
  at += std::string_view{R"("@odata.etag":"W/\")"}.size();
  // FNV-1a over the body as written with the placeholder: the same content, the same etag.
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : body) hash = (hash ^ c) * 1099511628211ull;
  auto hex = fmt::format("{:016x}", hash);
  if (body.compare(at, zeros.size(), zeros) == 0) body.replace(at, zeros.size(), hex);
  return fmt::format("W/\"{}\"", hex);
}

web::Response etag_answer(std::string body) {
  auto etag = seal_etag(body);
  auto r = json_answer(std::move(body));
  if (!etag.empty()) r.headers.emplace_back("etag", std::move(etag));
  return r;
}

bool if_match_accepts(std::string_view header, std::string_view etag) {
  auto trimmed = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  // Clients echo the weak etag they read, or send it without its "W/".
  auto strong = etag.starts_with("W/") ? etag.substr(2) : etag;
  while (true) {
    auto comma = header.find(',');
    auto item = trimmed(header.substr(0, comma));
    if (item == "*" || item == etag || item == strong) return true;
    if (comma == std::string_view::npos) return false;
    header.remove_prefix(comma + 1);
  }
}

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
    R"("Levels":false,"MaxLevels":1,"NoLinks":false},"FilterQuery":false,)"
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

// The version document clients read first to find the service root.
asio::awaitable<web::Response> redfish_get_versions() {
  co_return json_answer(R"({"v1":"/redfish/v1/"})");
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

asio::awaitable<web::Response> redfish_not_found() { co_return resource_not_found(); }

void add_root_routes(RouteTable& table) {
  table.get("/", [](web::Request) { return redfish_get_service_root(); });
  table.get("/v1", [](web::Request) { return redfish_redirect_v1(); });
  table.get("/v1/", [](web::Request) { return redfish_get_service_root(); });
  table.get("/v1/odata", [](web::Request) { return redfish_get_odata_document(); });
  table.get("/v1/$metadata", [](web::Request) { return redfish_get_metadata(); });
}

std::string allow_list(const RouteTable::Path& path) {
  std::string allow;
  for (const auto& [method, handler] : path.methods) {
    if (method == web::MethodFilter::any) continue;
    if (!allow.empty()) allow += ", ";
    allow += web::method_filter_name(method);
    if (method == web::MethodFilter::get) allow += ", HEAD";
  }
  return allow;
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
    case web::MethodFilter::any:
      return true;
    default:
      return false;
  }
}

// The whole tree, so that "only" can answer with a collection's member.
struct Tree {
  StatePtr state;
  std::vector<RouteTable::Path> paths;
  std::vector<std::string> allows;  // by path index
};
using TreePtr = std::shared_ptr<const Tree>;

using Params = std::vector<std::pair<std::string, std::string>>;

// The inner patterns' own matching: literal segments and "{name}" for one non-empty segment.
std::optional<Params> match_pattern(std::string_view pattern, std::string_view path) {
  Params params;
  while (true) {
    auto p_end = pattern.find('/', 1);
    auto q_end = path.find('/', 1);
    auto p_seg = pattern.substr(0, p_end);
    auto q_seg = path.substr(0, q_end);
    if (p_seg.starts_with("/{") && p_seg.ends_with('}')) {
      if (q_seg.size() < 2) return std::nullopt;
      params.emplace_back(std::string{p_seg.substr(2, p_seg.size() - 3)},
                          std::string{q_seg.substr(1)});
    } else if (p_seg != q_seg) {
      return std::nullopt;
    }
    if (p_end == std::string_view::npos || q_end == std::string_view::npos)
      return p_end == q_end ? std::optional{std::move(params)} : std::nullopt;
    pattern.remove_prefix(p_end);
    path.remove_prefix(q_end);
  }
}

// A collection of exactly one member answers with that member; any other collection answers as
// it is, and "only" on a resource that is not a collection is refused.
asio::awaitable<web::Response> only_member(TreePtr tree, const web::Request& asked,
                                           web::Response collection) {
  if (collection.status != 200) co_return collection;
  auto parsed = nlohmann::json::parse(collection.body, nullptr, false);
  auto members = parsed.is_object() ? parsed.find("Members") : parsed.end();
  if (!parsed.is_object() || members == parsed.end() || !members->is_array())
    co_return simple_error(400, "Base.1.18.QueryNotSupportedOnResource",
                           "Querying is not supported on the requested resource");
  if (members->size() != 1) co_return collection;
  const auto& first = (*members)[0];
  auto id = first.is_object() ? first.value("@odata.id", std::string{}) : std::string{};
  if (!id.starts_with("/redfish/")) co_return collection;
  std::string_view inner = std::string_view{id}.substr(std::string_view{"/redfish"}.size());
  for (const auto& path : tree->paths) {
    auto params = match_pattern(path.inner, inner);
    if (!params) continue;
    for (const auto& [method, handler] : path.methods) {
      if (method != web::MethodFilter::get) continue;
      web::Request member;
      member.method = web::Method::get;
      member.method_text = "GET";
      member.target = id;
      member.path = id;
      member.version = asked.version;
      member.remote_address = asked.remote_address;
      member.headers = asked.headers;
      member.params = std::move(*params);
      member.session = asked.session;
      co_return co_await handler(std::move(member));
    }
  }
  co_return collection;
}

web::Response precondition_failed(std::string message) {
  return simple_error(412, "Base.1.18.PreconditionFailed", std::move(message));
}

// The guard runs before the method is looked at, so an unaccepted method without credentials
// is refused as unauthenticated, not answered 405.
asio::awaitable<web::Response> answer(TreePtr tree, std::size_t index, bool guarded,
                                      web::Request request) {
  if (auto version = request.header("odata-version"); version && *version != "4.0")
    co_return precondition_failed("The requested OData-Version is not supported");
  if (guarded) {
    std::string inner = request.path.substr(std::string_view{"/redfish"}.size());
    auto refusal = co_await redfish_auth(tree->state, request, std::move(inner));
    if (refusal) co_return std::move(*refusal);
  }
  const auto& path = tree->paths[index];
  for (const auto& [method, handler] : path.methods) {
    if (!serves(method, request.method)) continue;
    bool read = request.method == web::Method::get || request.method == web::Method::head;
    QueryOptions query;
    if (read && method != web::MethodFilter::any) {
      auto options = read_query(request.query);
      if (!options) co_return std::move(options.error());
      query = *options;
    }
    if (!query.only) co_return co_await handler(std::move(request));
    web::Request asked;
    asked.version = request.version;
    asked.remote_address = request.remote_address;
    asked.headers = request.headers;
    asked.session = request.session;
    auto collection = co_await handler(std::move(request));
    co_return co_await only_member(tree, asked, std::move(collection));
  }
  web::Response refused;
  refused.status = 405;
  refused.headers.emplace_back("allow", tree->allows[index]);
  co_return refused;
}

void add_missing(web::Response& r, std::string_view name, std::string value) {
  if (!r.header(name)) r.headers.emplace_back(std::string{name}, std::move(value));
}

// The headers every answer of the tree carries, and those a read resource adds.
void finish_headers(web::Response& r, web::Method method, const std::string& allow) {
  add_missing(r, "odata-version", "4.0");
  add_missing(r, "cache-control", "no-cache");
  if (r.status == 401) add_missing(r, "www-authenticate", "Basic realm=\"Redfish\"");
  bool read = method == web::Method::get || method == web::Method::head;
  if (!read || r.status != 200 || allow.empty()) return;
  add_missing(r, "allow", allow);
  if (r.header("content-type") == "application/json")
    add_missing(r, "link", "</redfish/v1/$metadata>; rel=describedby");
}

asio::awaitable<Result<web::Response>> serve(TreePtr tree, std::size_t index, bool guarded,
                                             web::Request request) {
  auto method = request.method;
  auto response = co_await answer(tree, index, guarded, std::move(request));
  finish_headers(response, method, tree->allows[index]);
  co_return response;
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
  // Any other path below "/v1/" is a resource the service does not have.
  table.add(web::MethodFilter::any, "/v1/{*rest}",
            [](web::Request) { return redfish_not_found(); });
  auto tree = std::make_shared<Tree>();
  tree->state = state;
  tree->paths = table.paths();
  for (const auto& path : tree->paths) tree->allows.push_back(allow_list(path));
  // The version document "/redfish" sits outside the guard.
  RouteTable::Path outer{"/redfish", {}};
  outer.methods.emplace_back(web::MethodFilter::get,
                             [](web::Request) { return redfish_get_versions(); });
  tree->allows.push_back(allow_list(outer));
  tree->paths.push_back(std::move(outer));

  TreePtr shared = tree;
  for (std::size_t i = 0; i < shared->paths.size(); ++i) {
    const auto& inner = shared->paths[i].inner;
    bool guarded = i + 1 < shared->paths.size();
    // "/" is served at "/redfish/", every other inner path right after "/redfish".
    std::string full = !guarded ? inner : inner == "/" ? "/redfish/" : "/redfish" + inner;
    routes.any(
        std::move(full),
        [shared, i, guarded](web::Request r) { return serve(shared, i, guarded, std::move(r)); },
        {.scope = web::RouteScope::bare});
  }
}

}  // namespace tessery::redfish
