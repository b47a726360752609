#include "hid/factory.hpp"

#include "hid/ch9329_backend.hpp"
#include "hid/otg_backend.hpp"
#include "otg/service.hpp"
#include "utils/log.hpp"

namespace tessery::hid {

namespace {

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::hid::factory");
  return *logger;
}

asio::awaitable<Result<std::shared_ptr<HidBackend>>> build_backend(
    std::shared_ptr<otg::OtgService> otg, BackendSpec spec) {
  using R = Result<std::shared_ptr<HidBackend>>;
  switch (spec.kind) {
    case config::HidBackendKind::none:
      co_return R{nullptr};
    case config::HidBackendKind::ch9329: {
      log().info("Initializing CH9329 HID backend on {} @ {} baud", spec.ch9329_port,
                 spec.ch9329_baudrate);
      Ch9329Config config;
      config.port = spec.ch9329_port;
      config.baudrate = spec.ch9329_baudrate;
      co_return R{std::make_shared<Ch9329Backend>(std::move(config))};
    }
    case config::HidBackendKind::otg:
      break;
  }
  if (!otg) co_return fail(AppError::internal("OTG backend not available"));
  auto hid = co_await otg->hid_functions();
  if (!hid || !hid->paths.any())
    co_return fail(AppError::internal("OTG HID paths are not available"));
  log().info("Creating OTG HID backend from device paths");
  OtgBackendConfig config;
  config.paths = hid->paths;
  config.udc = hid->udc;
  config.keyboard_leds = hid->keyboard_leds;
  config.udc_class = otg->roots().udc_class;
  co_return R{std::make_shared<OtgBackend>(std::move(config))};
}

}  // namespace

BackendFactory make_backend_factory(std::shared_ptr<otg::OtgService> otg) {
  return [otg](BackendSpec spec) { return build_backend(otg, std::move(spec)); };
}

}  // namespace tessery::hid
