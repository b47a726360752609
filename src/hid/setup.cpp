#include "hid/setup.hpp"

#include "event_bus.hpp"
#include "hid/factory.hpp"
#include "otg/service.hpp"
#include "utils/log.hpp"

namespace tessery::hid {

asio::awaitable<HidServices> start_usb_gadget_and_hid(asio::any_io_executor executor,
                                                      utils::BlockingPool& blocking,
                                                      config::HidConfig hid, bool msd_enabled,
                                                      std::shared_ptr<const EventBus> bus,
                                                      otg::OtgRoots roots) {
  auto app = utils::get_logger("tessery");
  HidServices services;
  services.otg = std::make_shared<otg::OtgService>(blocking, std::move(roots));
  app->info("OTG Service created");
  auto applied = co_await otg::apply_otg_config(services.otg, hid, msd_enabled);
  if (!applied) app->warn("Failed to apply OTG config: {}", applied.error().message());

  services.controller = std::make_shared<HidController>(
      executor, blocking, backend_spec_from_config(hid), make_backend_factory(services.otg));
  services.controller->set_event_bus(std::move(bus));
  auto init = co_await services.controller->init();
  if (!init) app->warn("Failed to initialize HID backend: {}", init.error().message());
  co_return services;
}

}  // namespace tessery::hid
