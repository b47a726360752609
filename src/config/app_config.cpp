#include "config/app_config.hpp"

#include "config/enum_texts.hpp"
#include "config/json_reader.hpp"
#include "utils/json_writer.hpp"

#include <fmt/format.h>

#include <array>

namespace tessery::config {
namespace {

using Keys = std::span<const std::string_view>;
using utils::JsonWriter;

template <class E, std::size_t N>
bool read_enum(JsonReader& r, E& out, const std::array<EnumText, N>& table) {
  return r.read_enum(out, std::span<const EnumText>{table});
}

template <class E, std::size_t N>
std::string_view text(const std::array<EnumText, N>& table, E e) {
  return texts::text_of(table, e);
}

// ---- video and stream -------------------------------------------------------------------------

bool read(JsonReader& r, VideoConfig& c) {
  static constexpr std::string_view keys[] = {"device", "format", "width",
                                              "height", "fps",    "quality"};
  return r.read_record({"VideoConfig", keys, {}}, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_optional_string(c.device);
      case 1:
        return r.read_optional_string(c.format);
      case 2:
        return r.read_u32(c.width);
      case 3:
        return r.read_u32(c.height);
      case 4:
        return r.read_u32(c.fps);
      default:
        return r.read_u32(c.quality);
    }
  });
}

void write(JsonWriter& w, const VideoConfig& c) {
  w.begin_object();
  w.key("device").value(c.device);
  w.key("format").value(c.format);
  w.key("width").value(c.width);
  w.key("height").value(c.height);
  w.key("fps").value(c.fps);
  w.key("quality").value(c.quality);
  w.end_object();
}

constexpr std::string_view kPresetName = "adjacently tagged enum BitratePreset";

// The content of a preset: the kbps of a custom one, nothing (or null) for the others.
bool read_preset_value(JsonReader& r, BitratePreset& p) {
  if (p.kind == BitratePreset::Kind::custom) return r.read_u32(p.custom_kbps);
  bool is_null = false;
  if (!r.peek_null(is_null)) return false;
  if (is_null) return true;
  return r.fail_invalid_type(
      fmt::format("unit variant BitratePreset::{}", text(texts::kBitratePresetType, p.kind)));
}

bool read(JsonReader& r, BitratePreset& p) {
  bool found = false;
  if (!r.begin('{', found)) return false;
  if (found) {
    bool have_type = false;
    bool have_value = false;
    std::optional<std::size_t> deferred_value;  // a value seen before the type
    for (bool first = true;; first = false) {
      std::optional<std::string> key;
      if (!r.next_key(first, key)) return false;
      if (!key) break;
      if (*key == "type") {
        if (have_type) return r.fail_duplicate_field("type");
        have_type = true;
        if (!r.read_colon() || !read_enum(r, p.kind, texts::kBitratePresetType)) return false;
      } else if (*key == "value") {
        if (have_value) return r.fail_duplicate_field("value");
        have_value = true;
        if (!r.read_colon()) return false;
        if (have_type) {
          if (!read_preset_value(r, p)) return false;
        } else {
          deferred_value = r.mark();
          if (!r.skip_value()) return false;
        }
      } else if (!r.read_colon() || !r.skip_value()) {
        return false;
      }
    }
    if (!have_type) return r.fail_missing_field("type");
    if (deferred_value) {
      auto end = r.mark();
      r.seek(*deferred_value);
      if (!read_preset_value(r, p)) return false;
      r.seek(end);
    }
    if (!have_value && p.kind == BitratePreset::Kind::custom) return r.fail_missing_field("value");
    return true;
  }
  if (!r.begin('[', found)) return false;
  if (!found) return r.fail_invalid_type(kPresetName);
  bool present = false;
  if (!r.next_element(true, present)) return false;
  if (!present) return r.fail_here(fmt::format("invalid length 0, expected {}", kPresetName));
  if (!read_enum(r, p.kind, texts::kBitratePresetType)) return false;
  if (!r.next_element(false, present)) return false;
  if (!present) return r.fail_here(fmt::format("invalid length 1, expected {}", kPresetName));
  return read_preset_value(r, p) && r.end_array();
}

void write(JsonWriter& w, const BitratePreset& p) {
  w.begin_object();
  w.key("type").value(text(texts::kBitratePresetType, p.kind));
  if (p.kind == BitratePreset::Kind::custom) w.key("value").value(p.custom_kbps);
  w.end_object();
}

