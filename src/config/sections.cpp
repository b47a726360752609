#include "config/sections.hpp"

namespace tessery::config {

// The member initialisers are the defaults; these name them where a section is missing.
WebConfig default_web_config() { return {}; }
AudioConfig default_audio_config() { return {}; }
TtydConfig default_ttyd_config() { return {}; }
OtgDescriptorConfig default_otg_descriptor_config() { return {}; }
HidConfig default_hid_config() { return {}; }

}  // namespace tessery::config
