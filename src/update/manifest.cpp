#include "update/manifest.hpp"

#include "utils/json_depth.hpp"
#include "version.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

namespace tessery::update {
namespace {

using Json = nlohmann::json;
template <class T>
using Read = std::expected<T, std::string>;

constexpr std::string_view kBlanks = " \t\n\r\f\v";

// One record of a document: its members by name, or an array of them in declaration order.
class Record {
 public:
  static Read<Record> open(const Json& value, std::string_view type,
                           std::initializer_list<const char*> names) {
    Record r;
    r.names_.assign(names.begin(), names.end());
    if (value.is_object()) {
      for (const char* name : names) {
        auto it = value.find(name);
        r.members_.push_back(it == value.end() ? nullptr : &*it);
      }
      return r;
    }
    if (value.is_array()) {
      if (value.size() != names.size())
        return std::unexpected(fmt::format("invalid length {}, expected {} with {} members",
                                           value.size(), type, names.size()));
      for (const auto& member : value) r.members_.push_back(&member);
      return r;
    }
    return std::unexpected(fmt::format("invalid type: expected {}", type));
  }

  Read<std::string> string(std::size_t i) const {
    auto* v = members_[i];
    if (!v) return std::unexpected(fmt::format("missing field `{}`", names_[i]));
    if (!v->is_string()) return std::unexpected(wrong_type(i, "a string"));
    return v->get<std::string>();
  }

  Read<std::uint64_t> unsigned_number(std::size_t i) const {
    auto* v = members_[i];
    if (!v) return std::unexpected(fmt::format("missing field `{}`", names_[i]));
    if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<std::int64_t>() >= 0))
      return std::unexpected(wrong_type(i, "a non-negative integer"));
    return v->get<std::uint64_t>();
  }

  Read<UpdateChannel> channel(std::size_t i) const {
    auto text = string(i);
    if (!text) return std::unexpected(text.error());
    return parse_channel(*text);
  }

  // Absent means empty.
  Read<std::vector<std::string>> strings(std::size_t i) const {
    auto* v = members_[i];
    std::vector<std::string> out;
    if (!v) return out;
    if (!v->is_array()) return std::unexpected(wrong_type(i, "a sequence of strings"));
    for (const auto& item : *v) {
      if (!item.is_string()) return std::unexpected(wrong_type(i, "a sequence of strings"));
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  const Json* member(std::size_t i) const { return members_[i]; }
  std::string wrong_type(std::size_t i, std::string_view expected) const {
    return fmt::format("invalid type for `{}`: expected {}", names_[i], expected);
  }

 private:
  std::vector<const char*> names_;
  std::vector<const Json*> members_;
};

Read<Json> parse_document(std::string_view text) {
  std::optional<std::string> duplicate;
  Json json;
  try {
    json = utils::parse_json_bounded_unique<Json>(text, duplicate);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string{e.what()});
  }
  if (duplicate) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
  return json;
}

Read<ArtifactInfo> read_artifact(const Json& value) {
  auto r = Record::open(value, "struct ArtifactInfo", {"url", "sha256", "size"});
  if (!r) return std::unexpected(r.error());
  auto url = r->string(0);
  if (!url) return std::unexpected(url.error());
  auto sha = r->string(1);
  if (!sha) return std::unexpected(sha.error());
  auto size = r->unsigned_number(2);
  if (!size) return std::unexpected(size.error());
  return ArtifactInfo{std::move(*url), std::move(*sha), *size};
}

Read<ReleaseInfo> read_release(const Json& value) {
  auto r = Record::open(value, "struct ReleaseInfo",
                        {"version", "channel", "published_at", "notes", "artifacts"});
  if (!r) return std::unexpected(r.error());
  ReleaseInfo release;
  auto version = r->string(0);
  if (!version) return std::unexpected(version.error());
  release.version = std::move(*version);
  auto channel = r->channel(1);
  if (!channel) return std::unexpected(channel.error());
  release.channel = *channel;
  auto published = r->string(2);
  if (!published) return std::unexpected(published.error());
  release.published_at = std::move(*published);
  auto notes = r->strings(3);
  if (!notes) return std::unexpected(notes.error());
  release.notes = std::move(*notes);
  if (const Json* artifacts = r->member(4)) {
    if (!artifacts->is_object()) return std::unexpected(r->wrong_type(4, "a map of artifacts"));
    for (const auto& [key, item] : artifacts->items()) {
      auto artifact = read_artifact(item);
      if (!artifact) return std::unexpected(artifact.error());
      release.artifacts.emplace_back(key, std::move(*artifact));
    }
  }
  return release;
}

bool all_digits(std::string_view part) {
  return !part.empty() && std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string_view channel_name(UpdateChannel channel) {
  return channel == UpdateChannel::stable ? "stable" : "beta";
}

std::expected<UpdateChannel, std::string> parse_channel(std::string_view text) {
  if (text == "stable") return UpdateChannel::stable;
  if (text == "beta") return UpdateChannel::beta;
  return std::unexpected(fmt::format("unknown variant `{}`, expected `stable` or `beta`", text));
}

const ArtifactInfo* ReleaseInfo::artifact(std::string_view key) const {
  for (const auto& [name, info] : artifacts)
    if (name == key) return &info;
  return nullptr;
}

std::expected<ChannelsManifest, std::string> parse_channels_manifest(std::string_view text) {
  auto json = parse_document(text);
  if (!json) return std::unexpected(json.error());
  auto r = Record::open(*json, "struct ChannelsManifest", {"stable", "beta"});
  if (!r) return std::unexpected(r.error());
  auto stable = r->string(0);
  if (!stable) return std::unexpected(stable.error());
  auto beta = r->string(1);
  if (!beta) return std::unexpected(beta.error());
  return ChannelsManifest{std::move(*stable), std::move(*beta)};
}

std::expected<ReleasesManifest, std::string> parse_releases_manifest(std::string_view text) {
  auto json = parse_document(text);
  if (!json) return std::unexpected(json.error());
  auto r = Record::open(*json, "struct ReleasesManifest", {"releases"});
  if (!r) return std::unexpected(r.error());
  const Json* list = r->member(0);
  if (!list) return std::unexpected(std::string{"missing field `releases`"});
  if (!list->is_array()) return std::unexpected(r->wrong_type(0, "a sequence of releases"));
  ReleasesManifest manifest;
  for (const auto& item : *list) {
    auto release = read_release(item);
    if (!release) return std::unexpected(release.error());
    manifest.releases.push_back(std::move(*release));
  }
  return manifest;
}

Result<Version> parse_version(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3)
    return fail(AppError::internal(fmt::format("Invalid version {}, expected x.x.x", text)));
  std::uint64_t numbers[3] = {};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!all_digits(parts[i]))
      return fail(
          AppError::internal(fmt::format("Invalid version {}, expected numeric x.x.x", text)));
    auto [end, ec] =
        std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), numbers[i]);
    if (ec != std::errc{})
      return fail(AppError::internal(fmt::format("Invalid version component {}: {}", parts[i],
                                                 "number too large to fit in target type")));
  }
  return Version{numbers[0], numbers[1], numbers[2]};
}

