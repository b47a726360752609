#include "audio/device.hpp"

#include "audio/capture.hpp"
#include "utils/log.hpp"

#include <alsa/asoundlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace tessery::audio {
namespace {

namespace fs = std::filesystem;

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::audio::device");
  return *logger;
}

std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string lower(std::string_view s) {
  std::string out{s};
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool all_digits(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

struct PcmClose {
  void operator()(snd_pcm_t* p) const noexcept { snd_pcm_close(p); }
};
struct HwParamsFree {
  void operator()(snd_pcm_hw_params_t* p) const noexcept { snd_pcm_hw_params_free(p); }
};

// Opened without blocking: a device held by another program answers EBUSY instead of waiting.
bool probe(const std::string& name, AudioDeviceInfo& info) {
  snd_pcm_t* raw = nullptr;
  if (snd_pcm_open(&raw, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0) return false;
  std::unique_ptr<snd_pcm_t, PcmClose> pcm{raw};
  snd_pcm_hw_params_t* hw_raw = nullptr;
  if (snd_pcm_hw_params_malloc(&hw_raw) < 0) return true;
  std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree> hw{hw_raw};
  if (snd_pcm_hw_params_any(pcm.get(), hw.get()) < 0) return true;
  for (unsigned rate : {8000u, 16000u, 22050u, 44100u, 48000u, 96000u})
    if (snd_pcm_hw_params_test_rate(pcm.get(), hw.get(), rate, 0) == 0)
      info.sample_rates.push_back(rate);
  for (unsigned ch = 1; ch <= 8; ++ch)
    if (snd_pcm_hw_params_test_channels(pcm.get(), hw.get(), ch) == 0) info.channels.push_back(ch);
  return true;
}

std::vector<int> capture_devices_of(const fs::path& card_dir) {
  std::vector<int> devices;
  for (int d = 0; d < 8; ++d) {
    std::error_code ec;
    if (fs::exists(card_dir / fmt::format("pcm{}c", d), ec)) devices.push_back(d);
  }
  return devices;
}

bool offers_48k_stereo(const AudioDeviceInfo& d) {
  return std::ranges::find(d.sample_rates, 48000u) != d.sample_rates.end() &&
         std::ranges::find(d.channels, 2u) != d.channels.end();
}

}  // namespace

std::vector<SoundCard> parse_proc_cards(std::string_view text) {
  std::vector<SoundCard> cards;
  std::istringstream in{std::string{text}};
  std::string line;
  while (std::getline(in, line)) {
    auto t = trim(line);
    auto open = t.find('[');
    auto close = t.find("]:");
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
      // The line after a card's first line holds its long name.
      if (!cards.empty() && cards.back().long_name.empty()) cards.back().long_name = std::string{t};
      continue;
    }
    auto number = trim(t.substr(0, open));
    if (!all_digits(number)) continue;
    SoundCard card;
    card.number = std::stoi(std::string{number});
    card.id = std::string{trim(t.substr(open + 1, close - open - 1))};
    auto rest = trim(t.substr(close + 2));
    auto dash = rest.find(" - ");
    card.name = std::string{dash == std::string_view::npos ? rest : trim(rest.substr(dash + 3))};
    cards.push_back(std::move(card));
  }
  for (auto& c : cards)
    if (c.long_name.empty()) c.long_name = c.name;
  return cards;
}

bool is_hdmi_card(std::string_view long_name) {
  auto l = lower(long_name);
  return l.find("hdmi") != std::string::npos || l.find("capture") != std::string::npos ||
         l.find("usb") != std::string::npos;
}

std::optional<std::string> usb_bus_from_link(std::string_view target) {
  std::size_t start = 0;
  while (start <= target.size()) {
    auto end = target.find('/', start);
    auto part =
        target.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.find('-') != std::string_view::npos && part.find(':') == std::string_view::npos &&
        !part.empty() && std::isdigit(static_cast<unsigned char>(part.front())))
      return std::string{part};
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

Result<std::vector<AudioDeviceInfo>> enumerate_capture_devices(
    const AudioRoots& roots, const std::optional<std::string>& in_use) {
  route_alsa_messages();
  std::vector<AudioDeviceInfo> devices;
  std::ifstream file{roots.proc_asound / "cards"};
  // Without /proc/asound the kernel has no sound support: no cards, not a failure.
  if (!file) return devices;
  std::stringstream text;
  text << file.rdbuf();
  for (auto& card : parse_proc_cards(text.str())) {
    log().debug("Found audio card {}: {}", card.number, card.long_name);
    bool hdmi = is_hdmi_card(card.long_name);
    std::error_code ec;
    auto link =
        fs::read_symlink(roots.sys_class_sound / fmt::format("card{}", card.number) / "device", ec);
    auto usb_bus = ec ? std::nullopt : usb_bus_from_link(link.string());
    for (int d : capture_devices_of(roots.proc_asound / fmt::format("card{}", card.number))) {
      AudioDeviceInfo info;
      info.name = fmt::format("hw:{},{}", card.number, d);
      info.card_index = card.number;
      info.device_index = d;
      info.is_hdmi = hdmi;
      info.usb_bus = usb_bus;
      if (probe(info.name, info)) {
        info.description = fmt::format("{} - Device {}", card.name, d);
      } else if (in_use && *in_use == info.name) {
        log().debug("Device {} is busy (in use by us), adding with default caps", info.name);
        info.description = fmt::format("{} - Device {} (in use)", card.name, d);
        info.sample_rates = {44100, 48000};
        info.channels = {2};
        info.busy = true;
      } else {
        continue;
      }
      devices.push_back(std::move(info));
    }
  }
  log().debug("Found {} audio capture devices", devices.size());
  return devices;
}

const AudioDeviceInfo* pick_default_device(const std::vector<AudioDeviceInfo>& devices) {
  for (const auto& d : devices)
    if (d.is_hdmi && offers_48k_stereo(d)) return &d;
  for (const auto& d : devices)
    if (offers_48k_stereo(d)) return &d;
  return devices.empty() ? nullptr : &devices.front();
}

Result<AudioDeviceInfo> select_default_device(const AudioRoots& roots) {
  auto devices = enumerate_capture_devices(roots, std::nullopt);
  if (!devices) return fail(devices.error());
  const auto* chosen = pick_default_device(*devices);
  if (!chosen) return fail(AppError::audio("No audio capture devices found"));
  if (chosen->is_hdmi && offers_48k_stereo(*chosen))
    log().info("Selected HDMI audio device: {}", chosen->name);
  else if (offers_48k_stereo(*chosen))
    log().info("Selected audio device: {}", chosen->name);
  else
    log().warn("Using fallback audio device: {} (may not support optimal settings)", chosen->name);
  return *chosen;
}

bool is_hardware_device_name(std::string_view name) {
  if (name.starts_with("plughw:")) name.remove_prefix(4);
  if (!name.starts_with("hw:")) return false;
  name.remove_prefix(3);
  auto comma = name.find(',');
  if (comma == std::string_view::npos) return false;
  auto card = name.substr(0, comma);
  auto dev = name.substr(comma + 1);
  bool card_ok = all_digits(card) || (!card.empty() && card.size() <= 32 &&
                                      std::isalpha(static_cast<unsigned char>(card[0])) &&
                                      std::all_of(card.begin(), card.end(), [](unsigned char c) {
                                        return std::isalnum(c) || c == '_';
                                      }));
  return card_ok && all_digits(dev) && dev.size() <= 3 && card.size() <= 32;
}

}  // namespace tessery::audio
