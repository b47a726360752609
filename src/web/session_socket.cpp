/*
 * Ties a WebSocket's life to the session it was opened with. `close_with_session` wraps a handler
 * so that the socket is served beside a watcher, which waits for the session store to report the
 * end. The watcher then starts the closing handshake through a `Closer` and drops the connection
 * if the peer takes too long. Both coroutines run under `||`, so the one that returns first
 * cancels the other.
 */
#include "web/session_socket.hpp"

#include "auth/middleware.hpp"
#include "utils/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

namespace tessery::web {
namespace {

using namespace asio::experimental::awaitable_operators;

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::web::ws");
  return *logger;
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer{co_await asio::this_coro::executor, duration};
  // The tuple form reports a cancelled wait as an error code, so the timer throws nothing here.
  auto [ec] = co_await timer.async_wait(utils::use_tuple);
  (void)ec;
}

// Ends only when cancelled, that is when the socket has ended: the close it started is never cut
// short by its own completion.
asio::awaitable<void> close_when_ended(auth::SessionStore sessions,
                                       std::shared_ptr<const auth::RevokedSessions> revoked,
                                       std::string id, WebSocket::Closer closer) {
  bool ended = co_await sessions.wait_until_ended(id);
  if (!ended) co_return;
  std::optional<auth::Revocation> why;
  if (revoked) why = co_await revoked->revocation_of(id);
  std::string reason{auth::ended_session_text(why)};
  log().debug("Closing a WebSocket: its session ended");
  try {
    auto closing = closer.close(kSessionEndedCloseCode, std::move(reason));
    auto grace = sleep_for(kSessionCloseGrace);
    auto first = co_await (std::move(closing) || std::move(grace));
    // Index 1 means the timer won: the handshake did not finish within the 5 seconds of
    // `kSessionCloseGrace`.
    if (first.index() == 1) closer.abort();
    // Returning now would win the `||` in `serve_within_session` and cancel `serve` before it has
    // seen the close.
    asio::steady_timer forever{co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max()};
    auto [ec] = co_await forever.async_wait(utils::use_tuple);
    (void)ec;
  } catch (const boost::system::system_error&) {
    // Cancelled: the socket has ended (or the server stops), nothing is left to close.
  }
}

asio::awaitable<void> serve_within_session(UpgradeHandler serve, WebSocket socket,
                                           auth::SessionStore sessions,
                                           std::shared_ptr<const auth::RevokedSessions> revoked,
                                           std::string id) {
  // Must come before the move below, which leaves `socket` without its connection.
  auto closer = socket.closer();
  auto serving = serve(std::move(socket));
  auto watching = close_when_ended(std::move(sessions), std::move(revoked), std::move(id), closer);
  co_await (std::move(serving) || std::move(watching));
}

}  // namespace

UpgradeHandler close_with_session(UpgradeHandler serve, auth::SessionStore sessions,
                                  std::shared_ptr<const auth::RevokedSessions> revoked,
                                  std::string session_id) {
  return [serve = std::move(serve), sessions = std::move(sessions), revoked = std::move(revoked),
          id = std::move(session_id)](WebSocket socket) mutable {
    // `serve` is moved out, so this handler is good for one socket; the other values are copied
    // into the coroutine, which does not need the lambda to stay alive.
    return serve_within_session(std::move(serve), std::move(socket), sessions, revoked, id);
  };
}

}  // namespace tessery::web
