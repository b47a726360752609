#pragma once

#include "config/sections.hpp"
#include "utils/asio.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/watch.hpp"
#include "web/routes.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace tessery::web {

/// `bind_addresses`, or `bind_address` when that list is empty, parsed, duplicates dropped (first
/// kept); the error is the parse error of the first bad text.
std::expected<std::vector<asio::ip::address>, std::string> parse_listen_addresses(
    const config::WebConfig& web);

/// A listening TCP socket (close-on-exec, SO_REUSEADDR, IPv6-only for IPv6, backlog 4096,
/// non-blocking); the error of the first step that failed.
std::expected<int, std::error_code> create_listener_socket(const asio::ip::tcp::endpoint& endpoint);

struct TlsFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
};

/// The configured pair when both paths are set; else "certs/server.crt" and "certs/server.key"
/// of the data directory, generated and stored when either is missing. Blocking.
std::expected<TlsFiles, std::string> select_tls_files(const config::WebConfig& web,
                                                      const std::filesystem::path& data_dir);

/// Whether the HTTPS server can load this certificate and key (PEM texts); the loader's text.
std::expected<void, std::string> check_tls_pair(const std::string& cert_pem,
                                                const std::string& key_pem);

/// The web server of the start-up: binds every listen address on the one port (HTTPS only when
/// it is enabled, with the certificate chosen by `select_tls_files`), serves `router` on each
/// listener until `stop` holds true, its sender is gone or the awaiting task is cancelled, then
/// closes the listeners and ends the open connections. The error is the text that ends the start-up
/// ("Failed to bind any addresses on port {}", a certificate or TLS problem). `blocking` must
/// outlive the call.
/// Each connection runs on the executor `connection_executor` gives, `executor` without one; an
/// executor it gives must run one handler at a time (an io_context run by one thread).
/// `listening` is told the endpoints bound ("127.0.0.1:8080", "[::1]:8080") once serving starts.
asio::awaitable<std::expected<void, std::string>> run_web_server(
    asio::any_io_executor executor, config::WebConfig web, std::filesystem::path data_dir,
    std::shared_ptr<const Router> router, utils::WatchReceiver<bool> stop,
    utils::BlockingPool& blocking, std::function<asio::any_io_executor()> connection_executor = {},
    std::function<void(std::vector<std::string>)> listening = {});

/// Serves plain HTTP on one accepted connection until it ends: the listeners' own connection loop,
/// also driven directly by the HTTP fuzz target.
asio::awaitable<void> serve_http_connection(asio::ip::tcp::socket socket,
                                            std::shared_ptr<const Router> router);

}  // namespace tessery::web
