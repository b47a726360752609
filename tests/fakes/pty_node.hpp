#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace tessery::test {

/// A raw-mode pty pair standing in for a /dev/hidg* node: the code under test opens the slave
/// by path (a symlink), the test reads reports from the master and writes LED bytes into it.
class PtyNode {
 public:
  /// `link`: where the node appears (the symlink is created, any old one replaced).
  explicit PtyNode(const std::filesystem::path& link);
  ~PtyNode();
  PtyNode(const PtyNode&) = delete;
  PtyNode& operator=(const PtyNode&) = delete;

  const std::filesystem::path& link() const { return link_; }
  std::filesystem::path slave_path() const;

  /// Exactly `n` bytes, or nullopt when they do not arrive in time.
  std::optional<std::vector<std::uint8_t>> read(
      std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(2));
  /// Everything readable now (the master is drained).
  std::vector<std::uint8_t> drain();
  /// Nothing arrives within `wait`.
  bool quiet(std::chrono::milliseconds wait = std::chrono::milliseconds(50));
  void write(std::vector<std::uint8_t> bytes);
  /// Fills the pty until a write of `chunk` bytes from the slave side would block, so the node
  /// looks stalled (a host that stopped reading).
  void stall(std::size_t chunk = 8);
  /// Closes the master: the node then hangs up.
  void hang_up();

 private:
  std::filesystem::path link_;
  int master_ = -1;
  int slave_ = -1;  // keeps the pair alive while the code under test reopens it
};

}  // namespace tessery::test
