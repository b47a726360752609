/*
 * Fetches an image over HTTP into the images directory and derives names from URLs.
 * `download_image` sends a HEAD and then a GET through one curl handle; `on_header` collects the
 * headers of each answer and `on_body` passes the GET's bytes to a `StagedFile`. A callback that
 * stops curl cannot return its own error, so the reason stays in the `Transfer` or the cancel
 * token, and `download_image` reads it once `easy_perform` returns. The file takes its final name
 * last, after its length has been compared with the announced one, if there was one.
 */
#include "msd/download.hpp"

#include "utils/curl_api.hpp"
#include "utils/log.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

namespace tessery::msd {
namespace fs = std::filesystem;
namespace {

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::msd::download");
  return *logger;
}

// Whichever limit is reached first since the last report triggers the next one: a slow transfer
// reports by time, a fast one by volume.
constexpr auto kReportInterval = std::chrono::milliseconds(200);
constexpr std::uint64_t kReportBytes = 524288;

// The headers of the last answer of a request (a redirect's headers are dropped when the next
// status line arrives).
struct Answer {
  std::string status_line;
  std::optional<std::string> content_length;
  std::optional<std::string> content_disposition;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Curl hands over one complete header line per call and aborts the request when the result differs
// from the line's length, so ignored lines return `line.size()` too. When a header repeats within
// one answer, the last value stays.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* answer = static_cast<Answer*>(user);
  std::string_view line{data, size * count};
  if (line.starts_with("HTTP/")) {
    *answer = Answer{};
    answer->status_line = std::string{trim(line)};
    return line.size();
  }
  auto colon = line.find(':');
  // The blank line that ends the header block has no colon and leaves here.
  if (colon == std::string_view::npos) return line.size();
  auto name = trim(line.substr(0, colon));
  auto value = std::string{trim(line.substr(colon + 1))};
  if (iequals(name, "content-length")) answer->content_length = value;
  if (iequals(name, "content-disposition")) answer->content_disposition = value;
  return line.size();
}

// "HTTP/1.1 404 Not Found" -> "404 Not Found".
std::string status_text(const Answer& answer, long code) {
  // The line was trimmed when stored, so "HTTP/2 404 " without a reason gives "404". A status line
  // without a space falls back to the number from curl.
  auto space = answer.status_line.find(' ');
  if (space != std::string::npos) return answer.status_line.substr(space + 1);
  return std::to_string(code);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text; a "%" without two hex digits after it is copied
    // unchanged. "a%20b%2" becomes "a b%2".
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xE2 >> 4 is 14, so three bytes. A stray continuation byte
    // such as 0x80 fits no pattern and gives 0, and a character cut off by the end of the text
    // fails on `i + len`.
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 0;
    if (!len || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += len;
  }
  return true;
}

// The transfer of one GET body into the staged file, driven by curl's callbacks.
struct Transfer {
  CURL* curl = nullptr;
  const DownloadHooks* hooks = nullptr;
  StagedFile* file = nullptr;
  Answer answer;
  // Size announced by the HEAD, used when the GET has no usable Content-Length of its own.
  std::optional<std::uint64_t> head_total;
  std::optional<std::uint64_t> total;
  // Set once the first piece of a 2xx body has arrived; it later separates a failure before the
  // body from one in the middle of it.
  bool started = false;
  bool refused_status = false;
  // The staged file's own error. Curl would report just a generic write failure for it.
  std::optional<AppError> error;
  std::chrono::steady_clock::time_point last_time;
  std::uint64_t last_bytes = 0;

