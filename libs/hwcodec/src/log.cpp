#include "hwcodec/log.hpp"

#include "ffmpeg_api.hpp"
#include "utils/log.hpp"

// Only the level numbers; FFmpeg itself is reached through its module.
extern "C" {
#include <libavutil/log.h>
}

#include <cctype>
#include <charconv>
#include <string>

namespace tessery::hwcodec {
namespace {

constexpr std::string_view kTarget = "hwcodec";

std::optional<utils::LogLevel> codec_level(int level) {
  switch (level) {
    case kLogError: return utils::LogLevel::err;
    case kLogWarn: return utils::LogLevel::warn;
    case kLogInfo: return utils::LogLevel::info;
    case kLogDebug: return utils::LogLevel::debug;
    case kLogTrace: return utils::LogLevel::trace;
    default: return std::nullopt;
  }
}

bool is_unicode_space(std::string_view s, std::size_t i, std::size_t& len) {
  auto c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return true;
  auto starts = [&](std::string_view seq) { return s.substr(i).starts_with(seq); };
  // The non-ASCII white space of Unicode, in UTF-8.
  static constexpr std::string_view kSpaces[] = {
      "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
      "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87",
      "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9",
      "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (auto seq : kSpaces)
    if (starts(seq)) {
      len = seq.size();
      return true;
    }
  return false;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty() && is_unicode_space(s, 0, len)) s.remove_prefix(len);
  while (!s.empty()) {
    // Find the start of the last code point.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    if (!is_unicode_space(s, start, len) || start + len != s.size()) break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace

bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

void codec_log(int level, const char* text) {
  if (!text) return;
  std::string_view view{text};
  auto mapped = codec_level(level);
  if (!mapped || !is_utf8(view)) return;
  utils::forward_log(kTarget, *mapped, view);
}

void codec_log(int level, std::string_view tag, std::string_view text) {
  std::string line;
  line.reserve(tag.size() + text.size() + 3);
  line.append("[").append(tag).append("] ").append(text);
  codec_log(level, line.c_str());
}

int parse_ffmpeg_log_level(std::optional<std::string_view> value) {
  constexpr int kDefault = AV_LOG_ERROR;
  if (!value) return kDefault;
  std::string text{trim_unicode(*value)};
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (text.empty()) return kDefault;
  std::string_view digits = text;
  bool plus = digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  int number = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (!digits.empty() && !(plus && digits.front() == '-') && ec == std::errc{} &&
      end == digits.data() + digits.size())
    return number;
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"quiet", AV_LOG_QUIET},     {"panic", AV_LOG_PANIC},   {"fatal", AV_LOG_FATAL},
      {"error", AV_LOG_ERROR},     {"warning", AV_LOG_WARNING}, {"warn", AV_LOG_WARNING},
      {"info", AV_LOG_INFO},       {"verbose", AV_LOG_VERBOSE}, {"debug", AV_LOG_DEBUG},
      {"trace", AV_LOG_TRACE}};
  for (auto [name, level] : kNames)
    if (text == name) return level;
  return kDefault;
}

void init_ffmpeg_logging() { (void)ffmpeg_api(); }

}  // namespace tessery::hwcodec
