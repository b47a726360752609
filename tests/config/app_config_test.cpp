#include "config/app_config.hpp"

#include "support/regex.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tessery::config {
namespace {

// Two default documents differ only in the drawn RustDesk identity; tests pin it.
AppConfig pinned(AppConfig c) {
  c.rustdesk.device_id = "123456789";
  c.rustdesk.device_password = "abcdEFG8";
  return c;
}

AppConfig read_ok(std::string_view text) {
  auto c = deserialize_app_config(text);
  EXPECT_TRUE(c.has_value()) << text << " -> " << (c ? "" : c.error().message());
  return c ? *c : AppConfig{};
}

const std::string kDefaultDocument =
    R"({"initialized":false,)"
    R"("auth":{"session_timeout_secs":86400,"single_user_allow_multiple_sessions":false,"totp_enabled":false,"totp_secret":null},)"
    R"("video":{"device":null,"format":null,"width":1920,"height":1080,"fps":30,"quality":80},)"
    R"("hid":{"backend":"none","otg_udc":null,"otg_descriptor":{"vendor_id":7531,"product_id":260,"manufacturer":"Tessery","product":"Tessery USB Device","serial_number":null},"otg_profile":"full","otg_endpoint_budget":"auto","otg_functions":{"keyboard":true,"mouse_relative":true,"mouse_absolute":true,"consumer":true},"otg_keyboard_leds":false,"ch9329_port":"/dev/ttyUSB0","ch9329_baudrate":9600,"mouse_absolute":true},)"
    R"("msd":{"enabled":true,"msd_dir":""},)"
    R"("atx":{"enabled":false,"power":{"driver":"none","device":"","pin":0,"active_level":"high","baud_rate":9600},"reset":{"driver":"none","device":"","pin":0,"active_level":"high","baud_rate":9600},"led":{"enabled":false,"gpio_chip":"","gpio_pin":0,"inverted":false},"wol_interface":""},)"
    R"("audio":{"enabled":false,"device":"","quality":"balanced"},)"
    R"("stream":{"mode":"mjpeg","encoder":"auto","bitrate_preset":{"type":"Balanced"},"stun_server":null,"turn_server":null,"turn_username":null,"turn_password":null,"auto_pause_enabled":false,"auto_pause_delay_secs":10,"client_timeout_secs":30},)"
    R"("web":{"http_port":8080,"https_port":8443,"bind_addresses":[],"bind_address":"0.0.0.0","https_enabled":false,"ssl_cert_path":null,"ssl_key_path":null},)"
    R"("extensions":{"ttyd":{"enabled":false,"shell":"/bin/bash"},"gostc":{"enabled":false,"addr":"","tls":true},"easytier":{"enabled":false,"network_name":""}},)"
    R"("rustdesk":{"enabled":false,"rendezvous_server":"","relay_server":null,"relay_key":null,"device_id":"123456789","device_password":"abcdEFG8","public_key":null,"private_key":null,"signing_public_key":null,"signing_private_key":null,"uuid":null},)"
    R"("rtsp":{"enabled":false,"bind":"0.0.0.0","port":8554,"path":"live","allow_one_client":true,"codec":"h264","username":null,"password":null},)"
    R"("redfish":{"enabled":false}})";

TEST(AppConfigJson, DefaultDocumentIsOneCompactLineInMemberOrder) {
  EXPECT_EQ(serialize_app_config(pinned(AppConfig{})), kDefaultDocument);
  EXPECT_EQ(pinned(read_ok("{}")), pinned(AppConfig{}));
  EXPECT_EQ(pinned(read_ok(" \t\r\n{}\n \n")), pinned(AppConfig{}));
}

TEST(AppConfigJson, EveryMemberSurvivesAWriteAndARead) {
  AppConfig c;
  c.initialized = true;
  c.auth = {60, true, true, "JBSWY3DP"};
  c.video = {"/dev/video0", "YUYV", 1280, 720, 60, 95};
  c.hid.backend = HidBackendKind::otg;
  c.hid.otg_udc = "fe800000.usb";
  c.hid.otg_descriptor = {0xffff, 1, "Maker \"x\"", "Prod\\uct", "SN\n1"};
  c.hid.otg_profile = OtgHidProfile::custom;
  c.hid.otg_endpoint_budget = OtgEndpointBudget::unlimited;
  c.hid.otg_functions = {false, true, false, true};
  c.hid.otg_keyboard_leds = true;
  c.hid.ch9329_port = "/dev/ttyS3";
  c.hid.ch9329_baudrate = 115200;
  c.hid.mouse_absolute = false;
  c.msd = {false, "/srv/msd"};
  c.atx.enabled = true;
  c.atx.power = {AtxDriver::serial, "/dev/ttyUSB1", 2, ActiveLevel::low, 115200};
  c.atx.reset = {AtxDriver::gpio, "/dev/gpiochip0", 4294967295u, ActiveLevel::high, 0};
  c.atx.led = {true, "/dev/gpiochip1", 7, true};
  c.atx.wol_interface = "eth0";
  c.audio = {true, "hw:1,0", "loud"};
  c.stream = {StreamMode::webrtc,
              EncoderType::v4l2m2m,
              BitratePreset::custom(2500),
              "stun:s:3478",
              "turns:t",
              "u",
              "p\x01\x1f",
              true,
              18446744073709551615ull,
              0};
  c.web = {0, 65535, {"127.0.0.1", "::1", "127.0.0.1"}, "::", true, "", "/k.pem"};
  c.extensions.ttyd = {true, "/bin/sh"};
  c.extensions.gostc = {true, "gostc.example:443", "key", false};
  c.extensions.easytier = {true, "net", "secret", {"", "tcp://peer:11010"}, ""};
  c.rustdesk = {true, "rs.example", "",    "key=", "987654321", "pässwörd",
                "pk", "sk",         "spk", "ssk",  "u"};
  c.rtsp = {true, "127.0.0.1", 554, "cam", false, RtspCodec::h265, "user", ""};
  c.redfish.enabled = true;
  auto text = serialize_app_config(c);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find(R"("p\u0001\u001f")"), std::string::npos);
  EXPECT_NE(text.find(R"("SN\n1")"), std::string::npos);
  EXPECT_NE(text.find("\"pässwörd\""), std::string::npos);
  EXPECT_EQ(read_ok(text), c);
}

