#include "otg/service.hpp"

#include "otg/configfs.hpp"
#include "otg/report_descriptors.hpp"
#include "otg/udc.hpp"
#include "utils/log.hpp"

#include <fmt/format.h>

#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <vector>

extern char** environ;

namespace tessery::otg {

namespace fs = std::filesystem;

namespace {

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::otg::service");
  return *logger;
}

struct PlannedFunction {
  std::string name;
  HidFunctionSpec spec;
};

// Function names follow creation order, so that hid.usbN meets the node /dev/hidgN the kernel
// hands out in the same order.
std::vector<PlannedFunction> planned_hid_functions(const OtgDesiredState& d) {
  std::vector<HidFunctionSpec> specs;
  if (d.functions.keyboard) specs.push_back(keyboard_function(d.keyboard_leds));
  if (d.functions.mouse_relative) specs.push_back(mouse_relative_function());
  if (d.functions.mouse_absolute) specs.push_back(mouse_absolute_function());
  if (d.functions.consumer) specs.push_back(consumer_function());
  std::vector<PlannedFunction> planned;
  for (std::size_t i = 0; i < specs.size(); ++i)
    planned.push_back({fmt::format("hid.usb{}", i), specs[i]});
  return planned;
}

std::string hex4(std::uint16_t v) { return fmt::format("0x{:04x}", v); }

std::vector<std::uint8_t> read_bytes(const fs::path& file) {
  std::ifstream in{file, std::ios::binary};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> list_entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it{dir, ec}, end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::ranges::sort(names);
  return names;
}

// configfs removes a directory's attribute files itself; a plain directory standing in for it
// in tests does not, so its leftovers go too.
Result<void> remove_dir(const fs::path& dir) {
  std::error_code ec;
  auto st = fs::symlink_status(dir, ec);
  if (!fs::exists(st)) return {};
  bool link = fs::is_symlink(st);
  if ((link ? ::unlink(dir.c_str()) : ::rmdir(dir.c_str())) == 0) return {};
  if (link || (errno != ENOTEMPTY && errno != EEXIST))
    return fail(AppError::internal(
        fmt::format("Failed to remove {}: {}", dir.string(), os_error_text(errno))));
  fs::remove_all(dir, ec);
  if (ec)
    return fail(
        AppError::internal(fmt::format("Failed to remove {}: {}", dir.string(), ec.message())));
  return {};
}

int run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // nothing of ours is inherited
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Result<void> ensure_configfs(const OtgRoots& roots) {
  std::error_code ec;
  if (fs::is_directory(roots.configfs, ec)) return {};
  log().info("Loading libcomposite");
  int rc = run_program({roots.modprobe, "libcomposite"});
  if (rc != 0) log().warn("modprobe libcomposite failed (status {})", rc);
  if (!fs::is_directory(roots.configfs, ec))
    return fail(AppError::internal(
        fmt::format("USB gadget configfs not available at {}", roots.configfs.string())));
  return {};
}

class GadgetBuilder {
 public:
  GadgetBuilder(const OtgRoots& roots, const OtgDesiredState& d)
      : d_(d), dir_(roots.configfs / kGadgetName), c1_(dir_ / "configs" / "c.1") {}

  Result<void> run() {
    auto planned = planned_hid_functions(d_);
    bool exists = fs::is_directory(dir_);
    auto bound = read_configfs_attr(dir_, "UDC");
    bool desc_ok = exists && descriptor_matches();
    bool hid_ok = exists && hid_matches(planned);
    bool msd_ok = exists && msd_matches();
    bool c1_ok = exists && fs::is_directory(c1_);
    std::string want_udc = d_.udc.value_or("");
    if (desc_ok && hid_ok && msd_ok && c1_ok && bound == want_udc) {
      log().debug("USB gadget already up to date");
      return {};
    }
    if (!bound.empty())
      if (auto ok = unbind(); !ok) return ok;
    if (!exists) log().info("Creating USB gadget {}", dir_.string());
    for (auto& sub : {dir_, dir_ / "functions", dir_ / "configs", dir_ / "strings",
                      dir_ / "strings" / "0x409", c1_, c1_ / "strings", c1_ / "strings" / "0x409"})
      if (auto ok = create_configfs_dir(sub); !ok) return ok;
    if (!desc_ok)
      if (auto ok = write_descriptor(); !ok) return ok;
    if (!c1_ok)
      if (auto ok = write_config(); !ok) return ok;
    if (!hid_ok)
      if (auto ok = rebuild_hid(planned); !ok) return ok;
    if (!msd_ok)
      if (auto ok = rebuild_msd(); !ok) return ok;
    if (want_udc.empty()) {
      log().warn("No UDC available, USB gadget left unbound");
      return {};
    }
    if (auto ok = write_configfs_attr(dir_ / "UDC", want_udc); !ok) return ok;
    log().info("USB gadget bound to UDC {}", want_udc);
    return {};
  }

