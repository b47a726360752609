/*
 * Checks how sound inputs are found and ranked: parsing the card list, telling HDMI inputs and USB
 * ports from names and links, filtering hardware device names, and enumerating devices to choose a
 * default. The text functions get literal strings; enumeration works on card files and PCMs that
 * the fake ALSA lays out under a temporary directory. A listed device has either been opened and
 * probed, or is the one the caller names as held by its own capture.
 */
#include "audio/device.hpp"

#include "fakes/fake_alsa.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tessery::audio {
namespace {

using testing::FakeAlsa;
using testing::FakePcm;

TEST(AudioDiscovery, ReadsProcCards) {
  auto cards = parse_proc_cards(
      " 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n"
      "                      HDA Intel PCH at 0xf7f10000 irq 32\n"
      " 1 [MS2109         ]: USB-Audio - MS2109\n"
      "                      MACROSILICON MS2109 at usb-0000:00:14.0-2, high speed\n");
  ASSERT_EQ(cards.size(), 2u);
  // The id loses the padding inside its brackets, and the name starts after the spaced dash, so
  // the dash in HDA-Intel does not split it. The long name is the second line without its indent.
  EXPECT_EQ(cards[0],
            (SoundCard{0, "PCH", "HDA Intel PCH", "HDA Intel PCH at 0xf7f10000 irq 32", {}}));
  EXPECT_EQ(cards[1].number, 1);
  EXPECT_EQ(cards[1].name, "MS2109");
  EXPECT_TRUE(parse_proc_cards("--- no soundcards ---\n").empty());
}

TEST(AudioDiscovery, ClassifiesTheTargetsSoundInputs) {
  struct Case {
    const char* long_name;
    bool hdmi;
  };
  // UsB shows that upper and lower case match alike, and that a USB card counts as an HDMI input
  // even when its name does not say so.
  for (auto c : {Case{"rockchip,hdmiin", true}, Case{"HDMI-In Capture card", true},
                 Case{"MACROSILICON MS2109 at usb-0000:00:14.0-2", true}, Case{"UsB Audio", true},
                 Case{"HDA Intel PCH at 0xf7f10000 irq 32", false}, Case{"", false}})
    EXPECT_EQ(is_hdmi_card(c.long_name), c.hdmi) << c.long_name;
}

TEST(AudioDiscovery, FindsTheUsbPortInTheDeviceLink) {
  // The port is what stands before the colon in the last component: 1-2:1.0 gives 1-2. The bus
  // entry usb1 further up must not be taken for it.
  EXPECT_EQ(usb_bus_from_link("../../../devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0"), "1-2");
  EXPECT_EQ(usb_bus_from_link("../../devices/platform/fdee0000.hdmirx"), std::nullopt);
  EXPECT_EQ(
      usb_bus_from_link("../../devices/platform/fc000000.usb/xhci-hcd.0.auto/usb3/3-1.4/3-1.4:1.1"),
      "3-1.4");
}

TEST(AudioDiscovery, AcceptsOnlyHardwareDeviceNames) {
  for (const char* ok : {"hw:0,0", "hw:1,7", "plughw:2,0", "hw:MS2109,0", "hw:rockchiphdmiin,0"})
    EXPECT_TRUE(is_hardware_device_name(ok)) << ok;
  // Each breaks the form of prefix, card, comma and device number: a missing or third field, a
  // trailing space, quotes, a negative number, or another ALSA name type such as file or plug.
  for (const char* bad :
       {"", "hw:", "hw:0", "hw:0,", "default", "file:'/tmp/x',raw", "hw:0,0,file", "plug:hw:0,0",
        "hw:0,0 ", "hw:'/etc',0", "null", "hw:-1,0", "sysdefault:0"})
    EXPECT_FALSE(is_hardware_device_name(bad)) << bad;
}

class AudioCards : public ::testing::Test {
 protected:
  test::TempDir dir;
  FakeAlsa alsa{dir.path()};
};

TEST_F(AudioCards, NoCardsListNothingAndSelectNothing) {
  alsa.install();
  auto roots = AudioRoots::under(dir.path());
  auto devices = enumerate_capture_devices(roots, std::nullopt);
  ASSERT_TRUE(devices);
  EXPECT_TRUE(devices->empty());
  auto chosen = select_default_device(roots);
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().message(), "Audio error: No audio capture devices found");
  // An absent directory means no cards, just like an empty list, and is not an error.
  EXPECT_TRUE(
      enumerate_capture_devices(AudioRoots::under(dir.path() / "absent"), std::nullopt)->empty());
}

