#include "update/manifest.hpp"
#include "update/http_client.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>

namespace tessery::update {
namespace {

TEST(Versions, ParseAndErrorTexts) {
  struct Case {
    const char* text;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {"1.2.3", ""},
      {"01.2.3", ""},
      {"18446744073709551615.0.0", ""},
      {"1.2", "Internal error: Invalid version 1.2, expected x.x.x"},
      {"1.2.3.4", "Internal error: Invalid version 1.2.3.4, expected x.x.x"},
      {"", "Internal error: Invalid version , expected x.x.x"},
      {"1..3", "Internal error: Invalid version 1..3, expected numeric x.x.x"},
      {"v1.2.3", "Internal error: Invalid version v1.2.3, expected numeric x.x.x"},
      {"1.2.3-rc1", "Internal error: Invalid version 1.2.3-rc1, expected numeric x.x.x"},
      {"+1.2.3", "Internal error: Invalid version +1.2.3, expected numeric x.x.x"},
      {" 1.2.3", "Internal error: Invalid version  1.2.3, expected numeric x.x.x"},
      {"18446744073709551616.0.0",
       "Internal error: Invalid version component 18446744073709551616: number too large to fit "
       "in target type"},
      // The first failing part decides.
      {"x.18446744073709551616.0",
       "Internal error: Invalid version x.18446744073709551616.0, "
       "expected numeric x.x.x"},
  };
  for (const auto& c : cases) {
    auto v = validate_version(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(v) << c.text;
      EXPECT_EQ(*v, c.text);
    } else {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().message(), c.error);
    }
  }
}

TEST(Versions, CompareNumerically) {
  EXPECT_EQ(*compare_versions("1.10.0", "1.9.9"), std::strong_ordering::greater);
  EXPECT_EQ(*compare_versions("1.2.3", "1.02.3"), std::strong_ordering::equal);
  EXPECT_EQ(*compare_versions("0.2.2", "0.10.0"), std::strong_ordering::less);
  EXPECT_EQ(compare_versions("1.2", "x").error().message(),
            "Internal error: Invalid version 1.2, expected x.x.x");
}

TEST(CurrentVersion, FromTheEnvironmentUnlessBlank) {
  ::setenv("ONDREL_UPDATE_CURRENT_VERSION", "   ", 1);
  EXPECT_EQ(current_version(), "0.2.2");
  ::setenv("ONDREL_UPDATE_CURRENT_VERSION", " 1.0.0", 1);
  EXPECT_EQ(current_version(), " 1.0.0");  // as given, so it fails as a version
  ::unsetenv("ONDREL_UPDATE_CURRENT_VERSION");
  EXPECT_EQ(current_version(), "0.2.2");
}

std::string release(const char* version, const char* channel, const char* extra = "") {
  return fmt::format(R"({{"version":"{}","channel":"{}","published_at":"2026-01-0{}"{}}})", version,
                     channel, version[2], extra);
}

TEST(Manifests, DocumentsAreReadWholeOrRejected) {
  auto channels = parse_channels_manifest(R"({"beta":"1.1.0","x":1,"stable":"1.0.0"})");
  ASSERT_TRUE(channels);
  EXPECT_EQ(channels->latest(UpdateChannel::stable), "1.0.0");
  EXPECT_EQ(channels->latest(UpdateChannel::beta), "1.1.0");
  EXPECT_EQ(parse_channels_manifest(R"(["1.0.0","2.0.0"])")->beta, "2.0.0");

  auto releases =
      parse_releases_manifest(R"({"releases":[)" + release("1.0.0", "stable") + "," +
                              R"(["1.1.0","beta","2026-02-01",["a","b"],{"k":["u","S",0]}]]})");
  ASSERT_TRUE(releases) << releases.error();
  ASSERT_EQ(releases->releases.size(), 2u);
  EXPECT_TRUE(releases->releases[0].notes.empty());
  EXPECT_TRUE(releases->releases[0].artifacts.empty());
  EXPECT_EQ(releases->releases[1].notes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*releases->releases[1].artifact("k"), (ArtifactInfo{"u", "S", 0}));

  const char* rejected[] = {
      R"({"stable":"1.0.0"})",
      R"({"stable":"1.0.0","beta":"1.0.0","stable":"2.0.0"})",
      R"(["1.0.0"])",
      R"({"stable":1,"beta":"1.0.0"})",
      "{",
  };
  for (auto text : rejected) EXPECT_FALSE(parse_channels_manifest(text)) << text;
  for (auto channel : {"nightly", "Stable"}) {
    auto bad = parse_releases_manifest(R"({"releases":[)" + release("1.0.0", channel) + "]}");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(),
              fmt::format("unknown variant `{}`, expected `stable` or `beta`", channel));
  }
  const std::string bad_releases[] = {
      R"({})",
      R"({"releases":[{"version":"1.0.0","channel":"beta"}]})",
      R"({"releases":[)" +
          release("1.0.0", "beta", R"(,"artifacts":{"k":{"url":"u","sha256":"s","size":-1}})") +
          "]}",
      R"({"releases":[)" +
          release("1.0.0", "beta", R"(,"artifacts":{"k":{"url":"u","sha256":"s"}})") + "]}",
      R"({"releases":[)" + release("1.0.0", "beta", R"(,"notes":"one line")") + "]}",
  };
  for (const auto& text : bad_releases) EXPECT_FALSE(parse_releases_manifest(text)) << text;
}

