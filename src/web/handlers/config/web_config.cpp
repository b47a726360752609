#include "web/handlers/config/web_config.hpp"

#include "config/store.hpp"
#include "utils/json_writer.hpp"
#include "web/certificate.hpp"
#include "web/handlers/json_body.hpp"
#include "web/server.hpp"

#include <boost/asio/ip/address.hpp>

#include <filesystem>

namespace tessery::web::handlers {
namespace {

namespace fs = std::filesystem;
using StatePtr = std::shared_ptr<AppState>;

// `listening`: where the running server listens, which the command line may have overridden.
std::string web_json(const config::WebConfig& web, const std::vector<std::string>& listening) {
  bool custom = web.ssl_cert_path && !web.ssl_cert_path->empty() && web.ssl_key_path &&
                !web.ssl_key_path->empty();
  std::string out;
  utils::JsonWriter w{out};
  w.begin_object().key("http_port").value(web.http_port).key("https_port").value(web.https_port);
  w.key("bind_addresses").value(web.bind_addresses).key("bind_address").value(web.bind_address);
  w.key("https_enabled").value(web.https_enabled).key("has_custom_cert").value(custom);
  w.key("listening").value(listening);
  w.end_object();
  return out;
}

asio::awaitable<Result<Response>> get_web_config(StatePtr state) {
  co_return Response::json(
      web_json(state->config->get_app_config()->web, state->listening->borrow()));
}

struct WebConfigUpdate {
  std::optional<std::uint32_t> http_port, https_port;
  std::optional<std::vector<std::string>> bind_addresses;
  std::optional<std::string> bind_address;
  std::optional<bool> https_enabled;
  std::optional<std::string> ssl_cert_pem, ssl_key_pem;
  std::optional<bool> clear_custom_cert;
};

std::expected<WebConfigUpdate, BodyRejected> read_update(const Json& body) {
  WebConfigUpdate u;
  std::optional<BodyRejected> refused;
  auto take = [&](auto read, const char* name, auto& into) {
    if (refused) return;
    auto got = read(body, name);
    if (got)
      into = *got;
    else
      refused = got.error();
  };
  take(optional_u32, "http_port", u.http_port);
  take(optional_u32, "https_port", u.https_port);
  take(optional_string, "bind_address", u.bind_address);
  take(optional_bool, "https_enabled", u.https_enabled);
  take(optional_string, "ssl_cert_pem", u.ssl_cert_pem);
  take(optional_string, "ssl_key_pem", u.ssl_key_pem);
  take(optional_bool, "clear_custom_cert", u.clear_custom_cert);
  if (refused) return std::unexpected(*refused);
  for (const char* port : {"http_port", "https_port"}) {
    auto it = body.find(port);
    if (it != body.end() && it->is_number_unsigned() && it->get<std::uint64_t>() > 65535)
      return std::unexpected(BodyRejected{
          422, std::string{"Failed to deserialize the JSON body into the target type: "} + port +
                   ": invalid value: integer out of range for u16"});
  }
  if (auto it = body.find("bind_addresses"); it != body.end() && !it->is_null()) {
    bool strings =
        it->is_array() && std::ranges::all_of(*it, [](const Json& v) { return v.is_string(); });
    if (!strings)
      return std::unexpected(
          BodyRejected{422,
                       "Failed to deserialize the JSON body into the target type: bind_addresses: "
                       "invalid type, expected a sequence of strings"});
    u.bind_addresses = it->get<std::vector<std::string>>();
  }
  return u;
}

Result<void> validate(const WebConfigUpdate& u) {
  if (u.http_port && *u.http_port == 0) return fail(AppError::bad_request("HTTP port cannot be 0"));
  if (u.https_port && *u.https_port == 0)
    return fail(AppError::bad_request("HTTPS port cannot be 0"));
  auto valid_address = [](const std::string& text) {
    boost::system::error_code ec;
    asio::ip::make_address(text, ec);
    return !ec;
  };
  if (u.bind_addresses)
    for (const auto& a : *u.bind_addresses)
      if (!valid_address(a)) return fail(AppError::bad_request("Invalid bind address"));
  if (u.bind_address && !valid_address(*u.bind_address))
    return fail(AppError::bad_request("Invalid bind address"));
  if (u.ssl_cert_pem && !u.ssl_key_pem)
    return fail(AppError::bad_request("ssl_key_pem is required when ssl_cert_pem is provided"));
  if (u.ssl_key_pem && !u.ssl_cert_pem)
    return fail(AppError::bad_request("ssl_cert_pem is required when ssl_key_pem is provided"));
  return {};
}

// Both servers on one port: the second listener fails at the next start.
std::optional<std::string> port_clash(const WebConfigUpdate& u, const config::WebConfig& web) {
  if (!u.http_port && !u.https_port) return std::nullopt;
  auto http = u.http_port.value_or(web.http_port);
  auto https = u.https_port.value_or(web.https_port);
  if (http != https) return std::nullopt;
  return fmt::format("HTTP and HTTPS cannot share port {}: choose another port for one of them",
                     http);
}

Result<std::pair<std::string, std::string>> store_certificate(const fs::path& data_dir,
                                                              const std::string& cert,
                                                              const std::string& key) {
  auto loaded = check_tls_pair(cert, key);
  if (!loaded)
    return fail(AppError::bad_request(
        "Invalid TLS certificate or private key (PEM must match what the HTTPS server can load): " +
        loaded.error()));
  auto dir = data_dir / "certs";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(AppError::internal("Failed to create cert dir: " + ec.message()));
  auto cert_path = dir / "custom.crt";
  auto key_path = dir / "custom.key";
  auto wrote = write_certificate_pair(cert_path, key_path, CertifiedKey{cert, key});
  if (!wrote) {
    const bool of_key = wrote.error().file == PairWriteError::File::key;
    return fail(AppError::internal(fmt::format(
        "Failed to write {}: {}", of_key ? "private key" : "certificate", wrote.error().text)));
  }
  return std::pair{cert_path.string(), key_path.string()};
}

asio::awaitable<Result<Response>> update_web_config(StatePtr state, utils::BlockingPool* blocking,
                                                    Request request) {
  auto body = json_object_body(request);
  if (!body) co_return body.error().response();
  auto update = read_update(*body);
  if (!update) co_return update.error().response();
  auto valid = validate(*update);
  if (!valid) co_return fail(valid.error());
  if (auto clash = port_clash(*update, state->config->get_app_config()->web))
    co_return fail(AppError::bad_request(std::move(*clash)));

  std::optional<std::pair<std::string, std::string>> stored;
  bool clear = false;
  if (update->ssl_cert_pem && update->ssl_key_pem) {
    auto data_dir = state->data_dir;
    auto cert = *update->ssl_cert_pem;
    auto key = *update->ssl_key_pem;
    auto job =
        blocking->run([data_dir, cert, key] { return store_certificate(data_dir, cert, key); });
    auto written = co_await std::move(job);
    if (!written) co_return fail(written.error());
    stored = *written;
  } else if (update->clear_custom_cert.value_or(false)) {
    clear = true;
    auto dir = state->data_dir / "certs";
    auto job = blocking->run([dir] {
      std::error_code ec;
      fs::remove(dir / "custom.crt", ec);
      fs::remove(dir / "custom.key", ec);
    });
    co_await std::move(job);
  }

  auto u = *update;
  // Checked again on the document it changes: a port stored since the check above counts.
  auto clash = std::make_shared<std::optional<std::string>>();
  auto change = [u, stored, clear, clash](config::AppConfig& c) {
    auto& web = c.web;
    *clash = port_clash(u, web);
    if (*clash) return;
    if (u.http_port) web.http_port = static_cast<std::uint16_t>(*u.http_port);
    if (u.https_port) web.https_port = static_cast<std::uint16_t>(*u.https_port);
    if (u.https_enabled) web.https_enabled = *u.https_enabled;
    if (u.bind_addresses) {
      web.bind_addresses = *u.bind_addresses;
      if (!web.bind_addresses.empty()) web.bind_address = web.bind_addresses.front();
    } else if (u.bind_address) {
      web.bind_address = *u.bind_address;
      if (web.bind_addresses.empty()) web.bind_addresses = {*u.bind_address};
    }
    if (stored) {
      web.ssl_cert_path = stored->first;
      web.ssl_key_path = stored->second;
    } else if (clear) {
      web.ssl_cert_path.reset();
      web.ssl_key_path.reset();
    }
  };
  auto saved = co_await state->config->update_app_config(change);
  if (!saved) co_return fail(saved.error());
  if (*clash) co_return fail(AppError::bad_request(std::move(**clash)));
  co_return Response::json(
      web_json(state->config->get_app_config()->web, state->listening->borrow()));
}

}  // namespace

void register_web_config_routes(Routes& routes, std::shared_ptr<AppState> state,
                                utils::BlockingPool* blocking) {
  routes.get("/api/config/web", [state](Request) { return get_web_config(state); });
  routes.patch("/api/config/web", [state, blocking](Request r) {
    return update_web_config(state, blocking, std::move(r));
  });
}

}  // namespace tessery::web::handlers
