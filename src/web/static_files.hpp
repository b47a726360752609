#pragma once

#include "utils/blocking_pool.hpp"
#include "web/routes.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessery::web {

/// One front-end file built into the program, zstd-compressed; the table is sorted by name.
struct EmbeddedFile {
  std::string_view name;  // relative, "/" separated
  std::span<const unsigned char> compressed;
  std::string_view sha256;
  std::int64_t modified = 0;  // seconds since the epoch
};
std::span<const EmbeddedFile> embedded_files();

/// The front-end: the built-in files, or a directory that replaces them.
class StaticFiles {
public:
  /// Built-in files only.
  StaticFiles();
  /// Serves from `directory` (made canonical; an unusable one logs a warning and the built-in
  /// files are served).
  explicit StaticFiles(std::optional<std::string> directory);
  /// The process's front-end: `ONDREL_FRONTEND_DIR`, resolved at the first call.
  static const StaticFiles& process();

  bool uses_directory() const { return directory_.has_value(); }

  /// The file's response, or nothing; never reads outside the directory. Blocking in directory
  /// mode.
  std::optional<Response> serve_embedded_asset(std::string_view path) const;
  Response serve_index() const;
  /// `path` is the request path with its leading "/".
  Response serve_static(std::string_view path) const;

private:
  std::optional<std::filesystem::path> directory_;
};

/// The page served when no front-end is available.
Response fallback_page();

/// The MIME type for a file name's extension; "application/octet-stream" when unknown.
std::string_view mime_type_for(std::string_view name);

/// Registers GET "/" and GET "/{*path}". Directory reads run on `blocking`, which must outlive
/// the routes.
void register_frontend_routes(Routes& routes, utils::BlockingPool& blocking);

}  // namespace tessery::web