bool read(JsonReader& r, StreamConfig& c) {
  static constexpr std::string_view keys[] = {"mode",
                                              "encoder",
                                              "bitrate_preset",
                                              "stun_server",
                                              "turn_server",
                                              "turn_username",
                                              "turn_password",
                                              "auto_pause_enabled",
                                              "auto_pause_delay_secs",
                                              "client_timeout_secs"};
  return r.read_record({"StreamConfig", keys, {}}, [&](std::size_t i) {
    switch (i) {
      case 0:
        return read_enum(r, c.mode, texts::kStreamMode);
      case 1:
        return read_enum(r, c.encoder, texts::kEncoderType);
      case 2:
        return read(r, c.bitrate_preset);
      case 3:
        return r.read_optional_string(c.stun_server);
      case 4:
        return r.read_optional_string(c.turn_server);
      case 5:
        return r.read_optional_string(c.turn_username);
      case 6:
        return r.read_optional_string(c.turn_password);
      case 7:
        return r.read_bool(c.auto_pause_enabled);
      case 8:
        return r.read_u64(c.auto_pause_delay_secs);
      default:
        return r.read_u64(c.client_timeout_secs);
    }
  });
}

void write(JsonWriter& w, const StreamConfig& c) {
  w.begin_object();
  w.key("mode").value(text(texts::kStreamMode, c.mode));
  w.key("encoder").value(text(texts::kEncoderType, c.encoder));
  w.key("bitrate_preset");
  write(w, c.bitrate_preset);
  w.key("stun_server").value(c.stun_server);
  w.key("turn_server").value(c.turn_server);
  w.key("turn_username").value(c.turn_username);
  w.key("turn_password").value(c.turn_password);
  w.key("auto_pause_enabled").value(c.auto_pause_enabled);
  w.key("auto_pause_delay_secs").value(c.auto_pause_delay_secs);
  w.key("client_timeout_secs").value(c.client_timeout_secs);
  w.end_object();
}

// ---- HID and USB gadget -----------------------------------------------------------------------

bool read(JsonReader& r, OtgDescriptorConfig& c) {
  static constexpr std::string_view keys[] = {"vendor_id", "product_id", "manufacturer", "product",
                                              "serial_number"};
  static constexpr std::string_view required[] = {"vendor_id", "product_id", "manufacturer",
                                                  "product"};
  return r.read_record({"OtgDescriptorConfig", keys, required, true}, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_u16(c.vendor_id);
      case 1:
        return r.read_u16(c.product_id);
      case 2:
        return r.read_string(c.manufacturer);
      case 3:
        return r.read_string(c.product);
      default:
        return r.read_optional_string(c.serial_number);
    }
  });
}

void write(JsonWriter& w, const OtgDescriptorConfig& c) {
  w.begin_object();
  w.key("vendor_id").value(c.vendor_id);
  w.key("product_id").value(c.product_id);
  w.key("manufacturer").value(c.manufacturer);
  w.key("product").value(c.product);
  w.key("serial_number").value(c.serial_number);
  w.end_object();
}

bool read(JsonReader& r, OtgHidFunctions& c) {
  static constexpr std::string_view keys[] = {"keyboard", "mouse_relative", "mouse_absolute",
                                              "consumer"};
  return r.read_record({"OtgHidFunctions", keys, {}}, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_bool(c.keyboard);
      case 1:
        return r.read_bool(c.mouse_relative);
      case 2:
        return r.read_bool(c.mouse_absolute);
      default:
        return r.read_bool(c.consumer);
    }
  });
}

void write(JsonWriter& w, const OtgHidFunctions& c) {
  w.begin_object();
  w.key("keyboard").value(c.keyboard);
  w.key("mouse_relative").value(c.mouse_relative);
  w.key("mouse_absolute").value(c.mouse_absolute);
  w.key("consumer").value(c.consumer);
  w.end_object();
}

bool read(JsonReader& r, HidConfig& c) {
  static constexpr std::string_view keys[] = {"backend",
                                              "otg_udc",
                                              "otg_descriptor",
                                              "otg_profile",
                                              "otg_endpoint_budget",
                                              "otg_functions",
                                              "otg_keyboard_leds",
                                              "ch9329_port",
                                              "ch9329_baudrate",
                                              "mouse_absolute"};
  return r.read_record({"HidConfig", keys, {}}, [&](std::size_t i) {
    switch (i) {
      case 0:
        return read_enum(r, c.backend, texts::kHidBackend);
      case 1:
        return r.read_optional_string(c.otg_udc);
      case 2:
        return read(r, c.otg_descriptor);
      case 3:
        return read_enum(r, c.otg_profile, texts::kOtgProfile);
      case 4:
        return read_enum(r, c.otg_endpoint_budget, texts::kOtgEndpointBudget);
      case 5:
        return read(r, c.otg_functions);
      case 6:
        return r.read_bool(c.otg_keyboard_leds);
      case 7:
        return r.read_string(c.ch9329_port);
      case 8:
        return r.read_u32(c.ch9329_baudrate);
      default:
        return r.read_bool(c.mouse_absolute);
    }
  });
}

