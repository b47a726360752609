// The stored configuration document, as read at start-up and on import: the strict reader must
// refuse or accept any text, and what it accepts must write and read back as the same document.
#include "config/app_config.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text{reinterpret_cast<const char*>(data), size};
  auto config = tessery::config::deserialize_app_config(text);
  if (!config) return 0;
  auto again = tessery::config::deserialize_app_config(tessery::config::serialize_app_config(*config));
  if (!again || !(*again == *config)) std::abort();
  return 0;
}
