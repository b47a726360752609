// Linked with --wrap=avcodec_open2: the test decides which opens FFmpeg refuses, as a full
// device or memory would.
#include "hwcodec/ffmpeg_ram_encoder.hpp"

#include "hwcodec/log_capture.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixfmt.h>
}

#include <gtest/gtest.h>

#include <atomic>

namespace {
std::atomic<int> refused_opens{0};
}  // namespace

extern "C" int __real_avcodec_open2(AVCodecContext*, const AVCodec*, AVDictionary**);
extern "C" int __wrap_avcodec_open2(AVCodecContext* c, const AVCodec* codec, AVDictionary** o) {
  if (refused_opens > 0) {
    --refused_opens;
    return AVERROR(ENOMEM);
  }
  return __real_avcodec_open2(c, codec, o);
}

namespace tessery::hwcodec {
namespace {

TEST(RamEncoderReopen, ABitrateChangeThatCannotReopenClosesTheEncoder) {
  struct Case {
    const char* name;
    int refused;      // opens refused after the bitrate change asked for a reopen
    bool still_open;  // the old bitrate restored
  };
  for (const auto& c :
       {Case{"new bitrate refused, old one restored", 1, true}, Case{"neither opens", 2, false}}) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs{{"hwcodec"}};
    RamEncodeParams p;
    p.name = "libvpx";  // FFmpeg 5.1 reads its bitrate only when it opens
    p.width = 320;
    p.height = 240;
    p.pixfmt = AV_PIX_FMT_YUV420P;
    p.bitrate_kbps = 1000;
    auto encoder = RamEncoder::create(p);
    ASSERT_NE(encoder, nullptr);
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(encoder->length()), 100);
    std::vector<RamSharedPacket> packets;
    ASSERT_EQ(encoder->encode_shared(frame, 0, packets), 0);

    refused_opens = c.refused;
    EXPECT_EQ(encoder->set_bitrate(3000), -1);
    EXPECT_EQ(refused_opens.load(), 0);
    EXPECT_EQ(encoder->is_open(), c.still_open);
    for (int i = 1; i <= 5; ++i) {
      const int ret = encoder->encode_shared(frame, i * 33, packets);
      if (c.still_open)
        EXPECT_NE(ret, -1) << i;
      else
        EXPECT_EQ(ret, -1) << i;
    }
    // A closed encoder says so once, not once per frame.
    EXPECT_EQ(logs.count("avcodec_send_frame failed"), 0u);
    EXPECT_EQ(logs.count("encoder closed"), c.still_open ? 0u : 1u);
  }
}

}  // namespace
}  // namespace tessery::hwcodec