void write(JsonWriter& w, const HidConfig& c) {
  w.begin_object();
  w.key("backend").value(text(texts::kHidBackend, c.backend));
  w.key("otg_udc").value(c.otg_udc);
  w.key("otg_descriptor");
  write(w, c.otg_descriptor);
  w.key("otg_profile").value(text(texts::kOtgProfile, c.otg_profile));
  w.key("otg_endpoint_budget").value(text(texts::kOtgEndpointBudget, c.otg_endpoint_budget));
  w.key("otg_functions");
  write(w, c.otg_functions);
  w.key("otg_keyboard_leds").value(c.otg_keyboard_leds);
  w.key("ch9329_port").value(c.ch9329_port);
  w.key("ch9329_baudrate").value(c.ch9329_baudrate);
  w.key("mouse_absolute").value(c.mouse_absolute);
  w.end_object();
}

// ---- media, power and audio -------------------------------------------------------------------

bool read(JsonReader& r, MsdConfig& c) {
  static constexpr std::string_view keys[] = {"enabled", "msd_dir"};
  return r.read_record({"MsdConfig", keys, {}}, [&](std::size_t i) {
    return i == 0 ? r.read_bool(c.enabled) : r.read_string(c.msd_dir);
  });
}

void write(JsonWriter& w, const MsdConfig& c) {
  w.begin_object();
  w.key("enabled").value(c.enabled);
  w.key("msd_dir").value(c.msd_dir);
  w.end_object();
}

bool read(JsonReader& r, AtxKeyConfig& c) {
  static constexpr std::string_view keys[] = {"driver", "device", "pin", "active_level",
                                              "baud_rate"};
  return r.read_record({"AtxKeyConfig", keys, {}}, [&](std::size_t i) {
    switch (i) {
      case 0:
        return read_enum(r, c.driver, texts::kAtxDriver);
      case 1:
        return r.read_string(c.device);
      case 2:
        return r.read_u32(c.pin);
      case 3:
        return read_enum(r, c.active_level, texts::kActiveLevel);
      default:
        return r.read_u32(c.baud_rate);
    }
  });
}

void write(JsonWriter& w, const AtxKeyConfig& c) {
  w.begin_object();
  w.key("driver").value(text(texts::kAtxDriver, c.driver));
  w.key("device").value(c.device);
  w.key("pin").value(c.pin);
  w.key("active_level").value(text(texts::kActiveLevel, c.active_level));
  w.key("baud_rate").value(c.baud_rate);
  w.end_object();
}

bool read(JsonReader& r, AtxLedConfig& c) {
  static constexpr std::string_view keys[] = {"enabled", "gpio_chip", "gpio_pin", "inverted"};
  return r.read_record({"AtxLedConfig", keys, {}}, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_bool(c.enabled);
      case 1:
        return r.read_string(c.gpio_chip);
      case 2:
        return r.read_u32(c.gpio_pin);
      default:
        return r.read_bool(c.inverted);
    }
  });
}

void write(JsonWriter& w, const AtxLedConfig& c) {
  w.begin_object();
  w.key("enabled").value(c.enabled);
  w.key("gpio_chip").value(c.gpio_chip);
  w.key("gpio_pin").value(c.gpio_pin);
  w.key("inverted").value(c.inverted);
  w.end_object();
}

bool read(JsonReader& r, AtxConfig& c) {
  static constexpr std::string_view keys[] = {"enabled", "power", "reset", "led", "wol_interface"};
  return r.read_record({"AtxConfig", keys, {}}, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_bool(c.enabled);
      case 1:
        return read(r, c.power);
      case 2:
        return read(r, c.reset);
      case 3:
        return read(r, c.led);
      default:
        return r.read_string(c.wol_interface);
    }
  });
}

