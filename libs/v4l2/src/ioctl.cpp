/*
 * Wraps the V4L2 ioctls in typed functions. A wrapper fills a kernel struct, sends it through call
 * on the descriptor's back-end, turns a failing errno into an Error with text, and copies the
 * reply into the library's own types. Errors found by checks made here, not reported by a system
 * call, carry errnum 0. For capture into mapped buffers the usual order is s_fmt, reqbufs,
 * querybuf and map_plane per buffer, qbuf, streamon, and then dqbuf and qbuf in turn until
 * streamoff.
 */
#include "v4l2/ioctl.hpp"

#include <sys/mman.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace v4l2 {
namespace {

// Gives 0 on success and the errno otherwise, so that "if (int e = call(...))" enters its block
// only on failure. Reading errno right here keeps later calls, such as formatting the message,
// from overwriting it.
template <class T>
int call(const Fd& fd, unsigned long request, T& arg) {
  return fd.raw().ioctl(fd.get(), request, &arg) == -1 ? errno : 0;
}

// This helper and the two below differ only in the wording of the text; errnum keeps the errno, so
// callers can branch on it without parsing the message.
Error ioctl_error(int e) { return {e, fmt::format("ioctl error: {}", errno_text(e))}; }
Error unexpected_error(int e) {
  return {e, fmt::format("unexpected ioctl error: {}", errno_text(e))};
}
Error bare_error(int e) { return {e, errno_text(e)}; }

// Fills the kernel struct from a Format; false means the plane count does not fit the queue type,
// and the struct must then not be sent.
bool to_kernel(std::uint32_t queue_type, const Format& format, v4l2_format& out) {
  // set_or_try passes an uninitialised struct, so this clears it; fields not assigned below reach
  // the driver as zero.
  std::memset(&out, 0, sizeof out);
  out.type = queue_type;
  if (queue_type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) {
    // Checked before the loop, which indexes the fixed-size plane_fmt array, and before the count
    // is narrowed to eight bits.
    if (format.planes.size() > kMaxPlanes) return false;
    auto& mp = out.fmt.pix_mp;
    mp.width = format.width;
    mp.height = format.height;
    mp.pixelformat = format.pixelformat;
    mp.num_planes = static_cast<std::uint8_t>(format.planes.size());
    for (std::size_t i = 0; i < format.planes.size(); ++i) {
      mp.plane_fmt[i].sizeimage = format.planes[i].sizeimage;
      mp.plane_fmt[i].bytesperline = format.planes[i].bytesperline;
    }
    return true;
  }
  // The single-planar struct has room for one plane. An empty list is accepted too and leaves
  // bytesperline and sizeimage at zero.
  if (format.planes.size() > 1) return false;
  auto& pix = out.fmt.pix;
  pix.width = format.width;
  pix.height = format.height;
  pix.pixelformat = format.pixelformat;
  if (!format.planes.empty()) {
    pix.bytesperline = format.planes[0].bytesperline;
    pix.sizeimage = format.planes[0].sizeimage;
  }
  return true;
}

// Reads the union member that the type in the struct selects. A single-planar format always yields
// exactly one plane. On false, out is a default Format, because it is reset first and the failing
// paths return before filling it.
bool from_kernel(const v4l2_format& in, Format& out) {
  out = Format{};
  switch (in.type) {
    case V4L2_BUF_TYPE_VIDEO_CAPTURE:
    case V4L2_BUF_TYPE_VIDEO_OUTPUT:
      out.width = in.fmt.pix.width;
      out.height = in.fmt.pix.height;
      out.pixelformat = in.fmt.pix.pixelformat;
      out.planes.push_back({in.fmt.pix.sizeimage, in.fmt.pix.bytesperline});
      return true;
    case V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE:
    case V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE: {
      const auto& mp = in.fmt.pix_mp;
      if (mp.num_planes > kMaxPlanes) return false;
      out.width = mp.width;
      out.height = mp.height;
      out.pixelformat = mp.pixelformat;
      for (unsigned i = 0; i < mp.num_planes; ++i)
        out.planes.push_back({mp.plane_fmt[i].sizeimage, mp.plane_fmt[i].bytesperline});
      return true;
    }
    default:
      return false;
  }
}

// The common body of s_fmt and try_fmt, which differ only in the request. The driver may adjust
// the values it is given and writes them back into the same struct, so the result can differ from
// the request: asking for a width of 1921 may return 1920. Callers must go on with the returned
// Format.
Expected<Format> set_or_try(const Fd& fd, unsigned long request, std::uint32_t queue_type,
                            const Format& format) {
  v4l2_format f;
  if (!to_kernel(queue_type, format, f))
    return std::unexpected(Error{0, "error while converting to V4L2 format"});
  if (int e = call(fd, request, f)) {
    if (e == EINVAL) return std::unexpected(Error{e, "invalid buffer type requested"});
    if (e == EBUSY) return std::unexpected(Error{e, "device currently busy"});
    return std::unexpected(ioctl_error(e));
  }
  Format out;
  if (!from_kernel(f, out))
    return std::unexpected(Error{0, "error while converting from V4L2 format"});
  return out;
}

// For replies where the ioctl succeeded but its content fails a check; errnum 0 tells these apart
// from a failed call.
Error conversion(std::string text) {
  return {0, fmt::format("error while converting ioctl result: {}", text)};
}

}  // namespace

