/*
 * Carries a client's binary HID frames to the HID controller and decides which status byte, if
 * any, goes back. A binary frame is parsed first, then checked against the back-end's availability
 * and dispatched by event type; a dispatch error is logged through the throttler and gets no
 * answer frame. The close and error callbacks only record how the session ended, and the last step
 * resets the controller and logs that record.
 */
#include "hid/websocket.hpp"

#include "utils/log.hpp"

#include <fmt/format.h>

namespace tessery::hid {

namespace {

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::hid::websocket");
  return *logger;
}

}  // namespace

asio::awaitable<Result<void>> dispatch_hid_message(std::shared_ptr<HidController> controller,
                                                   std::optional<HidMessage> message) {
  if (!message) co_return fail(AppError::bad_request("Invalid binary HID message"));
  Result<void> result;
  // The final std::get throws on an alternative other than the three handled here, so a new
  // message kind needs its own branch before it.
  if (auto* k = std::get_if<KeyboardEvent>(&*message))
    result = co_await controller->send_keyboard(*k);
  else if (auto* m = std::get_if<MouseEvent>(&*message))
    result = co_await controller->send_mouse(*m);
  else
    result = co_await controller->send_consumer(std::get<ConsumerEvent>(*message));
  co_return result;
}

HidWebSocketSession::HidWebSocketSession(std::shared_ptr<HidController> controller,
                                         std::shared_ptr<utils::LogThrottler> throttle)
    : controller_(std::move(controller)), throttle_(std::move(throttle)) {}

std::uint8_t HidWebSocketSession::open() {
  return controller_->backend_available() ? kHidWsAvailable : kHidWsUnavailable;
}

// A write fails when the page went before it (a reload): the peer's matter, not the server's.
void HidWebSocketSession::initial_status_failed() {
  ending_ = "the initial status could not be sent";
}

asio::awaitable<std::optional<std::uint8_t>> HidWebSocketSession::on_binary(
    std::span<const std::uint8_t> message) {
  // Parsed here, before the coroutine starts: the caller's buffer is not kept.
  return handle(controller_, throttle_, parse_datachannel_hid(message));
}

// Static, with the shared pointers taken by value, so a suspended call keeps the controller and
// throttler alive without touching the session object.
asio::awaitable<std::optional<std::uint8_t>> HidWebSocketSession::handle(
    std::shared_ptr<HidController> controller, std::shared_ptr<utils::LogThrottler> throttle,
    std::optional<HidMessage> message) {
  // Checked for each message, since the back-end can change after the opening status. A malformed
  // frame also gets 0x01 here, as its parse result has not been looked at yet.
  if (!controller->backend_available()) {
    if (throttle->should_log("hid_unavailable"))
      log().warn("HID controller not available, ignoring message");
    co_return kHidWsUnavailable;
  }
  auto result = co_await dispatch_hid_message(controller, message);
  if (!result && throttle->should_log("binary_hid_error"))
    log().warn("Binary HID message error: {}", result.error().message());
  co_return std::nullopt;
}

std::uint8_t HidWebSocketSession::on_text(std::size_t length) {
  if (throttle_->should_log("text_message_rejected"))
    log().debug("Received text message (not supported): {} bytes", length);
  return kHidWsTextRejected;
}

void HidWebSocketSession::on_close() { ending_ = "closed by the client"; }

void HidWebSocketSession::on_error(std::string_view error) {
  failed_ = true;
  ending_ = fmt::format("WebSocket error: {}", error);
}

asio::awaitable<void> HidWebSocketSession::finish() {
  // Awaited before logging so that a failed reset joins the line: "closed by the client; failed to
  // reset HID: ..." is then logged at warn instead of debug.
  auto result = co_await controller_->reset();
  if (!result) {
    failed_ = true;
    ending_ += fmt::format("; failed to reset HID: {}", result.error().message());
  }
  log().log(failed_ ? utils::LogLevel::warn : utils::LogLevel::debug, "WebSocket HID connection {}",
            ending_);
}

}  // namespace tessery::hid
