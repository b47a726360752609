/*
 * Answers front-end requests from the zstd-compressed table built into the program, or from a
 * directory on disk that replaces the table entirely. The choice is made once, when
 * `StaticFiles::process` is first called. A built-in file is decompressed at its first request and
 * kept in a process-wide cache, so those answers are produced inline, while directory reads touch
 * the disk and go through the blocking pool. A path that matches no file ends in the index page
 * or, failing that, in the fallback page.
 */
#include "web/static_files.hpp"

#include "utils/log.hpp"
#include "version.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace tessery::web {
namespace {

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::web::static_files");
  return *logger;
}

constexpr std::string_view kFallbackPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="UTF-8">
  <meta name="viewport" content="width=device-width, initial-scale=1.0">
  <title>Ondrel</title>
  <style>
    body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
           font-family: system-ui, -apple-system, sans-serif; text-align: center;
           background: linear-gradient(135deg, #0f172a 0%, #1e3a8a 100%); color: #94a3b8; }
    h1 { color: #ffffff; margin-bottom: 0.5rem; }
    .version { font-size: 0.8rem; margin-top: 2rem; }
  </style>
</head>
<body>
  <main>
    <h1>Ondrel</h1>
    <p>Frontend not built yet.</p>
    <p>Please build the frontend or access the API directly.</p>
    <p class="version">v{{VERSION}}</p>
  </main>
</body>
</html>
)html";

// The cache slot of one built-in file. `bytes` is written only inside `once` and may be read
// without a lock after it.
struct Decompressed {
  std::once_flag once;
  std::optional<std::string> bytes;
};

// Slots are matched to files by position in `embedded_files()`, so the table must keep its order
// and size while the process runs. A plain array is used because `std::once_flag` can be neither
// copied nor moved.
Decompressed* decompressed_cache() {
  static std::unique_ptr<Decompressed[]> cache{new Decompressed[std::max<std::size_t>(1, embedded_files().size())]};
  return cache.get();
}

std::optional<std::string> decompress(const EmbeddedFile& file) {
  auto size = ZSTD_getFrameContentSize(file.compressed.data(), file.compressed.size());
  // The output buffer is sized from the frame header, so a file compressed without its content
  // size recorded is treated as missing.
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) return std::nullopt;
  std::string out(static_cast<std::size_t>(size), '\0');
  auto n = ZSTD_decompress(out.data(), out.size(), file.compressed.data(), file.compressed.size());
  if (ZSTD_isError(n)) {
    log().error("Failed to decompress built-in file {}: {}", file.name, ZSTD_getErrorName(n));
    return std::nullopt;
  }
  out.resize(n);
  return out;
}

// Looks the name up by binary search, which relies on the table being sorted by name, and returns
// a copy of the cached bytes that the caller may move from.
std::optional<std::string> builtin_bytes(std::string_view path) {
  std::string name{path};
  std::replace(name.begin(), name.end(), '\\', '/');
  auto files = embedded_files();
  auto it = std::lower_bound(files.begin(), files.end(), name,
                             [](const EmbeddedFile& f, const std::string& n) { return f.name < n; });
  // `lower_bound` gives the first name not less than the one sought: "b.js" may land on "c.js",
  // hence the equality test.
  if (it == files.end() || it->name != name) return std::nullopt;
  auto& slot = decompressed_cache()[static_cast<std::size_t>(it - files.begin())];
  // Simultaneous first requests wait for a single decompression. A failure counts as done too: the
  // slot stays empty and is not tried again.
  std::call_once(slot.once, [&] { slot.bytes = decompress(*it); });
  return slot.bytes;
}

// Compares whole components, so "/srv/www-old" is not within "/srv/www" although the text is a
// prefix. Both paths must be canonical, as ".." would count as an ordinary component; a directory
// is within itself.
bool within(const std::filesystem::path& path, const std::filesystem::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p)
    if (p == path.end() || *p != *d) return false;
  return true;
}

std::string last_component(std::string_view path) {
  auto slash = path.find_last_of('/');
  return std::string{slash == std::string_view::npos ? path : path.substr(slash + 1)};
}

Response build_asset_response(std::string_view requested, std::string bytes) {
  Response r;
  r.status = 200;
  r.headers.emplace_back("content-type", std::string{mime_type_for(last_component(requested))});
  // The page names hashed chunks that a newer front-end no longer has: it must be revalidated,
  // while the chunks themselves are cached.
  bool page = last_component(requested) == "index.html";
  r.headers.emplace_back("cache-control", page ? "no-cache" : "public, max-age=86400");
  r.body = std::move(bytes);
  return r;
}

// An unset or empty value, or a path that cannot be resolved, gives nullopt, which selects the
// built-in files.
std::optional<std::filesystem::path> resolve_directory(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  std::error_code ec;
  auto canonical = std::filesystem::canonical(*value, ec);
  if (ec) {
    log().warn("ONDREL_FRONTEND_DIR='{}' is not accessible: {}", *value, ec.message());
    return std::nullopt;
  }
  return canonical;
}

}  // namespace

