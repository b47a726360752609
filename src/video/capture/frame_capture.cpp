#include "video/capture/frame_capture.hpp"

#include <poll.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "utils/log.hpp"
#include "video/capture/capture_access.hpp"

namespace tessery::video {
namespace {

auto logger() {
  static auto l = utils::get_logger("tessery::video::capture::frame");
  return l;
}

constexpr short kKnownPollBits = 1023;

std::string mask_text(short mask) {
  static constexpr std::pair<short, const char*> kOrder[] = {
      {POLLIN, "POLLIN"},         {POLLPRI, "POLLPRI"},       {POLLOUT, "POLLOUT"},
      {POLLRDNORM, "POLLRDNORM"}, {POLLWRNORM, "POLLWRNORM"}, {POLLRDBAND, "POLLRDBAND"},
      {POLLWRBAND, "POLLWRBAND"}, {POLLERR, "POLLERR"},       {POLLHUP, "POLLHUP"},
      {POLLNVAL, "POLLNVAL"}};
  std::string out;
  for (auto [bit, name] : kOrder)
    if (mask & bit) out += (out.empty() ? "" : " | ") + std::string(name);
  return fmt::format("PollFlags({})", out);
}

std::unexpected<CaptureError> source_changed() {
  return std::unexpected(CaptureError::general(kSourceChanged));
}

}  // namespace

bool is_source_change_error(const CaptureError& error) {
  return error.kind != CaptureError::Kind::os && error.text == kSourceChanged;
}

std::string error_to_string(const CaptureError& error) {
  if (error.kind == CaptureError::Kind::os)
    return fmt::format("{} (os error {})", std::system_category().message(error.errnum),
                       error.errnum);
  return error.text;
}

int drain_v4l2_events(const v4l2::Fd& fd) {
  int count = 0;
  for (int i = 0; i < 16; ++i) {
    auto event = v4l2::dqevent(fd);
    if (!event || event->kind() == v4l2::EventKind::other) break;
    ++count;
  }
  return count;
}

std::expected<CapturedBytes, CaptureError> capture_next_frame(CaptureStream& stream,
                                                              std::vector<std::byte>& buffer) {
  const v4l2::Fd& fd = CaptureAccess::fd(stream);
  const v4l2::Fd& subdev = stream.subdev_fd();
  if (stream.timeout().count() != 0) {
    pollfd fds[2] = {{fd.get(), POLLIN | POLLPRI | POLLERR | POLLHUP, 0},
                     {subdev.get(), POLLPRI, 0}};
    nfds_t count = subdev ? 2 : 1;
    int timeout = static_cast<int>(std::min<long long>(stream.timeout().count(), 65535));
    int ready = fd.raw().poll(fds, count, timeout);
    if (ready == -1) return std::unexpected(CaptureError::os(errno));
    if (ready == 0) return std::unexpected(CaptureError::timeout());
    if (count == 2 && (fds[1].revents & ~kKnownPollBits) == 0 && (fds[1].revents & POLLPRI)) {
      int drained = drain_v4l2_events(subdev);
      logger()->info(
          "Subdev SOURCE_CHANGE detected (drained {} event(s)), requesting stream re-open",
          drained);
      return source_changed();
    }
    short revents = fds[0].revents;
    if (revents & ~kKnownPollBits) {
      logger()->debug(
          "capture poll: ready={} but video revents unavailable — requesting stream re-open",
          ready);
      return source_changed();
    }
    if (revents & (POLLERR | POLLHUP)) {
      logger()->debug("capture poll: video revents={} (ERR/HUP) — requesting stream re-open",
                      mask_text(revents));
      return source_changed();
    }
    if (revents & POLLPRI) {
      int drained = drain_v4l2_events(fd);
      logger()->info(
          "Video-node SOURCE_CHANGE detected (drained {} event(s)), requesting stream re-open",
          drained);
      return source_changed();
    }
    if (!(revents & POLLIN)) {
      logger()->debug(
          "capture poll: ready={} video revents={} (no POLLIN) — requesting stream re-open", ready,
          mask_text(revents));
      return source_changed();
    }
  }

  auto dq = v4l2::dqbuf(fd, stream.queue_type());
  if (!dq)
    return std::unexpected(CaptureError::general(fmt::format("dqbuf failed: {}", dq.error().text)));

  // The bytes are only ever read from our own mappings: a reply that does not fit them is
  // treated as a changed source, never read out of bounds.
  const auto& buffers = CaptureAccess::buffers(stream);
  if (dq->index >= buffers.size()) {
    logger()->warn(
        "DQBUF returned buffer index {} but {} buffers are mapped — requesting stream re-open",
        dq->index, buffers.size());
    return source_changed();
  }
  const auto& mapped = buffers[dq->index];
  if (dq->planes.size() > mapped.size()) {
    logger()->warn(
        "DQBUF returned {} planes for buffer {} but {} are mapped — requesting stream re-open",
        dq->planes.size(), dq->index, mapped.size());
    if (auto r = requeue_capture_buffer(stream, dq->index); !r)
      return std::unexpected(CaptureError::general(r.error().message()));
    return source_changed();
  }

  std::size_t total = 0;
  struct Range {
    const std::byte* from;
    std::size_t size;
  };
  Range ranges[v4l2::kMaxPlanes];
  std::size_t range_count = 0;
  for (std::size_t i = 0; i < dq->planes.size(); ++i) {
    const auto& p = dq->planes[i];
    if (p.bytesused == 0) continue;
    auto data = mapped[i].data();
    std::size_t begin = std::min<std::size_t>(p.data_offset, data.size());
    std::size_t end = std::min<std::size_t>(std::size_t{p.data_offset} + p.bytesused, data.size());
    ranges[range_count++] = {data.data() + begin, end - begin};
    total += end - begin;
  }
  // resize keeps the capacity; only a larger frame than any before allocates.
  buffer.resize(total);
  std::size_t at = 0;
  for (std::size_t i = 0; i < range_count; ++i) {
    std::memcpy(buffer.data() + at, ranges[i].from, ranges[i].size);
    at += ranges[i].size;
  }

  if (auto r = requeue_capture_buffer(stream, dq->index); !r)
    return std::unexpected(CaptureError::general(r.error().message()));

  auto expected = frame_size_bytes(stream.format(), stream.stride(), stream.height());
  if (expected && total != 0 && total != *expected) {
    logger()->warn(
        "DQBUF bytes_used ({}) != expected ({}) for {} {}x{} stride={} — requesting stream re-open",
        total, *expected, pixel_format_debug_name(stream.format()), stream.width(), stream.height(),
        stream.stride());
    return source_changed();
  }
  return CapturedBytes{total, dq->sequence};
}

std::vector<std::byte> FrameBufferPool::take() {
  std::lock_guard lock(mutex_);
  if (free_.empty()) {
    std::vector<std::byte> fresh;
    fresh.reserve(128);
    return fresh;
  }
  auto buffer = std::move(free_.back());
  free_.pop_back();
  if (buffer.capacity() < 128) buffer.reserve(128);
  return buffer;
}

void FrameBufferPool::give(std::vector<std::byte> buffer) {
  // The length is kept: the next frame of the same size is then copied in without the vector
  // first zero-filling it.
  std::lock_guard lock(mutex_);
  if (free_.size() < max_pooled_) free_.push_back(std::move(buffer));
}

std::size_t FrameBufferPool::pooled() const {
  std::lock_guard lock(mutex_);
  return free_.size();
}

void set_pipeline_last_error(PipelineSignals& pipeline, std::string text) {
  std::lock_guard lock(pipeline.last_error_mutex);
  pipeline.last_error = std::move(text);
}

void publish_pipeline_stopped(PipelineSignals& pipeline) { pipeline.running.send(false); }

void publish_frame_sequence(PipelineSignals& pipeline, std::uint64_t sequence) {
  pipeline.frame_sequence.send(sequence);
}

}  // namespace tessery::video
