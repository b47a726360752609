#include "hid/api.hpp"

#include <nlohmann/json.hpp>

namespace tessery::hid {

std::string hid_status_json(const HidRuntimeState& s) {
  using Json = nlohmann::ordered_json;
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json out;
  out["available"] = s.available;
  out["backend"] = s.backend;
  out["initialized"] = s.initialized;
  out["online"] = s.online;
  out["supports_absolute_mouse"] = s.supports_absolute_mouse;
  out["keyboard_leds_enabled"] = s.keyboard_leds_enabled;
  out["led_state"] = Json{{"num_lock", s.led_state.num_lock},
                          {"caps_lock", s.led_state.caps_lock},
                          {"scroll_lock", s.led_state.scroll_lock},
                          {"compose", s.led_state.compose},
                          {"kana", s.led_state.kana}};
  out["screen_resolution"] =
      s.screen_resolution ? Json::array({s.screen_resolution->first, s.screen_resolution->second})
                          : Json(nullptr);
  out["device"] = opt(s.device);
  out["error"] = opt(s.error);
  out["error_code"] = opt(s.error_code);
  return out.dump();
}

}  // namespace tessery::hid
