/*
 * Checks the V4L2 ioctl wrappers against a fake camera: the error texts, the conversion of driver
 * replies, and the flow of buffers and events. The first tests call the pure conversion functions
 * with hand-made structs. The others use a fixture with one single-planar and one multi-planar
 * node, where the fake can be told to fail a given ioctl, to deliver a frame or to queue an event.
 * Buffers follow the V4L2 order: request, query, map, queue, stream on, dequeue, then unmap,
 * stream off and release.
 */
#include "v4l2/ioctl.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "fakes/fake_camera.hpp"

namespace v4l2 {
namespace {

using tessery::fakes::FakeCamera;
using tessery::fakes::FakeFrame;
using tessery::fakes::FakeNodeConfig;

TEST(V4l2Texts, ErrnoQueueMemoryAndFourcc) {
  EXPECT_EQ(errno_text(EIO), "EIO: I/O error");
  EXPECT_EQ(errno_text(ENOLINK), "ENOLINK: Link has been severed");
  EXPECT_EQ(errno_text(EAGAIN), "EAGAIN: Try again");
  // An errno without a known name falls back to its number.
  EXPECT_EQ(errno_text(99999), "Unknown error 99999");
  EXPECT_EQ(queue_type_name(1), "VideoCapture");
  EXPECT_EQ(queue_type_name(9), "VideoCaptureMplane");
  EXPECT_EQ(queue_type_name(14), "MetaOutput");
  EXPECT_EQ(memory_type_name(1), "Mmap");
  EXPECT_EQ(memory_type_name(4), "DmaBuf");
  // The first character sits in the lowest byte, so 'M' (0x4d) ends the hex number and 'G' (0x47)
  // starts it.
  EXPECT_EQ(fourcc_text(v4l2_fourcc('M', 'J', 'P', 'G')), "0x47504a4d (MJPG)");
}

TEST(V4l2Texts, DriverTextIsLossyUtf8UpToTheFirstZero) {
  struct Case {
    std::vector<unsigned char> field;
    std::string expected;
  };
  // Driver fields are fixed-size arrays that may hold anything: bytes after the first zero are
  // ignored, a field without a zero gives an empty text, and a malformed sequence becomes U+FFFD.
  const Case cases[] = {
      {{'u', 'v', 'c', 0, 'x'}, "uvc"},
      {{'a', 'b', 'c'}, ""},  // no zero byte at all
      {{0xc3, 0xa9, 0}, "\xc3\xa9"},
      {{'a', 0xff, 'b', 0},
       "a\xEF\xBF\xBD"
       "b"},
      {{0xe2, 0x82, 0}, "\xEF\xBF\xBD"},  // truncated sequence
      {{0xc0, 0x80, 0}, "\xEF\xBF\xBD"},  // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(driver_text(c.field.data(), c.field.size()), c.expected);
}

// In a multi-planar buffer, length is the number of planes, not of bytes. The reply points at the
// caller's array, which has to outlive its use.
v4l2_buffer mplane_reply(v4l2_plane* planes, std::uint32_t count) {
  v4l2_buffer b{};
  b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
  b.memory = V4L2_MEMORY_MMAP;
  b.length = count;
  b.m.planes = planes;
  return b;
}

TEST(V4l2Dequeue, ReplyValidation) {
  // V4L2 allows at most 8 planes; the array has a ninth so that the count of 9 still refers to
  // real elements.
  v4l2_plane planes[9]{};
  for (auto& p : planes) p.length = 100, p.bytesused = 10;
  EXPECT_TRUE(convert_dequeued(mplane_reply(planes, 8)));
  EXPECT_EQ(convert_dequeued(mplane_reply(planes, 9)).error().text,
            "error while converting ioctl result: invalid number of planes 9");

  // The offset must be below the bytes used, and those may not exceed the length. Where bytesused
  // is 0 the length stands in for it: offset 50 passes with length 100, offset 100 does not.
  struct Case {
    std::uint32_t bytesused, length, data_offset;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {0, 100, 50, nullptr},  // bytes-used 0 counts as the length
      {60, 100, 59, nullptr},
      {60, 100, 60, "plane 0 has data_offset field larger or equal to its bytesused (60 >= 60)"},
      {0, 100, 100, "plane 0 has data_offset field larger or equal to its bytesused (100 >= 100)"},
      {101, 100, 0, "plane 0 has bytesused field larger than its length (101 > 100)"},
  };
  for (const auto& c : cases) {
    v4l2_plane p{};
    p.bytesused = c.bytesused, p.length = c.length, p.data_offset = c.data_offset;
    auto r = convert_dequeued(mplane_reply(&p, 1));
    if (c.error)
      EXPECT_EQ(r.error().text, std::string("error while converting ioctl result: ") + c.error);
    else
      EXPECT_TRUE(r) << r.error().text;
  }

  // Here length and bytesused are byte counts of the one plane, held in the buffer itself.
  v4l2_buffer single{};
  single.type = 1, single.memory = 1, single.length = 10, single.bytesused = 11;
  EXPECT_EQ(convert_dequeued(single).error().text,
            "error while converting ioctl result: plane 0 has bytesused field larger than its "
            "length (11 > 10)");
  // The byte counts stay wrong (11 > 10) in this step and the next, so these also show that the
  // queue type and the memory type are checked before the sizes.
  single.type = 15;
  EXPECT_EQ(convert_dequeued(single).error().text,
            "error while converting ioctl result: unknown queue type 15");
  single.type = 1, single.memory = 5;
  EXPECT_EQ(convert_dequeued(single).error().text,
            "error while converting ioctl result: unknown memory type 5");
}

// Sets up both nodes before each test. Descriptors opened in a test body are locals, so they close
// before the camera member is destroyed.
class V4l2Fake : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeNodeConfig video;
    video.formats = tessery::fakes::uvc_formats();
    video.fourcc = V4L2_PIX_FMT_YUYV;
    camera.add_node(video);
    FakeNodeConfig mp;
    mp.path = "/dev/video1";
    mp.multiplanar = true;
    mp.planes = 2;
    mp.fourcc = V4L2_PIX_FMT_NV12;
    mp.width = 64, mp.height = 32;
    camera.add_node(mp);
  }
  // The result is dereferenced unchecked, so path has to name a node that is present. O_NONBLOCK
  // makes a dequeue on an empty queue return an error instead of waiting.
  Fd open(const std::string& path) {
    return std::move(*Fd::open(camera, path, O_RDWR | O_NONBLOCK));
  }
  FakeCamera camera;
};

TEST_F(V4l2Fake, ErrorTextsOfTheWrappers) {
  auto fd = open("/dev/video0");
  // This node has a single-planar queue, so asking for the multi-planar one is refused by the fake
  // without an injected failure.
  EXPECT_EQ(reqbufs(fd, kCaptureMplaneQueue, kMemoryMmap, 4).error().text,
            "invalid buffer (VideoCaptureMplane) or memory type (Mmap) requested");
  EXPECT_EQ(streamon(fd, kCaptureQueue).error().text,
            "queue type (VideoCapture) not supported, or no buffers allocated or enqueued");
  EXPECT_EQ(g_fmt(fd, kCaptureMplaneQueue).error().text, "invalid buffer type requested");
  // No buffers have been allocated yet, so even index 0 is out of bounds.
  EXPECT_EQ(querybuf(fd, kCaptureQueue, 0).error().text,
            "unsupported queue or out-of-bounds index");
  EXPECT_EQ(streamoff(fd, kCaptureMplaneQueue).error().text, "queue type not supported");

  struct Case {
    const char* call;
    int error;
    // Held as a function so that the call runs after its failure has been set up in the loop
    // below.
    std::function<Expected<>()> run;
    const char* text;
  };
  // Drops the value and keeps the error, which gives wrappers with different result types one
  // common type for the table.
  auto v = [](auto r) { return r ? Expected<>{} : std::unexpected(r.error()); };
  // The same errno reads differently from call to call: ENOLINK is a link configuration error for
  // STREAMON but a missing signal for QUERY_DV_TIMINGS. EIO has no meaning of its own here and
  // ends up in the general text, whose wording also varies with the wrapper.
  const Case cases[] = {
      {"VIDIOC_QUERYCAP", EIO, [&] { return v(querycap(fd)); }, "ioctl error: EIO: I/O error"},
      {"VIDIOC_G_FMT", EIO, [&] { return v(g_fmt(fd, kCaptureQueue)); },
       "unexpected ioctl error: EIO: I/O error"},
      {"VIDIOC_S_FMT", EBUSY, [&] { return v(s_fmt(fd, kCaptureQueue, {})); },
       "device currently busy"},
      {"VIDIOC_S_PARM", EIO,
       [&] {
         return s_parm(fd, kCaptureQueue, {1, 30});
       },
       "EIO: I/O error"},
      {"VIDIOC_DQBUF", EAGAIN, [&] { return v(dqbuf(fd, kCaptureQueue)); },
       "no buffer ready for dequeue"},
      {"VIDIOC_DQBUF", EPIPE, [&] { return v(dqbuf(fd, kCaptureQueue)); }, "end-of-stream reached"},
      {"VIDIOC_DQBUF", ENODEV, [&] { return v(dqbuf(fd, kCaptureQueue)); },
       "unexpected ioctl error: ENODEV: No such device"},
      {"VIDIOC_STREAMON", EPIPE, [&] { return streamon(fd, kCaptureQueue); },
       "invalid pad configuration"},
      {"VIDIOC_STREAMON", ENOLINK, [&] { return streamon(fd, kCaptureQueue); },
       "invalid pipeline link configuration"},
      {"VIDIOC_SUBSCRIBE_EVENT", ENOTTY, [&] { return subscribe_source_change(fd); },
       "subscribe_event(SOURCE_CHANGE): ioctl error: ENOTTY: Not a typewriter"},
      {"VIDIOC_QUERY_DV_TIMINGS", ENODATA, [&] { return v(query_dv_timings(fd)); },
       "Digital video timings are not supported on this input or output"},
      {"VIDIOC_QUERY_DV_TIMINGS", ENOLINK, [&] { return v(query_dv_timings(fd)); },
       "No timings could be detected because no signal was found"},
      {"VIDIOC_QUERY_DV_TIMINGS", ENOLCK, [&] { return v(query_dv_timings(fd)); },
       "Unstable signal"},
      {"VIDIOC_S_DV_TIMINGS", EINVAL, [&] { return s_dv_timings(fd, {}); },
       "ioctl not supported or invalid parameters"},
      {"VIDIOC_S_DV_TIMINGS", EBUSY, [&] { return s_dv_timings(fd, {}); },
       "Device is busy and cannot change timings"},
      {"VIDIOC_ENUM_FRAMESIZES", ENODEV,
       [&] { return v(enum_framesizes(fd, V4L2_PIX_FMT_YUYV, 0)); },
       "Unexpected ioctl error: ENODEV: No such device"},
      {"VIDIOC_QBUF", EIO, [&] { return qbuf(fd, {.planes = {{.length = 1}}}); },
       "unexpected ioctl error: EIO: I/O error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    camera.fail("/dev/video0", c.call, c.error);
    auto r = c.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.text);
    // The raw errno has to survive next to the text, so callers can branch on it.
    EXPECT_EQ(r.error().errnum, c.error);
  }
  // These two are refused for the shape of the request: a single-planar buffer describes exactly
  // one plane, and v4l2_buffer has no field for a data offset.
  EXPECT_EQ(qbuf(fd, {.planes = {}}).error().text,
            "invalid number of planes specified for the buffer: got 0, expected 1");
  EXPECT_EQ(qbuf(fd, {.planes = {{.length = 1, .data_offset = 4}}}).error().text,
            "data offset specified while using the single-planar API");
}

TEST_F(V4l2Fake, ZeroLengthMappingCallsNoMmap) {
  auto fd = open("/dev/video0");
  // Forgets the calls made by the open, so an empty list below proves that the length was checked
  // before the device was touched.
  camera.clear_calls();
  EXPECT_EQ(map_plane(fd, 0, 0).error().text, "provided length was 0");
  EXPECT_TRUE(camera.calls().empty());
}

TEST_F(V4l2Fake, FormatsAndEnumeration) {
  auto fd = open("/dev/video0");
  auto cap = querycap(fd);
  ASSERT_TRUE(cap);
  EXPECT_EQ(cap->driver, "uvcvideo");
  EXPECT_EQ(cap->device_caps & V4L2_CAP_VIDEO_CAPTURE, V4L2_CAP_VIDEO_CAPTURE);
  auto desc = enum_fmt(fd, kCaptureQueue, 1);
  ASSERT_TRUE(desc);
  EXPECT_EQ(desc->pixelformat, V4L2_PIX_FMT_YUYV);
  EXPECT_EQ(desc->description, "YUYV 4:2:2");
  // Past the last format the driver answers EINVAL, which is how V4L2 marks the end of an
  // enumeration.
  EXPECT_EQ(enum_fmt(fd, kCaptureQueue, 3).error().errnum, EINVAL);
  auto size = enum_framesizes(fd, V4L2_PIX_FMT_YUYV, 0);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->discrete.width, 1920u);
  auto interval = enum_frameintervals(fd, V4L2_PIX_FMT_YUYV, 1920, 1080, 0);
  ASSERT_TRUE(interval);
  EXPECT_EQ(interval->discrete.denominator, 60u);