bool is_multiplanar(std::uint32_t queue_type) {
  return queue_type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE ||
         queue_type == V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
}

// The source gives up its address, which turns its unmap into a no-op, so the region is released
// by one object only.
PlaneMapping::PlaneMapping(PlaneMapping&& other) noexcept
    : raw_(other.raw_), addr_(other.addr_), length_(other.length_) {
  other.addr_ = nullptr;
  other.length_ = 0;
}

PlaneMapping& PlaneMapping::operator=(PlaneMapping&& other) noexcept {
  // Without this check, self-assignment would unmap the region and then keep nothing.
  if (this != &other) {
    (void)unmap();
    raw_ = other.raw_;
    addr_ = other.addr_;
    length_ = other.length_;
    other.addr_ = nullptr;
    other.length_ = 0;
  }
  return *this;
}

// Releases the region at most once. An empty mapping returns success before raw_ is touched, which
// matters for an object that has no back-end.
Expected<> PlaneMapping::unmap() noexcept {
  if (!addr_) return {};
  // The members are cleared before the system call, so even after a failed munmap a second call
  // does not try the same address again.
  void* addr = std::exchange(addr_, nullptr);
  std::size_t length = std::exchange(length_, 0);
  if (raw_->munmap(addr, length) == -1) return std::unexpected(bare_error(errno));
  return {};
}

// A source change counts as such only if no bit other than the resolution bit is set: changes 0 or
// 1 gives source_change, while 3 gives other.
EventKind Event::kind() const noexcept {
  if (type == V4L2_EVENT_EOS) return EventKind::end_of_stream;
  if (type == V4L2_EVENT_SOURCE_CHANGE &&
      (changes & ~std::uint32_t{V4L2_EVENT_SRC_CH_RESOLUTION}) == 0)
    return EventKind::source_change;
  return EventKind::other;
}

// The text fields are fixed-size byte arrays filled by the driver, so their sizes go along and
// driver_text replaces invalid UTF-8.
Expected<Capability> querycap(const Fd& fd) {
  v4l2_capability cap{};
  if (int e = call(fd, VIDIOC_QUERYCAP, cap)) return std::unexpected(ioctl_error(e));
  return Capability{.driver = driver_text(cap.driver, sizeof cap.driver),
                    .card = driver_text(cap.card, sizeof cap.card),
                    .bus_info = driver_text(cap.bus_info, sizeof cap.bus_info),
                    .version = cap.version,
                    .capabilities = cap.capabilities,
                    .device_caps = cap.device_caps};
}

Expected<Format> g_fmt(const Fd& fd, std::uint32_t queue_type) {
  v4l2_format f{};
  // The type is an input: it tells the driver which queue's format to report, and from_kernel
  // later picks the union member by it.
  f.type = queue_type;
  if (int e = call(fd, VIDIOC_G_FMT, f)) {
    if (e == EINVAL) return std::unexpected(Error{e, "invalid buffer type requested"});
    return std::unexpected(unexpected_error(e));
  }
  Format out;
  if (!from_kernel(f, out))
    return std::unexpected(Error{0, "error while converting from V4L2 format"});
  return out;
}