 private:
  Result<void> unbind() {
    // An empty write is how configfs unbinds.
    if (auto ok = write_configfs_attr(dir_ / "UDC", ""); !ok) return ok;
    log().info("USB gadget unbound");
    return {};
  }

  bool descriptor_matches() const {
    const auto& desc = d_.descriptor;
    auto strings = dir_ / "strings" / "0x409";
    return read_configfs_attr(dir_, "idVendor") == hex4(desc.vendor_id) &&
           read_configfs_attr(dir_, "idProduct") == hex4(desc.product_id) &&
           read_configfs_attr(strings, "manufacturer") == desc.manufacturer &&
           read_configfs_attr(strings, "product") == desc.product &&
           read_configfs_attr(strings, "serialnumber") ==
               desc.serial_number.value_or(kDefaultSerialNumber);
  }

  Result<void> write_descriptor() {
    const auto& desc = d_.descriptor;
    auto strings = dir_ / "strings" / "0x409";
    std::pair<fs::path, std::string> attrs[] = {
        {dir_ / "idVendor", hex4(desc.vendor_id)},
        {dir_ / "idProduct", hex4(desc.product_id)},
        {dir_ / "bcdDevice", "0x0100"},
        {dir_ / "bcdUSB", "0x0200"},
        {dir_ / "bDeviceClass", "0x00"},
        {dir_ / "bDeviceSubClass", "0x00"},
        {dir_ / "bDeviceProtocol", "0x00"},
        {strings / "manufacturer", desc.manufacturer},
        {strings / "product", desc.product},
        {strings / "serialnumber", desc.serial_number.value_or(kDefaultSerialNumber)},
    };
    for (auto& [file, value] : attrs)
      if (auto ok = write_configfs_attr(file, value); !ok) return ok;
    return {};
  }

  Result<void> write_config() {
    if (auto ok = write_configfs_attr(c1_ / "MaxPower", "250"); !ok) return ok;
    if (auto ok = write_configfs_attr(c1_ / "bmAttributes", "0x80"); !ok) return ok;
    return write_configfs_attr(c1_ / "strings" / "0x409" / "configuration", "Config 1: Tessery");
  }

  bool function_matches(const PlannedFunction& f) const {
    auto dir = dir_ / "functions" / f.name;
    if (!fs::is_directory(dir) || !fs::is_symlink(c1_ / f.name)) return false;
    auto bytes = read_bytes(dir / "report_desc");
    return read_configfs_attr(dir, "protocol") == std::to_string(f.spec.protocol) &&
           read_configfs_attr(dir, "subclass") == std::to_string(f.spec.subclass) &&
           read_configfs_attr(dir, "report_length") == std::to_string(f.spec.report_length) &&
           std::ranges::equal(bytes, f.spec.report_desc);
  }

  std::vector<std::string> present_hid() const {
    std::vector<std::string> names;
    for (auto& n : list_entries(dir_ / "functions"))
      if (n.starts_with("hid.")) names.push_back(n);
    return names;
  }

  bool hid_matches(const std::vector<PlannedFunction>& planned) const {
    auto present = present_hid();
    if (present.size() != planned.size()) return false;
    return std::ranges::all_of(planned,
                               [&](const PlannedFunction& f) { return function_matches(f); });
  }

