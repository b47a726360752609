#include "web/handlers/config/rustdesk_config.hpp"

#include "rustdesk/identity.hpp"
#include "rustdesk/service.hpp"
#include "utils/log.hpp"
#include "video/stream_manager/stream_manager.hpp"
#include "web/handlers/json_body.hpp"

#include <fmt/format.h>
#include <boost/asio/ip/address_v6.hpp>
#include <nlohmann/json.hpp>

#include <cctype>

namespace tessery::web::handlers {
namespace {

using StatePtr = std::shared_ptr<AppState>;
using GuardsPtr = std::shared_ptr<config::ApplyGuards>;
using Ordered = nlohmann::ordered_json;
using tessery::config::AppConfig;
using tessery::config::RustDeskConfig;

utils::Logger& apply_log() {
  static auto logger = utils::get_logger("tessery::web::handlers::config::apply");
  return *logger;
}

struct RustDeskConfigUpdate {
  std::optional<bool> enabled;
  std::optional<std::string> rendezvous_server;
  std::optional<std::string> relay_server;
  std::optional<std::string> relay_key;
  std::optional<std::string> device_password;
};

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point that starts at `i` and its length in bytes; invalid bytes count as one.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80           ? 1
                  : (b >> 5) == 0x6  ? 2
                  : (b >> 4) == 0xE  ? 3
                  : (b >> 3) == 0x1E ? 4
                                     : 0;
  if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
  char32_t c = n == 1 ? b : b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, n};
}

/// Trimmed of Unicode white space at both ends.
std::string trim_space(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size()) {
    auto [c, n] = code_point_at(text, first);
    if (!is_white_space(c)) break;
    first += n;
  }
  std::size_t last = text.size();
  while (last > first) {
    std::size_t start = last - 1;
    while (start > first && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto [c, n] = code_point_at(text, start);
    if (start + n != last || !is_white_space(c)) break;
    last = start;
  }
  return std::string(text.substr(first, last - first));
}

Ordered view_json(const RustDeskConfig& c) {
  Ordered out;
  out["enabled"] = c.enabled;
  out["rendezvous_server"] = c.rendezvous_server;
  out["relay_server"] = c.relay_server ? Ordered(*c.relay_server) : Ordered(nullptr);
  out["relay_key"] = c.relay_key ? Ordered(*c.relay_key) : Ordered(nullptr);
  out["device_id"] = c.device_id;
  out["has_password"] = !c.device_password.empty();
  out["has_keypair"] = c.public_key.has_value() && c.private_key.has_value();
  return out;
}

std::string dump(const Ordered& json) {
  return json.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

std::string status_json(const StatePtr& state) {
  Ordered out;
  out["config"] = view_json(state->config->get_app_config()->rustdesk);
  if (!state->rustdesk) {
    out["service_status"] = "not_initialized";
    out["rendezvous_status"] = nullptr;
  } else {
    out["service_status"] = state->rustdesk->status().text();
    auto rendezvous = state->rustdesk->rendezvous_status();
    out["rendezvous_status"] = rendezvous ? Ordered(rendezvous->text()) : Ordered(nullptr);
  }
  return dump(out);
}

// A name the resolver can look up (letters, digits, '-', '.', '_') or an IPv6 literal in
// brackets, then a port from 1 to 65535: anything else is stored but can never connect.
std::optional<std::string> check_host_port(std::string_view what, std::string_view text) {
  auto colon = text.rfind(':');
  auto host = text.substr(0, colon);
  auto port = text.substr(colon + 1);
  bool host_ok = !host.empty();
  if (host_ok && host.front() == '[') {
    boost::system::error_code ec;
    if (host.size() > 2 && host.back() == ']')
      asio::ip::make_address_v6(std::string{host.substr(1, host.size() - 2)}, ec);
    host_ok = host.size() > 2 && host.back() == ']' && !ec;
  } else {
    for (char ch : host)
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '.' && ch != '_')
        host_ok = false;
  }
  if (!host_ok) return fmt::format("{} host name is not valid: '{}'", what, host);
  unsigned value = 0;
  bool port_ok = !port.empty() && port.size() <= 5;
  for (char ch : port) {
    if (ch < '0' || ch > '9')
      port_ok = false;
    else
      value = value * 10 + static_cast<unsigned>(ch - '0');
  }
  if (!port_ok || value == 0 || value > 65535)
    return fmt::format("{} port must be a number from 1 to 65535, not '{}'", what, port);
  return std::nullopt;
}

