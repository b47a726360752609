#pragma once

#include <linux/videodev2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "v4l2/error.hpp"
#include "v4l2/raw.hpp"

namespace v4l2 {

inline constexpr std::uint32_t kMaxPlanes = VIDEO_MAX_PLANES;  // 8
inline constexpr std::uint32_t kCaptureQueue = V4L2_BUF_TYPE_VIDEO_CAPTURE;
inline constexpr std::uint32_t kCaptureMplaneQueue = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
inline constexpr std::uint32_t kMemoryMmap = V4L2_MEMORY_MMAP;

bool is_multiplanar(std::uint32_t queue_type);

/// Up to eight plane records held in place, so that queueing and dequeueing a buffer allocates
/// nothing. A ninth push is counted but not stored, so that a caller can be told it was too many.
template <class T>
class PlaneList {
 public:
  PlaneList() = default;
  PlaneList(std::initializer_list<T> items) {
    for (const auto& item : items) push_back(item);
  }
  void push_back(const T& item) {
    if (count_ < kMaxPlanes) items_[count_] = item;
    ++count_;
  }
  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  const T& operator[](std::size_t i) const { return items_[i]; }
  T& operator[](std::size_t i) { return items_[i]; }
  const T* begin() const noexcept { return items_.data(); }
  const T* end() const noexcept {
    return items_.data() + std::min<std::size_t>(count_, kMaxPlanes);
  }

 private:
  std::array<T, kMaxPlanes> items_{};
  std::size_t count_ = 0;
};

struct Capability {
  std::string driver;
  std::string card;
  std::string bus_info;
  std::uint32_t version = 0;
  std::uint32_t capabilities = 0;
  std::uint32_t device_caps = 0;
};

struct PlaneLayout {
  std::uint32_t sizeimage = 0;
  std::uint32_t bytesperline = 0;
  friend bool operator==(const PlaneLayout&, const PlaneLayout&) = default;
};

struct Format {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pixelformat = 0;
  std::vector<PlaneLayout> planes;
  friend bool operator==(const Format&, const Format&) = default;
};

struct FormatDescriptor {
  std::uint32_t index = 0;
  std::uint32_t flags = 0;
  std::uint32_t pixelformat = 0;
  std::string description;
};

struct PlaneInfo {
  std::uint32_t mem_offset = 0;
  std::uint32_t length = 0;
};

/// QUERYBUF reply: one plane on the single-planar queue, one per reported plane otherwise.
struct BufferInfo {
  std::uint32_t index = 0;
  std::uint32_t flags = 0;
  std::vector<PlaneInfo> planes;
};

struct QueuePlane {
  std::uint32_t length = 0;
  std::uint32_t bytesused = 0;
  std::uint32_t data_offset = 0;
};

/// A QBUF request. The single-planar queue takes exactly one plane without a data offset.
struct QueueRequest {
  std::uint32_t index = 0;
  std::uint32_t type = kCaptureQueue;
  std::uint32_t memory = kMemoryMmap;
  PlaneList<QueuePlane> planes;
};

struct DequeuedPlane {
  std::uint32_t bytesused = 0;
  std::uint32_t length = 0;
  std::uint32_t data_offset = 0;
};

/// A validated DQBUF reply; the single-planar queue reports one plane with data offset 0.
struct DequeuedBuffer {
  std::uint32_t index = 0;
  std::uint32_t type = 0;
  std::uint32_t memory = 0;
  std::uint32_t bytesused = 0;
  std::uint32_t flags = 0;
  std::uint32_t field = 0;
  std::uint32_t sequence = 0;
  std::uint32_t length = 0;
  PlaneList<DequeuedPlane> planes;
};

/// One memory-mapped plane; unmaps the whole mapping when dropped.
class PlaneMapping {
 public:
  PlaneMapping() = default;
  PlaneMapping(Raw& raw, void* addr, std::size_t length)
      : raw_(&raw), addr_(addr), length_(length) {}
  PlaneMapping(PlaneMapping&& other) noexcept;
  PlaneMapping& operator=(PlaneMapping&& other) noexcept;
  PlaneMapping(const PlaneMapping&) = delete;
  PlaneMapping& operator=(const PlaneMapping&) = delete;
  ~PlaneMapping() { (void)unmap(); }

