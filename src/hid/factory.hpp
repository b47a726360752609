#pragma once

#include "hid/controller.hpp"

#include <memory>

namespace tessery::otg {
class OtgService;
}

namespace tessery::hid {

/// Builds the OTG back-end from the gadget service's applied HID functions and the CH9329
/// back-end from the BackendSpec's port and baud rate. `otg` may be null: OTG is then unavailable.
BackendFactory make_backend_factory(std::shared_ptr<otg::OtgService> otg);

}  // namespace tessery::hid