Expected<Format> s_fmt(const Fd& fd, std::uint32_t queue_type, const Format& format) {
  return set_or_try(fd, VIDIOC_S_FMT, queue_type, format);
}

Expected<Format> try_fmt(const Fd& fd, std::uint32_t queue_type, const Format& format) {
  return set_or_try(fd, VIDIOC_TRY_FMT, queue_type, format);
}

// The result is the duration of a frame in seconds as a fraction, not a rate: 1/30 means 30 frames
// per second.
Expected<v4l2_fract> g_parm(const Fd& fd, std::uint32_t queue_type) {
  v4l2_streamparm parm{};
  parm.type = queue_type;
  if (int e = call(fd, VIDIOC_G_PARM, parm)) return std::unexpected(bare_error(e));
  return parm.parm.capture.timeperframe;
}

// The driver may choose another interval than the one asked for. That value is written to the
// local struct and not returned; g_parm reads the one in force.
Expected<> s_parm(const Fd& fd, std::uint32_t queue_type, v4l2_fract time_per_frame) {
  v4l2_streamparm parm{};
  parm.type = queue_type;
  parm.parm.capture.timeperframe = time_per_frame;
  if (int e = call(fd, VIDIOC_S_PARM, parm)) return std::unexpected(bare_error(e));
  return {};
}

// Returns the number of buffers the driver granted, which may differ from count; use the returned
// number as the bound for the indices given to querybuf and qbuf. A count of 0 frees the queue's
// buffers.
Expected<std::uint32_t> reqbufs(const Fd& fd, std::uint32_t queue_type, std::uint32_t memory,
                                std::uint32_t count) {
  v4l2_requestbuffers req{};
  req.count = count;
  req.type = queue_type;
  req.memory = memory;
  if (int e = call(fd, VIDIOC_REQBUFS, req)) {
    if (e == EINVAL)
      return std::unexpected(
          Error{e, fmt::format("invalid buffer ({}) or memory type ({}) requested",
                               queue_type_name(queue_type), memory_type_name(memory))});
    return std::unexpected(ioctl_error(e));
  }
  return req.count;
}

// Gives the offset and length of each plane of one buffer, the pair that map_plane takes. The
// memory type is fixed to MMAP because the offsets have a meaning only there.
Expected<BufferInfo> querybuf(const Fd& fd, std::uint32_t queue_type, std::uint32_t index) {
  v4l2_buffer buf{};
  std::array<v4l2_plane, kMaxPlanes> planes{};
  buf.index = index;
  buf.type = queue_type;
  buf.memory = V4L2_MEMORY_MMAP;
  // For a multi-planar queue, length holds the number of entries in the plane array; for a
  // single-planar one the driver returns the buffer's size in bytes in it.
  if (is_multiplanar(queue_type)) {
    buf.m.planes = planes.data();
    buf.length = kMaxPlanes;
  }
  if (int e = call(fd, VIDIOC_QUERYBUF, buf)) {
    if (e == EINVAL) return std::unexpected(Error{e, "unsupported queue or out-of-bounds index"});
    return std::unexpected(unexpected_error(e));
  }
  BufferInfo info{.index = buf.index, .flags = buf.flags, .planes = {}};
  if (is_multiplanar(queue_type)) {
    // After the call, length is the plane count from the reply; the minimum keeps the loop inside
    // the local array.
    for (std::uint32_t i = 0; i < std::min(buf.length, kMaxPlanes); ++i)
      info.planes.push_back({planes[i].m.mem_offset, planes[i].length});
  } else {
    info.planes.push_back({buf.m.offset, buf.length});
  }
  return info;
}

// Maps one plane for reading and writing. The mapping stays valid after the descriptor is closed,
// since unmapping needs only the address, the length and the back-end; the back-end must therefore
// outlive it.
Expected<PlaneMapping> map_plane(const Fd& fd, std::uint32_t offset, std::uint32_t length) {
  if (length == 0) return std::unexpected(Error{0, "provided length was 0"});
  // MAP_SHARED makes the program and the driver see the same memory; a private mapping would not
  // carry writes back to the device.
  void* addr = fd.raw().mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), offset);
  if (addr == MAP_FAILED) return std::unexpected(bare_error(errno));
  return PlaneMapping(fd.raw(), addr, length);
}

