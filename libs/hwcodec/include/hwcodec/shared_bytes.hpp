#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tessery::hwcodec {

/// Immutable bytes shared by reference: copies share one owner (an FFmpeg packet or a vector),
/// which is freed, on whatever thread, when the last copy goes.
class SharedBytes {
public:
  SharedBytes() = default;
  SharedBytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  /// Takes the vector over without copying its bytes.
  static SharedBytes from_vector(std::vector<std::uint8_t> bytes) {
    auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    const auto* data = owner->data();
    auto size = owner->size();
    return SharedBytes{std::move(owner), data, size};
  }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  /// Holders of this buffer, this one included (0 for an empty handle).
  long use_count() const { return owner_.use_count(); }

private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tessery::hwcodec