  // No plane layout is asked for, and the reply brings it: NV12 needs 12 bits a pixel, so 1280 *
  // 720 * 3 / 2 = 1382400 bytes with 1280 bytes a line.
  auto set = s_fmt(fd, kCaptureQueue, {1280, 720, V4L2_PIX_FMT_NV12, {}});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->planes, (std::vector<PlaneLayout>{{1280 * 720 * 3 / 2, 1280}}));
  EXPECT_EQ(g_fmt(fd, kCaptureQueue)->width, 1280u);
  // Two plane layouts do not fit a single-planar format, so the conversion itself fails.
  EXPECT_EQ(s_fmt(fd, kCaptureQueue, {1, 1, 0, {{}, {}}}).error().text,
            "error while converting to V4L2 format");

  auto mfd = open("/dev/video1");
  auto mp = g_fmt(mfd, kCaptureMplaneQueue);
  ASSERT_TRUE(mp);
  EXPECT_EQ(mp->planes.size(), 2u);
  // One plane more than the 8 that the multi-planar format struct can hold.
  Format nine{64, 32, V4L2_PIX_FMT_NV12, std::vector<PlaneLayout>(9)};
  EXPECT_EQ(s_fmt(mfd, kCaptureMplaneQueue, nine).error().text,
            "error while converting to V4L2 format");
}

