#include "otg/self_check.hpp"

#include "otg/configfs.hpp"
#include "otg/gadget.hpp"
#include "otg/service.hpp"
#include "otg/udc.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace tessery::otg {

namespace fs = std::filesystem;

void push_self_check_item(SelfCheckItems& items, std::string id, bool ok, CheckLevel level,
                          std::string message, std::optional<std::string> hint,
                          std::optional<std::string> path) {
  items.push_back({std::move(id), ok, level, std::move(message), std::move(hint), std::move(path)});
}

void push_self_check_ok(SelfCheckItems& items, std::string id, std::string message,
                        std::optional<std::string> hint, std::optional<std::string> path) {
  push_self_check_item(items, std::move(id), true, CheckLevel::info, std::move(message),
                       std::move(hint), std::move(path));
}

void push_self_check_failure(SelfCheckItems& items, std::string id, CheckLevel level,
                             std::string message, std::optional<std::string> hint,
                             std::optional<std::string> path) {
  push_self_check_item(items, std::move(id), false, level, std::move(message), std::move(hint),
                       std::move(path));
}

void push_self_check_result(SelfCheckItems& items, bool ok, std::string id, CheckLevel level,
                            std::string message, std::optional<std::string> hint,
                            std::optional<std::string> path) {
  if (ok)
    push_self_check_ok(items, std::move(id), std::move(message), std::nullopt, std::move(path));
  else
    push_self_check_failure(items, std::move(id), level, std::move(message), std::move(hint),
                            std::move(path));
}

namespace {

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it{dir, ec}, end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::ranges::sort(names);
  return names;
}

bool is_mounted(const fs::path& mounts, const fs::path& mount_point) {
  std::ifstream in{mounts};
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields{line};
    std::string device, point;
    if (fields >> device >> point && point == mount_point.string()) return true;
  }
  return false;
}

std::optional<std::string> read_optional(const fs::path& file) {
  std::ifstream in{file};
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::string{trim(text.str())};
}

const char* level_name(CheckLevel level) {
  switch (level) {
    case CheckLevel::info:
      return "info";
    case CheckLevel::warn:
      return "warn";
    case CheckLevel::error:
      return "error";
  }
  return "info";
}

// Every link of c.1 resolves to a function and every function is linked.
bool links_ok(const fs::path& gadget) {
  auto c1 = gadget / "configs" / "c.1";
  auto functions = entries(gadget / "functions");
  std::vector<std::string> linked;
  std::error_code ec;
  for (auto& name : entries(c1)) {
    auto link = c1 / name;
    if (!fs::is_symlink(link, ec)) continue;
    auto target = fs::read_symlink(link, ec);
    if (ec || !fs::is_directory(link, ec)) return false;
    auto function = target.filename().string();
    if (!std::ranges::binary_search(functions, function)) return false;
    linked.push_back(function);
  }
  std::ranges::sort(linked);
  return fs::is_directory(c1, ec) && linked == functions;
}

}  // namespace

std::size_t OtgSelfCheckReport::error_count() const {
  return std::ranges::count(checks, CheckLevel::error, &SelfCheckItem::level);
}
std::size_t OtgSelfCheckReport::warning_count() const {
  return std::ranges::count(checks, CheckLevel::warn, &SelfCheckItem::level);
}

std::string OtgSelfCheckReport::to_json() const {
  using Json = nlohmann::ordered_json;
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json out;
  out["overall_ok"] = error_count() == 0;
  out["error_count"] = error_count();
  out["warning_count"] = warning_count();
  out["hid_backend"] = hid_backend;
  if (selected_udc) out["selected_udc"] = *selected_udc;
  if (bound_udc) out["bound_udc"] = *bound_udc;
  if (udc_state) out["udc_state"] = *udc_state;
  if (udc_speed) out["udc_speed"] = *udc_speed;
  out["available_udcs"] = available_udcs;
  out["other_gadgets"] = other_gadgets;
  Json list = Json::array();
  for (auto& c : checks)
    list.push_back(Json{{"id", c.id},
                        {"ok", c.ok},
                        {"level", level_name(c.level)},
                        {"message", c.message},
                        {"hint", opt(c.hint)},
                        {"path", opt(c.path)}});
  out["checks"] = std::move(list);
  return out.dump();
}

