#include "web/nbd_ws.hpp"

#include "msd/controller.hpp"
#include "msd/nbd.hpp"
#include "utils/cloexec.hpp"
#include "utils/log.hpp"
#include "utils/notify.hpp"
#include "utils/semaphore.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace tessery::web {
namespace {

using namespace std::chrono_literals;
using StatePtr = std::shared_ptr<AppState>;
using Local = asio::local::stream_protocol;

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::web::nbd_ws");
  return *logger;
}

constexpr std::size_t kRelayBuffer = 1024 * 1024;
constexpr auto kAcceptDeadline = 10s;
constexpr std::uint32_t kDeviceTimeoutSecs = 30;

asio::awaitable<std::shared_ptr<msd::MsdController>> current_controller(const AppState& state) {
  if (!state.msd) co_return nullptr;
  auto slot = co_await state.msd->lock.read();
  if (!slot) co_return nullptr;
  co_return *slot;
}

// The socket file goes with the listener, so that a later bridge of the same session can bind.
struct SocketFile {
  std::filesystem::path path;
  ~SocketFile() { ::unlink(path.c_str()); }
};

// Only the nbd-client this session started may feed its device; anyone else who reaches the
// socket is turned away and the wait goes on until the deadline.
asio::awaitable<std::optional<Local::socket>> accept_client(Local::acceptor& acceptor,
                                                            msd::NbdManager& nbd) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline{executor, kAcceptDeadline};
  while (true) {
    auto first =
        co_await (utils::accept_cloexec(acceptor) || deadline.async_wait(utils::use_tuple));
    if (first.index() == 1) {
      log().error("Timed out waiting for nbd-client to connect (10s)");
      co_return std::nullopt;
    }
    auto [ec, peer] = std::get<0>(std::move(first));
    if (ec) {
      log().error("Failed to accept nbd-client connection: {}", ec.message());
      co_return std::nullopt;
    }
    ucred cred{};
    socklen_t length = sizeof cred;
    bool known = ::getsockopt(peer.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0;
    auto expected = co_await nbd.client_pid();
    if (known && expected && cred.pid == *expected) {
      log().info("nbd-client connected (pid {})", cred.pid);
      co_return std::move(peer);
    }
    log().warn(
        "Refused NBD bridge connection from pid {} (uid {}): not the nbd-client of this session",
        known ? cred.pid : 0, known ? static_cast<long>(cred.uid) : -1L);
    boost::system::error_code ignored;
    peer.close(ignored);
  }
}

// The LUN task: waits for the kernel device and points the unit at it. The error text on failure.
asio::awaitable<std::optional<std::string>> configure_nbd_lun(StatePtr state, std::string device,
                                                              bool cdrom) {
  if (!state->msd) co_return "MSD controller not available";
  // Held for the task's life: the controller is not replaced under a half-made attachment.
  auto slot = co_await state->msd->lock.read();
  if (!slot || !*slot) co_return "MSD controller not available";
  auto controller = *slot;
  auto nbd = controller->nbd();
  auto bytes = co_await nbd->wait_for_device(kDeviceTimeoutSecs);
  if (!bytes) {
    log().error("Timed out waiting for NBD device: {}", bytes.error().message());
    co_return "NBD device not ready: " + bytes.error().message();
  }
  log().info("NBD device ready ({} bytes), configuring LUN", *bytes);
  otg::MsdLunConfig lun{device, cdrom, true, true, true};
  Result<void> done = co_await controller->apply_lun(std::move(lun));
  if (done) {
    done = co_await nbd->mark_connected();
    if (done) log().info("NBD LUN configured: device={}, cdrom={}", device, cdrom);
  }
  if (!done) {
    log().error("Failed to configure NBD LUN: {}", done.error().message());
    co_return "Failed to configure USB LUN: " + done.error().message();
  }
  asio::steady_timer settle{co_await asio::this_coro::executor, 500ms};
  co_await settle.async_wait(utils::use_tuple);
  co_return std::nullopt;
}

asio::awaitable<void> browser_to_client(WebSocket& browser, Local::socket& client) {
  while (true) {
    auto message = co_await browser.read();
    // Stopped because the other side ended: nothing to report.
    if (co_await utils::cancelled()) co_return;
    if (!message) {
      log().error("NBD WebSocket error: {}", message.error().message());
      co_return;
    }
    if (!*message) {
      log().info("NBD WebSocket closed by browser");
      co_return;
    }
    // Text is not part of the protocol; pings are answered by the socket layer.
    if ((*message)->text || (*message)->data.empty()) continue;
    const auto& data = (*message)->data;
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(data), utils::use_tuple);
    if (ec || n == 0) {
      log().warn("Failed to write to nbd-client: {}", ec ? ec.message() : "no bytes written");
      co_return;
    }
  }
}