// Hands a buffer to the driver. Plane counts and offsets are checked before the ioctl, so a
// refused request leaves the queue as it was.
Expected<> qbuf(const Fd& fd, const QueueRequest& request) {
  v4l2_buffer buf{};
  std::array<v4l2_plane, kMaxPlanes> planes{};
  buf.index = request.index;
  buf.type = request.type;
  buf.memory = request.memory;
  if (is_multiplanar(request.type)) {
    // This is an upper bound only: a request with fewer planes passes, and the remaining entries
    // are sent as zeros.
    if (request.planes.size() > kMaxPlanes)
      return std::unexpected(Error{
          0, fmt::format("invalid number of planes specified for the buffer: got {}, expected {}",
                         request.planes.size(), kMaxPlanes)});
    for (std::size_t i = 0; i < request.planes.size(); ++i) {
      planes[i].length = request.planes[i].length;
      planes[i].bytesused = request.planes[i].bytesused;
      planes[i].data_offset = request.planes[i].data_offset;
    }
    buf.m.planes = planes.data();
    // The whole array is offered; unused entries stay zero.
    buf.length = kMaxPlanes;
  } else {
    // Exactly one plane is required, which also makes the planes[0] accesses below valid for an
    // empty list.
    if (request.planes.size() != 1)
      return std::unexpected(Error{
          0, fmt::format("invalid number of planes specified for the buffer: got {}, expected {}",
                         request.planes.size(), 1)});
    // The single-planar struct has no field for a data offset, so a nonzero one is refused and not
    // silently dropped.
    if (request.planes[0].data_offset != 0)
      return std::unexpected(Error{0, "data offset specified while using the single-planar API"});
    buf.length = request.planes[0].length;
    buf.bytesused = request.planes[0].bytesused;
  }
  if (int e = call(fd, VIDIOC_QBUF, buf)) return std::unexpected(unexpected_error(e));
  return {};
}

// Checks a dequeued buffer's fields against each other and copies them out. It makes no system
// call. For a multi-planar type, buf.m.planes must point to at least buf.length entries.
Expected<DequeuedBuffer> convert_dequeued(const v4l2_buffer& buf) {
  // The accepted ranges, 1 to 14 here and 1 to 4 for memory below, match the values that
  // queue_type_name and memory_type_name can name.
  if (buf.type < 1 || buf.type > 14)
    return std::unexpected(conversion(fmt::format("unknown queue type {}", buf.type)));
  if (buf.memory < 1 || buf.memory > 4)
    return std::unexpected(conversion(fmt::format("unknown memory type {}", buf.memory)));
  DequeuedBuffer out{.index = buf.index,
                     .type = buf.type,
                     .memory = buf.memory,
                     .bytesused = buf.bytesused,
                     .flags = buf.flags,
                     .field = buf.field,
                     .sequence = buf.sequence,
                     .length = buf.length,
                     .planes = {}};
  if (is_multiplanar(buf.type)) {
    // The count must be checked before the loop reads through the plane pointer.
    if (buf.length > kMaxPlanes)
      return std::unexpected(conversion(fmt::format("invalid number of planes {}", buf.length)));
    for (std::uint32_t i = 0; i < buf.length; ++i) {
      const auto& p = buf.m.planes[i];
      if (p.bytesused > p.length)
        return std::unexpected(
            conversion(fmt::format("plane {} has bytesused field larger than its length ({} > {})",
                                   i, p.bytesused, p.length)));
      // When bytesused is 0, the offset is measured against the whole plane. With length 4096 and
      // bytesused 0, an offset of 64 passes and 4096 fails; with bytesused 50, the offset 64
      // fails.
      std::uint32_t limit = p.bytesused == 0 ? p.length : p.bytesused;
      // Offset 0 is exempt, so that a plane whose length and bytesused are both 0 still passes.
      if (p.data_offset != 0 && p.data_offset >= limit)
        return std::unexpected(conversion(fmt::format(
            "plane {} has data_offset field larger or equal to its bytesused ({} >= {})", i,
            p.data_offset, limit)));
      out.planes.push_back({p.bytesused, p.length, p.data_offset});
    }
  } else {
    if (buf.bytesused > buf.length)
      return std::unexpected(
          conversion(fmt::format("plane {} has bytesused field larger than its length ({} > {})", 0,
                                 buf.bytesused, buf.length)));
    // A single-planar buffer is reported as one plane with offset 0, so callers can loop over
    // planes for both kinds of queue.
    out.planes.push_back({buf.bytesused, buf.length, 0});
  }
  return out;
}

