/*
 * Collects routes in a table, compiles them into a tree keyed by path segment, and answers
 * requests against it. Building inserts each entry and throws on a clash, after which the tree is
 * only read. For a request, the path is matched first, because the endpoint found decides whether
 * the CORS and trace layers apply. Dispatch then decodes the parameters, authenticates, picks the
 * method, reads the body and calls the handler, in that order, so a refused request never has its
 * body buffered. The outer layer finally adds headers and logs the outcome.
 */
#include "web/routes.hpp"

#include "utils/log.hpp"
#include "web/error_response.hpp"
#include "web/session_socket.hpp"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <stdexcept>

namespace tessery::web {
namespace {

utils::Logger& trace_log() {
  static auto logger = utils::get_logger(utils::kHttpTraceTarget);
  return *logger;
}

constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";

// Keeps empty segments: "/" gives one empty segment and "/a/b/" gives "a", "b" and "", so a
// trailing slash makes a different path. The views point into the caller's text, which must
// outlive them; `match` also relies on this to find a segment's offset.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// "{}" is too short to name anything and counts as a literal. The '*' test leaves "{*name}" to
// `is_rest`; "{*}" satisfies neither and is a literal too.
bool is_param(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}' && segment[1] != '*';
}
bool is_rest(std::string_view segment) {
  return segment.size() > 3 && segment.starts_with("{*") && segment.back() == '}';
}

// HEAD is not served by a `get` filter here; `dispatch` tries that as a second step, once no route
// has taken the method directly.
bool serves(MethodFilter filter, Method method) {
  switch (filter) {
    case MethodFilter::any: return true;
    case MethodFilter::get: return method == Method::get;
    case MethodFilter::post: return method == Method::post;
    case MethodFilter::put: return method == Method::put;
    case MethodFilter::patch: return method == Method::patch;
    case MethodFilter::delete_: return method == Method::delete_;
  }
  return false;
}

// Query values may carry tokens or passwords: the trace shows only their names.
std::string redacted_target(std::string_view target) {
  // For example, "/x?a=1&b&c=2" becomes "/x?a=<redacted>&b&c=<redacted>": a name without '=' is
  // kept as it is. The `first` flag lets the loop run once on an empty query, and it also holds
  // back the separator before the first pair.
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::string{target};
  std::string out{target.substr(0, q + 1)};
  auto query = target.substr(q + 1);
  bool first = true;
  while (!query.empty() || first) {
    auto end = query.find('&');
    auto pair = query.substr(0, end);
    if (!first) out += '&';
    first = false;
    auto eq = pair.find('=');
    out += pair.substr(0, eq);
    if (eq != std::string_view::npos) out += "=<redacted>";
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return out;
}

// HEAD is listed right after GET because `dispatch` lets a GET route answer it: routes for GET and
// POST give "GET, HEAD, POST".
Response method_not_allowed(const std::vector<MethodFilter>& methods) {
  std::string allow;
  auto add = [&](std::string_view m) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  };
  for (auto m : methods) {
    add(method_filter_name(m));
    if (m == MethodFilter::get) add("HEAD");
  }
  Response r;
  r.status = 405;
  r.headers.emplace_back("allow", std::move(allow));
  return r;
}

}  // namespace

std::string_view method_filter_name(MethodFilter method) {
  switch (method) {
    case MethodFilter::get: return "GET";
    case MethodFilter::post: return "POST";
    case MethodFilter::put: return "PUT";
    case MethodFilter::patch: return "PATCH";
    case MethodFilter::delete_: return "DELETE";
    case MethodFilter::any: return "ANY";
  }
  return "ANY";
}

