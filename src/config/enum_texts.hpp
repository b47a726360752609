#pragma once

#include "config/json_reader.hpp"
#include "config/sections.hpp"

#include <array>

// The accepted texts of each enumeration, in the order that unknown-variant messages list them.
// The first text of a value is the one written.
namespace tessery::config::texts {

template <class E>
constexpr std::uint8_t v(E e) {
  return static_cast<std::uint8_t>(e);
}

inline constexpr std::array<EnumText, 2> kStreamMode{{
    {"webrtc", v(StreamMode::webrtc)},
    {"mjpeg", v(StreamMode::mjpeg)},
}};

inline constexpr std::array<EnumText, 8> kEncoderType{{
    {"auto", v(EncoderType::auto_)},
    {"software", v(EncoderType::software)},
    {"vaapi", v(EncoderType::vaapi)},
    {"nvenc", v(EncoderType::nvenc)},
    {"qsv", v(EncoderType::qsv)},
    {"amf", v(EncoderType::amf)},
    {"rkmpp", v(EncoderType::rkmpp)},
    {"v4l2m2m", v(EncoderType::v4l2m2m)},
}};

inline constexpr std::array<EnumText, 4> kBitratePresetType{{
    {"Speed", v(BitratePreset::Kind::speed)},
    {"Balanced", v(BitratePreset::Kind::balanced)},
    {"Quality", v(BitratePreset::Kind::quality)},
    {"Custom", v(BitratePreset::Kind::custom)},
}};

inline constexpr std::array<EnumText, 3> kHidBackend{{
    {"otg", v(HidBackendKind::otg)},
    {"ch9329", v(HidBackendKind::ch9329)},
    {"none", v(HidBackendKind::none)},
}};

inline constexpr std::array<EnumText, 7> kOtgProfile{{
    {"full", v(OtgHidProfile::full)},
    {"full_no_msd", v(OtgHidProfile::full)},
    {"full_no_consumer", v(OtgHidProfile::full_no_consumer)},
    {"full_no_consumer_no_msd", v(OtgHidProfile::full_no_consumer)},
    {"legacy_keyboard", v(OtgHidProfile::legacy_keyboard)},
    {"legacy_mouse_relative", v(OtgHidProfile::legacy_mouse_relative)},
    {"custom", v(OtgHidProfile::custom)},
}};

inline constexpr std::array<EnumText, 4> kOtgEndpointBudget{{
    {"auto", v(OtgEndpointBudget::auto_)},
    {"five", v(OtgEndpointBudget::five)},
    {"six", v(OtgEndpointBudget::six)},
    {"unlimited", v(OtgEndpointBudget::unlimited)},
}};

inline constexpr std::array<EnumText, 4> kAtxDriver{{
    {"gpio", v(AtxDriver::gpio)},
    {"usbrelay", v(AtxDriver::usbrelay)},
    {"serial", v(AtxDriver::serial)},
    {"none", v(AtxDriver::none)},
}};

inline constexpr std::array<EnumText, 2> kActiveLevel{{
    {"high", v(ActiveLevel::high)},
    {"low", v(ActiveLevel::low)},
}};

inline constexpr std::array<EnumText, 2> kRtspCodec{{
    {"h264", v(RtspCodec::h264)},
    {"h265", v(RtspCodec::h265)},
}};

inline constexpr std::array<EnumText, 3> kExtensionId{{
    {"ttyd", v(ExtensionId::ttyd)},
    {"gostc", v(ExtensionId::gostc)},
    {"easytier", v(ExtensionId::easytier)},
}};

template <std::size_t N, class E>
constexpr std::string_view text_of(const std::array<EnumText, N>& table, E e) {
  for (auto& t : table)
    if (t.value == v(e)) return t.text;
  return {};
}

template <class E, std::size_t N>
constexpr std::optional<E> parse(const std::array<EnumText, N>& table, std::string_view text) {
  for (auto& t : table)
    if (t.text == text) return static_cast<E>(t.value);
  return std::nullopt;
}

}  // namespace tessery::config::texts
