#include "config/sections.hpp"

#include <gtest/gtest.h>

namespace tessery::config {
namespace {

TEST(SectionDefaults, WebAudioTtydAndHid) {
  auto web = default_web_config();
  EXPECT_TRUE(web.bind_addresses.empty());
  EXPECT_EQ(web.bind_address, "0.0.0.0");
  EXPECT_EQ(web.http_port, 8080);
  EXPECT_EQ(web.https_port, 8443);
  EXPECT_FALSE(web.https_enabled || web.ssl_cert_path || web.ssl_key_path);

  auto audio = default_audio_config();
  EXPECT_FALSE(audio.enabled);
  EXPECT_EQ(audio.device, "");
  EXPECT_EQ(audio.quality, "balanced");

  auto ttyd = default_ttyd_config();
  EXPECT_FALSE(ttyd.enabled);
  EXPECT_EQ(ttyd.shell, "/bin/bash");

  auto hid = default_hid_config();
  EXPECT_EQ(hid.backend, HidBackendKind::none);
  EXPECT_FALSE(hid.otg_udc);
  EXPECT_EQ(hid.otg_descriptor.vendor_id, 0x1d6b);
  EXPECT_EQ(hid.otg_descriptor.product_id, 0x0104);
  EXPECT_EQ(hid.otg_descriptor.manufacturer, "Tessery");
  EXPECT_EQ(hid.otg_descriptor.product, "Tessery USB Device");
  EXPECT_FALSE(hid.otg_descriptor.serial_number);
  EXPECT_EQ(hid.otg_profile, OtgHidProfile::full);
  EXPECT_EQ(hid.otg_endpoint_budget, OtgEndpointBudget::auto_);
  EXPECT_TRUE(hid.otg_functions.keyboard && hid.otg_functions.consumer &&
              hid.otg_functions.mouse_absolute && hid.otg_functions.mouse_relative);
  EXPECT_FALSE(hid.otg_keyboard_leds);
  EXPECT_EQ(hid.ch9329_port, "/dev/ttyUSB0");
  EXPECT_EQ(hid.ch9329_baudrate, 9600u);
  EXPECT_TRUE(hid.mouse_absolute);
}

}  // namespace
}  // namespace tessery::config
