#pragma once

#include "hid/controller.hpp"
#include "hid/protocol.hpp"
#include "utils/throttle.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessery::hid {

/// Server-to-client frames of /api/ws/hid: one byte each.
inline constexpr std::uint8_t kHidWsAvailable = 0x00;
inline constexpr std::uint8_t kHidWsUnavailable = 0x01;
inline constexpr std::uint8_t kHidWsTextRejected = 0x02;

/// One HID WebSocket session without its socket: the web layer reads frames, hands each here in
/// arrival order (awaiting each before reading the next) and sends back any byte it gets.
/// `finish` must run when the session ends, however it ends, so nothing stays pressed.
class HidWebSocketSession {
 public:
  HidWebSocketSession(std::shared_ptr<HidController> controller,
                      std::shared_ptr<utils::LogThrottler> throttle);

  /// The status byte to send first.
  std::uint8_t open();
  void initial_status_failed();
  /// A binary message: the answer frame, if one is due.
  asio::awaitable<std::optional<std::uint8_t>> on_binary(std::span<const std::uint8_t> message);
  /// A text message: always answered with kHidWsTextRejected.
  std::uint8_t on_text(std::size_t length);
  void on_close();
  void on_error(std::string_view error);
  /// Releases every key and button, and logs the session's one line: below INFO when it ended
  /// as clients do (thousands of sessions are routine).
  asio::awaitable<void> finish();

 private:
  static asio::awaitable<std::optional<std::uint8_t>> handle(
      std::shared_ptr<HidController> controller, std::shared_ptr<utils::LogThrottler> throttle,
      std::optional<HidMessage> message);

  std::shared_ptr<HidController> controller_;
  std::shared_ptr<utils::LogThrottler> throttle_;
  bool failed_ = false;
  std::string ending_ = "ended";
};

/// The same dispatch for the WebRTC HID data channel: parse, then the controller's send step.
asio::awaitable<Result<void>> dispatch_hid_message(std::shared_ptr<HidController> controller,
                                                   std::optional<HidMessage> message);

}  // namespace tessery::hid
