/*
 * Wraps the file operations by which a USB gadget is set up in configfs: making directories,
 * reading and writing attributes, and detaching a LUN's medium. Text and binary writes both end in
 * write_all, which hands the data to the kernel in a single write. Failures come back as errors
 * carrying the system's text and number, except in read_configfs_attr, where they look like an
 * empty attribute.
 */
#include "otg/configfs.hpp"

#include "otg/udc.hpp"
#include "utils/log.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tessery::otg {

namespace fs = std::filesystem;

namespace {

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::otg::configfs");
  return *logger;
}

Result<void> write_all(const fs::path& file, std::string_view data) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
    return fail(AppError::internal(
        fmt::format("Failed to open {}: {}", file.string(), os_error_text(errno))));
  // configfs takes an attribute in one write; a short write is an error there.
  ssize_t n;
  // Repeats solely when a signal interrupted the call before anything was written. Sending the
  // rest after a short write would reach the kernel as a new value, so 6 of 10 bytes becomes EIO
  // instead.
  do n = ::write(fd, data.data(), data.size());
  while (n < 0 && errno == EINTR);
  int error = n < 0 ? errno : (static_cast<std::size_t>(n) != data.size() ? EIO : 0);
  ::close(fd);
  if (error)
    return fail(AppError::internal(
        fmt::format("Failed to write to {}: {}", file.string(), os_error_text(error))));
  return {};
}

}  // namespace

std::string os_error_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

fs::path configfs_function_path(std::string_view function, const fs::path& gadget,
                                std::uint8_t lun) {
  return gadget / "functions" / function / fmt::format("lun.{}", lun);
}

Result<void> create_configfs_dir(const fs::path& dir) {
  // Makes one level, so parents must be created first.
  if (::mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST) return {};
  return fail(AppError::internal(
      fmt::format("Failed to create directory {}: {}", dir.string(), os_error_text(errno))));
}

std::string read_configfs_attr(const fs::path& dir, std::string_view name) {
  std::ifstream in{dir / name};
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return std::string{trim(text.str())};
}

Result<void> write_configfs_attr(const fs::path& file, std::string_view value) {
  std::string data{value};
  // Even an empty value becomes one line feed, so there is always a byte to write; "1" becomes
  // "1\n".
  if (data.empty() || data.back() != '\n') data.push_back('\n');
  return write_all(file, data);
}

Result<void> write_configfs_bytes(const fs::path& file, std::span<const std::uint8_t> bytes) {
  return write_all(file, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

Result<void> disconnect_lun(std::string_view function, const fs::path& gadget, std::uint8_t lun) {
  auto dir = configfs_function_path(function, gadget, lun);
  std::error_code ec;
  // The error_code overload does not throw; a directory that cannot be examined also counts as
  // missing.
  if (!fs::is_directory(dir, ec)) return {};
  auto eject = dir / "forced_eject";
  bool cleared = false;
  // On Linux, forced_eject detaches the medium even if the host has locked it against removal,
  // which clearing the file does not.
  if (fs::exists(eject, ec)) {
    log().debug("Using forced_eject to disconnect LUN {} at {}", lun, eject.string());
    if (auto ok = write_configfs_attr(eject, "1")) {
      log().debug("forced_eject write succeeded");
      cleared = true;
    } else {
      log().warn("forced_eject write failed: {}, falling back to clearing file",
                 ok.error().message());
    }
  }
  // Reached when the attribute is missing or its write failed; an error from this write is the one
  // reported.
  if (!cleared)
    if (auto ok = write_configfs_attr(dir / "file", ""); !ok) return ok;
  log().info("LUN {} disconnected", lun);
  return {};
}

}  // namespace tessery::otg