  // The two marks move on even without a `progress` hook, because `on_body` and the last report in
  // `download_image` compare against them.
  void report(std::uint64_t bytes) {
    if (hooks->progress) hooks->progress(bytes, total);
    last_time = std::chrono::steady_clock::now();
    last_bytes = bytes;
  }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // Returning 0 for a piece that is not empty makes curl end the transfer with a write error.
  if (t->hooks->token && t->hooks->token->cancelled) return 0;
  if (!t->started) {
    long code = 0;
    utils::curl().easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    // The status is checked on the first piece, before anything is written, so the text of an
    // error page never ends up in the image.
    if (code < 200 || code > 299) {
      t->refused_status = true;
      return 0;
    }
    t->started = true;
    t->total =
        t->answer.content_length ? parse_content_length(*t->answer.content_length) : std::nullopt;
    if (!t->total) t->total = t->head_total;
    t->report(0);
  }
  auto written = t->file->write(std::span<const char>{data, n});
  if (!written) {
    t->error = written.error();
    return 0;
  }
  auto bytes = t->file->size();
  if (std::chrono::steady_clock::now() - t->last_time >= kReportInterval ||
      bytes - t->last_bytes >= kReportBytes)
    t->report(bytes);
  return n;
}

// A nonzero result aborts the request. Curl also calls this while no data flows, so a cancel works
// during the connect and the HEAD, when `on_body` is not running.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* hooks = static_cast<const DownloadHooks*>(user);
  return hooks->token && hooks->token->cancelled ? 1 : 0;
}

// Settings shared by the HEAD and the GET: time-outs, redirects, and http/https only, also
// after a redirect.
void common_options(CURL* curl, const std::string& url, Answer* answer, char* errors,
                    const DownloadHooks* hooks) {
  // Both requests use the same handle, so the second round of settings also moves the header
  // target to the GET's `Answer`. Curl copies the URL text but keeps the pointers `answer`,
  // `errors` and `hooks`; they must stay alive until `easy_perform` returns.
  utils::curl().easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for its time-outs, which does not go together with several
  // threads.
  utils::curl().easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  utils::curl().easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  utils::curl().easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  utils::curl().easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  utils::curl().easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  utils::curl().easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  utils::curl().easy_setopt(curl, CURLOPT_TIMEOUT, 3600L);
  // A server that answers and then sends nothing would otherwise hold a pool thread for the hour.
  utils::curl().easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  utils::curl().easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                            static_cast<long>(hooks->stall_timeout.count()));
  utils::curl().easy_setopt(curl, CURLOPT_ERRORBUFFER, errors);
  utils::curl().easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  utils::curl().easy_setopt(curl, CURLOPT_HEADERDATA, answer);
  // Curl calls `on_progress` only when this is 0; the default is 1.
  utils::curl().easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  utils::curl().easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  utils::curl().easy_setopt(curl, CURLOPT_XFERINFODATA, hooks);
}

std::string curl_text(CURLcode code, const char* errors) {
  return errors[0] ? std::string{errors} : std::string{utils::curl().easy_strerror(code)};
}

}  // namespace

std::string redact_url(std::string_view url) {
  std::string out{url};
  auto scheme = out.find("://");
  std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  auto end = out.find_first_of("/?#", start);
  if (end == std::string::npos) end = out.size();
  auto at = out.rfind('@', end == 0 ? 0 : end - 1);
  if (at != std::string::npos && at >= start && at < end) out.erase(start, at + 1 - start);
  return out;
}