  bool msd_matches() const {
    bool present = fs::is_directory(dir_ / "functions" / kMsdFunctionName);
    if (!d_.msd) return !present;
    return present && fs::is_symlink(c1_ / kMsdFunctionName);
  }

  Result<void> remove_function(const std::string& name) {
    if (auto ok = remove_dir(c1_ / name); !ok) return ok;
    return remove_dir(dir_ / "functions" / name);
  }

  Result<void> link_function(const std::string& name) {
    std::error_code ec;
    fs::create_directory_symlink(dir_ / "functions" / name, c1_ / name, ec);
    if (ec && ec != std::errc::file_exists)
      return fail(AppError::internal(fmt::format("Failed to link {}: {}", name, ec.message())));
    return {};
  }

  Result<void> rebuild_hid(const std::vector<PlannedFunction>& planned) {
    // All HID functions go and come back in order, so each keeps its name-to-node match.
    for (auto& name : present_hid())
      if (auto ok = remove_function(name); !ok) return ok;
    for (auto& f : planned) {
      auto dir = dir_ / "functions" / f.name;
      if (auto ok = create_configfs_dir(dir); !ok) return ok;
      std::pair<const char*, std::string> attrs[] = {
          {"protocol", std::to_string(f.spec.protocol)},
          {"subclass", std::to_string(f.spec.subclass)},
          {"report_length", std::to_string(f.spec.report_length)},
      };
      for (auto& [name, value] : attrs)
        if (auto ok = write_configfs_attr(dir / name, value); !ok) return ok;
      if (auto ok = write_configfs_bytes(dir / "report_desc", f.spec.report_desc); !ok) return ok;
      // Older kernels lack the attribute and give every function an OUT endpoint.
      if (auto ok = write_configfs_attr(dir / "no_out_endpoint", f.spec.out_endpoint ? "0" : "1");
          !ok)
        log().debug("no_out_endpoint not set on {}: {}", f.name, ok.error().message());
      if (auto ok = link_function(f.name); !ok) return ok;
      log().info("USB gadget function {} created", f.name);
    }
    return {};
  }

  Result<void> rebuild_msd() {
    auto dir = dir_ / "functions" / kMsdFunctionName;
    if (!d_.msd) return remove_function(kMsdFunctionName);
    if (!fs::is_directory(dir)) {
      if (auto ok = create_configfs_dir(dir); !ok) return ok;
      auto lun = dir / "lun.0";
      if (auto ok = create_configfs_dir(lun); !ok) return ok;
      std::pair<const char*, const char*> attrs[] = {
          {"removable", "1"}, {"ro", "0"}, {"cdrom", "0"}, {"nofua", "1"}, {"file", ""}};
      for (auto& [name, value] : attrs)
        if (auto ok = write_configfs_attr(lun / name, value); !ok) return ok;
      log().info("USB gadget function {} created", kMsdFunctionName);
    }
    return link_function(kMsdFunctionName);
  }

  const OtgDesiredState& d_;
  const fs::path dir_;
  const fs::path c1_;
};

}  // namespace

Result<void> remove_gadget(const OtgRoots& roots) {
  auto dir = roots.configfs / kGadgetName;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return {};
  if (!read_configfs_attr(dir, "UDC").empty())
    if (auto ok = write_configfs_attr(dir / "UDC", ""); !ok) return ok;
  auto c1 = dir / "configs" / "c.1";
  for (auto& name : list_entries(c1))
    if (fs::is_symlink(c1 / name, ec))
      if (auto ok = remove_dir(c1 / name); !ok) return ok;
  for (auto& p : {c1 / "strings" / "0x409", c1})
    if (auto ok = remove_dir(p); !ok) return ok;
  for (auto& name : list_entries(dir / "functions"))
    if (auto ok = remove_dir(dir / "functions" / name); !ok) return ok;
  for (auto& p : {dir / "strings" / "0x409", dir})
    if (auto ok = remove_dir(p); !ok) return ok;
  log().info("USB gadget removed");
  return {};
}

Result<void> reconcile_gadget(const OtgRoots& roots, const OtgDesiredState& desired) {
  if (desired.empty()) return remove_gadget(roots);
  if (auto ok = ensure_configfs(roots); !ok) return ok;
  return GadgetBuilder{roots, desired}.run();
}