// Takes a filled buffer back from the driver. The caller owns its contents until it passes the
// index to qbuf again.
Expected<DequeuedBuffer> dqbuf(const Fd& fd, std::uint32_t queue_type) {
  v4l2_buffer buf{};
  std::array<v4l2_plane, kMaxPlanes> planes{};
  buf.type = queue_type;
  buf.memory = V4L2_MEMORY_MMAP;
  if (is_multiplanar(queue_type)) {
    buf.m.planes = planes.data();
    buf.length = kMaxPlanes;
  }
  if (int e = call(fd, VIDIOC_DQBUF, buf)) {
    // EAGAIN comes from a descriptor opened non-blocking when no buffer is filled yet; a blocking
    // one waits inside the ioctl. Callers can poll and retry on this errnum.
    if (e == EAGAIN) return std::unexpected(Error{e, "no buffer ready for dequeue"});
    if (e == EPIPE) return std::unexpected(Error{e, "end-of-stream reached"});
    return std::unexpected(unexpected_error(e));
  }
  // The reply's plane pointer must still be ours before the planes are read.
  if (is_multiplanar(buf.type) && is_multiplanar(queue_type))
    buf.m.planes = planes.data();
  else if (is_multiplanar(buf.type))
    return std::unexpected(conversion(fmt::format("unknown queue type {}", buf.type)));
  // The plane array is local to this call; the conversion copies its values, so no pointer to it
  // escapes.
  return convert_dequeued(buf);
}

Expected<> streamon(const Fd& fd, std::uint32_t queue_type) {
  // The ioctl takes a pointer to an int, so the unsigned type is copied into one first.
  int type = static_cast<int>(queue_type);
  if (int e = call(fd, VIDIOC_STREAMON, type)) {
    if (e == EINVAL)
      return std::unexpected(
          Error{e, fmt::format("queue type ({}) not supported, or no buffers allocated or enqueued",
                               queue_type_name(queue_type))});
    if (e == EPIPE) return std::unexpected(Error{e, "invalid pad configuration"});
    if (e == ENOLINK) return std::unexpected(Error{e, "invalid pipeline link configuration"});
    return std::unexpected(ioctl_error(e));
  }
  return {};
}

// Stopping also takes all buffers out of the driver's queues, so they must be queued again before
// the next streamon.
Expected<> streamoff(const Fd& fd, std::uint32_t queue_type) {
  int type = static_cast<int>(queue_type);
  if (int e = call(fd, VIDIOC_STREAMOFF, type)) {
    if (e == EINVAL) return std::unexpected(Error{e, "queue type not supported"});
    return std::unexpected(ioctl_error(e));
  }
  return {};
}

Expected<> subscribe_event(const Fd& fd, std::uint32_t type, std::uint32_t id,
                           std::uint32_t flags) {
  v4l2_event_subscription sub{};
  sub.type = type;
  sub.id = id;
  sub.flags = flags;
  if (int e = call(fd, VIDIOC_SUBSCRIBE_EVENT, sub)) return std::unexpected(bare_error(e));
  return {};
}

// Keeps the original errnum but rebuilds the text, so the message names the subscription that
// failed.
Expected<> subscribe_source_change(const Fd& fd) {
  auto r = subscribe_event(fd, V4L2_EVENT_SOURCE_CHANGE, 0, 0);
  if (!r)
    return std::unexpected(Error{
        r.error().errnum,
        fmt::format("subscribe_event(SOURCE_CHANGE): {}", ioctl_error(r.error().errnum).text)});
  return {};
}

Expected<> unsubscribe_all(const Fd& fd) {
  v4l2_event_subscription sub{};
  // V4L2_EVENT_ALL drops all subscriptions of this descriptor in one call, so the other fields can
  // stay zero.
  sub.type = V4L2_EVENT_ALL;
  if (int e = call(fd, VIDIOC_UNSUBSCRIBE_EVENT, sub)) return std::unexpected(ioctl_error(e));
  return {};
}

