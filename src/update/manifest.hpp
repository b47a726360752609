#pragma once

#include "error.hpp"

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessery::update {

enum class UpdateChannel : std::uint8_t { stable, beta };

/// "stable" or "beta".
std::string_view channel_name(UpdateChannel channel);
/// Exactly "stable" or "beta"; otherwise the reader's text naming both.
std::expected<UpdateChannel, std::string> parse_channel(std::string_view text);

/// The channels document: the latest version of each channel.
struct ChannelsManifest {
  std::string stable;
  std::string beta;
  const std::string& latest(UpdateChannel channel) const {
    return channel == UpdateChannel::stable ? stable : beta;
  }
};

struct ArtifactInfo {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;  // 0: unknown
  friend bool operator==(const ArtifactInfo&, const ArtifactInfo&) = default;
};

struct ReleaseInfo {
  std::string version;
  UpdateChannel channel = UpdateChannel::stable;
  std::string published_at;
  std::vector<std::string> notes;
  /// By build target, in document order.
  std::vector<std::pair<std::string, ArtifactInfo>> artifacts;

  const ArtifactInfo* artifact(std::string_view key) const;
};

struct ReleasesManifest {
  std::vector<ReleaseInfo> releases;
};

/// The two documents as the update service serves them. Members may come in any order or as an
/// array in declaration order; unknown members are ignored; a repeated or missing member, a
/// wrong type or an unknown channel rejects the whole document with the reader's text.
std::expected<ChannelsManifest, std::string> parse_channels_manifest(std::string_view text);
std::expected<ReleasesManifest, std::string> parse_releases_manifest(std::string_view text);

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};

/// major.minor.patch of unsigned 64-bit decimal numbers, nothing around them.
Result<Version> parse_version(std::string_view text);
/// `parse_version`, then the text unchanged.
Result<std::string> validate_version(std::string_view text);
/// Both parsed, `a` first; the first parse error is returned instead.
Result<std::strong_ordering> compare_versions(std::string_view a, std::string_view b);
/// The first release written exactly as `version`.
const ReleaseInfo* find_release(const ReleasesManifest& releases, std::string_view version);

/// The running version: `ONDREL_UPDATE_CURRENT_VERSION` when it holds anything but blanks (used
/// as given), else the built-in version. Read at every call.
std::string current_version();
/// The artifact key of this build.
std::string_view target_triple();

struct ReleaseNote {
  std::string version;
  std::string published_at;
  std::vector<std::string> notes;
};

/// The channel's releases above `current` and up to `latest`, ascending; releases with equal
/// numbers keep their document order, and ones whose version does not parse are skipped.
std::vector<ReleaseNote> notes_between(const ReleasesManifest& releases, UpdateChannel channel,
                                       const Version& current, const Version& latest);

struct UpgradeTarget {
  std::string version;
  ArtifactInfo artifact;
};

/// The release an upgrade to `target` installs: valid, above `current`, listed, with an artifact
/// for this build.
Result<UpgradeTarget> select_upgrade_target(const ReleasesManifest& releases,
                                            std::string_view target, std::string_view current);

/// The first blank-separated token in lower case, when it is 64 hexadecimal digits.
std::optional<std::string> normalize_sha256(std::string_view text);

/// The base URL without its trailing "/" characters.
std::string_view trimmed_base_url(std::string_view base_url);
/// An absolute http(s) URL as it stands; anything else is a path under the base URL.
std::string artifact_download_url(std::string_view base_url, std::string_view artifact_url);

}  // namespace tessery::update
