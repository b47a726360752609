#pragma once

#include "error.hpp"

#include <string>
#include <string_view>

namespace tessery::auth {

/// The PHC string of an Argon2id hash (version 19, m=19456 KiB, t=2, p=1, a 16-byte random salt,
/// a 32-byte hash). Takes tens of milliseconds of CPU: call it off the io_context threads.
Result<std::string> hash_password(std::string_view password);

/// Checks `password` against any Argon2 PHC string (argon2id, argon2i or argon2d, version 16 or
/// 19, its own parameters). False for a wrong password or parameters that cannot be verified;
/// an `Internal` error "Invalid password hash: ..." only when `phc` is not a PHC string.
/// As costly as hashing.
Result<bool> verify_password(std::string_view phc, std::string_view password);

}  // namespace tessery::auth
