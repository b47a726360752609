#include "config/sections.hpp"

#include "config/enum_texts.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <cstdlib>
#include <mutex>

namespace tessery::config {
namespace {

std::uint32_t uniform(std::uint32_t upper_bound) {
  static std::once_flag once;
  std::call_once(once, [] {
    // Only fails when no random source exists, where no secret could be made safely.
    if (sodium_init() < 0) std::abort();
  });
  return randombytes_uniform(upper_bound);
}

}  // namespace

std::string generate_rustdesk_id() {
  return fmt::format("{}", 100000000u + uniform(999999998u - 100000000u + 1u));
}

std::string random_alphanumeric_8() {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out(8, ' ');
  for (auto& c : out) c = kAlphabet[uniform(static_cast<std::uint32_t>(kAlphabet.size()))];
  return out;
}

std::uint32_t BitratePreset::bitrate_kbps() const {
  switch (kind) {
    case Kind::speed:
      return 1000;
    case Kind::balanced:
      return 4000;
    case Kind::quality:
      return 8000;
    case Kind::custom:
      return custom_kbps;
  }
  return 4000;
}

std::uint32_t BitratePreset::gop_size(std::uint32_t fps) const {
  switch (kind) {
    case Kind::speed:
      return fps / 2 > 15 ? fps / 2 : 15;
    case Kind::quality:
      return fps * 2;
    case Kind::balanced:
    case Kind::custom:
      return fps;
  }
  return fps;
}

std::string BitratePreset::display() const {
  switch (kind) {
    case Kind::speed:
      return "Speed (1 Mbps)";
    case Kind::balanced:
      return "Balanced (4 Mbps)";
    case Kind::quality:
      return "Quality (8 Mbps)";
    case Kind::custom:
      return fmt::format("Custom ({} kbps)", custom_kbps);
  }
  return {};
}

std::string BitratePreset::short_name() const {
  if (kind == Kind::custom) return fmt::format("Custom({})", custom_kbps);
  return std::string{texts::text_of(texts::kBitratePresetType, kind)};
}

// The member initialisers are the defaults; these name them where a section is missing.
WebConfig default_web_config() { return {}; }
AudioConfig default_audio_config() { return {}; }
TtydConfig default_ttyd_config() { return {}; }
OtgDescriptorConfig default_otg_descriptor_config() { return {}; }
HidConfig default_hid_config() { return {}; }
RustDeskConfig default_rustdesk_config() { return {}; }

std::string_view to_text(StreamMode v) { return texts::text_of(texts::kStreamMode, v); }
std::string_view stream_mode_name(StreamMode v) {
  return v == StreamMode::webrtc ? "WebRTC" : "Mjpeg";
}
std::string_view to_text(EncoderType v) { return texts::text_of(texts::kEncoderType, v); }
std::string_view to_text(HidBackendKind v) { return texts::text_of(texts::kHidBackend, v); }
std::string_view to_text(OtgHidProfile v) { return texts::text_of(texts::kOtgProfile, v); }
std::string_view to_text(OtgEndpointBudget v) {
  return texts::text_of(texts::kOtgEndpointBudget, v);
}
std::string_view to_text(AtxDriver v) { return texts::text_of(texts::kAtxDriver, v); }
std::string_view to_text(ActiveLevel v) { return texts::text_of(texts::kActiveLevel, v); }
std::string_view to_text(RtspCodec v) { return texts::text_of(texts::kRtspCodec, v); }
std::string_view to_text(ExtensionId v) { return texts::text_of(texts::kExtensionId, v); }

std::optional<StreamMode> parse_stream_mode(std::string_view t) {
  return texts::parse<StreamMode>(texts::kStreamMode, t);
}
std::optional<EncoderType> parse_encoder_type(std::string_view t) {
  return texts::parse<EncoderType>(texts::kEncoderType, t);
}
std::optional<HidBackendKind> parse_hid_backend(std::string_view t) {
  return texts::parse<HidBackendKind>(texts::kHidBackend, t);
}
std::optional<OtgHidProfile> parse_otg_profile(std::string_view t) {
  return texts::parse<OtgHidProfile>(texts::kOtgProfile, t);
}
std::optional<OtgEndpointBudget> parse_otg_endpoint_budget(std::string_view t) {
  return texts::parse<OtgEndpointBudget>(texts::kOtgEndpointBudget, t);
}
std::optional<AtxDriver> parse_atx_driver(std::string_view t) {
  return texts::parse<AtxDriver>(texts::kAtxDriver, t);
}
std::optional<ActiveLevel> parse_active_level(std::string_view t) {
  return texts::parse<ActiveLevel>(texts::kActiveLevel, t);
}
std::optional<RtspCodec> parse_rtsp_codec(std::string_view t) {
  return texts::parse<RtspCodec>(texts::kRtspCodec, t);
}

}  // namespace tessery::config
