#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "utils/watch.hpp"
#include "video/capture/capture_stream.hpp"

namespace tessery::video {

/// What `capture_next_frame` fails with: an operating-system error number of poll(), or a
/// time-out or general error with a text.
struct CaptureError {
  enum class Kind : std::uint8_t { os, timeout, general };
  Kind kind = Kind::general;
  int errnum = 0;
  std::string text;

  static CaptureError os(int e) { return {Kind::os, e, {}}; }
  static CaptureError timeout() { return {Kind::timeout, 0, "capture timeout"}; }
  static CaptureError general(std::string t) { return {Kind::general, 0, std::move(t)}; }
};

inline constexpr const char* kSourceChanged = "v4l2_source_changed";

struct CapturedBytes {
  std::size_t bytes_used = 0;
  std::uint32_t sequence = 0;
};

/// Waits at most the stream's time-out for the device, dequeues one buffer, copies its bytes
/// into `buffer` (the one copy: its capacity is reused from frame to frame), re-queues the V4L2
/// buffer at once and checks the size. Every condition that needs a new stream fails with
/// "v4l2_source_changed". Runs on the thread that owns the stream.
std::expected<CapturedBytes, CaptureError> capture_next_frame(CaptureStream& stream,
                                                              std::vector<std::byte>& buffer);

/// True exactly for a text error "v4l2_source_changed".
bool is_source_change_error(const CaptureError& error);

/// Dequeues up to 16 pending events; counts end-of-stream and resolution changes.
int drain_v4l2_events(const v4l2::Fd& fd);

std::string error_to_string(const CaptureError& error);

/// Reused frame buffers of a capture loop. The capacity of a buffer only grows, so a frame of a
/// size already seen costs no allocation.
class FrameBufferPool {
 public:
  /// At most `max_pooled` buffers wait for reuse; more are freed.
  explicit FrameBufferPool(std::size_t max_pooled = 16) : max_pooled_(max_pooled) {}
  std::vector<std::byte> take();
  void give(std::vector<std::byte> buffer);
  std::size_t pooled() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::byte>> free_;
  const std::size_t max_pooled_;
};
/// A frame's bytes on their way back to their pool (none: freed) when the last frame holding
/// them goes.
struct FrameBuffer {
  FrameBuffer(std::vector<std::byte> b, std::shared_ptr<FrameBufferPool> p)
      : bytes(std::move(b)), pool(std::move(p)) {}
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;
  ~FrameBuffer() {
    if (pool) pool->give(std::move(bytes));
  }
  std::vector<std::byte> bytes;
  std::shared_ptr<FrameBufferPool> pool;
};

/// The state of the shared pipeline that its capture loop publishes.
struct PipelineSignals {
  std::mutex last_error_mutex;
  std::optional<std::string> last_error;
  utils::WatchSender<bool> running{false};
  utils::WatchSender<std::uint64_t> frame_sequence{0};
};

void set_pipeline_last_error(PipelineSignals& pipeline, std::string text);
void publish_pipeline_stopped(PipelineSignals& pipeline);
void publish_frame_sequence(PipelineSignals& pipeline, std::uint64_t sequence);

}  // namespace tessery::video
