#include "otg/udc.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>
#include <thread>

namespace tessery::otg {

namespace fs = std::filesystem;

std::vector<std::string> list_udcs(const fs::path& udc_class) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it{udc_class, ec}, end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::ranges::sort(names);
  return names;
}

bool is_musb_udc(std::string_view name) {
  std::string lower{name};
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("musb") != std::string::npos;  // also covers "musb-hdrc"
}

bool wait_for_device_nodes(const std::vector<fs::path>& paths, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(10);
  while (true) {
    std::error_code ec;
    if (std::ranges::all_of(paths, [&](const fs::path& p) { return fs::exists(p, ec); }))
      return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

std::optional<fs::path> hid_function_dev_path(std::string_view function, const fs::path& dev) {
  constexpr std::string_view prefix = "hid.usb";
  if (!function.starts_with(prefix)) return std::nullopt;
  auto digits = function.substr(prefix.size());
  unsigned n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size())
    return std::nullopt;
  return dev / ("hidg" + std::to_string(n));
}

std::string_view trim(std::string_view text) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace tessery::otg