// Reading: defaults for what is missing, aliases, skipped keys, and members left out when empty.
struct ReadCase {
  const char* name;
  std::string input;
  std::function<std::string(const AppConfig&)> section;
  std::string written;
};

class AppConfigRead : public testing::TestWithParam<ReadCase> {};

TEST_P(AppConfigRead, ReadsAndWritesBack) {
  auto& p = GetParam();
  EXPECT_EQ(p.section(read_ok(p.input)), p.written) << p.input;
}

std::string hid_with(std::string_view replace_from, std::string_view replace_to) {
  std::string s = to_json(HidConfig{});
  s.replace(s.find(replace_from), replace_from.size(), replace_to);
  return s;
}

auto hid = [](const AppConfig& c) { return to_json(c.hid); };
auto video = [](const AppConfig& c) { return to_json(c.video); };
auto stream_preset = [](const AppConfig& c) { return to_json(c.stream.bitrate_preset); };
auto web = [](const AppConfig& c) { return to_json(c.web); };
auto rtsp = [](const AppConfig& c) { return to_json(c.rtsp); };
auto extensions = [](const AppConfig& c) { return to_json(c.extensions); };
auto atx = [](const AppConfig& c) { return to_json(c.atx); };
auto msd = [](const AppConfig& c) { return to_json(c.msd); };