  std::span<const std::byte> data() const noexcept {
    return {static_cast<const std::byte*>(addr_), length_};
  }
  std::size_t length() const noexcept { return length_; }
  /// Unmaps now; gives the error number text of a failed munmap. The mapping is gone either way.
  Expected<> unmap() noexcept;

 private:
  Raw* raw_ = nullptr;
  void* addr_ = nullptr;
  std::size_t length_ = 0;
};

enum class EventKind { end_of_stream, source_change, other };
struct Event {
  std::uint32_t type = 0;
  std::uint32_t changes = 0;
  /// EOS, or a source change whose mask holds nothing but the resolution bit, is accepted.
  EventKind kind() const noexcept;
};

Expected<Capability> querycap(const Fd& fd);
Expected<Format> g_fmt(const Fd& fd, std::uint32_t queue_type);
Expected<Format> s_fmt(const Fd& fd, std::uint32_t queue_type, const Format& format);
/// As S_FMT, without changing the device.
Expected<Format> try_fmt(const Fd& fd, std::uint32_t queue_type, const Format& format);
/// Time per frame of the capture parameters; the error text is the error number alone.
Expected<v4l2_fract> g_parm(const Fd& fd, std::uint32_t queue_type);
Expected<> s_parm(const Fd& fd, std::uint32_t queue_type, v4l2_fract time_per_frame);
/// The granted count.
Expected<std::uint32_t> reqbufs(const Fd& fd, std::uint32_t queue_type, std::uint32_t memory,
                                std::uint32_t count);
Expected<BufferInfo> querybuf(const Fd& fd, std::uint32_t queue_type, std::uint32_t index);
Expected<PlaneMapping> map_plane(const Fd& fd, std::uint32_t offset, std::uint32_t length);
Expected<> qbuf(const Fd& fd, const QueueRequest& request);
Expected<DequeuedBuffer> dqbuf(const Fd& fd, std::uint32_t queue_type);
Expected<> streamon(const Fd& fd, std::uint32_t queue_type);
Expected<> streamoff(const Fd& fd, std::uint32_t queue_type);
/// The error text is the error number alone.
Expected<> subscribe_event(const Fd& fd, std::uint32_t type, std::uint32_t id, std::uint32_t flags);
/// SOURCE_CHANGE, id 0: "subscribe_event(SOURCE_CHANGE): ioctl error: ...".
Expected<> subscribe_source_change(const Fd& fd);
Expected<> unsubscribe_all(const Fd& fd);
/// Any failure (nothing pending included) carries only its error number.
Expected<Event> dqevent(const Fd& fd);
Expected<v4l2_dv_timings> query_dv_timings(const Fd& fd);
Expected<v4l2_dv_timings> g_dv_timings(const Fd& fd);
Expected<> s_dv_timings(const Fd& fd, const v4l2_dv_timings& timings);
/// One ENUM_FMT call; every failure carries its number (EINVAL ends a walk).
Expected<FormatDescriptor> enum_fmt(const Fd& fd, std::uint32_t queue_type, std::uint32_t index);
/// Failures carry their number with "Unexpected ioctl error: ..." as text.
Expected<v4l2_frmsizeenum> enum_framesizes(const Fd& fd, std::uint32_t fourcc, std::uint32_t index);
Expected<v4l2_frmivalenum> enum_frameintervals(const Fd& fd, std::uint32_t fourcc,
                                               std::uint32_t width, std::uint32_t height,
                                               std::uint32_t index);

/// Validation of a raw DQBUF reply, exposed for tests of crafted replies.
Expected<DequeuedBuffer> convert_dequeued(const v4l2_buffer& buffer);

}  // namespace v4l2