std::optional<std::string> check_update(const RustDeskConfigUpdate& u) {
  if (u.rendezvous_server && !u.rendezvous_server->empty() &&
      u.rendezvous_server->find(':') == std::string::npos)
    return "Rendezvous server must be in format 'host:port' (e.g., rustdesk.example.com:21116)";
  if (u.relay_server && !u.relay_server->empty() && u.relay_server->find(':') == std::string::npos)
    return "Relay server must be in format 'host:port' (e.g., rustdesk.example.com:21117)";
  if (u.rendezvous_server && !u.rendezvous_server->empty())
    if (auto bad = check_host_port("Rendezvous server", *u.rendezvous_server)) return bad;
  if (u.relay_server && !u.relay_server->empty())
    if (auto bad = check_host_port("Relay server", *u.relay_server)) return bad;
  if (u.device_password) {
    auto n = count_chars(*u.device_password);
    if (n >= 1 && n <= 5) return "Device password must be at least 6 characters";
  }
  if (u.relay_key) {
    auto key = trim_space(*u.relay_key);
    if (!key.empty()) {
      auto decoded = rustdesk::base64_decode(key);
      if (!decoded)
        return "Relay key must be standard Base64 (32 raw bytes, e.g. hbbs/hbbr -k output)";
      if (decoded->size() != 32)
        return fmt::format(
            "Relay key must decode to exactly 32 bytes (got {} bytes after Base64 decode)",
            decoded->size());
    }
  }
  return std::nullopt;
}

void merge_update(RustDeskConfig& c, const RustDeskConfigUpdate& u) {
  if (u.enabled) c.enabled = *u.enabled;
  if (u.rendezvous_server) c.rendezvous_server = *u.rendezvous_server;
  if (u.relay_server) {
    if (u.relay_server->empty())
      c.relay_server.reset();
    else
      c.relay_server = *u.relay_server;
  }
  if (u.relay_key) {
    auto key = trim_space(*u.relay_key);
    if (key.empty())
      c.relay_key.reset();
    else
      c.relay_key = std::move(key);
  }
  if (u.device_password && !u.device_password->empty()) c.device_password = *u.device_password;
}

std::function<void(AppConfig&)> merge_into_config(RustDeskConfigUpdate update) {
  return [update = std::move(update)](AppConfig& c) { merge_update(c.rustdesk, update); };
}

std::function<void(AppConfig&)> store_keys(RustDeskConfig synced) {
  return [synced = std::move(synced)](AppConfig& c) {
    c.rustdesk.public_key = synced.public_key;
    c.rustdesk.private_key = synced.private_key;
    c.rustdesk.signing_public_key = synced.signing_public_key;
    c.rustdesk.signing_private_key = synced.signing_private_key;
    c.rustdesk.uuid = synced.uuid;
  };
}

std::function<void(AppConfig&)> set_password(std::string password) {
  return [password = std::move(password)](AppConfig& c) { c.rustdesk.device_password = password; };
}

std::function<void(AppConfig&)> set_device_id(std::string id) {
  return [id = std::move(id)](AppConfig& c) { c.rustdesk.device_id = id; };
}

Response no_store(Response response) {
  response.set_header("Cache-Control", "no-store");
  return response;
}

asio::awaitable<Result<Response>> get_rustdesk_config(StatePtr state) {
  co_return Response::json(rustdesk_config_view(state->config->get_app_config()->rustdesk));
}

asio::awaitable<Result<Response>> get_rustdesk_status(StatePtr state) {
  co_return Response::json(status_json(state));
}

asio::awaitable<Result<Response>> get_rustdesk_password(StatePtr state) {
  auto section = state->config->get_app_config()->rustdesk;
  Ordered out;
  out["device_id"] = section.device_id;
  out["device_password"] = section.device_password;
  // The password must not linger in a browser or proxy cache.
  co_return no_store(Response::json(dump(out)));
}

asio::awaitable<Result<Response>> update_rustdesk_config(StatePtr state, GuardsPtr guards,
                                                         Request request) {
  auto body = json_object_body(request);
  if (!body) co_return body.error().response();
  RustDeskConfigUpdate update;
  auto enabled = optional_bool(*body, "enabled");
  if (!enabled) co_return enabled.error().response();
  update.enabled = *enabled;
  for (auto [name, slot] :
       {std::pair{"rendezvous_server", &update.rendezvous_server},
        std::pair{"relay_server", &update.relay_server}, std::pair{"relay_key", &update.relay_key},
        std::pair{"device_password", &update.device_password}}) {
    auto value = optional_string(*body, name);
    if (!value) co_return value.error().response();
    *slot = std::move(*value);
  }
  if (auto message = check_update(update)) co_return fail(AppError::bad_request(*message));

  auto guard = config::take_apply_guard(guards->rustdesk, "rustdesk");
  if (!guard) co_return fail(guard.error());
  auto old = state->config->get_app_config()->rustdesk;
  auto merged = old;
  merge_update(merged, update);
  if (merged.enabled && trim_space(merged.rendezvous_server).empty())
    co_return fail(AppError::bad_request("RustDesk ID server is required"));
  // Merged again under the store's lock, so a concurrent save in between is not overwritten.
  auto saved = co_await state->config->update_app_config(merge_into_config(std::move(update)));
  if (!saved) co_return fail(saved.error());
  auto stored = state->config->get_app_config()->rustdesk;
  auto applied = co_await apply_rustdesk_config(state, old, stored);
  if (!applied) co_return fail(applied.error());
  if (state->stream_manager) {
    auto constraints = video::current_codec_constraints(*state->stream_manager);
    if (constraints.rustdesk_enabled || constraints.rtsp_enabled)
      apply_log().info("Stream codec constraints active after RustDesk update: {}",
                       constraints.reason);
  }
  co_return Response::json(rustdesk_config_view(stored));
}

