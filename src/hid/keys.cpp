#include "hid/keys.hpp"

#include <array>

namespace tessery::hid {
namespace {

// Runs of consecutive usages; the index runs on without gaps across them.
struct UsageRun {
  std::uint8_t first;
  std::uint8_t last;
};
constexpr std::array<UsageRun, 6> kRuns{{
    {0x04, 0x31},  // A..Z, 1..0, Enter .. Backslash
    {0x33, 0x52},  // Semicolon .. ArrowUp (0x32, non-US hash, has no key)
    {0x53, 0x63},  // keypad
    {0x64, 0x65},  // IntlBackslash, ContextMenu
    {0x68, 0x73},  // F13..F24
    {0xE0, 0xE7},  // modifiers
}};

constexpr auto build_usages() {
  std::array<std::uint8_t, kCanonicalKeyCount> usages{};
  std::size_t i = 0;
  for (auto run : kRuns)
    for (unsigned u = run.first; u <= run.last; ++u) usages[i++] = static_cast<std::uint8_t>(u);
  return usages;
}
constexpr auto kUsages = build_usages();
static_assert(kUsages[kCapsLockKey] == 0x39);
static_assert(kUsages[kFirstModifierKey] == 0xE0 && kUsages[kCanonicalKeyCount - 1] == 0xE7);

constexpr auto build_indexes() {
  std::array<std::uint8_t, 256> indexes{};
  indexes.fill(kNoKey);
  for (std::size_t i = 0; i < kUsages.size(); ++i)
    indexes[kUsages[i]] = static_cast<std::uint8_t>(i);
  return indexes;
}
constexpr auto kIndexes = build_indexes();

}  // namespace

std::uint8_t canonical_key_index(std::uint8_t usage) noexcept { return kIndexes[usage]; }

std::uint8_t canonical_key_usage(std::uint8_t index) noexcept {
  return index < kCanonicalKeyCount ? kUsages[index] : 0;
}

}  // namespace tessery::hid
