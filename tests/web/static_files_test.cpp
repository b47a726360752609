/*
 * Checks how static files are served, first from the table built into the program and then from a
 * directory on disk. Responses are compared by body, content type and cache header. Unknown paths
 * lead either to the index page or to a fallback page, and the directory test also checks that
 * nothing outside the directory is returned.
 */
#include "web/static_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tessery::web {
namespace {

namespace fs = std::filesystem;

std::string header(const Response& r, std::string_view name) {
  return std::string{r.header(name).value_or("<none>")};
}

// This test links the table built from tests/web/fixtures/dist.
TEST(StaticFiles, BuiltInTableIsSortedAndDecompresses) {
  auto files = embedded_files();
  ASSERT_EQ(files.size(), 6u);
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end(),
                             [](const auto& a, const auto& b) { return a.name < b.name; }));
  // A SHA-256 digest is 32 bytes, written here as 64 hex digits.
  EXPECT_EQ(files[0].sha256.size(), 64u);

  StaticFiles builtin;
  auto script = builtin.serve_static("/assets/index-BkNprZiO.js");
  EXPECT_EQ(script.status, 200u);
  EXPECT_EQ(script.body, "console.log(\"fixture main script\");\n");
  EXPECT_EQ(header(script, "content-type"), "text/javascript");
  // A script may be cached for 86400 seconds, one day, while the index page below must be
  // revalidated before each reuse.
  EXPECT_EQ(header(script, "cache-control"), "public, max-age=86400");
  // A backslash in the path is treated as a slash and finds the same file.
  EXPECT_EQ(builtin.serve_static("/assets\\index-BkNprZiO.js").body, script.body);

  auto page = builtin.serve_index();
  EXPECT_NE(page.body.find("fixture"), std::string::npos);
  EXPECT_EQ(header(page, "content-type"), "text/html");
  EXPECT_EQ(header(page, "cache-control"), "no-cache");
  EXPECT_EQ(builtin.serve_static("/index.html").body, page.body);
  EXPECT_EQ(header(builtin.serve_static("/index.html"), "cache-control"), "no-cache");

  // A client-side route gets the page; a missing file with an extension the fallback page.
  EXPECT_EQ(builtin.serve_static("/console/settings").body, page.body);
  auto missing = builtin.serve_static("/assets/gone-123.js");
  // The fallback page comes with status 200, so only the body shows that the file was missing.
  EXPECT_EQ(missing.status, 200u);
  EXPECT_NE(missing.body.find("Frontend not built yet."), std::string::npos);
  // The name has no extension but is in the table. The file itself is served, with the general
  // binary type, instead of the index page.
  EXPECT_EQ(header(builtin.serve_static("/LICENSE"), "content-type"), "application/octet-stream");
  EXPECT_EQ(header(builtin.serve_static("/vite.svg"), "content-type"), "image/svg+xml");
  EXPECT_EQ(header(builtin.serve_static("/favicon.png"), "content-type"), "image/png");
}

TEST(StaticFiles, FallbackPage) {
  auto page = fallback_page();
  EXPECT_EQ(header(page, "content-type"), "text/html; charset=utf-8");
  // Unlike the built-in index page, the fallback page sets no cache header.
  EXPECT_EQ(header(page, "cache-control"), "<none>");
  for (auto text : {"<title>Ondrel</title>", "Frontend not built yet.",
                    "Please build the frontend or access the API directly.", "v0.2.2", "lang=\"en\""})
    EXPECT_NE(page.body.find(text), std::string::npos) << text;
  EXPECT_EQ(page.body.find("{{VERSION}}"), std::string::npos);
}

TEST(StaticFiles, MimeTypes) {
  // The extension is matched without regard to case. A name that only starts with a dot counts as
  // having none, and it gets the same default type as an unknown extension.
  for (auto [name, type] : std::initializer_list<std::pair<const char*, const char*>>{
           {"a.js", "text/javascript"}, {"a.CSS", "text/css"}, {"a.html", "text/html"},
           {"a.ico", "image/x-icon"}, {"a.woff2", "font/woff2"}, {".hidden", "application/octet-stream"},
           {"noext", "application/octet-stream"}, {"a.unknownext", "application/octet-stream"}})
    EXPECT_EQ(mime_type_for(name), type) << name;
}

TEST(StaticFiles, DirectoryModeStaysInsideTheDirectory) {
  // The process id keeps runs at the same time apart, and anything left under that name is removed
  // first.
  auto root = fs::temp_directory_path() / ("tessery-static-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "site" / "sub");
  // Each temporary stream is closed at the end of its statement, so the text is on disk before it
  // is read.
  std::ofstream(root / "site" / "index.html") << "dir page";
  std::ofstream(root / "site" / "app.js") << "dir script";
  std::ofstream(root / "secret.txt") << "outside";
  // The link's own path lies inside the directory and only its target is outside, so comparing
  // path text alone would not stop it.
  fs::create_symlink(root / "secret.txt", root / "site" / "link.txt");

  // The root ends in "/.", so it must still work when it is not written in its shortest form.
  StaticFiles dir{(root / "site" / "." ).string()};
  ASSERT_TRUE(dir.uses_directory());
  EXPECT_EQ(dir.serve_static("/app.js").body, "dir script");
  EXPECT_EQ(dir.serve_index().body, "dir page");
  EXPECT_EQ(header(dir.serve_index(), "cache-control"), "no-cache");
  // The paths try plain "..", ".." after a real sub-directory, the link and percent-encoded dots.
  // All of them end in .txt, which is why the fallback page is expected and not the index page.
  for (auto path : {"/../secret.txt", "/sub/../../secret.txt", "/link.txt", "/%2e%2e/secret.txt"}) {
    auto r = dir.serve_static(path);
    EXPECT_EQ(r.body.find("outside"), std::string::npos) << path;
    EXPECT_NE(r.body.find("Frontend not built yet."), std::string::npos) << path;
  }
  EXPECT_EQ(dir.serve_static("/sub").body, "dir page");  // a sub-directory falls back
  // Files can be replaced while serving.
  std::ofstream(root / "site" / "app.js") << "new script";
  EXPECT_EQ(dir.serve_static("/app.js").body, "new script");

  // A directory that does not exist is no error here; the object reports that it is not using one.
  StaticFiles gone{(root / "does-not-exist").string()};
  EXPECT_FALSE(gone.uses_directory());
  fs::remove_all(root);
}

}  // namespace
}  // namespace tessery::web