// Takes one pending event off the queue. On failure only errnum is set and the text is empty, so
// callers have to look at the number.
Expected<Event> dqevent(const Fd& fd) {
  v4l2_event ev{};
  if (int e = call(fd, VIDIOC_DQEVENT, ev)) return std::unexpected(Error{e, {}});
  // The payload is a union, so changes is read only for the event type that fills it; other types
  // report 0.
  return Event{ev.type, ev.type == V4L2_EVENT_SOURCE_CHANGE ? ev.u.src_change.changes : 0};
}

// Asks the hardware which timings the incoming signal has now. It does not apply them: pass the
// result to s_dv_timings for that. g_dv_timings instead reads the timings currently configured.
Expected<v4l2_dv_timings> query_dv_timings(const Fd& fd) {
  v4l2_dv_timings t{};
  if (int e = call(fd, VIDIOC_QUERY_DV_TIMINGS, t)) {
    if (e == ENODATA)
      return std::unexpected(
          Error{e, "Digital video timings are not supported on this input or output"});
    if (e == ENOLINK)
      return std::unexpected(Error{e, "No timings could be detected because no signal was found"});
    if (e == ENOLCK) return std::unexpected(Error{e, "Unstable signal"});
    return std::unexpected(ioctl_error(e));
  }
  return t;
}

Expected<v4l2_dv_timings> g_dv_timings(const Fd& fd) {
  v4l2_dv_timings t{};
  if (int e = call(fd, VIDIOC_G_DV_TIMINGS, t)) return std::unexpected(ioctl_error(e));
  return t;
}

Expected<> s_dv_timings(const Fd& fd, const v4l2_dv_timings& timings) {
  // The driver may write into the struct it receives, so it works on a copy and the caller's
  // timings stay unchanged.
  v4l2_dv_timings t = timings;
  if (int e = call(fd, VIDIOC_S_DV_TIMINGS, t)) {
    if (e == EINVAL) return std::unexpected(Error{e, "ioctl not supported or invalid parameters"});
    if (e == ENODATA)
      return std::unexpected(
          Error{e, "Digital video timings are not supported on this input or output"});
    if (e == EBUSY) return std::unexpected(Error{e, "Device is busy and cannot change timings"});
    return std::unexpected(ioctl_error(e));
  }
  return {};
}

// Describes one format. Callers list them by counting index up from 0 until the error has errnum
// EINVAL, which marks the end of the list and not a fault of the device.
Expected<FormatDescriptor> enum_fmt(const Fd& fd, std::uint32_t queue_type, std::uint32_t index) {
  v4l2_fmtdesc desc{};
  desc.index = index;
  desc.type = queue_type;
  if (int e = call(fd, VIDIOC_ENUM_FMT, desc)) return std::unexpected(ioctl_error(e));
  return FormatDescriptor{.index = desc.index,
                          .flags = desc.flags,
                          .pixelformat = desc.pixelformat,
                          .description = driver_text(desc.description, sizeof desc.description)};
}

// Lists sizes by index in the same way. The type field of the reply says whether it holds one
// discrete size or a range with steps, and so which union member to read.
Expected<v4l2_frmsizeenum> enum_framesizes(const Fd& fd, std::uint32_t fourcc,
                                           std::uint32_t index) {
  v4l2_frmsizeenum e{};
  e.index = index;
  e.pixel_format = fourcc;
  if (int err = call(fd, VIDIOC_ENUM_FRAMESIZES, e))
    return std::unexpected(Error{err, fmt::format("Unexpected ioctl error: {}", errno_text(err))});
  return e;
}

// The intervals belong to one exact combination of pixel format, width and height, so they have to
// be listed again for each frame size.
Expected<v4l2_frmivalenum> enum_frameintervals(const Fd& fd, std::uint32_t fourcc,
                                               std::uint32_t width, std::uint32_t height,
                                               std::uint32_t index) {
  v4l2_frmivalenum e{};
  e.index = index;
  e.pixel_format = fourcc;
  e.width = width;
  e.height = height;
  if (int err = call(fd, VIDIOC_ENUM_FRAMEINTERVALS, e))
    return std::unexpected(Error{err, fmt::format("Unexpected ioctl error: {}", errno_text(err))});
  return e;
}

}  // namespace v4l2
