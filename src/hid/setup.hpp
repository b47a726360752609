#pragma once

#include "config/sections.hpp"
#include "hid/controller.hpp"
#include "otg/roots.hpp"

#include <memory>

namespace tessery {
class EventBus;
}
namespace tessery::otg {
class OtgService;
}

namespace tessery::hid {

struct HidServices {
  std::shared_ptr<otg::OtgService> otg;
  std::shared_ptr<HidController> controller;
};

/// The start-up's USB gadget and HID steps: the gadget service is created and the configured
/// gadget applied, then the HID controller is built, given the bus and initialised. Failures are
/// logged and leave the services in place without a gadget or a back-end; this never fails.
asio::awaitable<HidServices> start_usb_gadget_and_hid(asio::any_io_executor executor,
                                                      utils::BlockingPool& blocking,
                                                      config::HidConfig hid, bool msd_enabled,
                                                      std::shared_ptr<const EventBus> bus,
                                                      otg::OtgRoots roots = {});

}  // namespace tessery::hid