OtgSelfCheckReport run_otg_self_check(const config::HidConfig& hid, const OtgRoots& roots) {
  using L = CheckLevel;
  OtgSelfCheckReport r;
  auto& items = r.checks;
  bool otg = hid.backend == config::HidBackendKind::otg;
  r.hid_backend = otg ? "Otg" : hid.backend == config::HidBackendKind::ch9329 ? "Ch9329" : "None";
  auto by_backend = otg ? L::error : L::warn;
  const auto udc_dir = roots.udc_class.string();
  std::error_code ec;

  r.available_udcs = list_udcs(roots.udc_class);
  std::string configured = hid.otg_udc ? std::string{trim(*hid.otg_udc)} : std::string{};
  if (!configured.empty())
    r.selected_udc = configured;
  else if (!r.available_udcs.empty())
    r.selected_udc = r.available_udcs.front();

  bool udc_dir_exists = fs::is_directory(roots.udc_class, ec);
  if (!udc_dir_exists)
    push_self_check_failure(items, "udc_dir_exists", L::error, "Check /sys/class/udc existence",
                            "Ensure UDC/OTG kernel drivers are enabled", udc_dir);
  else
    push_self_check_result(items, !r.available_udcs.empty(), "udc_has_entries", L::error,
                           "Check available UDC entries",
                           "Ensure OTG controller is enabled in device tree", udc_dir);
  if (!configured.empty()) {
    push_self_check_result(
        items, std::ranges::find(r.available_udcs, configured) != r.available_udcs.end(),
        "configured_udc_valid", L::error, "Check configured UDC validity",
        "Please reselect UDC in HID OTG settings", udc_dir);
  } else {
    std::string hint =
        "You can set hid_otg_udc in settings to avoid ambiguity in multi-controller setups";
    if (!r.available_udcs.empty())
      push_self_check_ok(items, "configured_udc_valid", "Check configured UDC validity", hint,
                         udc_dir);
    else
      push_self_check_failure(items, "configured_udc_valid", L::warn,
                              "Check configured UDC validity", hint, udc_dir);
  }
  bool mounted = false;
  if (!r.available_udcs.empty()) {
    mounted = is_mounted(roots.proc_mounts, roots.config_mount);
    push_self_check_result(
        items, mounted, "configfs_mounted", L::error, "Check configfs mount status",
        "Try: mount -t configfs none /sys/kernel/config", roots.config_mount.string());
  }
  bool gadget_root = fs::is_directory(roots.configfs, ec);
  push_self_check_result(items, gadget_root, "usb_gadget_dir_exists", L::error,
                         "Check /sys/kernel/config/usb_gadget access",
                         "Ensure configfs and USB gadget support are enabled",
                         roots.configfs.string());
  bool composite = probe_libcomposite(roots);
  push_self_check_result(items, composite, "libcomposite_loaded", L::error,
                         "Check libcomposite module status", "Try: modprobe libcomposite",
                         (roots.sys_module / "libcomposite").string());

  auto gadget = roots.configfs / kGadgetName;
  for (auto& name : entries(roots.configfs))
    if (name != kGadgetName && fs::is_directory(roots.configfs / name, ec))
      r.other_gadgets.push_back(name);
  if (auto bound = read_optional(gadget / "UDC"); bound && !bound->empty()) r.bound_udc = *bound;

  if (gadget_root && composite && mounted) {
    push_self_check_result(items, fs::is_directory(gadget, ec), "ondrel_gadget_exists", by_backend,
                           "Check tessery gadget presence",
                           "Enable OTG HID or MSD to let tessery gadget be created automatically",
                           gadget.string());
    push_self_check_result(
        items, r.other_gadgets.empty(), "other_gadgets", L::warn, "Check for other gadget services",
        "Potential UDC contention with tessery; check other OTG services", roots.configfs.string());
    push_self_check_result(
        items, r.bound_udc.has_value(), "ondrel_bound_udc", L::warn, "Check tessery UDC binding",
        "Ensure HID/MSD is enabled and initialized successfully", (gadget / "UDC").string());
    auto functions = entries(gadget / "functions");
    std::vector<std::string> hid_functions;
    for (auto& f : functions)
      if (f.starts_with("hid.usb")) hid_functions.push_back(f);
    push_self_check_result(items, !hid_functions.empty(), "hid_functions_present", by_backend,
                           "Check HID function creation",
                           "Check OTG HID config and enable at least one HID function",
                           (gadget / "functions").string());
    auto c1 = gadget / "configs" / "c.1";
    push_self_check_result(items, fs::is_directory(c1, ec), "config_c1_exists", L::error,
                           "Check configs/c.1 structure",
                           "Gadget structure is incomplete; try restarting Tessery", c1.string());
    push_self_check_result(items, links_ok(gadget), "function_links_ok", L::warn,
                           "Check function links in configs/c.1",
                           "Reinitialize OTG (toggle HID backend once or restart service)",
                           c1.string());
    bool nodes = std::ranges::all_of(hid_functions, [&](const std::string& f) {
      auto node = hid_function_dev_path(f, roots.dev);
      return node && fs::exists(*node, ec);
    });
    push_self_check_result(
        items, nodes, "hid_device_nodes", L::warn, "Check /dev/hidg* device nodes",
        "Ensure gadget is bound and check kernel logs", (roots.dev / "hidg*").string());
  }

  bool conflict = false;
  if (r.selected_udc)
    for (auto& other : r.other_gadgets)
      if (read_configfs_attr(roots.configfs / other, "UDC") == *r.selected_udc) conflict = true;
  push_self_check_result(items, !conflict, "udc_conflict", L::error, "Check UDC binding conflicts",
                         "Stop other OTG services or switch tessery to an idle UDC",
                         (roots.configfs / "*" / "UDC").string());

  std::optional<fs::path> state_file, speed_file;
  if (r.selected_udc) {
    state_file = roots.udc_class / *r.selected_udc / "state";
    speed_file = roots.udc_class / *r.selected_udc / "current_speed";
    r.udc_state = read_optional(*state_file);
    r.udc_speed = read_optional(*speed_file);
  }
  auto path_text = [](const std::optional<fs::path>& p) {
    return p ? std::optional<std::string>{p->string()} : std::nullopt;
  };
  const char* state_message = "Check UDC connection state";
  if (!r.selected_udc)
    push_self_check_failure(items, "udc_state", L::warn, state_message,
                            "Ensure UDC is available and tessery gadget is bound first",
                            std::nullopt);
  else if (!r.udc_state)
    push_self_check_failure(items, "udc_state", L::warn, state_message,
                            "Ensure UDC name is valid and check kernel permissions",
                            path_text(state_file));
  else
    push_self_check_result(items, *r.udc_state == "configured", "udc_state", L::warn, state_message,
                           "Ensure target host is connected and has recognized the USB device",
                           path_text(state_file));
  bool speed_known = r.udc_speed && !r.udc_speed->empty() && *r.udc_speed != "UNKNOWN";
  push_self_check_result(items, speed_known, "udc_speed", L::warn, "Check UDC current link speed",
                         "Device may not be fully enumerated; try reconnecting USB",
                         path_text(speed_file));
  return r;
}

}  // namespace tessery::otg
