#include "fakes/fake_alsa.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>
#include <fstream>

namespace tessery::testing {
namespace fs = std::filesystem;

namespace {
// "hw:1,0" is looked up as "fake_hw_1_0" through the `hw` definition below.
std::string pcm_id(const std::string& name) {
  if (name.starts_with("hw:")) {
    auto comma = name.find(',');
    return fmt::format("fake_hw_{}_{}", name.substr(3, comma - 3), name.substr(comma + 1));
  }
  return name;
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream{path} << text;
}
}  // namespace

FakeAlsa::FakeAlsa(fs::path root) : root_(std::move(root)) {
  fs::create_directories(root_);
  config_ = fmt::format(R"(pcm_type.tessery_fake {{ lib "{}" }}
pcm.hw {{
  @args [ CARD DEV SUBDEV ]
  @args.CARD {{ type string }}
  @args.DEV {{ type integer default 0 }}
  @args.SUBDEV {{ type integer default -1 }}
  type empty
  slave.pcm {{ @func concat strings [ "fake_hw_" $CARD "_" $DEV ] }}
}}
)",
                        TESSERY_FAKE_PCM_LIB);
}

fs::path FakeAlsa::control_dir(const std::string& pcm) const {
  return root_ / "control" / pcm_id(pcm);
}

void FakeAlsa::add(const FakePcm& pcm) {
  fs::create_directories(control_dir(pcm.name));
  config_ += fmt::format(
      "pcm.{} {{ type tessery_fake rates [ {} ] channels [ {} ] frequency {} amplitude {} control "
      "\"{}\" }}\n",
      pcm_id(pcm.name), fmt::join(pcm.rates, " "), fmt::join(pcm.channels, " "), pcm.frequency,
      pcm.amplitude, control_dir(pcm.name).string());
}

void FakeAlsa::add_file(const std::string& name, const fs::path& infile) {
  config_ += fmt::format(
      "pcm.{} {{ type file slave.pcm {{ type null }} file \"/dev/null\" infile \"{}\" format "
      "\"raw\" }}\n",
      pcm_id(name), infile.string());
}

void FakeAlsa::add_card(int number, const std::string& id, const std::string& name,
                        const std::string& long_name, std::vector<int> devices) {
  cards_ += fmt::format("{:2} [{:<15}]: {} - {}\n                      {}\n", number, id,
                        "USB-Audio", name, long_name);
  auto card = root_ / "proc/asound" / fmt::format("card{}", number);
  fs::create_directories(card);
  for (int d : devices) fs::create_directories(card / fmt::format("pcm{}c", d));
}

void FakeAlsa::link_card_device(int number, const std::string& target) {
  auto dir = root_ / "sys/class/sound" / fmt::format("card{}", number);
  fs::create_directories(dir);
  fs::create_symlink(target, dir / "device");
}

void FakeAlsa::install() {
  write_file(config_path(), config_);
  write_file(root_ / "proc/asound/cards", cards_.empty() ? "--- no soundcards ---\n" : cards_);
  ::setenv("ALSA_CONFIG_PATH", config_path().c_str(), 1);
}

void FakeAlsa::set_fault(const std::string& pcm, const std::string& fault, bool on) {
  auto path = control_dir(pcm) / fault;
  if (on)
    write_file(path, "");
  else
    fs::remove(path);
}

}  // namespace tessery::testing
