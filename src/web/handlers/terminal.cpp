#include "web/handlers/terminal.hpp"

#include "auth/middleware.hpp"
#include "extensions/manager.hpp"
#include "utils/channel.hpp"
#include "utils/cloexec.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"
#include "web/unix_websocket.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tessery::web::handlers {
namespace {

using namespace std::chrono_literals;
using StatePtr = std::shared_ptr<AppState>;

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::web::handlers::terminal");
  return *logger;
}

// ttyd's page and assets are small: a bigger or slower answer is a fault, not a page.
constexpr std::size_t kMaxAnswer = 16 * 1024 * 1024;
constexpr auto kAnswerTimeout = 15s;

std::string lower(std::string_view s) {
  std::string out{s};
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view s) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Bytes a path may hold as they are (RFC 3986 pchar and "/"); everything else is %XX.
bool path_safe(unsigned char c) {
  return std::isalnum(c) || std::string_view{"-._~!$&'()*+,;=:@/"}.find(static_cast<char>(c)) !=
                                std::string_view::npos;
}

std::string encode_path(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (path_safe(c))
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

bool printable_value(std::string_view v) {
  return std::ranges::all_of(v,
                             [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

std::filesystem::path ttyd_socket(const StatePtr& state) {
  if (state && state->extensions) return state->extensions->paths().ttyd_socket();
  return extensions::ExtensionPaths{}.ttyd_socket();
}

// A chunked body decoded; nullopt when it is not well formed.
std::optional<std::string> dechunk(std::string_view in) {
  std::string out;
  while (true) {
    auto eol = in.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    auto size_text = in.substr(0, in.find_first_of(";\r"));
    std::size_t size = 0;
    auto [end, ec] =
        std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    if (ec != std::errc{} || end != size_text.data() + size_text.size()) return std::nullopt;
    in.remove_prefix(eol + 2);
    if (size == 0) return out;  // trailers, if any, are dropped
    if (in.size() < size + 2) return std::nullopt;
    out.append(in.substr(0, size));
    in.remove_prefix(size + 2);
  }
}

asio::awaitable<Result<std::string>> exchange(std::filesystem::path socket_path, std::string text) {
  using Socket = asio::local::stream_protocol::socket;
  auto executor = co_await asio::this_coro::executor;
  Socket socket{executor};
  asio::local::stream_protocol::endpoint endpoint{socket_path.string()};
  auto [cec] = co_await utils::connect_cloexec(socket, endpoint);
  if (cec) co_return fail(AppError::service_unavailable("ttyd not running: " + cec.message()));
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(text), utils::use_tuple);
  if (wec || wn == 0)
    co_return fail(AppError::internal("Failed to send request: " +
                                      (wec ? wec.message() : std::string{"no bytes written"})));

  // Each read races the one deadline inside this frame, so nothing that touches the socket can
  // outlive it.
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline{executor, kAnswerTimeout};
  std::string answer;
  char buffer[16 * 1024];
  while (true) {
    auto read = socket.async_read_some(asio::buffer(buffer), utils::use_tuple);
    auto event = co_await (std::move(read) || deadline.async_wait(utils::use_tuple));
    if (event.index() == 1)
      co_return fail(AppError::internal("Failed to read response: timed out"));
    auto [rec, n] = std::get<0>(event);
    answer.append(buffer, n);
    if (rec == asio::error::eof) break;
    if (rec) co_return fail(AppError::internal("Failed to read response: " + rec.message()));
    if (answer.size() > kMaxAnswer)
      co_return fail(AppError::internal("Failed to read response: answer too large"));
  }
  co_return answer;
}

// ttyd runs a moment before its socket is there: a request in that moment waits for it rather
// than failing while the program starts.
asio::awaitable<void> wait_for_ttyd_socket(StatePtr state, std::filesystem::path socket_path) {
  if (!state || !state->extensions) co_return;
  asio::steady_timer pause{co_await asio::this_coro::executor};
  for (int i = 0; i < 100; ++i) {
    std::error_code ec;
    if (std::filesystem::exists(socket_path, ec)) co_return;
    auto status = co_await state->extensions->get_extension_status(extensions::ExtensionId::ttyd);
    if (status.state != extensions::ExtensionStatus::State::running) co_return;
    pause.expires_after(50ms);
    co_await pause.async_wait(utils::use_tuple);
  }
}

asio::awaitable<Result<Response>> forward_terminal_request(StatePtr state, std::string path,
                                                           Request request) {
  auto text = terminal_request_text(request.method_text, path, request);
  co_await wait_for_ttyd_socket(state, ttyd_socket(state));
  auto answer = co_await exchange(ttyd_socket(state), std::move(text));
  if (!answer) co_return fail(answer.error());
  co_return parse_terminal_answer(*answer);
}

using ControlFrame = std::pair<WebSocket::Control, std::string>;
// Ping and pong frames of one direction not yet passed on; a peer pinging faster than the other
// side takes them loses the surplus.
constexpr std::size_t kControlBacklog = 16;

asio::awaitable<void> pass_messages(WebSocket& from, WebSocket& to) {
  while (true) {
    auto message = co_await from.read();
    if (!message || !*message) break;
    auto& m = **message;
    Result<void> sent;
    if (m.text) {
      sent = co_await to.write_text(std::move(m.data));
    } else {
      auto bytes = std::as_bytes(std::span{m.data});
      sent = co_await to.write_binary(bytes);
    }
    if (!sent) break;
  }
  from.on_control({});  // drops the sender: the control frames end after their backlog
}

asio::awaitable<void> pass_controls(WebSocket& to, utils::ChannelReceiver<ControlFrame> frames) {
  while (auto frame = co_await frames.recv()) {
    auto sent = co_await to.send_control(frame->first, std::move(frame->second));
    if (!sent) break;
  }
}

// One direction of the bridge. Control frames arrive inside a read of data, so a task of their
// own sends them on: a ping waits for no message. When the source ends, the destination is closed
// too: this direction is its only writer, so the close never crosses another write.
asio::awaitable<void> relay(WebSocket& from, WebSocket& to) {
  using namespace asio::experimental::awaitable_operators;
  auto [sender, receiver] = utils::make_channel<ControlFrame>(kControlBacklog);
  from.on_control([sender = std::move(sender)](WebSocket::Control kind, std::string_view payload) {
    if (kind != WebSocket::Control::close) (void)sender.try_send(ControlFrame{kind, payload});
  });
  auto messages = pass_messages(from, to);
  auto controls = pass_controls(to, std::move(receiver));
  co_await (std::move(messages) && std::move(controls));
  co_await to.close();
}

asio::awaitable<void> bridge_terminal_websocket(WebSocket browser,
                                                std::filesystem::path socket_path,
                                                std::string query) {
  using namespace asio::experimental::awaitable_operators;
  auto target = "/api/terminal/ws" + query;
  auto connected = co_await connect_unix_websocket(socket_path.string(), target, "tty");
  if (!connected) {
    if (connected.error().stage == UnixWebSocketError::Stage::connect)
      log().error("Failed to connect to ttyd: {}", connected.error().text);
    else
      log().error("Failed to establish WebSocket with ttyd: {}", connected.error().text);
    browser.closer().abort();
    co_return;
  }
  WebSocket ttyd = std::move(*connected);
  co_await (relay(browser, ttyd) && relay(ttyd, browser));
}

asio::awaitable<Result<Response>> upgrade_terminal_websocket(StatePtr state, Request request) {
  std::string query = request.target.find('?') != std::string::npos ? "?" + request.query : "";
  bool offers_tty = false;
  for (auto value : request.header_values("sec-websocket-protocol")) {
    std::string_view rest = value;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      if (trim(rest.substr(0, comma)) == "tty") offers_tty = true;
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    }
  }
  auto socket_path = ttyd_socket(state);
  auto response = Response::websocket([socket_path, query](WebSocket socket) {
    return bridge_terminal_websocket(std::move(socket), socket_path, query);
  });
  if (offers_tty) response.set_header("sec-websocket-protocol", "tty");
  co_return response;
}

}  // namespace

std::string terminal_request_text(std::string_view method, std::string_view path,
                                  const Request& request) {
  std::string target = "/api/terminal/" + encode_path(path);
  if (request.target.find('?') != std::string::npos) target += "?" + request.query;
  std::string lines;
  for (const auto& [name, value] : request.headers) {
    auto key = lower(name);
    // The session's own credentials stay here: ttyd needs neither. Its Host is ours alone.
    if (key == "connection" || key == "keep-alive" || key == "transfer-encoding" ||
        key == "upgrade" || key == "cookie" || key == "authorization" || key == "host")
      continue;
    if (!printable_value(value)) continue;
    lines += fmt::format("{}: {}\r\n", name, value);
  }
  return fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n{}\r\n", method,
                     target, lines);
}