TEST_F(V4l2Fake, BuffersRoundTripOnBothQueues) {
  for (auto [path, queue] :
       {std::pair{"/dev/video0", kCaptureQueue}, {"/dev/video1", kCaptureMplaneQueue}}) {
    SCOPED_TRACE(path);
    auto fd = open(path);
    auto count = reqbufs(fd, queue, kMemoryMmap, 2);
    ASSERT_TRUE(count);
    ASSERT_EQ(*count, 2u);
    // Indexed by buffer, then by plane. The mappings have to stay alive while the frame is read
    // through them.
    std::vector<std::vector<PlaneMapping>> maps;
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto info = querybuf(fd, queue, i);
      ASSERT_TRUE(info) << info.error().text;
      maps.emplace_back();
      for (auto p : info->planes) {
        auto m = map_plane(fd, p.mem_offset, p.length);
        ASSERT_TRUE(m) << m.error().text;
        maps.back().push_back(std::move(*m));
      }
      // Each plane is queued with its full mapped length, with zero for the bytes used and the
      // data offset.
      QueueRequest req{.index = i, .type = queue};
      for (auto& m : maps.back())
        req.planes.push_back({static_cast<std::uint32_t>(m.length()), 0, 0});
      ASSERT_TRUE(qbuf(fd, req));
    }
    ASSERT_TRUE(streamon(fd, queue));
    // Both queues are fed two planes, but the second is checked just on the multi-planar one.
    std::vector<std::byte> a(100, std::byte{7}), b(50, std::byte{9});
    ASSERT_TRUE(camera.feed_frame(path, FakeFrame{.planes = {a, b}, .sequence = 41}));
    auto buf = dqbuf(fd, queue);
    ASSERT_TRUE(buf) << buf.error().text;
    EXPECT_EQ(buf->sequence, 41u);
    EXPECT_EQ(buf->planes[0].bytesused, 100u);
    // The buffer is looked up by the index that came back, not by a guess at which one was filled;
    // byte 99 is the last of the 100 fed.
    EXPECT_EQ(maps[buf->index][0].data()[99], std::byte{7});
    if (queue == kCaptureMplaneQueue) {
      ASSERT_EQ(buf->planes.size(), 2u);
      EXPECT_EQ(buf->planes[1].bytesused, 50u);
      EXPECT_EQ(maps[buf->index][1].data()[0], std::byte{9});
    }
    // Two buffers were queued but one frame was fed, so the other buffer is still waiting to be
    // filled.
    EXPECT_EQ(dqbuf(fd, queue).error().text, "no buffer ready for dequeue");
    // Two buffers make 2 mappings on the single-planar node and 4 on the one with two planes.
    EXPECT_EQ(camera.mapping_count(), static_cast<int>(maps.size() * (maps[0].size())));
    // Destroying the mappings unmaps them, and this comes before the request for 0 buffers that
    // frees the memory behind them.
    maps.clear();
    EXPECT_EQ(camera.mapping_count(), 0);
    ASSERT_TRUE(streamoff(fd, queue));
    ASSERT_TRUE(reqbufs(fd, queue, kMemoryMmap, 0));
  }
}

