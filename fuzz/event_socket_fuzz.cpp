// Messages a client sends on the event socket ("/api/ws"): subscribe, unsubscribe and ping in
// JSON, or anything else. The input is split at NUL bytes into text messages; a message that
// starts with 0x01 goes as a binary one.
#include "socket_pair.hpp"

#include "event_bus.hpp"
#include "web/event_websocket.hpp"
#include "web/websocket_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace tessery;
namespace beast = boost::beast;
namespace ws = beast::websocket;

namespace {

// Made once and kept for all inputs. Copies of services share one bus, so what the client
// publishes reaches the server side's subscriptions.
struct Fixture {
  asio::io_context io;
  web::EventWebSocketServices services{.bus = std::make_shared<const EventBus>()};
};

// Parameters are taken by value because they must live in the coroutine frame across suspensions.
// The handshake comes from our own client, not from the input, so a failure aborts.
asio::awaitable<void> serve(asio::ip::tcp::socket socket, web::EventWebSocketServices services) {
  ws::stream<beast::tcp_stream> stream{beast::tcp_stream{std::move(socket)}};
  stream.read_message_max(1024 * 1024);
  auto [ec] = co_await stream.async_accept(utils::use_tuple);
  if (ec) std::abort();
  web::WebSocket socket_{
      std::make_unique<web::WebSocketStream<beast::tcp_stream>>(std::move(stream))};
  co_await web::run_event_websocket(std::move(socket_), std::move(services));
}

asio::awaitable<void> client(asio::ip::tcp::socket socket, std::vector<std::string> messages,
                             std::shared_ptr<const EventBus> bus) {
  ws::stream<beast::tcp_stream> stream{beast::tcp_stream{std::move(socket)}};
  auto [hec] = co_await stream.async_handshake("localhost", "/api/ws", utils::use_tuple);
  if (hec) std::abort();
  for (auto& message : messages) {
    // The 0x01 byte only selects the frame type; it stays in the payload that is sent.
    bool binary = !message.empty() && message[0] == '\x01';
    stream.text(!binary);
    auto [wec, n] = co_await stream.async_write(asio::buffer(message), utils::use_tuple);
    // A write fails once the server side has ended the connection; the remaining messages are
    // dropped.
    if (wec) break;
    // Something for the subscribed topics to forward.
    bus->publish(StreamRecovered{"/dev/video0"});
  }
  auto [cec] = co_await stream.async_close(ws::close_code::normal, utils::use_tuple);
  beast::flat_buffer buffer;
  // Reads until one fails, which a completed close also causes; a failed close skips the loop.
  while (!cec) {
    auto [rec, n] = co_await stream.async_read(buffer, utils::use_tuple);
    if (rec) break;
    buffer.clear();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture* fixture = new Fixture;
  std::vector<std::string> messages;
  std::string_view rest{reinterpret_cast<const char*>(data), size};
  // "a\0b" gives two messages, a trailing NUL adds an empty one, and empty input gives a single
  // empty message.
  while (true) {
    auto cut = rest.find('\0');
    messages.emplace_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  auto [server, peer] = fuzz::socket_pair(fixture->io);
  // An exception leaving either coroutine is thrown out of io.run() and so ends the fuzz run.
  auto rethrow = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  };
  asio::co_spawn(fixture->io, serve(std::move(server), fixture->services), rethrow);
  asio::co_spawn(fixture->io, client(std::move(peer), std::move(messages), fixture->services.bus),
                 rethrow);
  // Returns when neither coroutine has work left; restart() readies the context for the next
  // input.
  fixture->io.run();
  fixture->io.restart();
  return 0;
}
