#include "atx/wol.hpp"

#include "hid/unique_fd.hpp"
#include "utils/log.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace tessery::atx {
namespace {

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::atx::wol");
  return *logger;
}

std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\n\r\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\n\r\f\v");
  return s.substr(b, e - b + 1);
}

std::string upper(std::string_view s) {
  std::string out{s};
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

std::optional<std::uint8_t> parse_byte(std::string_view part) {
  std::string_view digits = part;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (ec != std::errc{} || end != digits.data() + digits.size() || value > 0xFF)
    return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

std::unexpected<AppError> socket_error(std::string_view what) {
  return fail(AppError::internal(fmt::format("{}: {}", what, std::strerror(errno))));
}

bool send_to(int fd, const std::array<std::uint8_t, 102>& packet, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  return ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(packet.size());
}

}  // namespace

Result<MacAddress> parse_mac_address(std::string_view text) {
  auto mac = upper(trim(text));
  char separator = mac.find(':') != std::string::npos   ? ':'
                   : mac.find('-') != std::string::npos ? '-'
                                                        : '\0';
  if (!separator) return fail(AppError::config(fmt::format("Invalid MAC address format: {}", mac)));
  std::vector<std::string_view> parts;
  std::string_view rest = mac;
  while (true) {
    auto at = rest.find(separator);
    parts.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  if (parts.size() != 6)
    return fail(AppError::config(
        fmt::format("Invalid MAC address: expected 6 parts, got {}", parts.size())));
  MacAddress out{};
  for (std::size_t i = 0; i < 6; ++i) {
    auto byte = parse_byte(parts[i]);
    if (!byte) return fail(AppError::config(fmt::format("Invalid MAC address byte: {}", parts[i])));
    out[i] = *byte;
  }
  return out;
}

std::array<std::uint8_t, 102> magic_packet(const MacAddress& mac) {
  std::array<std::uint8_t, 102> packet{};
  std::fill_n(packet.begin(), 6, 0xFF);
  for (std::size_t i = 0; i < 16; ++i) std::ranges::copy(mac, packet.begin() + 6 + i * 6);
  return packet;
}

Result<void> send_magic_packet(std::string_view mac_text, std::optional<std::string> interface) {
  auto mac = parse_mac_address(mac_text);
  if (!mac) return fail(mac.error());
  auto packet = magic_packet(*mac);
  bool bound = interface && !interface->empty();
  log().info("Sending WOL packet to {} via {}", mac_text, bound ? *interface : "none");

  hid::UniqueFd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (!fd) return socket_error("Failed to create UDP socket");
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
    return socket_error("Failed to create UDP socket");
  int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
    return socket_error("Failed to enable broadcast");
  if (bound) {
    std::string name = interface->substr(0, 15);  // IFNAMSIZ with its NUL
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, name.c_str(),
                     static_cast<socklen_t>(name.size() + 1)) != 0)
      return fail(AppError::internal(
          fmt::format("Failed to bind to interface {}: {}", name, std::strerror(errno))));
    log().debug("Bound to interface: {}", name);
  }
  if (!send_to(fd.get(), packet, 9)) return socket_error("Failed to send WOL packet");
  (void)send_to(fd.get(), packet, 7);
  log().info("WOL packet sent successfully to {}", mac_text);
  return {};
}

std::string normalize_mac_address(std::string_view text) {
  auto mac = upper(trim(text));
  std::ranges::replace(mac, '-', ':');
  if (mac.size() == 12 &&
      std::ranges::all_of(mac, [](unsigned char c) { return std::isxdigit(c); })) {
    std::string spaced;
    for (std::size_t i = 0; i < 12; i += 2) {
      if (i) spaced += ':';
      spaced += mac.substr(i, 2);
    }
    return spaced;
  }
  return mac;
}

asio::awaitable<Result<void>> record_wol_history(db::DbPool pool, std::string mac) {
  auto job = pool.run([mac = std::move(mac)](db::Connection& c) -> Result<void> {
    auto upsert = c.prepare(
        "INSERT INTO wol_history (mac_address, updated_at) "
        "VALUES (?1, CAST(strftime('%s', 'now') AS INTEGER)) "
        "ON CONFLICT(mac_address) DO UPDATE SET updated_at = excluded.updated_at");
    if (!upsert) return fail(upsert.error());
    upsert->bind_text_argument(mac);
    if (auto done = upsert->execute(); !done) return fail(done.error());
    auto prune = c.prepare(
        "DELETE FROM wol_history WHERE mac_address NOT IN ("
        "SELECT mac_address FROM wol_history ORDER BY updated_at DESC LIMIT CAST(?1 AS INTEGER))");
    if (!prune) return fail(prune.error());
    prune->bind_text_argument(std::to_string(kWolHistoryCap));
    if (auto done = prune->execute(); !done) return fail(done.error());
    return {};
  });
  auto done = co_await std::move(job);
  co_return done;
}

asio::awaitable<Result<std::vector<WolHistoryEntry>>> read_wol_history(db::DbPool pool,
                                                                       std::int64_t limit) {
  std::string sql =
      "SELECT mac_address, updated_at FROM wol_history ORDER BY updated_at DESC "
      "LIMIT CAST(?1 AS INTEGER)";
  std::vector<std::string> params{std::to_string(limit)};
  auto rows = co_await pool.fetch_all(std::move(sql), std::move(params));
  if (!rows) co_return fail(rows.error());
  std::vector<WolHistoryEntry> out;
  for (auto& row : *rows) {
    WolHistoryEntry e;
    if (row.size() >= 2 && row[0]) e.mac_address = *row[0];
    if (row.size() >= 2 && row[1])
      std::from_chars(row[1]->data(), row[1]->data() + row[1]->size(), e.updated_at);
    out.push_back(std::move(e));
  }
  co_return out;
}

}  // namespace tessery::atx