std::string_view mime_type_for(std::string_view name) {
  auto dot = name.find_last_of('.');
  // A name whose only dot comes first, such as ".profile", has no extension, while "app.min.js" is
  // judged by "js".
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string ext{name.substr(dot + 1)};
  // Taking `unsigned char` matters: `std::tolower` is undefined for negative values other than
  // EOF.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"avif", "image/avif"},        {"css", "text/css"},
      {"csv", "text/csv"},           {"gif", "image/gif"},
      {"htm", "text/html"},          {"html", "text/html"},
      {"ico", "image/x-icon"},       {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},         {"js", "text/javascript"},
      {"json", "application/json"},  {"map", "application/json"},
      {"mjs", "text/javascript"},    {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},          {"otf", "font/otf"},
      {"pdf", "application/pdf"},    {"png", "image/png"},
      {"svg", "image/svg+xml"},      {"ttf", "font/ttf"},
      {"txt", "text/plain"},         {"wasm", "application/wasm"},
      {"webm", "video/webm"},        {"webmanifest", "application/manifest+json"},
      {"webp", "image/webp"},        {"woff", "font/woff"},
      {"woff2", "font/woff2"},       {"xml", "text/xml"},
  };
  for (auto [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

Response fallback_page() {
  std::string page{kFallbackPage};
  // 11 is the length of "{{VERSION}}". The loop ends only because `kVersion` does not contain the
  // placeholder itself.
  for (auto at = page.find("{{VERSION}}"); at != std::string::npos; at = page.find("{{VERSION}}"))
    page.replace(at, 11, kVersion);
  Response r;
  r.status = 200;
  r.headers.emplace_back("content-type", "text/html; charset=utf-8");
  r.body = std::move(page);
  return r;
}

StaticFiles::StaticFiles() = default;

StaticFiles::StaticFiles(std::optional<std::string> directory)
    : directory_(resolve_directory(directory)) {}

const StaticFiles& StaticFiles::process() {
  // The environment is read during this one initialisation; changing the variable later has no
  // effect.
  static const StaticFiles files{[]() -> std::optional<std::string> {
    const char* value = std::getenv("ONDREL_FRONTEND_DIR");
    if (!value) return std::nullopt;
    return std::string{value};
  }()};
  return files;
}

std::optional<Response> StaticFiles::serve_embedded_asset(std::string_view path) const {
  if (!directory_) {
    auto bytes = builtin_bytes(path);
    if (!bytes) return std::nullopt;
    return build_asset_response(path, std::move(*bytes));
  }
  std::error_code ec;
  // An absolute right-hand side replaces the directory in `/`, and ".." or a symbolic link can
  // lead out of it, so the check has to follow canonicalisation of the joined path.
  auto joined = *directory_ / std::filesystem::path{std::string{path}};
  auto canonical = std::filesystem::canonical(joined, ec);
  if (ec) {
    log().debug("Failed to resolve static file '{}' from '{}': {}", path, directory_->string(), ec.message());
    return std::nullopt;
  }
  if (!within(canonical, *directory_)) {
    log().warn("Path traversal attempt blocked: {}", path);
    return std::nullopt;
  }
  std::ifstream in{canonical, std::ios::binary};
  std::ostringstream bytes;
  // Opening a directory as a stream can succeed on some systems, hence the explicit test. An empty
  // file sets the fail bit on `bytes`, not on `in`, and is still served with an empty body.
  if (in && !std::filesystem::is_directory(canonical, ec)) bytes << in.rdbuf();
  if (!in || in.bad() || std::filesystem::is_directory(canonical, ec)) {
    log().debug("Failed to read static file '{}' from '{}': {}", path, directory_->string(),
                std::filesystem::is_directory(canonical, ec) ? "Is a directory" : std::strerror(errno));
    return std::nullopt;
  }
  return build_asset_response(path, bytes.str());
}

Response StaticFiles::serve_index() const {
  if (auto r = serve_embedded_asset("index.html")) return std::move(*r);
  return fallback_page();
}

Response StaticFiles::serve_static(std::string_view path) const {
  while (path.starts_with('/')) path.remove_prefix(1);
  if (auto r = serve_embedded_asset(path)) return std::move(*r);
  // A dot anywhere in the path marks a file request, which gets the fallback page when the file is
  // missing. "/settings/users" has none and gets the index, so the front-end can route it; "/"
  // becomes empty, matches no file and gets the index as well.
  if (path.find('.') != std::string_view::npos) return fallback_page();
  return serve_index();
}

namespace {

// A plain function builds the job: GCC 12 mishandles a capturing lambda made inside a coroutine
// frame and passed by value.
asio::awaitable<Response> read_from_directory(utils::BlockingPool* blocking, std::string path, bool index) {
  // The job owns `path`, because `serve_static` takes only a view and runs later on a pool thread.
  return blocking->run([path = std::move(path), index] {
    const auto& files = StaticFiles::process();
    return index ? files.serve_index() : files.serve_static(path);
  });
}

asio::awaitable<Result<Response>> serve_from(utils::BlockingPool* blocking, std::string path, bool index) {
  const auto& files = StaticFiles::process();
  // Built-in files need no disk access, so they skip the pool.
  if (!files.uses_directory()) co_return index ? files.serve_index() : files.serve_static(path);
  auto response = co_await read_from_directory(blocking, std::move(path), index);
  co_return response;
}

}  // namespace

void register_frontend_routes(Routes& routes, utils::BlockingPool& blocking) {
  auto* pool = &blocking;
  // With `index` true the path argument is ignored.
  routes.get("/", [pool](Request) { return serve_from(pool, "/", true); });
  routes.get("/{*path}", [pool](Request request) { return serve_from(pool, std::move(request.path), false); });
}

}  // namespace tessery::web
