#pragma once

#include "error.hpp"
#include "msd/image.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessery::msd {

/// A cancellation handle shared by one URL download and the table of downloads.
struct DownloadToken {
  std::atomic<bool> cancelled{false};
};

/// The URL without its user name and password: the only form of a URL that goes into a log line
/// or an event.
std::string redact_url(std::string_view url);

/// The name shown for a download before its file name is known: `filename` when given, else the
/// last "/" piece of the (redacted) URL without its query and fragment, percent-decoded when that
/// gives UTF-8, "download" when the URL has no "/" piece.
std::string download_display_name(std::string_view url, const std::optional<std::string>& filename);

struct DownloadHooks {
  /// Bytes so far and the expected total; called at most every 200 ms or 512 KiB.
  std::function<void(std::uint64_t bytes, std::optional<std::uint64_t> total)> progress;
  std::shared_ptr<DownloadToken> token;
  /// Bytes that must stay free on the images directory's file system.
  std::uint64_t reserve_bytes = 0;
  /// Less than one byte a second for this long abandons the transfer.
  std::chrono::seconds stall_timeout{30};
};

/// Fetches `url` (http or https only) into `dir`: a HEAD request for the size and the name, then
/// the body streamed into a ".download_" file that takes its final name by a rename that never
/// replaces an image. Blocking; the temporary file is removed on every failure and on cancel.
Result<ImageInfo> download_image(const std::filesystem::path& dir, const std::string& url,
                                 const std::optional<std::string>& filename,
                                 const DownloadHooks& hooks);

/// A decimal Content-Length ("+" allowed in front); none for anything else.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

}  // namespace tessery::msd