Routes& Routes::get(std::string path, Handler handler, RouteOptions options) {
  entries_.push_back({MethodFilter::get, std::move(path), std::move(handler), options});
  return *this;
}
Routes& Routes::post(std::string path, Handler handler, RouteOptions options) {
  entries_.push_back({MethodFilter::post, std::move(path), std::move(handler), options});
  return *this;
}
Routes& Routes::put(std::string path, Handler handler, RouteOptions options) {
  entries_.push_back({MethodFilter::put, std::move(path), std::move(handler), options});
  return *this;
}
Routes& Routes::patch(std::string path, Handler handler, RouteOptions options) {
  entries_.push_back({MethodFilter::patch, std::move(path), std::move(handler), options});
  return *this;
}
Routes& Routes::del(std::string path, Handler handler, RouteOptions options) {
  entries_.push_back({MethodFilter::delete_, std::move(path), std::move(handler), options});
  return *this;
}
Routes& Routes::any(std::string path, Handler handler, RouteOptions options) {
  entries_.push_back({MethodFilter::any, std::move(path), std::move(handler), options});
  return *this;
}

// Registered for every method so that the wrapper, not the router's general 405, words the
// refusal. It also means that no other route can share the path, since `insert` treats `any` as
// clashing with each method.
Routes& Routes::websocket(std::string path, Handler handler) {
  Handler checked = [handler = std::move(handler)](Request request) -> asio::awaitable<Result<Response>> {
    if (request.is_websocket_upgrade()) return handler(std::move(request));
    // The method is passed as a parameter, not captured: a coroutine keeps its parameters in its
    // own frame, while captures would die with this lambda object before the returned awaitable
    // runs.
    auto refusal = [](Method method) -> asio::awaitable<Result<Response>> {
      if (method != Method::get)
        co_return Response::text(405, "WebSocket upgrade requires the GET method");
      co_return Response::text(400, "Expected a WebSocket upgrade request");
    };
    return refusal(request.method);
  };
  return any(std::move(path), std::move(checked));
}