TEST_F(AudioCards, ProbesEachCaptureDeviceAndPrefersTheHdmiInput) {
  alsa.add_card(0, "PCH", "HDA Intel PCH", "HDA Intel PCH at 0xf7f10000 irq 32", {0, 2});
  alsa.add(FakePcm{.name = "hw:0,0", .rates = {44100, 48000}, .channels = {2}});
  // Card 0 device 2 is listed but does not open: left out.
  alsa.add_card(1, "MS2109", "MS2109", "MACROSILICON MS2109 at usb-0000:00:14.0-2, high speed",
                {0});
  alsa.add(FakePcm{.name = "hw:1,0", .rates = {48000, 96000}, .channels = {1, 2}});
  alsa.link_card_device(1, "../../../devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0");
  alsa.install();
  auto roots = AudioRoots::under(dir.path());
  auto devices = enumerate_capture_devices(roots, std::nullopt);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 2u);
  const auto& pch = (*devices)[0];
  EXPECT_EQ(pch.name, "hw:0,0");
  EXPECT_EQ(pch.description, "HDA Intel PCH - Device 0");
  EXPECT_EQ(pch.sample_rates, (std::vector<std::uint32_t>{44100, 48000}));
  EXPECT_EQ(pch.channels, (std::vector<std::uint32_t>{2}));
  EXPECT_FALSE(pch.is_hdmi);
  EXPECT_EQ(pch.usb_bus, std::nullopt);
  const auto& usb = (*devices)[1];
  EXPECT_EQ(usb.name, "hw:1,0");
  EXPECT_EQ(usb.sample_rates, (std::vector<std::uint32_t>{48000, 96000}));
  EXPECT_EQ(usb.channels, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_TRUE(usb.is_hdmi);
  EXPECT_EQ(usb.usb_bus, "1-2");
  auto chosen = select_default_device(roots);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->name, "hw:1,0");

  // The device our own capture holds cannot be opened, and is still listed.
  alsa.set_fault("hw:1,0", "unplug");
  devices = enumerate_capture_devices(roots, std::string{"hw:1,0"});
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_TRUE((*devices)[1].busy);
  EXPECT_EQ((*devices)[1].description, "MS2109 - Device 0 (in use)");
  // The held device could not be probed, so preset rates are reported and not the 48000 and 96000
  // found above.
  EXPECT_EQ((*devices)[1].sample_rates, (std::vector<std::uint32_t>{44100, 48000}));
}

TEST(AudioDefault, FallsBackToTheFirstDevice) {
  // The mono input comes first and is marked HDMI, yet the stereo one wins, so two channels
  // outweigh both order and the HDMI mark. Left alone, the mono input is still taken.
  AudioDeviceInfo mono{.name = "hw:0,0", .sample_rates = {48000}, .channels = {1}, .is_hdmi = true};
  AudioDeviceInfo stereo{.name = "hw:1,0", .sample_rates = {48000}, .channels = {2}};
  EXPECT_EQ(pick_default_device({mono, stereo})->name, "hw:1,0");
  EXPECT_EQ(pick_default_device({mono})->name, "hw:0,0");
  EXPECT_EQ(pick_default_device({}), nullptr);
}

}  // namespace
}  // namespace tessery::audio
