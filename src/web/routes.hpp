#pragma once

#include "auth/middleware.hpp"
#include "web/http.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessery::web {

/// A route handler. A failure is answered by `app_error_into_response`.
using Handler = std::function<asio::awaitable<Result<Response>>(Request)>;

enum class MethodFilter : std::uint8_t { get, post, put, patch, delete_, any };

enum class BodyMode : std::uint8_t {
  buffered,  // read whole before the handler, at most kBodyLimit bytes
  stream,    // the handler reads `Request::body_stream` itself, of any length
};

/// Where a route sits among the layers.
enum class RouteScope : std::uint8_t {
  standard,  // CORS and trace; under "/api" also the prefix removal and authentication
  bare,      // none of these layers (routes that bring their own, such as Redfish)
};

struct RouteOptions {
  BodyMode body = BodyMode::buffered;
  RouteScope scope = RouteScope::standard;
};

inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

/// The route table every area adds its routes to at start-up. Paths are full paths ("/api/...")
/// made of literal segments, "{name}" (one non-empty segment) and a last "{*name}" (the rest).
/// Each pair of method and path is registered once; a clash is a fault of the program's source
/// and throws std::logic_error when the router is built.
class Routes {
public:
  struct Entry {
    MethodFilter method;
    std::string path;
    Handler handler;
    RouteOptions options;
  };

  Routes& get(std::string path, Handler handler, RouteOptions options = {});
  Routes& post(std::string path, Handler handler, RouteOptions options = {});
  Routes& put(std::string path, Handler handler, RouteOptions options = {});
  Routes& patch(std::string path, Handler handler, RouteOptions options = {});
  Routes& del(std::string path, Handler handler, RouteOptions options = {});
  /// Every method reaches the handler.
  Routes& any(std::string path, Handler handler, RouteOptions options = {});
  /// Any method; a request that is not a valid upgrade is refused before the handler runs.
  Routes& websocket(std::string path, Handler handler);

  const std::vector<Entry>& entries() const { return entries_; }

private:
  std::vector<Entry> entries_;
};

/// The layers the router puts around the routes.
struct RouterLayers {
  auth::AuthContext auth;
};

/// The immutable router behind every listener: matching, CORS, request trace, the "/api" prefix,
/// authentication, HEAD, 405 with Allow, and the body limit.
class Router {
public:
  /// Throws std::logic_error on a pattern clash (a fault of the source, found at start-up).
  static std::shared_ptr<const Router> build(Routes routes, RouterLayers layers);
  ~Router();

  /// Answers one request. `method`, `method_text`, `target`, `version`, `headers` and
  /// `body_stream` are the server's; the router fills in the rest.
  asio::awaitable<Response> handle(Request request) const;

  struct RouteInfo {
    MethodFilter method;
    std::string path;
    RouteScope scope;
  };
  /// Every registered route in registration order.
  std::vector<RouteInfo> routes() const;

private:
  struct Impl;
  explicit Router(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

std::string_view method_filter_name(MethodFilter method);

}  // namespace tessery::web
