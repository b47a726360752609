#include "atx/device_check.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace tessery::atx {

Result<void> check_char_device(const std::string& path, DeviceKind) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return fail(AppError::bad_request(
        fmt::format("device '{}' cannot be used: {}", path, std::strerror(errno))));
  if (!S_ISCHR(st.st_mode))
    return fail(AppError::bad_request(fmt::format("device '{}' is not a character device", path)));
  return {};
}

}  // namespace tessery::atx