void write(JsonWriter& w, const AtxConfig& c) {
  w.begin_object();
  w.key("enabled").value(c.enabled);
  w.key("power");
  write(w, c.power);
  w.key("reset");
  write(w, c.reset);
  w.key("led");
  write(w, c.led);
  w.key("wol_interface").value(c.wol_interface);
  w.end_object();
}

bool read(JsonReader& r, AudioConfig& c) {
  static constexpr std::string_view keys[] = {"enabled", "device", "quality"};
  return r.read_record({"AudioConfig", keys, {}}, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_bool(c.enabled);
      case 1:
        return r.read_string(c.device);
      default:
        return r.read_string(c.quality);
    }
  });
}

void write(JsonWriter& w, const AudioConfig& c) {
  w.begin_object();
  w.key("enabled").value(c.enabled);
  w.key("device").value(c.device);
  w.key("quality").value(c.quality);
  w.end_object();
}

// ---- web, authentication, RTSP and Redfish ----------------------------------------------------

bool read(JsonReader& r, WebConfig& c) {
  static constexpr std::string_view keys[] = {"http_port",    "https_port",    "bind_addresses",
                                              "bind_address", "https_enabled", "ssl_cert_path",
                                              "ssl_key_path"};
  return r.read_record({"WebConfig", keys, {}}, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_u16(c.http_port);
      case 1:
        return r.read_u16(c.https_port);
      case 2:
        return r.read_string_list(c.bind_addresses);
      case 3:
        return r.read_string(c.bind_address);
      case 4:
        return r.read_bool(c.https_enabled);
      case 5:
        return r.read_optional_string(c.ssl_cert_path);
      default:
        return r.read_optional_string(c.ssl_key_path);
    }
  });
}

void write(JsonWriter& w, const WebConfig& c) {
  w.begin_object();
  w.key("http_port").value(c.http_port);
  w.key("https_port").value(c.https_port);
  w.key("bind_addresses").value(c.bind_addresses);
  w.key("bind_address").value(c.bind_address);
  w.key("https_enabled").value(c.https_enabled);
  w.key("ssl_cert_path").value(c.ssl_cert_path);
  w.key("ssl_key_path").value(c.ssl_key_path);
  w.end_object();
}

bool read(JsonReader& r, AuthConfig& c) {
  static constexpr std::string_view keys[] = {
      "session_timeout_secs", "single_user_allow_multiple_sessions", "totp_enabled", "totp_secret"};
  return r.read_record({"AuthConfig", keys, {}}, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_u32(c.session_timeout_secs);
      case 1:
        return r.read_bool(c.single_user_allow_multiple_sessions);
      case 2:
        return r.read_bool(c.totp_enabled);
      default:
        return r.read_optional_string(c.totp_secret);
    }
  });
}

void write(JsonWriter& w, const AuthConfig& c) {
  w.begin_object();
  w.key("session_timeout_secs").value(c.session_timeout_secs);
  w.key("single_user_allow_multiple_sessions").value(c.single_user_allow_multiple_sessions);
  w.key("totp_enabled").value(c.totp_enabled);
  w.key("totp_secret").value(c.totp_secret);
  w.end_object();
}

bool read(JsonReader& r, RtspConfig& c) {
  static constexpr std::string_view keys[] = {"enabled",          "bind",  "port",     "path",
                                              "allow_one_client", "codec", "username", "password"};
  return r.read_record({"RtspConfig", keys, {}}, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_bool(c.enabled);
      case 1:
        return r.read_string(c.bind);
      case 2:
        return r.read_u16(c.port);
      case 3:
        return r.read_string(c.path);
      case 4:
        return r.read_bool(c.allow_one_client);
      case 5:
        return read_enum(r, c.codec, texts::kRtspCodec);
      case 6:
        return r.read_optional_string(c.username);
      default:
        return r.read_optional_string(c.password);
    }
  });
}

void write(JsonWriter& w, const RtspConfig& c) {
  w.begin_object();
  w.key("enabled").value(c.enabled);
  w.key("bind").value(c.bind);
  w.key("port").value(c.port);
  w.key("path").value(c.path);
  w.key("allow_one_client").value(c.allow_one_client);
  w.key("codec").value(text(texts::kRtspCodec, c.codec));
  w.key("username").value(c.username);
  w.key("password").value(c.password);
  w.end_object();
}

bool read(JsonReader& r, RedfishConfig& c) {
  static constexpr std::string_view keys[] = {"enabled"};
  return r.read_record({"RedfishConfig", keys, {}},
                       [&](std::size_t) { return r.read_bool(c.enabled); });
}

