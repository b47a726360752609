#include "error.hpp"

#include <gtest/gtest.h>

namespace tessery {
namespace {

TEST(AppError, MessagesFollowTheirTemplates) {
  const std::pair<AppError, std::string_view> cases[] = {
      {AppError::auth("Invalid session"), "Authentication failed: Invalid session"},
      {AppError::unauthorized(), "Not authenticated"},
      {AppError::not_found(""), "Not found: "},
      {AppError::bad_request("x"), "Bad request: x"},
      {AppError::persistence("disk I/O error"), "Persistence error: disk I/O error"},
      {AppError::internal("oops"), "Internal error: oops"},
      {AppError::config("bad"), "Configuration error: bad"},
      {AppError::io(std::make_error_code(std::errc::no_such_file_or_directory)),
       "IO error: No such file or directory"},
      {AppError::serialization({"expected value", 3, 7}),
       "Serialization error: expected value at line 3 column 7"},
      {AppError::serialization({"recursion limit exceeded", 0, 0}),
       "Serialization error: recursion limit exceeded"},
      {AppError::video("gone"), "Video error: gone"},
      {AppError::capture_no_signal("no_cable"), "Capture has no valid signal: no_cable"},
      {AppError::audio("a"), "Audio error: a"},
      {AppError::hid("otg", "write failed", "EIO"), "HID error [otg]: write failed (code: EIO)"},
      {AppError::hid("", "", ""), "HID error []:  (code: )"},
      {AppError::webrtc("w"), "WebRTC error: w"},
      {AppError::service_unavailable("RTSP disabled"), "Service unavailable: RTSP disabled"},
      {AppError::bad_request("say \"hi\"\nnow"), "Bad request: say \"hi\"\nnow"},
  };
  for (auto& [error, message] : cases) EXPECT_EQ(error.message(), message);
  EXPECT_EQ(fmt::format("failed: {}", AppError::not_found("user")), "failed: Not found: user");
}

TEST(AppError, KindsKeepTheirFixedOrder) {
  EXPECT_EQ(static_cast<int>(AppError::auth("").kind()), 0);
  EXPECT_EQ(static_cast<int>(AppError::serialization({}).kind()), 8);
  EXPECT_EQ(static_cast<int>(AppError::service_unavailable("").kind()), 14);
}

TEST(AppError, DebugFormQuotesAndNamesFields) {
  EXPECT_EQ(AppError::unauthorized().debug(), "Unauthorized");
  EXPECT_EQ(AppError::bad_request("say \"hi\"\nnow").debug(), R"(BadRequest("say \"hi\"\nnow"))");
  EXPECT_EQ(AppError::capture_no_signal("no_sync").debug(), R"(CaptureNoSignal { kind: "no_sync" })");
  EXPECT_EQ(AppError::hid("otg", "r", "c").debug(),
            R"(HidError { backend: "otg", reason: "r", error_code: "c" })");
  EXPECT_EQ(AppError::hid("otg", "r", "c").debug(true),
            "HidError {\n    backend: \"otg\",\n    reason: \"r\",\n    error_code: \"c\",\n}");
}

}  // namespace
}  // namespace tessery
