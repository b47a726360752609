#pragma once

#include <string>
#include <string_view>

namespace tessery::utils {

/// `text` with every invalid UTF-8 sequence replaced by U+FFFD, as outside programs' output and
/// kernel-supplied names are shown.
std::string lossy_utf8(std::string_view text);

}  // namespace tessery::utils
