#pragma once

#include "config/sections.hpp"
#include "otg/roots.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tessery::otg {

enum class CheckLevel : std::uint8_t { info, warn, error };

struct SelfCheckItem {
  std::string id;
  bool ok = false;
  CheckLevel level = CheckLevel::info;
  std::string message;
  std::optional<std::string> hint;
  std::optional<std::string> path;
};
using SelfCheckItems = std::vector<SelfCheckItem>;

void push_self_check_item(SelfCheckItems& items, std::string id, bool ok, CheckLevel level,
                          std::string message, std::optional<std::string> hint,
                          std::optional<std::string> path);
/// ok true, level info.
void push_self_check_ok(SelfCheckItems& items, std::string id, std::string message,
                        std::optional<std::string> hint, std::optional<std::string> path);
void push_self_check_failure(SelfCheckItems& items, std::string id, CheckLevel level,
                             std::string message, std::optional<std::string> hint,
                             std::optional<std::string> path);
/// The ok form when `ok`, else the failure with `level`.
void push_self_check_result(SelfCheckItems& items, bool ok, std::string id, CheckLevel level,
                            std::string message, std::optional<std::string> hint,
                            std::optional<std::string> path);

struct OtgSelfCheckReport {
  std::string hid_backend;  // "Otg", "Ch9329", "None"
  std::optional<std::string> selected_udc;
  std::optional<std::string> bound_udc;
  std::optional<std::string> udc_state;
  std::optional<std::string> udc_speed;
  std::vector<std::string> available_udcs;
  std::vector<std::string> other_gadgets;
  SelfCheckItems checks;

  std::size_t error_count() const;
  std::size_t warning_count() const;
  /// The answer of GET /api/hid/otg/self-check (keys in their fixed order; absent values left out).
  std::string to_json() const;
};

/// Reads the UDC list, configfs, the module and the nodes; changes nothing, never fails. Blocks
/// (file reads): run it on the blocking pool.
OtgSelfCheckReport run_otg_self_check(const config::HidConfig& hid, const OtgRoots& roots);

}  // namespace tessery::otg