// The routing tree and what it leads to. It is filled by `insert` during `build` and only read
// afterwards, so requests can share it without a lock.
struct Router::Impl {
  struct MethodRoute {
    MethodFilter method;
    Handler handler;
    BodyMode body;
  };
  // One per distinct path pattern, holding the routes of its different methods. Scope and `api`
  // belong to the path as a whole, because both are needed before a method is chosen.
  struct Endpoint {
    std::string pattern;
    RouteScope scope = RouteScope::standard;
    bool api = false;
    std::vector<MethodRoute> methods;
  };
  // One position in a path. A node has at most one parameter child and one rest-of-path child,
  // each with a single name, so patterns sharing a prefix must agree on the names used there.
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
    std::unique_ptr<Node> param;
    std::string param_name;
    std::unique_ptr<Node> rest;
    std::string rest_name;
    // An index into `endpoints`, not a pointer, since that vector may reallocate while routes are
    // added. -1 marks a node that is only a step towards longer paths.
    int endpoint = -1;
  };
  // Names are views into the tree and values are views into the path that was searched, still
  // percent-encoded. Both must outlive this object.
  struct Found {
    const Endpoint* endpoint = nullptr;
    std::vector<std::pair<std::string_view, std::string_view>> params;
  };

  explicit Impl(RouterLayers l) : layers(std::move(l)) {}

  Node root;
  std::vector<Endpoint> endpoints;
  std::vector<RouteInfo> infos;
  RouterLayers layers;

  // Walks the tree along the pattern, creating missing nodes, then adds the method to the endpoint
  // at the final node. A throw can leave nodes already added, which does no harm because `build`
  // then drops the whole tree.
  void insert(const Routes::Entry& entry) {
    if (!entry.path.starts_with('/'))
      throw std::logic_error(fmt::format("route path {} does not start with /", entry.path));
    auto segments = split_path(entry.path);
    Node* node = &root;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      auto seg = segments[i];
      if (is_rest(seg)) {
        if (i + 1 != segments.size())
          throw std::logic_error(fmt::format("{}: a rest-of-path segment must be last", entry.path));
        // Cuts off "{*" and "}": "{*path}" has 7 characters, so 4 are taken from position 2,
        // giving "path".
        auto name = seg.substr(2, seg.size() - 3);
        if (!node->rest) {
          node->rest = std::make_unique<Node>();
          node->rest_name = name;
        } else if (node->rest_name != name) {
          throw std::logic_error(fmt::format("{} clashes with another rest-of-path name", entry.path));
        }
        node = node->rest.get();
      } else if (is_param(seg)) {
        auto name = seg.substr(1, seg.size() - 2);
        if (!node->param) {
          node->param = std::make_unique<Node>();
          node->param_name = name;
        } else if (node->param_name != name) {
          throw std::logic_error(fmt::format("{} clashes with another parameter name", entry.path));
        }
        node = node->param.get();
      } else {
        auto it = node->literals.find(seg);
        if (it == node->literals.end())
          it = node->literals.emplace(std::string{seg}, std::make_unique<Node>()).first;
        node = it->second.get();
      }
    }
    // The first route on a path fixes its scope and API flag; later ones are checked against it
    // below. The flag needs "/api" itself or the prefix "/api/", so "/apix" stays outside
    // authentication.
    if (node->endpoint < 0) {
      node->endpoint = static_cast<int>(endpoints.size());
      Endpoint ep;
      ep.pattern = entry.path;
      ep.scope = entry.options.scope;
      ep.api = entry.options.scope == RouteScope::standard &&
               (entry.path == "/api" || entry.path.starts_with("/api/"));
      endpoints.push_back(std::move(ep));
    }
    auto& ep = endpoints[static_cast<std::size_t>(node->endpoint)];
    if (ep.scope != entry.options.scope)
      throw std::logic_error(fmt::format("{}: one path, two layer scopes", entry.path));
    // An `any` route excludes every other route on its path, and a method may appear once.
    // `dispatch` depends on this: at most one route can serve a given method.
    for (const auto& m : ep.methods)
      if (m.method == entry.method || m.method == MethodFilter::any ||
          entry.method == MethodFilter::any)
        throw std::logic_error(fmt::format("{} {} is registered twice",
                                           method_filter_name(entry.method), entry.path));
    ep.methods.push_back({entry.method, entry.handler, entry.options.body});
    infos.push_back({entry.method, entry.path, entry.options.scope});
  }

  // Literal before parameter before rest-of-path; a branch that fails further down is left for
  // the next alternative at the nearest earlier segment.
  bool match(const Node& node, const std::vector<std::string_view>& segs, std::size_t i,
             std::string_view path, Found& found) const {
    // With all segments used up, only an endpoint on this very node matches. A rest-of-path child
    // is not tried, so "/files" does not reach "/files/{*name}".
    if (i == segs.size()) {
      if (node.endpoint < 0) return false;
      found.endpoint = &endpoints[static_cast<std::size_t>(node.endpoint)];
      return true;
    }
    if (auto it = node.literals.find(segs[i]); it != node.literals.end())
      if (match(*it->second, segs, i + 1, path, found)) return true;
    // An empty segment never fills a parameter, so "/users/" does not match "/users/{id}". When
    // the branch fails, its parameter is removed again so that the next alternative starts with
    // the list as it was.
    if (node.param && !segs[i].empty()) {
      found.params.emplace_back(node.param_name, segs[i]);
      if (match(*node.param, segs, i + 1, path, found)) return true;
      found.params.pop_back();
    }
    if (node.rest && node.rest->endpoint >= 0) {
      // The rest starts where segment i starts within the path.
      auto offset = static_cast<std::size_t>(segs[i].data() - path.data());
      // Taken from the path itself so the slashes survive: in "/files/a/b" segment 1 starts at
      // offset 7 and the rest is "a/b". An empty rest, as in "/files/", is no match.
      auto rest = path.substr(offset);
      if (!rest.empty()) {
        found.params.emplace_back(node.rest_name, rest);
        found.endpoint = &endpoints[static_cast<std::size_t>(node.rest->endpoint)];
        return true;
      }
    }
    return false;
  }

  asio::awaitable<Response> dispatch(const std::optional<Found>& found, const std::string& raw_path,
                                     Request& request) const;

  // The result refers to the text behind `path`, so the caller must keep that string unchanged
  // while using it.
  std::optional<Found> find(std::string_view path) const {
    if (!path.starts_with('/')) return std::nullopt;
    auto segs = split_path(path);
    Found found;
    if (match(root, segs, 0, path, found)) return found;
    return std::nullopt;
  }
};

