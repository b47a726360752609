#pragma once

#include "error.hpp"
#include "hid/types.hpp"
#include "utils/watch.hpp"

#include <cstdint>

namespace tessery::hid {

/// Bumped on every status-relevant change; receivers then read `status()`.
using StatusReceiver = utils::WatchReceiver<std::uint64_t>;

/// A HID back-end. The operations that touch the device block (at most a few tens of
/// milliseconds) and are called from the blocking pool, one at a time, by the controller's
/// worker; `status`, `subscribe_status` and `set_screen_resolution` may be called from any thread.
class HidBackend {
 public:
  virtual ~HidBackend() = default;

  virtual Result<void> init() = 0;
  virtual Result<void> send_keyboard(KeyboardEvent event) = 0;
  virtual Result<void> send_mouse(MouseEvent event) = 0;
  virtual Result<void> send_consumer(ConsumerEvent event);
  /// Releases every key and button.
  virtual Result<void> reset() = 0;
  virtual Result<void> shutdown() = 0;
  virtual HidBackendStatus status() const = 0;
  virtual StatusReceiver subscribe_status() const = 0;
  virtual void set_screen_resolution(std::uint32_t width, std::uint32_t height) = 0;
};

}  // namespace tessery::hid