asio::awaitable<Result<Response>> run_with_enabled(StatePtr state, GuardsPtr guards, bool enabled) {
  auto guard = config::take_apply_guard(guards->rustdesk, "rustdesk");
  if (!guard) co_return fail(guard.error());
  auto old = state->config->get_app_config()->rustdesk;
  auto next = old;
  next.enabled = enabled;
  auto applied = co_await apply_rustdesk_config(state, old, next);
  if (!applied) co_return fail(applied.error());
  co_return Response::json(status_json(state));
}

// A new password or id is in force at once: the running service is brought in line, which
// ends the sessions that logged in with the old one.
asio::awaitable<Result<Response>> regenerate(StatePtr state,
                                             std::function<void(AppConfig&)> change) {
  auto old = state->config->get_app_config()->rustdesk;
  auto saved = co_await state->config->update_app_config(std::move(change));
  if (!saved) co_return fail(saved.error());
  auto stored = state->config->get_app_config()->rustdesk;
  auto applied = co_await apply_rustdesk_config(state, old, stored);
  if (!applied) co_return fail(applied.error());
  co_return Response::json(rustdesk_config_view(stored));
}

}  // namespace

std::string rustdesk_config_view(const RustDeskConfig& section) { return dump(view_json(section)); }

asio::awaitable<Result<void>> apply_rustdesk_config(StatePtr state, RustDeskConfig old,
                                                    RustDeskConfig next, bool force) {
  apply_log().info("Applying RustDesk config changes...");
  auto service = state->rustdesk;
  if (!service) co_return Result<void>{};
  std::optional<RustDeskConfig> credentials;
  {
    auto lock = co_await service->apply_mutex().lock();
    auto running = service->status().kind == rustdesk::ServiceStatus::Kind::running;
    if (!next.enabled) {
      if (running) {
        co_await service->stop();
        apply_log().info("RustDesk service stopped");
      }
      service->set_config(next);
    } else {
      bool restart = force || old.rendezvous_server != next.rendezvous_server ||
                     old.device_id != next.device_id || old.device_password != next.device_password;
      if (running && !restart) {
        service->set_config(next);
      } else {
        if (running) co_await service->stop();
        service->set_config(next);
        apply_log().info("Initializing RustDesk service...");
        auto started = co_await service->start();
        if (!started)
          co_return fail(AppError::config(fmt::format("Failed to {} RustDesk service: {}",
                                                      running ? "restart" : "start",
                                                      rustdesk::error_text(started.error()))));
        apply_log().info("RustDesk service {} with ID: {}", running ? "restarted" : "started",
                         next.device_id);
        auto synced = next;
        if (service->sync_keys(synced)) credentials = std::move(synced);
      }
    }
  }
  if (credentials) {
    apply_log().info("Saving RustDesk credentials to config store...");
    auto saved = co_await state->config->update_app_config(store_keys(std::move(*credentials)));
    if (!saved)
      apply_log().warn("Failed to save RustDesk credentials: {}", saved.error().text());
    else
      apply_log().info("RustDesk credentials saved successfully");
  }
  if (state->stream_manager) {
    auto enforced = co_await video::enforce_codec_constraints(state->stream_manager);
    if (!enforced) co_return fail(std::move(enforced.error()));
    if (*enforced) apply_log().info("{}", **enforced);
  }
  co_return Result<void>{};
}

void register_rustdesk_config_routes(Routes& routes, std::shared_ptr<AppState> state,
                                     GuardsPtr guards) {
  routes.get("/api/config/rustdesk", [state](Request) { return get_rustdesk_config(state); });
  routes.patch("/api/config/rustdesk", [state, guards](Request r) {
    return update_rustdesk_config(state, guards, std::move(r));
  });
  routes.get("/api/config/rustdesk/status",
             [state](Request) { return get_rustdesk_status(state); });
  routes.get("/api/config/rustdesk/password",
             [state](Request) { return get_rustdesk_password(state); });
  routes.post("/api/config/rustdesk/start",
              [state, guards](Request) { return run_with_enabled(state, guards, true); });
  routes.post("/api/config/rustdesk/stop",
              [state, guards](Request) { return run_with_enabled(state, guards, false); });
  routes.post("/api/config/rustdesk/regenerate-password", [state](Request) {
    return regenerate(state, set_password(tessery::config::random_alphanumeric_8()));
  });
  routes.post("/api/config/rustdesk/regenerate-id", [state](Request) {
    return regenerate(state, set_device_id(tessery::config::generate_rustdesk_id()));
  });
}

}  // namespace tessery::web::handlers
