#include "atx/controller.hpp"

#include "utils/json_writer.hpp"
#include "utils/log.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <string>
#include <vector>

namespace tessery::atx {
namespace {

using config::AtxDriver;

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::atx");
  return *logger;
}

asio::awaitable<Result<std::shared_ptr<SerialPort>>> open_shared_port(AtxEnv env,
                                                                      config::AtxKeyConfig key) {
  return env.blocking->run([env, key = std::move(key)]() -> Result<std::shared_ptr<SerialPort>> {
    auto checked = env.check_device(key.device, DeviceKind::serial);
    if (!checked) return fail(checked.error());
    return open_serial_port(key.device, key.baud_rate);
  });
}

asio::awaitable<Result<void>> init_led(utils::BlockingPool& pool, std::shared_ptr<LedSensor> led) {
  return pool.run([led = std::move(led)] { return led->init(); });
}

asio::awaitable<void> shutdown_led(utils::BlockingPool& pool, std::shared_ptr<LedSensor> led) {
  return pool.run([led = std::move(led)] { led->shutdown(); });
}

asio::awaitable<Result<bool>> read_led_value(utils::BlockingPool& pool,
                                             std::shared_ptr<LedSensor> led) {
  return pool.run([led = std::move(led)] { return led->read(); });
}

bool shares_serial_device(const config::AtxConfig& c) {
  return c.power.driver == AtxDriver::serial && c.reset.driver == AtxDriver::serial &&
         !c.power.device.empty() && c.power.device == c.reset.device &&
         c.power.baud_rate == c.reset.baud_rate;
}

bool skipped(const config::AtxKeyConfig& key) {
  return key.driver == AtxDriver::none || key.device.empty();
}

// The failure's text for the caller, empty when the executor is ready.
asio::awaitable<std::string> init_executor(AtxKeyExecutor& executor, std::string label) {
  auto done = co_await executor.init();
  const auto& c = executor.config();
  if (!done) {
    auto reason = reason_of(done.error());
    log().warn("Failed to initialize {} executor: {}", label, reason);
    co_return fmt::format("{} button: {}", label, reason);
  }
  log().info("{} executor initialized: {} on {} pin {}", label, config::to_text(c.driver), c.device,
             c.pin);
  co_return std::string{};
}

Result<void> as_result(const std::vector<std::string>& failures) {
  if (failures.empty()) return {};
  std::string text;
  for (const auto& f : failures) text += (text.empty() ? "" : "; ") + f;
  return fail(AppError::config(std::move(text)));
}

asio::awaitable<void> stop_executor(std::unique_ptr<AtxKeyExecutor>& slot, std::string label) {
  if (!slot) co_return;
  auto done = co_await slot->shutdown();
  if (!done) log().warn("Failed to shutdown {} executor: {}", label, reason_of(done.error()));
  slot.reset();
}

}  // namespace

std::chrono::milliseconds press_length(AtxAction action) {
  return action == AtxAction::long_press ? std::chrono::milliseconds(5000)
                                         : std::chrono::milliseconds(500);
}

std::string_view power_status_text(PowerStatus status) {
  switch (status) {
    case PowerStatus::on:
      return "on";
    case PowerStatus::off:
      return "off";
    case PowerStatus::unknown:
      break;
  }
  return "unknown";
}

std::string AtxStatus::backend() const {
  if (!power_executor && !reset_executor) return "none";
  return fmt::format("power: {}, reset: {}", power_executor ? "yes" : "no",
                     reset_executor ? "yes" : "no");
}

std::string AtxStatus::to_json() const {
  std::string out;
  utils::JsonWriter w{out};
  w.begin_object();
  w.key("available").value(available);
  w.key("backend").value(backend());
  w.key("initialized").value(initialized);
  w.key("power_status").value(power_status_text(power));
  w.key("led_supported").value(led_supported);
  w.end_object();
  return out;
}

AtxController::AtxController(config::AtxConfig config, AtxEnv env)
    : env_(std::move(env)), inner_(Inner{std::move(config), nullptr, nullptr, nullptr}) {}

AtxController::~AtxController() = default;

asio::awaitable<Result<void>> AtxController::build_components(Inner& inner, AtxEnv env) {
  const auto& c = inner.config;
  std::vector<std::string> failures;
  // Without the shared port each key still gets its executor, which opens the device itself.
  std::shared_ptr<SerialPort> shared;
  if (shares_serial_device(c)) {
    auto port = co_await open_shared_port(env, c.power);
    if (port)
      shared = std::move(*port);
    else
      log().warn("Failed to open shared serial device {} for ATX power/reset: {}", c.power.device,
                 reason_of(port.error()));
  }
  if (!skipped(c.power)) inner.power = build_atx_key_executor(c.power, shared, env);
  if (!skipped(c.reset)) inner.reset = build_atx_key_executor(c.reset, shared, env);
  if (inner.power) {
    auto failed = co_await init_executor(*inner.power, "Power");
    if (!failed.empty()) failures.push_back(std::move(failed));
  }
  if (inner.reset) {
    auto failed = co_await init_executor(*inner.reset, "Reset");
    if (!failed.empty()) failures.push_back(std::move(failed));
  }

  auto led = std::make_shared<LedSensor>(c.led, env);
  if (!led->is_configured()) {
    (void)led->init();  // logs that there is nothing to do
    co_return as_result(failures);
  }
  auto ready = co_await init_led(*env.blocking, led);
  if (!ready) {
    log().warn("Failed to initialize LED sensor: {}", reason_of(ready.error()));
    failures.push_back("Power LED: " + reason_of(ready.error()));
    co_return as_result(failures);
  }
  log().info("LED sensor initialized on {} pin {}", c.led.gpio_chip, c.led.gpio_pin);
  inner.led = std::move(led);
  co_return as_result(failures);
}

