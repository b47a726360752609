#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessery::otg {

/// Entry names of the UDC class directory, sorted; empty when there is none.
std::vector<std::string> list_udcs(const std::filesystem::path& udc_class);

/// MUSB controllers have five usable endpoints besides ep0.
bool is_musb_udc(std::string_view name);

/// True when every path exists; retries after 10 ms, doubling the pause up to 100 ms, until
/// `limit` has passed. Blocks.
bool wait_for_device_nodes(const std::vector<std::filesystem::path>& paths,
                           std::chrono::milliseconds limit);

/// Maps a gadget function directory "hid.usbN" to its node "<dev>/hidgN".
std::optional<std::filesystem::path> hid_function_dev_path(std::string_view function,
                                                           const std::filesystem::path& dev);

/// Leading and trailing white space removed.
std::string_view trim(std::string_view text);

}  // namespace tessery::otg