std::string download_display_name(std::string_view url,
                                  const std::optional<std::string>& filename) {
  if (filename) return *filename;
  auto shown = redact_url(url);
  // The query and the fragment are no part of the file's name; the name reads as it is stored.
  shown.erase(std::min(shown.find_first_of("?#"), shown.size()));
  auto slash = shown.rfind('/');
  auto last = slash == std::string::npos ? shown : shown.substr(slash + 1);
  if (last.empty() && slash == std::string::npos) return "download";
  auto decoded = percent_decode(last);
  return valid_utf8(decoded) ? decoded : last;
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  // Nineteen digits give at most 10^19 - 1, which is below 2^64, so the loop cannot overflow.
  // Longer values count as unknown, even with leading zeros.
  if (value.empty() || value.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

Result<ImageInfo> download_image(const fs::path& dir, const std::string& url,
                                 const std::optional<std::string>& filename,
                                 const DownloadHooks& hooks) {
  auto made = ensure_images_dir(dir);
  if (!made) return fail(made.error());
  if (auto loaded = utils::load_curl(); !loaded)
    return fail(AppError::internal("Failed to create HTTP client: " + loaded.error()));

  std::unique_ptr<CURLU, utils::CurlDeleter> parsed{utils::curl().url()};
  if (!parsed) return fail(AppError::internal("Failed to create HTTP client: out of memory"));
  // With flags 0 curl does not guess a scheme, so "host/a.iso" is refused as an invalid URL.
  if (auto rc = utils::curl().url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return fail(
        AppError::bad_request(std::string{"Invalid URL: "} + utils::curl().url_strerror(rc)));
  char* scheme_text = nullptr;
  std::string scheme;
  // The text is allocated by curl, so it is copied and then released with curl's own `free`.
  if (utils::curl().url_get(parsed.get(), CURLUPART_SCHEME, &scheme_text, 0) == CURLUE_OK)
    scheme = scheme_text;
  utils::curl().free(scheme_text);
  if (scheme != "http" && scheme != "https")
    return fail(AppError::bad_request("Invalid URL: only http and https are supported"));
  std::string path;
  char* path_text = nullptr;
  if (utils::curl().url_get(parsed.get(), CURLUPART_PATH, &path_text, 0) == CURLUE_OK)
    path = path_text;
  utils::curl().free(path_text);

  const auto shown = redact_url(url);
  log().info("Starting download from: {}", shown);

  std::unique_ptr<CURL, utils::CurlDeleter> curl{utils::curl().easy_init()};
  if (!curl) return fail(AppError::internal("Failed to create HTTP client: curl_easy_init failed"));
  char errors[CURL_ERROR_SIZE] = {};

  // HEAD: the status, the size and the name.
  Answer head;
  common_options(curl.get(), url, &head, errors, &hooks);
  utils::curl().easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  if (auto rc = utils::curl().easy_perform(curl.get()); rc != CURLE_OK) {
    // A cancel surfaces as a curl error as well, so the token is asked first.
    if (hooks.token && hooks.token->cancelled)
      return fail(AppError::internal("Download cancelled"));
    return fail(AppError::internal("Failed to connect: " + curl_text(rc, errors)));
  }
  long code = 0;
  utils::curl().easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &code);
  if (code < 200 || code > 299)
    return fail(AppError::internal("Server returned error: " + status_text(head, code)));
  // A missing or unreadable length leaves the size unknown; the request goes on and `StagedFile`
  // enforces the limit while writing.
  auto head_total = head.content_length ? parse_content_length(*head.content_length) : std::nullopt;
  if (head_total && *head_total > kMaxImageSize)
    return fail(AppError::bad_request("File too large: " + std::to_string(*head_total) +
                                      " bytes (max 32 GB)"));

  std::string name;
  // Order of sources: the caller's name, the HEAD's Content-Disposition, the last piece of the
  // URL's path. The path is that of the given URL, not of a redirect target.
  if (filename) {
    name = sanitize_image_filename(*filename);
  } else {
    std::optional<std::string> from_header;
    if (head.content_disposition)
      from_header = filename_from_content_disposition(*head.content_disposition);
    if (from_header) {
      name = sanitize_image_filename(*from_header);
    } else {
      auto slash = path.rfind('/');
      std::string segment = slash == std::string::npos ? path : path.substr(slash + 1);
      // Decoding comes after the split, so an encoded slash does not separate: "/img/a%2Fb.iso"
      // gives the piece "a%2Fb.iso", then "a/b.iso", and sanitizing makes it "a_b.iso".
      auto decoded = percent_decode(segment);
      name = sanitize_image_filename(segment.empty()       ? "download"
                                     : valid_utf8(decoded) ? decoded
                                                           : segment);
    }
  }
  // Sanitizing can leave nothing, for instance from a name made only of dots.
  if (name.empty()) return fail(AppError::bad_request("Could not determine filename"));
  const auto target = dir / name;
  std::error_code ec;
  // Spares a transfer that could not be stored. An image that appears later under this name is
  // caught by `commit`.
  if (fs::exists(target, ec)) return fail(AppError::bad_request("Image already exists: " + name));

  // The running byte count is checked, not only the announced size: a server may send more.
  StagedFile::Limits limits{.max_bytes = kMaxImageSize,
                            .too_large = "File too large: more than " +
                                         std::to_string(kMaxImageSize) + " bytes (max 32 GB)",
                            .reserve_bytes = hooks.reserve_bytes,
                            .write_failed = "Failed to write data",
                            .move_failed = "Failed to move file"};
  // From here on, each early return lets the destructor of `staged` remove the temporary file.
  auto staged = StagedFile::create(dir, kDownloadPrefix, std::move(limits));
  if (!staged) return fail(staged.error());

  Transfer transfer;
  transfer.curl = curl.get();
  transfer.hooks = &hooks;
  // Points into `staged`, which therefore must not be moved while the transfer runs.
  transfer.file = &*staged;
  transfer.head_total = head_total;
  // `curl_text` prefers this buffer over the error code, so no text of the HEAD may remain in it.
  errors[0] = '\0';
  common_options(curl.get(), url, &transfer.answer, errors, &hooks);
  // The handle still carries the HEAD's setting and would skip the body.
  utils::curl().easy_setopt(curl.get(), CURLOPT_NOBODY, 0L);
  utils::curl().easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
  utils::curl().easy_setopt(curl.get(), CURLOPT_BUFFERSIZE, 256L * 1024);
  utils::curl().easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
  utils::curl().easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
  auto rc = utils::curl().easy_perform(curl.get());
  // The causes recorded by the callbacks are read before `rc`, which for them holds only the
  // abort. A cancel that arrives after the last byte still discards the file.
  if (hooks.token && hooks.token->cancelled) return fail(AppError::internal("Download cancelled"));
  if (transfer.error) return fail(*transfer.error);
  code = 0;
  utils::curl().easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &code);
  // `refused_status` covers answers with a body; the second half covers those without one, where
  // `on_body` never ran.
  if (transfer.refused_status || (rc == CURLE_OK && (code < 200 || code > 299)))
    return fail(AppError::internal("Download failed: HTTP " + status_text(transfer.answer, code)));
  if (rc == CURLE_PARTIAL_FILE && transfer.total)
    return fail(AppError::internal("Download incomplete: got " + std::to_string(staged->size()) +
                                   " bytes, expected " + std::to_string(*transfer.total)));
  if (rc != CURLE_OK) {
    if (!transfer.started)
      return fail(AppError::internal("Download failed: " + curl_text(rc, errors)));
    return fail(AppError::internal("Download error: " + curl_text(rc, errors)));
  }
  if (!transfer.started) {
    // An empty body never reaches the write callback.
    transfer.total = transfer.answer.content_length
                         ? parse_content_length(*transfer.answer.content_length)
                         : std::nullopt;
    if (!transfer.total) transfer.total = head_total;
    transfer.report(0);
  }
  // The pieces after the last throttled report would otherwise stay unreported.
  if (staged->size() != transfer.last_bytes) transfer.report(staged->size());

  // The order matters: `finish` sets the file's true length, `stored_size` reads it back, and only
  // a matching file is committed.
  auto finished = staged->finish();
  if (!finished) return fail(finished.error());
  auto size = staged->stored_size();
  if (!size) return fail(size.error());
  // Curl checks the body against the GET's own length; this also covers a total known only from
  // the HEAD.
  if (transfer.total && *transfer.total != *size)
    return fail(AppError::internal("Download incomplete: got " + std::to_string(*size) +
                                   " bytes, expected " + std::to_string(*transfer.total)));
  auto committed = staged->commit(target);
  if (!committed) return fail(committed.error());
  log().info("Download complete: {} ({} bytes)", name, *size);
  return image_info_in(dir, name);
}

}  // namespace tessery::msd
