#pragma once

#include "error.hpp"
#include "otg/gadget.hpp"
#include "otg/roots.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/semaphore.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tessery::otg {

/// What the HID factory needs of the applied gadget.
struct GadgetHid {
  HidDevicePaths paths;
  bool keyboard_leds = false;
  std::optional<std::string> udc;
};

/// The mass-storage function of the applied gadget, for the MSD controller.
struct MsdFunction {
  std::string name;                   // "mass_storage.usb0"
  std::filesystem::path gadget_path;  // the gadget's configfs directory
};

/// The USB gadget service: builds the configfs gadget "tessery" to the desired state, binds it
/// to its UDC and tears it down when nothing is wanted. Shared by HID and virtual media.
class OtgService {
 public:
  explicit OtgService(utils::BlockingPool& blocking, OtgRoots roots = {},
                      config::OtgDescriptorConfig descriptor = default_descriptor());

  static config::OtgDescriptorConfig default_descriptor();

  asio::awaitable<void> set_desired_state(OtgDesiredState state);
  /// Brings configfs to the desired state, rebuilding only what differs. The file work runs on
  /// the blocking pool under the service's lock.
  asio::awaitable<Result<void>> reconcile();
  /// `set_desired_state`, then `reconcile`.
  asio::awaitable<Result<void>> apply(OtgDesiredState state);

  /// None while no applied gadget has a HID function.
  asio::awaitable<std::optional<GadgetHid>> hid_functions();
  /// None while the applied gadget has no mass-storage function.
  asio::awaitable<std::optional<MsdFunction>> msd_function();
  /// None while no gadget is applied.
  asio::awaitable<std::optional<std::filesystem::path>> gadget_path();

  const OtgRoots& roots() const { return roots_; }

 private:
  // given
  utils::BlockingPool& blocking_;
  const OtgRoots roots_;
  // owned
  utils::AsyncMutex mutex_;
  OtgDesiredState desired_;
  std::optional<OtgDesiredState> applied_;
};

/// The blocking work of one reconcile, usable without the service (tests, the self-check).
Result<void> reconcile_gadget(const OtgRoots& roots, const OtgDesiredState& desired);
/// Unbinds and removes the gadget in the reverse order of its creation; a missing one is fine.
Result<void> remove_gadget(const OtgRoots& roots);
/// The node paths of the gadget `desired` builds.
HidDevicePaths gadget_hid_paths(const OtgRoots& roots, const OtgDesiredState& desired);
/// libcomposite loaded or built into the kernel.
bool probe_libcomposite(const OtgRoots& roots);

}  // namespace tessery::otg

namespace tessery::otg {

/// Rebuilds the gadget for a `hid` section and the MSD switch: desired state, then reconcile.
asio::awaitable<Result<void>> apply_otg_config(std::shared_ptr<OtgService> otg,
                                               config::HidConfig hid, bool msd_enabled);

}  // namespace tessery::otg