asio::awaitable<void> AtxController::stop_components(Inner& inner, AtxEnv env) {
  co_await stop_executor(inner.power, "power");
  co_await stop_executor(inner.reset, "reset");
  if (inner.led) {
    co_await shutdown_led(*env.blocking, inner.led);
    inner.led.reset();
  }
}

asio::awaitable<Result<void>> AtxController::init() {
  auto inner = co_await inner_.write();
  if (!inner) co_return Result<void>{};
  if (!inner->config.enabled) {
    log().info("ATX disabled in configuration");
    co_return Result<void>{};
  }
  log().info("Initializing ATX controller");
  auto built = co_await build_components(*inner, env_);
  co_return built;
}

asio::awaitable<Result<void>> AtxController::reload(config::AtxConfig config) {
  auto inner = co_await inner_.write();
  if (!inner) co_return Result<void>{};
  log().info("Reloading ATX controller configuration");
  co_await stop_components(*inner, env_);
  inner->config = std::move(config);
  if (!inner->config.enabled) {
    log().info("ATX disabled after reload");
    co_return Result<void>{};
  }
  auto built = co_await build_components(*inner, env_);
  log().info("ATX controller reloaded");
  co_return built;
}

asio::awaitable<void> AtxController::shutdown() {
  auto inner = co_await inner_.write();
  if (!inner) co_return;
  co_await stop_components(*inner, env_);
  log().info("ATX controller shutdown complete");
}

asio::awaitable<Result<void>> AtxController::execute_action(AtxAction action) {
  auto inner = co_await inner_.read();
  if (!inner) co_return fail(AppError::internal("ATX controller not initialized"));
  bool reset = action == AtxAction::reset;
  const auto& executor = reset ? inner->reset : inner->power;
  if (!executor)
    co_return fail(AppError::config(reset ? "Reset button not configured for ATX controller"
                                          : "Power button not configured for ATX controller"));
  auto done = co_await executor->pulse(press_length(action));
  co_return done;
}

asio::awaitable<PowerStatus> AtxController::read_led(const Inner& inner) {
  if (!inner.led) co_return PowerStatus::unknown;
  auto value = co_await read_led_value(*env_.blocking, inner.led);
  if (!value) {
    auto level = led_failures_.should_log("read") ? utils::LogLevel::warn : utils::LogLevel::debug;
    log().log(level, "Failed to read ATX LED sensor: {}", reason_of(value.error()));
    co_return PowerStatus::unknown;
  }
  co_return *value ? PowerStatus::on : PowerStatus::off;
}

asio::awaitable<AtxStatus> AtxController::status() {
  auto inner = co_await inner_.read();
  AtxStatus s;
  if (!inner) co_return s;
  s.available = inner->config.enabled;
  s.power_executor = inner->power != nullptr;
  s.reset_executor = inner->reset != nullptr;
  s.initialized = (inner->power && inner->power->is_initialized()) ||
                  (inner->reset && inner->reset->is_initialized());
  s.led_supported = inner->led != nullptr;
  s.power = co_await read_led(*inner);
  co_return s;
}

asio::awaitable<PowerStatus> AtxController::read_power_led() {
  auto inner = co_await inner_.read();
  if (!inner) co_return PowerStatus::unknown;
  auto power = co_await read_led(*inner);
  co_return power;
}

asio::awaitable<Result<void>> execute_atx_action(std::shared_ptr<AtxSlot> slot, AtxAction action) {
  // The slot stays read-locked for the whole press, so a reload waits for it.
  auto controller = co_await slot->controller.read();
  if (!controller || !*controller)
    co_return fail(AppError::internal("ATX controller not initialized"));
  auto done = co_await (*controller)->execute_action(action);
  co_return done;
}

asio::awaitable<AtxStatus> collect_atx_info(std::shared_ptr<AtxSlot> slot) {
  auto controller = co_await slot->controller.read();
  if (!controller || !*controller) co_return AtxStatus{};
  auto status = co_await (*controller)->status();
  co_return status;
}

asio::awaitable<void> start_atx(std::shared_ptr<AtxSlot> slot, config::AtxConfig config) {
  auto controller = std::make_shared<AtxController>(std::move(config), slot->env);
  auto started = co_await controller->init();
  (void)started;  // the controller logged what failed
  {
    auto held = co_await slot->controller.write();
    if (held) *held = std::move(controller);
  }
  if (slot->changed) slot->changed();
}

asio::awaitable<void> stop_atx(std::shared_ptr<AtxSlot> slot) {
  auto controller = co_await slot->controller.read();
  if (!controller || !*controller) co_return;
  co_await (*controller)->shutdown();
}

asio::awaitable<void> watch_power_led(std::shared_ptr<AtxSlot> slot,
                                      std::chrono::milliseconds interval) {
  asio::steady_timer timer{co_await asio::this_coro::executor};
  std::optional<PowerStatus> last;
  while (true) {
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
    std::shared_ptr<AtxController> controller;
    {
      auto held = co_await slot->controller.read();
      if (held) controller = *held;
    }
    if (!controller) continue;
    auto power = co_await controller->read_power_led();
    int reported = slot->reported.load();
    bool stale = reported >= 0 && reported != static_cast<int>(power);
    if (((last && *last != power) || stale) && slot->changed) slot->changed();
    last = power;
  }
}

}  // namespace tessery::atx