Router::Router(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Router::~Router() = default;

std::shared_ptr<const Router> Router::build(Routes routes, RouterLayers layers) {
  auto impl = std::make_unique<Impl>(std::move(layers));
  for (const auto& entry : routes.entries()) impl->insert(entry);
  // The constructor is private, so `std::make_shared` could not call it; `new` inside this member
  // can.
  return std::shared_ptr<const Router>(new Router(std::move(impl)));
}

std::vector<Router::RouteInfo> Router::routes() const { return impl_->infos; }

namespace {

// An empty result means success, with the text in `request.body`; a response means the request is
// refused and the handler must not run. A request without a body stream succeeds with its body
// left alone.
asio::awaitable<std::optional<Response>> read_buffered_body(Request& request) {
  if (!request.body_stream) co_return std::nullopt;
  std::string body;
  char chunk[16 * 1024];
  while (true) {
    auto n = co_await request.body_stream.read_some(std::span<char>{chunk, sizeof chunk});
    if (!n) co_return Response::text(400, fmt::format("Failed to read the request body: {}", n.error().message()));
    if (*n == 0) break;
    // Checked before appending, so the buffer never grows past the limit. A body of exactly
    // 2,097,152 bytes passes and one more byte gives 413.
    if (body.size() + *n > kBodyLimit)
      co_return Response::text(413, "Failed to buffer the request body: length limit exceeded");
    body.append(chunk, *n);
  }
  request.body = std::move(body);
  co_return std::nullopt;
}

void add_cors(Response& response) {
  response.set_header("access-control-allow-origin", "*");
  response.set_header("vary", std::string{kVary});
}

}  // namespace

// Everything inside the CORS and trace layers. `request` is moved into the handler.
asio::awaitable<Response> Router::Impl::dispatch(const std::optional<Found>& found,
                                                 const std::string& raw_path,
                                                 Request& request) const {
  if (!found) co_return Response::text(404, "Not Found");
  const auto& ep = *found->endpoint;
  request.params.clear();
  // Decoding comes after matching, so an encoded slash ("%2F") in a value cannot split a segment.
  // Literal segments are compared in their encoded form.
  for (auto [name, value] : found->params) {
    auto decoded = percent_decode(value);
    if (!decoded) co_return Response::text(400, "Invalid URL: the path is not valid percent-encoding");
    request.params.emplace_back(std::string{name}, std::move(*decoded));
  }
  // Only API handlers see a path passed through the prefix removal. Authentication below still
  // receives the raw path, so its rules must be written against full paths.
  request.path = ep.api ? std::string{auth::strip_api_prefix(raw_path)} : raw_path;

  // Runs before the method is chosen and the body read: a refused caller gets 401 even for a
  // method the path does not serve. A decision that is neither a refusal nor a session lets the
  // request through with `request.session` untouched.
  if (ep.api) {
    auto cookie = request.cookie(auth::kSessionCookie);
    std::optional<std::string> authorization;
    if (auto value = request.header("authorization")) authorization.emplace(*value);
    auto decision = co_await auth::authenticate(layers.auth, raw_path, std::move(cookie),
                                                std::move(authorization));
    if (auto* refused = std::get_if<auth::Refused>(&decision)) {
      auto r = error_json_response(refused->message);
      r.status = 401;
      co_return r;
    }
    if (auto* session = std::get_if<auth::Session>(&decision)) request.session = std::move(*session);
  }

  const MethodRoute* chosen = nullptr;
  for (const auto& m : ep.methods)
    if (serves(m.method, request.method)) chosen = &m;
  // A HEAD request without a route of its own goes to the GET handler, which still sees
  // `Method::head`. The body it produces is left out when the server writes the answer.
  if (!chosen && request.method == Method::head)
    for (const auto& m : ep.methods)
      if (m.method == MethodFilter::get) chosen = &m;
  if (!chosen) {
    std::vector<MethodFilter> methods;
    for (const auto& m : ep.methods) methods.push_back(m.method);
    co_return method_not_allowed(methods);
  }

  if (chosen->body == BodyMode::buffered) {
    auto rejected = co_await read_buffered_body(request);
    if (rejected) co_return std::move(*rejected);
  }
  // Copied now because the request, session included, is moved into the handler, while the id is
  // needed after it returns.
  std::optional<std::string> session_id;
  if (request.session) session_id = request.session->id;
  auto result = co_await chosen->handler(std::move(request));
  if (!result) co_return app_error_into_response(std::move(result.error()));
  // Wraps the upgrade callback with the session's id and the authentication state. Without a
  // session, as on bare routes, the handler's callback stays as it is.
  if (result->upgrade && session_id)
    result->upgrade = close_with_session(std::move(result->upgrade), layers.auth.sessions,
                                         layers.auth.revoked, std::move(*session_id));
  co_return std::move(*result);
}

asio::awaitable<Response> Router::handle(Request request) const {
  auto query_at = request.target.find('?');
  // Without a '?' the position is `npos` and the whole target is the path. "/api/x?a=1" gives
  // "/api/x" and the query "a=1". `found` holds views into this string, so it must stay in place
  // until `dispatch` ends.
  std::string raw_path = request.target.substr(0, query_at);
  request.query = query_at == std::string::npos ? std::string{} : request.target.substr(query_at + 1);

  auto found = impl_->find(raw_path);
  // An unknown path counts as standard, so its 404 carries the CORS headers and is traced. Only a
  // matched bare route skips the layers.
  bool layered = !found || found->endpoint->scope == RouteScope::standard;

  // Answered before dispatch, so OPTIONS needs no authentication and never reaches a handler on a
  // standard path, not even one registered with `any`. Bare routes handle OPTIONS themselves.
  if (layered && request.method == Method::options) {
    Response preflight;
    preflight.headers = {{"access-control-allow-origin", "*"},
                         {"access-control-allow-methods", "*"},
                         {"access-control-allow-headers", "*"},
                         {"vary", std::string{kVary}}};
    co_return preflight;
  }

  auto started = std::chrono::steady_clock::now();
  // The handler takes the request; the trace keeps what it reports.
  std::string method_text = layered ? request.method_text : std::string{};
  std::string target = layered ? request.target : std::string{};
  std::string span;
  // The text is built only when debug logging is on. An empty `span` later means that no start
  // line was written, so no finish line follows, even if the level changes in between.
  if (layered && trace_log().should_log(spdlog::level::debug)) {
    span = fmt::format("request{{method={} uri={} version=HTTP/1.{}}}", request.method_text,
                       redacted_target(request.target), request.version % 10);
    trace_log().debug("{}: started processing request", span);
  }

  auto response = co_await impl_->dispatch(found, raw_path, request);

  if (layered) {
    // An upgrade's headers are copied into the 101 answer, so the CORS headers are kept out of it.
    if (!response.upgrade) add_cors(response);
    if (!span.empty()) {
      auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      trace_log().debug("{}: finished processing request latency={:.0f} ms status={}", span, ms,
                        response.status);
    }
    // Logged whether or not debug tracing is on, which is why method and target were copied before
    // the request was moved.
    if (response.status >= 500) {
      auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      // 503 refuses a request for now (the device away, a setting being applied): no fault.
      auto level = response.status == 503 ? utils::LogLevel::warn : utils::LogLevel::err;
      trace_log().log(level,
                      "request{{method={} uri={}}}: response failed classification=Status code: {} latency={:.0f} ms",
                      method_text, redacted_target(target), response.status, ms);
    }
  }
  co_return response;
}

}  // namespace tessery::web