INSTANTIATE_TEST_SUITE_P(
    Cases, AppConfigRead,
    testing::Values(
        ReadCase{"OnlyBackend", R"({"hid":{"backend":"otg"}})", hid,
                 hid_with("\"none\"", "\"otg\"")},
        ReadCase{"ProfileAliasFull", R"({"hid":{"otg_profile":"full_no_msd"}})", hid,
                 to_json(HidConfig{})},
        ReadCase{"ProfileAliasNoConsumer", R"({"hid":{"otg_profile":"full_no_consumer_no_msd"}})",
                 hid, hid_with("\"full\"", "\"full_no_consumer\"")},
        ReadCase{"FunctionsDefaultTrue", R"({"hid":{"otg_functions":{"keyboard":false}}})", hid,
                 hid_with(R"("keyboard":true)", R"("keyboard":false)")},
        ReadCase{
            "DescriptorWithoutSerial",
            R"({"hid":{"otg_descriptor":{"vendor_id":65535,"product_id":0,"manufacturer":"M","product":"P"}}})",
            hid,
            hid_with(
                R"(7531,"product_id":260,"manufacturer":"Tessery","product":"Tessery USB Device")",
                R"(65535,"product_id":0,"manufacturer":"M","product":"P")")},
        ReadCase{"UdcNull", R"({"hid":{"otg_udc":null,"ch9329_baudrate":12345}})", hid,
                 hid_with("9600", "12345")},
        ReadCase{
            "CaseDifferentKeyIsUnknown", R"({"Video":{"width":1},"video":{"width":4294967295}})",
            video,
            R"({"device":null,"format":null,"width":4294967295,"height":1080,"fps":30,"quality":80})"},
        ReadCase{
            "UnknownNestedValuesSkipped",
            R"({"x":[1,{"a":[null,true,-2.5e3,"\u00e9\ud83d\ude00"]}],"atx":{"y":[[]],"enabled":true}})",
            atx,
            R"({"enabled":true,"power":{"driver":"none","device":"","pin":0,"active_level":"high","baud_rate":9600},"reset":{"driver":"none","device":"","pin":0,"active_level":"high","baud_rate":9600},"led":{"enabled":false,"gpio_chip":"","gpio_pin":0,"inverted":false},"wol_interface":""})"},
        ReadCase{
            "AtxButtonDefaults", R"({"atx":{"power":{"driver":"usbrelay"}}})",
            [](const AppConfig& c) { return to_json(c.atx.power); },
            R"({"driver":"usbrelay","device":"","pin":0,"active_level":"high","baud_rate":9600})"},
        ReadCase{"EmptyMsd", R"({"msd":{}})", msd, R"({"enabled":true,"msd_dir":""})"},
        ReadCase{"PresetValueBeforeType",
                 R"({"stream":{"bitrate_preset":{"value":2500,"type":"Custom"}}})", stream_preset,
                 R"({"type":"Custom","value":2500})"},
        ReadCase{"PresetNullValue",
                 R"({"stream":{"bitrate_preset":{"type":"Speed","value":null,"x":1}}})",
                 stream_preset, R"({"type":"Speed"})"},
        ReadCase{"PresetPositional", R"({"stream":{"bitrate_preset":["Quality",null]}})",
                 stream_preset, R"({"type":"Quality"})"},
        ReadCase{"PresetPositionalCustom", R"({"stream":{"bitrate_preset":["Custom",4294967295]}})",
                 stream_preset, R"({"type":"Custom","value":4294967295})"},
        ReadCase{
            "EmptyAndNullOptionalTexts",
            R"({"web":{"ssl_cert_path":"","ssl_key_path":null,"bind_addresses":["1.2.3.4","1.2.3.4"]}})",
            web,
            R"({"http_port":8080,"https_port":8443,"bind_addresses":["1.2.3.4","1.2.3.4"],"bind_address":"0.0.0.0","https_enabled":false,"ssl_cert_path":"","ssl_key_path":null})"},
        ReadCase{
            "PositionalRecord", R"({"rtsp":[false,"127.0.0.1"]})", rtsp,
            R"({"enabled":false,"bind":"127.0.0.1","port":8554,"path":"live","allow_one_client":true,"codec":"h264","username":null,"password":null})"},
        ReadCase{
            "MembersLeftOutWhenEmpty",
            R"({"extensions":{"gostc":{"addr":"a","key":""},"easytier":{"peer_urls":[""],"virtual_ip":"","network_secret":""}}})",
            extensions,
            R"({"ttyd":{"enabled":false,"shell":"/bin/bash"},"gostc":{"enabled":false,"addr":"a","tls":true},"easytier":{"enabled":false,"network_name":"","peer_urls":[""],"virtual_ip":""}})"},
        ReadCase{"UnknownRedfishKey", R"({"redfish":{"enabled":true,"extra":{}}})",
                 [](const AppConfig& c) { return to_json(c.redfish); }, R"({"enabled":true})"}),
    [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

// Every message kind of the reader, with its position.
struct ErrorCase {
  const char* name;
  std::string input;
  std::string message;
};

class AppConfigReadError : public testing::TestWithParam<ErrorCase> {};

TEST_P(AppConfigReadError, GivesTheMessageWithItsPosition) {
  auto& p = GetParam();
  auto c = deserialize_app_config(p.input);
  ASSERT_FALSE(c.has_value()) << p.input;
  EXPECT_EQ(c.error().kind(), AppError::Kind::config);
  EXPECT_EQ(c.error().message(), "Configuration error: " + p.message) << p.input;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppConfigReadError,
    testing::Values(
        ErrorCase{"NullSection", R"({"video":null})",
                  "invalid type: null, expected struct VideoConfig at line 1 column 13"},
        ErrorCase{"RootNotARecord", "5",
                  "invalid type: integer `5`, expected struct AppConfig at line 1 column 1"},
        ErrorCase{"StringForBool", R"({"initialized":"true"})",
                  "invalid type: string \"true\", expected a boolean at line 1 column 21"},
        ErrorCase{"NullForBool", R"({"initialized":null})",
                  "invalid type: null, expected a boolean at line 1 column 19"},
        ErrorCase{"SectionGivenAsArrayOfWrongType", R"({"auth":{"totp_secret":5}})",
                  "invalid type: integer `5`, expected a string at line 1 column 24"},
        ErrorCase{"ListOfWrongType", R"({"web":{"bind_addresses":"::"}})",
                  "invalid type: string \"::\", expected a sequence at line 1 column 29"},
        ErrorCase{"Float", R"({"video":{"width":1920.0}})",
                  "invalid type: floating point `1920.0`, expected u32 at line 1 column 24"},
        ErrorCase{"QuotedNumber", R"({"video":{"width":"1920"}})",
                  "invalid type: string \"1920\", expected u32 at line 1 column 24"},
        ErrorCase{"Negative", R"({"video":{"width":-1}})",
                  "invalid value: integer `-1`, expected u32 at line 1 column 20"},
        ErrorCase{"TooWide16", R"({"hid":{"otg_descriptor":{"vendor_id":65536}}})",
                  "invalid value: integer `65536`, expected u16 at line 1 column 43"},
        ErrorCase{"TooWide32",
                  R"({"stream":{"bitrate_preset":{"type":"Custom","value":4294967296}}})",
                  "invalid value: integer `4294967296`, expected u32 at line 1 column 63"},
        ErrorCase{
            "UnknownVariant", R"({"hid":{"backend":"usb"}})",
            "unknown variant `usb`, expected one of `otg`, `ch9329`, `none` at line 1 column 23"},
        ErrorCase{"UnknownVariantOfTwo", R"({"stream":{"mode":"WebRTC"}})",
                  "unknown variant `WebRTC`, expected `webrtc` or `mjpeg` at line 1 column 26"},
        ErrorCase{
            "UnknownProfileListsAliases", R"({"hid":{"otg_profile":"Full"}})",
            "unknown variant `Full`, expected one of `full`, `full_no_msd`, `full_no_consumer`, "
            "`full_no_consumer_no_msd`, `legacy_keyboard`, `legacy_mouse_relative`, `custom` "
            "at line 1 column 28"},
        ErrorCase{
            "UnknownPresetType", R"({"stream":{"bitrate_preset":{"type":"balanced"}}})",
            "unknown variant `balanced`, expected one of `Speed`, `Balanced`, `Quality`, `Custom` "
            "at line 1 column 46"},
        ErrorCase{
            "UnknownDriver", R"({"atx":{"reset":{"driver":"USBRELAY"}}})",
            "unknown variant `USBRELAY`, expected one of `gpio`, `usbrelay`, `serial`, `none` at "
            "line 1 column 36"},
        ErrorCase{"DuplicateSection", R"({"auth":{},"auth":{}})",
                  "duplicate field `auth` at line 1 column 17"},
        ErrorCase{"DuplicateMember", R"({"atx":{"power":{"baud_rate":1,"baud_rate":2}}})",
                  "duplicate field `baud_rate` at line 1 column 42"},
        ErrorCase{"DuplicatePresetType",
                  R"({"stream":{"bitrate_preset":{"type":"Speed","type":"Speed"}}})",
                  "duplicate field `type` at line 1 column 50"},
        ErrorCase{"MissingRequired", R"({"hid":{"otg_descriptor":{}}})",
                  "missing field `vendor_id` at line 1 column 27"},
        ErrorCase{"MissingCustomValue", R"({"stream":{"bitrate_preset":{"type":"Custom"}}})",
                  "missing field `value` at line 1 column 45"},
        ErrorCase{"MissingPresetType", R"({"stream":{"bitrate_preset":{"value":5}}})",
                  "missing field `type` at line 1 column 39"},
        ErrorCase{"UnitPresetWithValue",
                  R"({"stream":{"bitrate_preset":{"type":"Balanced","value":5}}})",
                  "invalid type: integer `5`, expected unit variant BitratePreset::Balanced at "
                  "line 1 column 56"},
        ErrorCase{"ShortPositionalDescriptor", R"({"hid":{"otg_descriptor":[1,2,"a","b"]}})",
                  "invalid length 4, expected struct OtgDescriptorConfig with 5 elements at line 1 "
                  "column 38"},
        ErrorCase{"SurplusElement", R"({"redfish":[true,1]})",
                  "trailing characters at line 1 column 18"},
        ErrorCase{"TrailingDocument", "{} {}", "trailing characters at line 1 column 4"},
        ErrorCase{"PositionOnLaterLine", "{\n  \"video\": null\n}",
                  "invalid type: null, expected struct VideoConfig at line 2 column 15"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

TEST(AppConfigJson, MalformedTextIsAnErrorWithAPosition) {
  for (std::string_view text : {R"({"video":)", R"({"video" {}})", R"({"a":"unterminated)", "{,}",
                                "", R"({"a":01})", "[true,]", "{\"a\":\"\x01\"}"}) {
    auto c = deserialize_app_config(text);
    ASSERT_FALSE(c.has_value()) << text;
    EXPECT_TRUE(std::regex_search(c.error().message(), std::regex{" at line \\d+ column \\d+$"}))
        << c.error().message();
  }
}

TEST(AppConfigJson, DeepNestingInAnUnknownKeyIsRefusedNotRecursedInto) {
  std::string text = R"({"x":)" + std::string(100000, '[');
  auto c = deserialize_app_config(text);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(),
            "Configuration error: recursion limit exceeded at line 1 column 132");
}

TEST(RustDeskDefaults, MissingIdentityIsDrawnAtEachRead) {
  std::regex id{"[1-9][0-9]{8}"}, password{"[a-zA-Z0-9]{8}"};
  auto a = read_ok(R"({"rustdesk":{}})").rustdesk;
  auto b = read_ok(R"({"rustdesk":{}})").rustdesk;
  EXPECT_TRUE(std::regex_match(a.device_id, id) && std::regex_match(a.device_password, password));
  EXPECT_NE(a.device_id + a.device_password, b.device_id + b.device_password);
  EXPECT_FALSE(a.enabled || a.relay_server || a.relay_key || a.public_key || a.uuid);
  auto kept = read_ok(R"({"rustdesk":{"device_id":"123456789","relay_server":""}})").rustdesk;
  EXPECT_EQ(kept.device_id, "123456789");
  EXPECT_EQ(kept.relay_server, "");
  EXPECT_TRUE(std::regex_match(kept.device_password, password));
  for (int i = 0; i < 1000; ++i) {
    auto n = std::stoul(generate_rustdesk_id());
    ASSERT_GE(n, 100000000u);
    ASSERT_LE(n, 999999998u);
  }
}

TEST(BitratePreset, RatesKeyFrameIntervalsAndTexts) {
  struct Row {
    BitratePreset preset;
    std::uint32_t kbps, gop30, gop60;
    const char* display;
    const char* short_name;
  };
  for (auto& r :
       {Row{BitratePreset::speed(), 1000, 15, 30, "Speed (1 Mbps)", "Speed"},
        Row{BitratePreset::balanced(), 4000, 30, 60, "Balanced (4 Mbps)", "Balanced"},
        Row{BitratePreset::quality(), 8000, 60, 120, "Quality (8 Mbps)", "Quality"},
        Row{BitratePreset::custom(2500), 2500, 30, 60, "Custom (2500 kbps)", "Custom(2500)"}}) {
    EXPECT_EQ(r.preset.bitrate_kbps(), r.kbps);
    EXPECT_EQ(r.preset.gop_size(30), r.gop30);
    EXPECT_EQ(r.preset.gop_size(60), r.gop60);
    EXPECT_EQ(r.preset.display(), r.display);
    EXPECT_EQ(r.preset.short_name(), r.short_name);
  }
}

TEST(EnumerationTexts, CanonicalTextsAndAliases) {
  EXPECT_EQ(to_text(ExtensionId::ttyd), "ttyd");
  EXPECT_EQ(to_text(ExtensionId::easytier), "easytier");
  EXPECT_EQ(to_text(EncoderType::auto_), "auto");
  EXPECT_EQ(stream_mode_name(StreamMode::webrtc), "WebRTC");
  EXPECT_EQ(parse_otg_profile("full_no_msd"), OtgHidProfile::full);
  EXPECT_EQ(to_text(OtgHidProfile::full_no_consumer), "full_no_consumer");
  EXPECT_EQ(parse_hid_backend("CH9329"), std::nullopt);
  EXPECT_EQ(serialize_otg_endpoint_budget(OtgEndpointBudget::auto_), "auto");
}

}  // namespace
}  // namespace tessery::config