void write(JsonWriter& w, const RedfishConfig& c) {
  w.begin_object();
  w.key("enabled").value(c.enabled);
  w.end_object();
}

// ---- RustDesk and extensions ------------------------------------------------------------------

// `c` starts as one fresh default, so missing members take its (random) identity.
bool read(JsonReader& r, RustDeskConfig& c) {
  static constexpr std::string_view keys[] = {"enabled",
                                              "rendezvous_server",
                                              "relay_server",
                                              "relay_key",
                                              "device_id",
                                              "device_password",
                                              "public_key",
                                              "private_key",
                                              "signing_public_key",
                                              "signing_private_key",
                                              "uuid"};
  return r.read_record({"RustDeskConfig", keys, {}}, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_bool(c.enabled);
      case 1:
        return r.read_string(c.rendezvous_server);
      case 2:
        return r.read_optional_string(c.relay_server);
      case 3:
        return r.read_optional_string(c.relay_key);
      case 4:
        return r.read_string(c.device_id);
      case 5:
        return r.read_string(c.device_password);
      case 6:
        return r.read_optional_string(c.public_key);
      case 7:
        return r.read_optional_string(c.private_key);
      case 8:
        return r.read_optional_string(c.signing_public_key);
      case 9:
        return r.read_optional_string(c.signing_private_key);
      default:
        return r.read_optional_string(c.uuid);
    }
  });
}

void write(JsonWriter& w, const RustDeskConfig& c) {
  w.begin_object();
  w.key("enabled").value(c.enabled);
  w.key("rendezvous_server").value(c.rendezvous_server);
  w.key("relay_server").value(c.relay_server);
  w.key("relay_key").value(c.relay_key);
  w.key("device_id").value(c.device_id);
  w.key("device_password").value(c.device_password);
  w.key("public_key").value(c.public_key);
  w.key("private_key").value(c.private_key);
  w.key("signing_public_key").value(c.signing_public_key);
  w.key("signing_private_key").value(c.signing_private_key);
  w.key("uuid").value(c.uuid);
  w.end_object();
}

bool read(JsonReader& r, TtydConfig& c) {
  static constexpr std::string_view keys[] = {"enabled", "shell"};
  return r.read_record({"TtydConfig", keys, {}}, [&](std::size_t i) {
    return i == 0 ? r.read_bool(c.enabled) : r.read_string(c.shell);
  });
}

void write(JsonWriter& w, const TtydConfig& c) {
  w.begin_object();
  w.key("enabled").value(c.enabled);
  w.key("shell").value(c.shell);
  w.end_object();
}

bool read(JsonReader& r, GostcConfig& c) {
  static constexpr std::string_view keys[] = {"enabled", "addr", "key", "tls"};
  return r.read_record({"GostcConfig", keys, {}}, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_bool(c.enabled);
      case 1:
        return r.read_string(c.addr);
      case 2:
        return r.read_string(c.key);
      default:
        return r.read_bool(c.tls);
    }
  });
}

void write(JsonWriter& w, const GostcConfig& c) {
  w.begin_object();
  w.key("enabled").value(c.enabled);
  w.key("addr").value(c.addr);
  if (!c.key.empty()) w.key("key").value(c.key);
  w.key("tls").value(c.tls);
  w.end_object();
}

bool read(JsonReader& r, EasytierConfig& c) {
  static constexpr std::string_view keys[] = {"enabled", "network_name", "network_secret",
                                              "peer_urls", "virtual_ip"};
  return r.read_record({"EasytierConfig", keys, {}}, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_bool(c.enabled);
      case 1:
        return r.read_string(c.network_name);
      case 2:
        return r.read_string(c.network_secret);
      case 3:
        return r.read_string_list(c.peer_urls);
      default:
        return r.read_optional_string(c.virtual_ip);
    }
  });
}

void write(JsonWriter& w, const EasytierConfig& c) {
  w.begin_object();
  w.key("enabled").value(c.enabled);
  w.key("network_name").value(c.network_name);
  if (!c.network_secret.empty()) w.key("network_secret").value(c.network_secret);
  if (!c.peer_urls.empty()) w.key("peer_urls").value(c.peer_urls);
  if (c.virtual_ip) w.key("virtual_ip").value(*c.virtual_ip);
  w.end_object();
}

bool read(JsonReader& r, ExtensionsConfig& c) {
  static constexpr std::string_view keys[] = {"ttyd", "gostc", "easytier"};
  return r.read_record({"ExtensionsConfig", keys, {}}, [&](std::size_t i) {
    switch (i) {
      case 0:
        return read(r, c.ttyd);
      case 1:
        return read(r, c.gostc);
      default:
        return read(r, c.easytier);
    }
  });
}