TEST_F(V4l2Fake, EventsAndDescriptors) {
  auto fd = open("/dev/video0");
  ASSERT_TRUE(subscribe_source_change(fd));
  camera.push_event("/dev/video0", V4L2_EVENT_SOURCE_CHANGE, V4L2_EVENT_SRC_CH_RESOLUTION);
  // A source change without the resolution bit is not reported as source_change but as other.
  camera.push_event("/dev/video0", V4L2_EVENT_SOURCE_CHANGE, 2);
  EXPECT_EQ(dqevent(fd)->kind(), EventKind::source_change);
  EXPECT_EQ(dqevent(fd)->kind(), EventKind::other);
  // Both events are taken by now; an empty event queue answers ENOENT.
  EXPECT_EQ(dqevent(fd).error().errnum, ENOENT);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((Event{V4L2_EVENT_EOS, 0}.kind()), EventKind::end_of_stream);
  ASSERT_TRUE(unsubscribe_all(fd));

  auto copy = fd.dup();
  ASSERT_TRUE(copy);
  EXPECT_EQ(camera.open_count(), 2);
  // A move hands over the descriptor and leaves fd empty, so the count drops by one at the reset,
  // not here.
  Fd moved = std::move(fd);
  EXPECT_FALSE(fd);
  moved.reset();
  EXPECT_EQ(camera.open_count(), 1);
  EXPECT_TRUE(querycap(*copy));  // the duplicate still reaches the device
}

// Each plug of the camera is a new node with its own picture thread: the old node's thread ends
// at the unplug, so a process that plugs the camera again and again holds one such thread.
TEST_F(V4l2Fake, UnplugEndsTheNodesPictureThread) {
  // Linux lists one entry here for each thread of the process.
  auto task_count = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  const auto before = task_count();
  camera.start_picture("/dev/video0", 100);
  camera.start_picture("/dev/video1", 100);
  // If the old threads stayed, five cycles would leave 2 + 5 = 7 of them instead of 2.
  for (int cycle = 0; cycle < 5; ++cycle) {
    camera.replug("/dev/video0");
    camera.start_picture("/dev/video0", 100);
  }
  EXPECT_EQ(camera.picture_threads(), 2u);
  // The kernel's count is checked besides the camera's own, so a thread that the camera no longer
  // lists but that still runs would show up.
  EXPECT_EQ(task_count(), before + 2);
  camera.unplug("/dev/video0");
  EXPECT_EQ(camera.picture_threads(), 1u);
  EXPECT_EQ(task_count(), before + 1);
  EXPECT_TRUE(camera.present("/dev/video1"));
}

}  // namespace
}  // namespace v4l2
