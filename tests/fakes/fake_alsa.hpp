#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tessery::testing {

/// One capture device of the fake PCM type.
struct FakePcm {
  std::string name;  // the PCM name, or "hw:C,D" for a card's device
  std::vector<unsigned> rates = {48000};
  std::vector<unsigned> channels = {2};
  double frequency = 1000;
  double amplitude = 0.5;
};

/// A temporary ALSA world: a configuration file for ALSA_CONFIG_PATH with fake PCMs (and `hw`
/// mapped onto "hw:C,D" entries), a control directory per PCM for injecting faults, and an
/// optional /proc/asound tree under `root()/proc/asound`.
class FakeAlsa {
 public:
  explicit FakeAlsa(std::filesystem::path root);

  void add(const FakePcm& pcm);
  /// A `file` PCM that plays `infile` (raw S16LE stereo) once, then silence.
  void add_file(const std::string& name, const std::filesystem::path& infile);
  /// A card in /proc/asound/cards with capture devices `devices`.
  void add_card(int number, const std::string& id, const std::string& name,
                const std::string& long_name, std::vector<int> devices);
  /// Links /sys/class/sound/cardN/device to `target`, as sysfs does.
  void link_card_device(int number, const std::string& target);
  /// Writes the files and sets ALSA_CONFIG_PATH for this process.
  void install();

  /// Creates (or removes) the fault file `fault` of the PCM: stall, unplug, eio, xrun, suspend.
  void set_fault(const std::string& pcm, const std::string& fault, bool on = true);
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path config_path() const { return root_ / "asound.conf"; }

 private:
  std::filesystem::path control_dir(const std::string& pcm) const;

  std::filesystem::path root_;
  std::string config_;
  std::string cards_;
};

}  // namespace tessery::testing
