#include "msd/image.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tessery::msd {
namespace {

TEST(ImageNames, IdsAndSanitising) {
  EXPECT_EQ(image_id("abc"), "2f1bba");
  const std::pair<const char*, const char*> cases[] = {
      {"a/b:c.iso", "a_b_c.iso"},
      {"  .hidden.iso\t", "hidden.iso"},
      {"..", ""},
      {"...", ""},
      {"", ""},
      {"x*?\"<>|\\.img", "x_______.img"},
      {"tab\there", "tab_here"},
      {"\u3000wide\u00A0", "wide"},
      {"v1.0..iso", "v1.0..iso"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(sanitize_image_filename(in), out) << in;
  // 255 bytes at most, cut before a character that would not fit whole.
  auto cut = sanitize_image_filename(std::string(254, 'a') + "é");
  EXPECT_EQ(cut, std::string(254, 'a'));
}

TEST(ImageNames, ContentDisposition) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"attachment; filename=\"plain.iso\"", "plain.iso"},
      {"attachment; filename*=UTF-8''%E2%82%AC%20rates.iso; filename=\"x.iso\"", "€ rates.iso"},
      {"attachment; filename*=UTF-8'en'x.iso; filename=\"fallback.iso\"", "fallback.iso"},
      {"attachment; filename*=UTF-8''; filename=\"fallback.iso\"", "fallback.iso"},
      {"attachment; filename*=UTF-8''%FF%FE; filename=\"fallback.iso\"", std::nullopt},
      {"attachment; filename*=UTF-8''100%25%zz.iso", "100%%zz.iso"},
      {"attachment", std::nullopt},
      {"attachment; FILENAME=\"x\"", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(filename_from_content_disposition(in), out) << in;
  EXPECT_EQ(
      attachment_disposition("a \"b\"\r\n€.iso"),
      "attachment; filename=\"a _b___€.iso\"; filename*=UTF-8''a%20%22b%22%0D%0A%E2%82%AC.iso");
}

TEST(StagedFile, LimitsHolesAndCommit) {
  test::TempDir dir;
  {
    auto staged = StagedFile::create(dir.path(), kUploadPrefix, {10, "too large", 0});
    ASSERT_TRUE(staged);
    auto temp = staged->path();
    EXPECT_TRUE(staged->write(std::span<const char>{"0123456789", 10}));
    auto over = staged->write(std::span<const char>{"x", 1});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "Internal error: too large");
    EXPECT_TRUE(std::filesystem::exists(temp));
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "an uncommitted file goes with its owner";

  std::ofstream{dir.path() / "taken.img"} << "old";
  auto staged = StagedFile::create(dir.path(), kUploadPrefix, {1 << 30, "too large", 0});
  ASSERT_TRUE(staged);
  std::string data(3 << 20, '\0');
  data[(1 << 20) + 5] = 'z';
  ASSERT_TRUE(staged->write(std::span<const char>{data.data(), data.size()}));
  ASSERT_TRUE(staged->finish());
  auto refused = staged->commit(dir.path() / "taken.img");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Bad request: Image already exists: taken.img");
  ASSERT_TRUE(staged->commit(dir.path() / "new.img"));
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "new.img"), data.size());
  std::ifstream in{dir.path() / "new.img", std::ios::binary};
  std::string back{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(back, data);
  std::ifstream old{dir.path() / "taken.img"};
  std::string old_text{std::istreambuf_iterator<char>(old), {}};
  EXPECT_EQ(old_text, "old");

  auto reserve =
      StagedFile::create(dir.path(), kUploadPrefix, {1 << 30, "too large", UINT64_MAX / 2});
  ASSERT_FALSE(reserve);
  EXPECT_NE(reserve.error().message().find("must stay free"), std::string::npos);
}

TEST(ImageStore, ListSkipsTransfersAndFindsById) {
  test::TempDir dir;
  auto images = dir.path() / "images";
  EXPECT_TRUE(list_images(images)->empty());
  std::ofstream{images / "one.iso"} << "1";
  std::ofstream{images / ".upload_1234"} << "partial";
  std::ofstream{images / ".download_5678"} << "partial";
  std::filesystem::create_directory(images / "sub");
  auto listed = list_images(images);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "one.iso");
  EXPECT_EQ(find_image(images, image_id("one.iso"))->size, 1u);
  EXPECT_EQ(find_image(images, "nope").error().kind(), AppError::Kind::not_found);
}

}  // namespace
}  // namespace tessery::msd
