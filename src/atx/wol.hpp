#pragma once

#include "db/database.hpp"
#include "error.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessery::atx {

using MacAddress = std::array<std::uint8_t, 6>;

/// Separated by ':' (or else '-'), six hexadecimal bytes; Config errors name what was wrong.
Result<MacAddress> parse_mac_address(std::string_view text);
/// Six 0xFF bytes, then the address sixteen times: 102 bytes.
std::array<std::uint8_t, 102> magic_packet(const MacAddress& mac);

/// Broadcasts the packet to 255.255.255.255 port 9, then port 7, optionally through one
/// interface (SO_BINDTODEVICE). Blocks briefly: run it on the pool.
Result<void> send_magic_packet(std::string_view mac_text, std::optional<std::string> interface);

/// The text stored in the history: upper case, '-' as ':', and colons put into twelve bare
/// hexadecimal digits.
std::string normalize_mac_address(std::string_view text);

struct WolHistoryEntry {
  std::string mac_address;
  std::int64_t updated_at = 0;
};

inline constexpr std::int64_t kWolHistoryCap = 50;

/// The address woken now, keeping the 50 newest rows.
asio::awaitable<Result<void>> record_wol_history(db::DbPool pool, std::string mac);
/// Newest first, at most `limit` rows.
asio::awaitable<Result<std::vector<WolHistoryEntry>>> read_wol_history(db::DbPool pool,
                                                                       std::int64_t limit);

}  // namespace tessery::atx