asio::awaitable<void> client_to_browser(Local::socket& client, WebSocket& browser,
                                        std::vector<std::byte>& buffer,
                                        utils::AsyncMutex& sending) {
  while (true) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(buffer), utils::use_tuple);
    if (co_await utils::cancelled()) co_return;
    if (ec == asio::error::eof || (!ec && n == 0)) {
      log().info("nbd-client connection closed");
      co_return;
    }
    if (ec) {
      log().error("Read error from nbd-client: {}", ec.message());
      co_return;
    }
    auto lock = co_await sending.lock();
    if (!lock) co_return;
    auto sent = co_await browser.write_binary(std::span{buffer.data(), n});
    if (!sent) {
      log().warn("Failed to send to browser WebSocket: {}", sent.error().message());
      co_return;
    }
  }
}

asio::awaitable<void> lun_branch(StatePtr state, std::string device, bool cdrom, WebSocket& browser,
                                 utils::AsyncMutex& sending) {
  auto error = co_await configure_nbd_lun(state, device, cdrom);
  if (!error) {
    log().info("LUN configured successfully, NBD bridge fully operational");
    // Done: the relay goes on until one of its sides ends.
    asio::steady_timer never{co_await asio::this_coro::executor,
                             std::chrono::steady_clock::time_point::max()};
    co_await never.async_wait(utils::use_tuple);
    co_return;
  }
  log().error("LUN configuration failed: {}", *error);
  auto lock = co_await sending.lock();
  if (!lock) co_return;
  auto sent = co_await browser.write_text("ERROR:" + *error);
  (void)sent;
}

}  // namespace

asio::awaitable<void> run_nbd_bridge(WebSocket browser, StatePtr state) {
  using namespace asio::experimental::awaitable_operators;
  log().info("NBD WebSocket connection established");
  auto controller = co_await current_controller(*state);
  if (!controller) {
    log().error("MSD controller not available for NBD WebSocket");
    co_return;
  }
  auto nbd = controller->nbd();
  auto info = co_await nbd->session_info();
  if (!info) {
    log().error("No active NBD session for WebSocket connection");
    co_return;
  }
  auto path = co_await nbd->bridge_socket();
  if (!path) {
    log().error("No bridge socket available for NBD session");
    co_return;
  }

  auto executor = co_await asio::this_coro::executor;
  Local::acceptor acceptor{executor};
  boost::system::error_code ec;
  ec = utils::open_cloexec(acceptor, Local{});
  if (!ec) acceptor.bind(Local::endpoint{path->string()}, ec);
  if (ec) {
    log().error("Failed to bind NBD bridge listener on {}: {}", path->string(), ec.message());
    co_return;
  }
  SocketFile socket_file{*path};
  acceptor.listen(1, ec);
  if (ec) {
    log().error("Failed to bind NBD bridge listener on {}: {}", path->string(), ec.message());
    co_return;
  }
  log().info("NBD bridge listener started on {}", path->string());

  if (state->msd) {
    auto slot = co_await state->msd->lock.read();
    if (slot && *slot) {
      auto started = co_await (*slot)->nbd()->start_client();
      if (!started) {
        log().error("Failed to start nbd-client: {}", started.error().message());
        co_return;
      }
    }
  }

  auto client = co_await accept_client(acceptor, *nbd);
  if (!client) co_return;

  std::vector<std::byte> buffer(kRelayBuffer);
  utils::AsyncMutex sending;
  // Both directions run at once, so a large write one way never holds up the replies the other
  // way; the first side to end ends the bridge, and a LUN task still waiting goes with it.
  co_await (browser_to_client(browser, *client) ||
            client_to_browser(*client, browser, buffer, sending) ||
            lun_branch(state, info->nbd_device, info->cdrom, browser, sending));

  log().info("NBD WebSocket bridge session ended, cleaning up");
  if (state->msd) {
    auto slot = co_await state->msd->lock.read();
    if (slot && *slot) {
      auto done = co_await (*slot)->disconnect();
      if (!done)
        log().warn("Failed to disconnect after NBD bridge ended: {}", done.error().message());
    }
  }
  log().info("NBD WebSocket bridge cleanup complete");
  auto closed = co_await browser.close();
  (void)closed;
}

asio::awaitable<Result<Response>> upgrade_nbd_websocket(StatePtr state) {
  auto response = Response::websocket(
      [state](WebSocket socket) { return run_nbd_bridge(std::move(socket), state); });
  response.websocket_message_max = kNbdMessageMax;
  co_return response;
}

}  // namespace tessery::web
