// The loader on the module this program carries (module_fixture.cpp), and on copies of it that
// must not be mapped.
#include "utils/module.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" const tessery::utils::EmbeddedModule module_fixture_embedded;
extern "C" int tessery_fixture_base() { return 41; }

namespace tessery::utils {
namespace {

constexpr const char* kEntry = "tessery_fixture_answer";

// The inodes of this process's mappings of the memory file `name`.
std::set<std::string> mapped_inodes(const std::string& name) {
  std::set<std::string> inodes;
  std::ifstream maps{"/proc/self/maps"};
  for (std::string line; std::getline(maps, line);) {
    if (!line.ends_with("/memfd:" + name + " (deleted)")) continue;
    std::istringstream fields{line};
    std::string range, perms, offset, device, inode;
    fields >> range >> perms >> offset >> device >> inode;
    inodes.insert(inode);
  }
  return inodes;
}

// How many of this process's descriptors name the memory file `name`.
int open_descriptors(const std::string& name) {
  int count = 0;
  for (const auto& fd : std::filesystem::directory_iterator{"/proc/self/fd"}) {
    std::error_code ec;
    if (std::filesystem::read_symlink(fd.path(), ec) == "/memfd:" + name + " (deleted)") ++count;
  }
  return count;
}

TEST(EmbeddedModule, LoadsOnceFromMemoryAndTakesSymbolsFromTheProgram) {
  std::vector<std::expected<void*, std::string>> found(8);
  {
    std::vector<std::jthread> threads;
    for (auto& result : found)
      threads.emplace_back([&result] {
        result = module_entry("tessery-fixture.so", &module_fixture_embedded, kEntry);
      });
  }
  for (const auto& result : found) {
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, *found[0]);
  }
  EXPECT_EQ(reinterpret_cast<int (*)()>(*found[0])(), 42);
  // One copy, from memory: the build's file is not beside this program.
  EXPECT_EQ(mapped_inodes("tessery-fixture.so").size(), 1u);
  EXPECT_EQ(open_descriptors("tessery-fixture.so"), 1);

  auto missing =
      module_entry("tessery-fixture.so", &module_fixture_embedded, "tessery_fixture_none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Module tessery-fixture.so unavailable: "))
      << missing.error();
  EXPECT_NE(missing.error().find("tessery_fixture_none"), std::string::npos) << missing.error();
}

std::array<unsigned char, 32> sha256(const unsigned char* bytes, std::size_t size) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes, size, digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

EmbeddedModule with_digest(EmbeddedModule module, std::array<unsigned char, 32> digest) {
  std::copy(digest.begin(), digest.end(), module.sha256);
  return module;
}

// Longer than an ELF header, so that the loader reads it as one.
const std::array<unsigned char, 4096> kNotElf = [] {
  std::array<unsigned char, 4096> bytes{};
  bytes.fill('x');
  return bytes;
}();

struct Refused {
  const char* name;
  EmbeddedModule module;
  std::string reason;
};

TEST(EmbeddedModule, CopiesThatAreNotTheBuildsAreRefusedBeforeTheyAreMapped) {
  const auto& built = module_fixture_embedded;
  const auto half = built.size / 2;
  // Static: the loader remembers each module by its address.
  static const Refused cases[] = {
      {"tessery-cut.so",
       {built.bytes, half, built.size, {}},
       "this program holds " + std::to_string(half) + " of its " + std::to_string(built.size) +
           " bytes"},
      {"tessery-torn.so",
       with_digest({built.bytes, half, half, {}}, sha256(built.bytes, built.size)),
       "this program's copy differs from the one built (SHA-256 mismatch)"},
      {"tessery-not-elf.so",
       with_digest({kNotElf.data(), kNotElf.size(), kNotElf.size(), {}},
                   sha256(kNotElf.data(), kNotElf.size())),
       "invalid ELF header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = std::string{"Module "} + c.name + " unavailable: ";
    auto first = module_entry(c.name, &c.module, kEntry);
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().starts_with(prefix)) << first.error();
    EXPECT_TRUE(first.error().ends_with(c.reason)) << first.error();
    // Remembered, not retried; and nothing of it stays mapped or open.
    auto again = module_entry(c.name, &c.module, kEntry);
    EXPECT_EQ(again, first);
    EXPECT_TRUE(mapped_inodes(c.name).empty());
    EXPECT_EQ(open_descriptors(c.name), 0);
  }

  auto absent = module_entry("tessery-absent.so", nullptr, kEntry);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "Module tessery-absent.so unavailable: this program does not carry it");
}

}  // namespace
}  // namespace tessery::utils