Result<Response> parse_terminal_answer(std::string_view raw) {
  auto end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return fail(AppError::internal("Invalid HTTP response"));
  auto head = utils::lossy_utf8(raw.substr(0, end));
  if (head.empty()) return fail(AppError::internal("Missing status line"));
  std::vector<std::string_view> lines;
  std::string_view rest = head;
  while (true) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  unsigned status = 200;
  {
    auto line = lines.front();
    auto sp = line.find_first_of(" \t");
    if (sp != std::string_view::npos) {
      auto word = trim(line.substr(sp));
      word = word.substr(0, word.find_first_of(" \t"));
      if (word.starts_with('+')) word.remove_prefix(1);
      unsigned v = 0;
      auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
      if (!word.empty() && ec == std::errc{} && p == word.data() + word.size() && v >= 100 &&
          v <= 999)
        status = v;
    }
  }
  ResponseBuilder builder{status};
  bool chunked = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    auto name = trim(lines[i].substr(0, colon));
    auto value = trim(lines[i].substr(colon + 1));
    auto key = lower(name);
    if (key == "transfer-encoding") chunked = lower(value).find("chunked") != std::string::npos;
    if (key == "connection" || key == "keep-alive" || key == "transfer-encoding") continue;
    // The back-end must not replace or end the browser's session with us.
    if (key == "set-cookie" && trim(value.substr(0, value.find('='))) == auth::kSessionCookie)
      continue;
    builder.header(name, value);
  }
  std::string body{raw.substr(end + 4)};
  if (chunked) {
    auto decoded = dechunk(body);
    if (!decoded) return fail(AppError::internal("Invalid HTTP response"));
    body = std::move(*decoded);
  }
  auto response = std::move(builder).body(std::move(body));
  if (!response)
    return fail(AppError::internal("Failed to build response: " + response.error().text()));
  return response;
}

void register_terminal_routes(Routes& routes, std::shared_ptr<AppState> state) {
  routes.get("/api/terminal",
             [state](Request r) { return forward_terminal_request(state, "", std::move(r)); });
  routes.get("/api/terminal/",
             [state](Request r) { return forward_terminal_request(state, "", std::move(r)); });
  routes.websocket("/api/terminal/ws",
                   [state](Request r) { return upgrade_terminal_websocket(state, std::move(r)); });
  routes.get("/api/terminal/{*path}", [state](Request r) {
    std::string path{r.param("path").value_or("")};
    return forward_terminal_request(state, std::move(path), std::move(r));
  });
}

}  // namespace tessery::web::handlers