void write(JsonWriter& w, const ExtensionsConfig& c) {
  w.begin_object();
  w.key("ttyd");
  write(w, c.ttyd);
  w.key("gostc");
  write(w, c.gostc);
  w.key("easytier");
  write(w, c.easytier);
  w.end_object();
}

// ---- the document -----------------------------------------------------------------------------

bool read(JsonReader& r, AppConfig& c) {
  static constexpr std::string_view keys[] = {"initialized", "auth",  "video",  "hid", "msd",
                                              "atx",         "audio", "stream", "web", "extensions",
                                              "rustdesk",    "rtsp",  "redfish"};
  return r.read_record({"AppConfig", keys, {}}, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_bool(c.initialized);
      case 1:
        return read(r, c.auth);
      case 2:
        return read(r, c.video);
      case 3:
        return read(r, c.hid);
      case 4:
        return read(r, c.msd);
      case 5:
        return read(r, c.atx);
      case 6:
        return read(r, c.audio);
      case 7:
        return read(r, c.stream);
      case 8:
        return read(r, c.web);
      case 9:
        return read(r, c.extensions);
      case 10:
        return read(r, c.rustdesk);
      case 11:
        return read(r, c.rtsp);
      default:
        return read(r, c.redfish);
    }
  });
}

void write(JsonWriter& w, const AppConfig& c) {
  w.begin_object();
  w.key("initialized").value(c.initialized);
  w.key("auth");
  write(w, c.auth);
  w.key("video");
  write(w, c.video);
  w.key("hid");
  write(w, c.hid);
  w.key("msd");
  write(w, c.msd);
  w.key("atx");
  write(w, c.atx);
  w.key("audio");
  write(w, c.audio);
  w.key("stream");
  write(w, c.stream);
  w.key("web");
  write(w, c.web);
  w.key("extensions");
  write(w, c.extensions);
  w.key("rustdesk");
  write(w, c.rustdesk);
  w.key("rtsp");
  write(w, c.rtsp);
  w.key("redfish");
  write(w, c.redfish);
  w.end_object();
}

template <class T>
std::string write_text(const T& value) {
  std::string out;
  out.reserve(256);
  JsonWriter w{out};
  write(w, value);
  return out;
}

}  // namespace

std::string serialize_app_config(const AppConfig& config) {
  std::string out;
  out.reserve(2048);
  JsonWriter w{out};
  write(w, config);
  return out;
}

template <class T>
Result<T> from_json(std::string_view text) {
  JsonReader r{text};
  T value{};
  if (!read(r, value) || !r.finish()) return fail(AppError::config(r.error()->text()));
  return value;
}

Result<AppConfig> deserialize_app_config(std::string_view text) {
  return from_json<AppConfig>(text);
}

#define TESSERY_CONFIG_SECTION(T)                                   \
  std::string to_json(const T& value) { return write_text(value); } \
  template Result<T> from_json<T>(std::string_view);

TESSERY_CONFIG_SECTION(AuthConfig)
TESSERY_CONFIG_SECTION(VideoConfig)
TESSERY_CONFIG_SECTION(HidConfig)
TESSERY_CONFIG_SECTION(OtgDescriptorConfig)
TESSERY_CONFIG_SECTION(OtgHidFunctions)
TESSERY_CONFIG_SECTION(MsdConfig)
TESSERY_CONFIG_SECTION(AtxConfig)
TESSERY_CONFIG_SECTION(AtxKeyConfig)
TESSERY_CONFIG_SECTION(AtxLedConfig)
TESSERY_CONFIG_SECTION(AudioConfig)
TESSERY_CONFIG_SECTION(StreamConfig)
TESSERY_CONFIG_SECTION(BitratePreset)
TESSERY_CONFIG_SECTION(WebConfig)
TESSERY_CONFIG_SECTION(ExtensionsConfig)
TESSERY_CONFIG_SECTION(TtydConfig)
TESSERY_CONFIG_SECTION(GostcConfig)
TESSERY_CONFIG_SECTION(EasytierConfig)
TESSERY_CONFIG_SECTION(RustDeskConfig)
TESSERY_CONFIG_SECTION(RtspConfig)
TESSERY_CONFIG_SECTION(RedfishConfig)
#undef TESSERY_CONFIG_SECTION

}  // namespace tessery::config
