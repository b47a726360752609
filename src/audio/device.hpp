#pragma once

#include "error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessery::audio {

/// Where discovery reads the sound cards; tests point both at a temporary tree.
struct AudioRoots {
  std::filesystem::path proc_asound = "/proc/asound";
  std::filesystem::path sys_class_sound = "/sys/class/sound";
  static AudioRoots under(const std::filesystem::path& prefix) {
    AudioRoots r;
    r.proc_asound = prefix / r.proc_asound.relative_path();
    r.sys_class_sound = prefix / r.sys_class_sound.relative_path();
    return r;
  }
};

/// One capture device of a sound card.
struct AudioDeviceInfo {
  std::string name;  // "hw:{card},{device}"
  std::string description;
  std::vector<std::uint32_t> sample_rates;
  std::vector<std::uint32_t> channels;
  std::optional<std::string> usb_bus;
  int card_index = 0;
  int device_index = 0;
  bool busy = false;  // held by our own running capture
  bool is_hdmi = false;
  bool is_capture = true;
  friend bool operator==(const AudioDeviceInfo&, const AudioDeviceInfo&) = default;
};

/// A card as /proc/asound/cards lists it, with the capture devices 0..7 it has.
struct SoundCard {
  int number = 0;
  std::string id;
  std::string name;
  std::string long_name;
  std::vector<int> capture_devices;
  friend bool operator==(const SoundCard&, const SoundCard&) = default;
};

/// The cards of /proc/asound/cards, in its order (capture devices not filled in).
std::vector<SoundCard> parse_proc_cards(std::string_view text);
/// Whether a card carries the target's sound: "hdmi", "capture" or "usb" in its long name.
bool is_hdmi_card(std::string_view long_name);
/// The USB port path ("1-1.2") among the components of a sysfs device link target.
std::optional<std::string> usb_bus_from_link(std::string_view target);

/// Blocking (opens each device to probe it). `in_use`: the device our running capture holds.
Result<std::vector<AudioDeviceInfo>> enumerate_capture_devices(
    const AudioRoots& roots, const std::optional<std::string>& in_use);
/// The HDMI-class device that offers 48 kHz stereo, else any such device, else the first one.
const AudioDeviceInfo* pick_default_device(const std::vector<AudioDeviceInfo>& devices);
/// Blocking: enumerates and picks; AudioError "No audio capture devices found" for none.
Result<AudioDeviceInfo> select_default_device(const AudioRoots& roots);

/// ALSA names can open plugins that read or write files, so only hardware names are opened:
/// "hw:CARD,DEV" or "plughw:CARD,DEV" (CARD a number or a card id, DEV a number).
bool is_hardware_device_name(std::string_view name);

}  // namespace tessery::audio