ReleasesManifest releases_of(std::initializer_list<std::pair<const char*, UpdateChannel>> list) {
  ReleasesManifest m;
  for (auto [v, c] : list) m.releases.push_back({v, c, std::string{"at "} + v, {v}, {}});
  return m;
}

TEST(Selection, NotesBetweenAreTheChannelsReleasesInOrder) {
  using enum UpdateChannel;
  auto m = releases_of({{"1.2.0", stable},
                        {"1.0.0", stable},
                        {"1.1.0", stable},
                        {"1.3.0", stable},
                        {"1.1.5", beta},
                        {"bad", stable},
                        {"1.01.0", stable}});
  auto notes = notes_between(m, stable, *parse_version("1.0.0"), *parse_version("1.2.0"));
  std::vector<std::string> versions;
  for (const auto& n : notes) versions.push_back(n.version);
  // 1.1.0 and 1.01.0 are equal numbers: document order stays.
  EXPECT_EQ(versions, (std::vector<std::string>{"1.1.0", "1.01.0", "1.2.0"}));
  EXPECT_EQ(notes[0].published_at, "at 1.1.0");
}

TEST(Selection, UpgradeTargetErrors) {
  using enum UpdateChannel;
  auto m = releases_of({{"1.2.3", stable}, {"2.0.0", beta}});
  m.releases[0].artifacts.emplace_back(std::string{target_triple()}, ArtifactInfo{"bin", "h", 3});
  auto chosen = select_upgrade_target(m, "1.2.3", "1.0.0");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->artifact.url, "bin");
  EXPECT_EQ(select_upgrade_target(m, "1.0.0", "1.0.0").error().message(),
            "Bad request: Target version 1.0.0 must be greater than current version 1.0.0");
  EXPECT_EQ(select_upgrade_target(m, "1.02.3", "1.0.0").error().message(),
            "Not found: Release 1.02.3 not found");
  EXPECT_EQ(select_upgrade_target(m, "2.0.0", "1.0.0").error().message(),
            fmt::format("Not found: No binary for target {} in version 2.0.0", target_triple()));
  EXPECT_EQ(select_upgrade_target(m, "v2", "1.0.0").error().message(),
            "Internal error: Invalid version v2, expected x.x.x");
}

TEST(Artifacts, HashNormalisedAndUrlsBuilt) {
  std::string hex(64, 'a');
  EXPECT_EQ(normalize_sha256(std::string(64, 'A')), hex);
  EXPECT_EQ(normalize_sha256("  " + hex + "  tessery-aarch64\n"), hex);
  EXPECT_FALSE(normalize_sha256(hex.substr(1)));
  EXPECT_FALSE(normalize_sha256(hex.substr(1) + "g"));
  EXPECT_FALSE(normalize_sha256(""));

  for (auto base : {"https://u.example", "https://u.example/", "https://u.example///"})
    EXPECT_EQ(artifact_download_url(base, "//bin/t"), "https://u.example/bin/t") << base;
  EXPECT_EQ(artifact_download_url("https://u.example", "http://other/t"), "http://other/t");
  EXPECT_EQ(trimmed_base_url("https://u.example//"), "https://u.example");
}

TEST(UpdateUrls, HttpsUnlessLoopback) {
  for (auto ok : {"https://updates.example/v1", "http://127.0.0.1:8000/x", "http://127.8.0.1/",
                  "http://localhost:1/", "http://[::1]:80/", "HTTPS://Example.org"})
    EXPECT_TRUE(check_update_url(ok)) << ok;
  for (auto refused : {"http://updates.example/v1", "http://10.0.0.1/", "ftp://127.0.0.1/x",
                       "file:///etc/passwd", "http://127.0.0.1.example/", "not a url"})
    EXPECT_FALSE(check_update_url(refused)) << refused;
}

}  // namespace
}  // namespace tessery::update