HidDevicePaths gadget_hid_paths(const OtgRoots& roots, const OtgDesiredState& desired) {
  HidDevicePaths paths;
  std::size_t n = 0;
  auto next = [&] { return roots.dev / fmt::format("hidg{}", n++); };
  if (desired.functions.keyboard) paths.keyboard = next();
  if (desired.functions.mouse_relative) paths.mouse_rel = next();
  if (desired.functions.mouse_absolute) paths.mouse_abs = next();
  if (desired.functions.consumer) paths.consumer = next();
  return paths;
}

bool probe_libcomposite(const OtgRoots& roots) {
  std::error_code ec;
  if (fs::exists(roots.sys_module / "libcomposite", ec)) return true;
  auto builtin = roots.modules_builtin;
  if (builtin.empty()) {
    utsname u{};
    if (::uname(&u) != 0) return false;
    builtin = fs::path{"/lib/modules"} / u.release / "modules.builtin";
  }
  std::ifstream in{builtin};
  for (std::string line; std::getline(in, line);)
    if (line.ends_with("/libcomposite.ko")) return true;
  return false;
}

OtgService::OtgService(utils::BlockingPool& blocking, OtgRoots roots,
                       config::OtgDescriptorConfig descriptor)
    : blocking_(blocking), roots_(std::move(roots)) {
  desired_.descriptor = std::move(descriptor);
}

config::OtgDescriptorConfig OtgService::default_descriptor() {
  config::OtgDescriptorConfig d;
  d.serial_number = kDefaultSerialNumber;
  return d;
}

asio::awaitable<void> OtgService::set_desired_state(OtgDesiredState state) {
  auto guard = co_await mutex_.lock();
  desired_ = std::move(state);
}

asio::awaitable<Result<void>> OtgService::reconcile() {
  auto guard = co_await mutex_.lock();
  if (!guard) co_return fail(AppError::internal("OTG reconcile cancelled"));
  auto desired = desired_;
  auto roots = roots_;
  auto job = blocking_.run([roots, desired]() -> Result<void> {
    try {
      return reconcile_gadget(roots, desired);
    } catch (const std::exception& e) {
      return fail(AppError::internal(fmt::format("USB gadget reconcile failed: {}", e.what())));
    }
  });
  auto result = co_await std::move(job);
  if (result)
    applied_ = desired.empty() ? std::nullopt : std::optional{desired};
  else
    applied_.reset();  // half built: nothing may rely on it
  co_return result;
}

asio::awaitable<Result<void>> OtgService::apply(OtgDesiredState state) {
  co_await set_desired_state(std::move(state));
  auto result = co_await reconcile();
  co_return result;
}

asio::awaitable<std::optional<GadgetHid>> OtgService::hid_functions() {
  auto guard = co_await mutex_.lock();
  if (!applied_ || !applied_->has_hid()) co_return std::nullopt;
  co_return GadgetHid{gadget_hid_paths(roots_, *applied_), applied_->keyboard_leds, applied_->udc};
}

asio::awaitable<std::optional<MsdFunction>> OtgService::msd_function() {
  auto guard = co_await mutex_.lock();
  if (!applied_ || !applied_->msd) co_return std::nullopt;
  co_return MsdFunction{kMsdFunctionName, roots_.configfs / kGadgetName};
}

asio::awaitable<std::optional<fs::path>> OtgService::gadget_path() {
  auto guard = co_await mutex_.lock();
  if (!applied_) co_return std::nullopt;
  co_return roots_.configfs / kGadgetName;
}

}  // namespace tessery::otg

namespace tessery::otg {

asio::awaitable<Result<void>> apply_otg_config(std::shared_ptr<OtgService> otg,
                                               config::HidConfig hid, bool msd_enabled) {
  auto desired = build_otg_desired_state(hid, msd_enabled, otg->roots());
  if (!desired) co_return fail(desired.error());
  auto result = co_await otg->apply(std::move(*desired));
  co_return result;
}

}  // namespace tessery::otg