Result<std::string> validate_version(std::string_view text) {
  auto parsed = parse_version(text);
  if (!parsed) return fail(parsed.error());
  return std::string{text};
}

Result<std::strong_ordering> compare_versions(std::string_view a, std::string_view b) {
  auto left = parse_version(a);
  if (!left) return fail(left.error());
  auto right = parse_version(b);
  if (!right) return fail(right.error());
  return *left <=> *right;
}

const ReleaseInfo* find_release(const ReleasesManifest& releases, std::string_view version) {
  for (const auto& release : releases.releases)
    if (release.version == version) return &release;
  return nullptr;
}

std::string current_version() {
  const char* env = std::getenv("ONDREL_UPDATE_CURRENT_VERSION");
  if (env && std::string_view{env}.find_first_not_of(kBlanks) != std::string_view::npos) return env;
  return std::string{kVersion};
}

std::string_view target_triple() {
  // The key names the machine the binary runs on: an upgrade must never install a binary built
  // for another one.
#if defined(__aarch64__)
  return "aarch64-unknown-linux-gnu";
#elif defined(__x86_64__)
  return "x86_64-unknown-linux-gnu";
#elif defined(__arm__)
  return "armv7-unknown-linux-gnueabihf";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64gc-unknown-linux-gnu";
#else
  return "unknown-linux-gnu";
#endif
}

std::vector<ReleaseNote> notes_between(const ReleasesManifest& releases, UpdateChannel channel,
                                       const Version& current, const Version& latest) {
  std::vector<std::pair<Version, const ReleaseInfo*>> kept;
  for (const auto& release : releases.releases) {
    if (release.channel != channel) continue;
    auto version = parse_version(release.version);
    if (!version || *version <= current || *version > latest) continue;
    kept.emplace_back(*version, &release);
  }
  std::ranges::stable_sort(kept, {}, [](const auto& entry) { return entry.first; });
  std::vector<ReleaseNote> notes;
  for (const auto& [_, release] : kept)
    notes.push_back({release->version, release->published_at, release->notes});
  return notes;
}

Result<UpgradeTarget> select_upgrade_target(const ReleasesManifest& releases,
                                            std::string_view target, std::string_view current) {
  auto version = validate_version(target);
  if (!version) return fail(version.error());
  auto order = compare_versions(*version, current);
  if (!order) return fail(order.error());
  if (*order != std::strong_ordering::greater)
    return fail(AppError::bad_request(fmt::format(
        "Target version {} must be greater than current version {}", *version, current)));
  const ReleaseInfo* release = find_release(releases, *version);
  if (!release) return fail(AppError::not_found(fmt::format("Release {} not found", *version)));
  const ArtifactInfo* artifact = release->artifact(target_triple());
  if (!artifact)
    return fail(AppError::not_found(
        fmt::format("No binary for target {} in version {}", target_triple(), *version)));
  return UpgradeTarget{std::move(*version), *artifact};
}

std::optional<std::string> normalize_sha256(std::string_view text) {
  auto start = text.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return std::nullopt;
  auto token = text.substr(start);
  token = token.substr(0, token.find_first_of(kBlanks));
  std::string out{token};
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  if (out.size() != 64 || !std::ranges::all_of(out, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      }))
    return std::nullopt;
  return out;
}

std::string_view trimmed_base_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return base_url;
}

std::string artifact_download_url(std::string_view base_url, std::string_view artifact_url) {
  if (artifact_url.starts_with("http://") || artifact_url.starts_with("https://"))
    return std::string{artifact_url};
  while (artifact_url.starts_with('/')) artifact_url.remove_prefix(1);
  return fmt::format("{}/{}", trimmed_base_url(base_url), artifact_url);
}

}  // namespace tessery::update
