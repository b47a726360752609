/*
 * Drives the libx264, libx265, libvpx and libvpx-vp9 encoders with real frames and lets ffmpeg and
 * ffprobe judge the streams that come out. The layout test goes the long way: state_for builds the
 * converters and the encoder, encode_pipeline_frame turns each raw frame into a packet, and the
 * collected packets are written as a stream, decoded and compared with a reference picture. The
 * other tests call the encoder directly, to check key frame requests, bitrate changes, refusals
 * and log lines. Everything rests on the ffmpeg tools being runnable, since they also make the
 * source frames.
 */
#include "video/codec/encoders.hpp"

#include "hwcodec/log_capture.hpp"
#include "video/codec/encode_step.hpp"
#include "video/codec/h264_bitstream.hpp"
#include "video/codec/media.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tessery::video::codec {
namespace {

using PF = PixelFormat;
using test::Bytes;

// Both sides are even, which the halved chroma planes need, and multiples of 16 (11 x 9 blocks).
constexpr int kW = 176, kH = 144;

struct Codec {
  EncoderFormat format;
  const char* name;
};
constexpr Codec kCodecs[] = {{EncoderFormat::H264, "libx264"},
                             {EncoderFormat::H265, "libx265"},
                             {EncoderFormat::VP8, "libvpx"},
                             {EncoderFormat::VP9, "libvpx-vp9"}};

// Builds any of the four encoders behind the common VideoEncoder interface. The configs are filled
// by position: width, height, bitrate, gop, a fixed 30, then the input format, so reordering their
// fields would silently change what these tests run.
Result<std::unique_ptr<VideoEncoder>> make_encoder(EncoderFormat f, const char* name, int w, int h,
                                                   bool yuv420p, std::uint32_t kbps,
                                                   std::uint32_t gop = 30) {
  auto h26x = yuv420p ? H26xInputFormat::Yuv420p : H26xInputFormat::Nv12;
  auto vpx = yuv420p ? VpxInputFormat::Yuv420p : VpxInputFormat::Nv12;
  // Each create returns its own encoder type; this moves the ownership into a base class pointer
  // and passes an error through unchanged, so the switch can return one type.
  auto up = [](auto r) -> Result<std::unique_ptr<VideoEncoder>> {
    if (!r) return fail(r.error());
    return std::unique_ptr<VideoEncoder>{std::move(*r)};
  };
  switch (f) {
    case EncoderFormat::H264: return up(H264Encoder::create({w, h, kbps, gop, 30, h26x}, name));
    case EncoderFormat::H265: return up(H265Encoder::create({w, h, kbps, gop, 30, h26x}, name));
    case EncoderFormat::VP8: return up(VP8Encoder::create({w, h, kbps, gop, 30, vpx}, name));
    case EncoderFormat::VP9: return up(VP9Encoder::create({w, h, kbps, gop, 30, vpx}, name));
  }
  return fail(AppError::video("no such codec"));
}

bool has_nv12_converter(PF f) {
  switch (f) {
    case PF::Yuyv: case PF::Nv21: case PF::Nv16: case PF::Nv24: case PF::Yuv420: case PF::Rgb24:
    case PF::Bgr24: case PF::Nv12: case PF::Mjpeg: return true;
    default: return false;
  }
}

std::optional<PixelConverter> nv12_converter(PF f, std::uint32_t w, std::uint32_t h) {
  switch (f) {
    case PF::Yuyv: return PixelConverter::yuyv_to_nv12(w, h);
    case PF::Nv21: return PixelConverter::nv21_to_nv12(w, h);
    case PF::Nv16: return PixelConverter::nv16_to_nv12(w, h);
    case PF::Nv24: return PixelConverter::nv24_to_nv12(w, h);
    case PF::Yuv420: return PixelConverter::yuv420p_to_nv12(w, h);
    case PF::Rgb24: return PixelConverter::rgb24_to_nv12(w, h);
    case PF::Bgr24: return PixelConverter::bgr24_to_nv12(w, h);
    default: return std::nullopt;
  }
}

// The encoder side the pipeline builds: H.264 takes NV12 where a converter exists, the others
// (software) YUV420P.
FrameEncoderState state_for(const Codec& c, PF input, int w, int h, std::uint32_t kbps) {
  FrameEncoderState s;
  s.codec = c.format;
  s.input_format = input;
  // Yuyv into H.264 has a converter, so this is false and the encoder gets NV12. Uyvy into H.264
  // has none, so it is true, as it is for every input of the other three codecs.
  s.use_yuv420p = !(c.format == EncoderFormat::H264 && has_nv12_converter(input));
  auto encoder = make_encoder(c.format, c.name, w, h, s.use_yuv420p, kbps);
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. On failure the encoder stays empty, and check_layout stops on that.
  EXPECT_TRUE(encoder) << encoder.error().message();
  if (encoder) s.encoder = std::move(*encoder);
  auto uw = static_cast<std::uint32_t>(w), uh = static_cast<std::uint32_t>(h);
  // A JPEG is decoded first, and the second step takes NV12 as its source, not Mjpeg. With an NV12
  // encoder there is no second step.
  if (input == PF::Mjpeg) {
    s.mjpeg_decoder.emplace(w, h);
    if (s.use_yuv420p) s.yuv420p_converter = PixelConverter::to_yuv420p(PF::Nv12, uw, uh);
  } else if (s.use_yuv420p) {
    s.yuv420p_converter = PixelConverter::to_yuv420p(input, uw, uh);
  } else {
    // Stays empty for Nv12 input, which already has the encoder's layout.
    s.nv12_converter = nv12_converter(input, uw, uh);
  }
  return s;
}

struct Layout {
  PF format;
  const char* ffmpeg;  // ffmpeg's pix_fmt that makes the frames
  // Multiplied by the width to give the frame's stride: 2 * 176 = 352 for Yuyv, 176 for the planar
  // and semi-planar formats, where it describes the luma line only, and 0 for JPEG, which has no
  // lines.
  std::uint32_t stride_bytes_per_pixel;
};
// The Nv16 and Yvu420 rows name a different ffmpeg layout from their own; check_layout rearranges
// those frames before they are encoded.
const Layout kLayouts[] = {
    {PF::Yuyv, "yuyv422", 2},  {PF::Uyvy, "uyvy422", 2}, {PF::Yvyu, "yvyu422", 2},
    {PF::Nv12, "nv12", 1},     {PF::Nv21, "nv21", 1},    {PF::Nv16, "yuv422p", 1},
    {PF::Nv24, "nv24", 1},     {PF::Yuv420, "yuv420p", 1}, {PF::Yvu420, "yuv420p", 1},
    {PF::Rgb24, "rgb24", 3},   {PF::Bgr24, "bgr24", 3},  {PF::Mjpeg, "mjpeg", 0},
};

// Turns Y,U,V into Y,V,U. At 176x144 the luma takes 25344 bytes and each chroma plane 6336, so V
// moves to offset 25344 and U to 31680. The sizes hold for even dimensions only.
Bytes swap_chroma_planes(const Bytes& i420, int w, int h) {
  Bytes out = i420;
  std::size_t y = std::size_t(w) * h, q = y / 4;
  std::copy(i420.begin() + y + q, i420.begin() + y + 2 * q, out.begin() + y);
  std::copy(i420.begin() + y, i420.begin() + y + q, out.begin() + y + q);
  return out;
}

// ffmpeg 5.1 cannot write NV16: interleave the chroma planes of yuv422p frames.
Bytes yuv422p_to_nv16(const Bytes& p, int w, int h) {
  Bytes out(p.begin(), p.begin() + w * h);
  // 4:2:2 halves the columns but not the lines, so a chroma plane has 88 * 144 = 12672 bytes, and
  // U and V together are as large as the luma.
  std::size_t c = std::size_t(w / 2) * h;
  for (std::size_t i = 0; i < c; ++i) {
    out.push_back(p[std::size_t(w) * h + i]);
    out.push_back(p[std::size_t(w) * h + c + i]);
  }
  return out;
}

constexpr int kLayoutFrames = 5;

// Runs on a thread of its own, so it keeps its files in its own directory and only reads the
// shared reference. A failed ASSERT returns from this function and ends this layout alone.
void check_layout(const Layout& layout, const std::vector<Bytes>& reference) {
  test::TempDir dir;
  Bytes ref_all;
  for (auto& f : reference) ref_all.insert(ref_all.end(), f.begin(), f.end());
  test::write_file(dir / "ref.yuv", ref_all);
  // For Yvu420 this copies the shared frames, so the swap below leaves the other threads'
  // reference untouched.
  auto frames = layout.format == PF::Yvu420
                    ? reference
                    : test::test_frames(dir, layout.ffmpeg, kW, kH, kLayoutFrames);
  if (layout.format == PF::Yvu420)
    for (auto& f : frames) f = swap_chroma_planes(f, kW, kH);
  // Catches a failed ffmpeg run before frames is indexed below.
  ASSERT_EQ(frames.size(), std::size_t{kLayoutFrames}) << layout.ffmpeg;
  // Against ffmpeg's own rendering of the same frames: our conversion and the encode are judged,
  // not the chroma subsampling of the test source.
  auto ref = layout.format == PF::Yvu420
                 ? dir / "ref.yuv"
                 : test::ffmpeg_reference(dir, layout.ffmpeg, frames, kW, kH);
  // Has to come after ffmpeg_reference, which hands the frames to ffmpeg as yuv422p; interleaved
  // chroma would spoil the reference.
  if (layout.format == PF::Nv16)
    for (auto& f : frames) f = yuv422p_to_nv16(f, kW, kH);
  for (auto& codec : kCodecs) {
    SCOPED_TRACE(fmt::format("{} from {}", codec.name, pixel_format_name(layout.format)));
    PipelineFrameState pipeline;
    auto state = state_for(codec, layout.format, kW, kH, 1500);
    ASSERT_TRUE(state.encoder);
    std::vector<Bytes> packets;
    for (int i = 0; i < kLayoutFrames; ++i) {
      RawFrame frame{frames[i], kW, kH, layout.stride_bytes_per_pixel * kW, layout.format};
      auto out = encode_pipeline_frame(pipeline, state, frame, i + 1);
      ASSERT_TRUE(out) << out.error().message();
      // No encoder holds a frame back: one packet per frame, at once.
      ASSERT_EQ(out->size(), 1u) << "frame " << i;
      auto& data = out->front().data;
      // The packet belongs to out, which ends with this iteration, so the bytes are copied.
      packets.emplace_back(data.data(), data.data() + data.size());
    }
    auto stream = test::write_stream(dir, codec.format, packets, kW, kH);
    EXPECT_EQ(test::probe_size(codec.format, stream), fmt::format("{}x{}", kW, kH));
    auto quality = test::psnr(codec.format, stream, ref, kW, kH);
    // Empty when ffmpeg could not decode or compare the stream, so it is checked before it is
    // read.
    ASSERT_TRUE(quality);
    // A wrong layout scores far lower; real-time VP8 gives up some quality on a
    // busy machine, so the floor stays clear of its 31-32 dB.
    EXPECT_GT(*quality, 25.0);
  }
}

TEST(Encoders, EveryEncoderEncodesEveryInputLayoutToTheRightPicture) {
  test::TempDir dir;
  auto reference = test::test_frames(dir, "yuv420p", kW, kH, kLayoutFrames);
  ASSERT_EQ(reference.size(), std::size_t{kLayoutFrames});
  // The layouts are independent; most of the time goes to ffmpeg, so they run side by side.
  std::vector<std::thread> runs;
  // Capturing by reference holds because kLayouts is static and reference outlives the threads,
  // which are joined below. Destroying a thread that was not joined would terminate the program.
  for (auto& layout : kLayouts) runs.emplace_back([&layout, &reference] { check_layout(layout, reference); });
  for (auto& t : runs) t.join();
}

TEST(Encoders, KeyFrameRequestsGiveKeyFramesAtOnceWithParameterSets) {
  test::TempDir dir;
  auto frames = test::test_frames(dir, "yuv420p", kW, kH, 8);
  for (auto& codec : kCodecs) {
    SCOPED_TRACE(codec.name);
    auto encoder = make_encoder(codec.format, codec.name, kW, kH, true, 800);
    ASSERT_TRUE(encoder);
    std::vector<Bytes> packets;
    for (int i = 0; i < 8; ++i) {
      // Asked for before frame 3 is passed in, so the key frame must be that very packet and not a
      // later one.
      if (i == 3) (*encoder)->request_keyframe();
      auto out = (*encoder)->encode(frames[i], i * 33);
      ASSERT_TRUE(out && out->size() == 1);
      auto& p = out->front();
      bool h26x = codec.format == EncoderFormat::H264 || codec.format == EncoderFormat::H265;
      // The conditional binds last, so the whole "or" selects 1 or 0. The default gop of 30 is
      // longer than the 8 frames, which leaves the request as the only cause of a second key
      // frame. VP8 and VP9 are expected to carry on without one.
      EXPECT_EQ(p.key, i == 0 || (i == 3 && h26x) ? 1 : 0) << "frame " << i;
      packets.emplace_back(p.data.data(), p.data.data() + p.data.size());
    }
    auto& key = packets[3];
    if (codec.format == EncoderFormat::H264) {
      auto [sps, pps] = extract_h264_parameter_sets(key);
      EXPECT_TRUE(sps && pps);
    }
    if (codec.format == EncoderFormat::H265) {
      auto nals = h265_nal_summary(key);
      // NAL types 32, 33 and 34 are the VPS, SPS and PPS; a decoder joining at this frame needs
      // all three.
      for (auto type : {"(32, ", "(33, ", "(34, "}) EXPECT_NE(nals.find(type), std::string::npos) << nals;
    }
    auto stream = test::write_stream(dir, codec.format, packets, kW, kH);
    bool h26x = codec.format == EncoderFormat::H264 || codec.format == EncoderFormat::H265;
    // ffprobe's own reading of the stream, independent of the packets' key flag: one digit per
    // frame, set for frames 0 and 3.
    EXPECT_EQ(test::probe_key_frames(codec.format, stream), h26x ? "10010000" : "10000000");
  }
}

TEST(Encoders, BitrateChangesTakeEffect) {
  test::TempDir dir;
  constexpr int kW2 = 320, kH2 = 240, kHalf = 30;
  auto frames = test::test_frames(dir, "yuv420p", kW2, kH2, 2 * kHalf);
  for (auto& codec : kCodecs) {
    SCOPED_TRACE(codec.name);
    // A gop of 300 exceeds the 60 frames, so no periodic key frame adds bytes to the second half.
    auto encoder = make_encoder(codec.format, codec.name, kW2, kH2, true, 100, 300);
    ASSERT_TRUE(encoder);
    std::size_t bytes[2] = {0, 0};
    for (int i = 0; i < 2 * kHalf; ++i) {
      if (i == kHalf) {
        ASSERT_TRUE((*encoder)->set_bitrate(2000));
      }
      auto out = (*encoder)->encode(frames[i], i * 33);
      ASSERT_TRUE(out);
      // Frames 0 to 29 count into the first sum and 30 to 59 into the second.
      for (auto& p : *out) bytes[i / kHalf] += p.data.size();
    }
    // The target rises twentyfold, from 100 to 2000. Asking for three times the bytes leaves room
    // for slow rate control and for the opening key frame, which weighs on the first half.
    EXPECT_GT(bytes[1], 3 * bytes[0]) << bytes[0] << " then " << bytes[1];
  }
}

TEST(Encoders, SizeChecksInputOverridesAndOneTimeLogging) {
  test::LogCapture logs{{"tessery::video::codec::h264", "tessery::video::codec::h265",
                         "tessery::video::codec::vp8", "tessery::video::codec::vp9"}};
  auto h264 = H264Encoder::create({kW, kH, 500, 30, 30, H26xInputFormat::Nv12}, "libx264");
  ASSERT_TRUE(h264);
  EXPECT_EQ((*h264)->config().input_format, H26xInputFormat::Nv12);
  EXPECT_EQ((*h264)->encoder_type(), H26xEncoderType::Software);
  Bytes frame(static_cast<std::size_t>((*h264)->buffer_length()), 100);
  // One byte short is enough to be refused, and the refusal must not advance the frame counter.
  auto short_frame = (*h264)->encode(std::span{frame}.first(frame.size() - 1), 0);
  ASSERT_FALSE(short_frame);
  EXPECT_EQ(short_frame.error().message(),
            fmt::format("Video error: Frame data too small: {} < {}", frame.size() - 1, frame.size()));
  EXPECT_EQ((*h264)->frame_counter(), 0u);
  EXPECT_TRUE((*h264)->encode(frame, 0));
  EXPECT_EQ((*h264)->frame_counter(), 1u);
  // A second encoder shows which lines repeat: the creation line appears twice, the initialization
  // line does not.
  auto again = H264Encoder::create({kW, kH, 500, 30, 30, H26xInputFormat::Nv12}, "libx264");
  // At most one rather than exactly one, because an earlier test in the same process may already
  // have caused it.
  EXPECT_LE(logs.count("hwcodec logging initialized"), 1u);
  // Has to stand before the H.265 encoder is created, whose own warning also begins with these
  // words.
  EXPECT_EQ(logs.count(utils::LogLevel::warn, "Using software"), 0u);
  EXPECT_EQ(logs.count(fmt::format("H.264 encoder created: libx264 (type: Software, buffer_length: {}, input_format: Nv12)",
                                   frame.size())),
            2u);

  auto h265 = H265Encoder::create({kW, kH, 500, 30, 30, H26xInputFormat::Nv12}, "libx265");
  ASSERT_TRUE(h265);
  // NV12 was asked for, but the software H.265 encoder reports YUV420P, and its log line names the
  // format in effect.
  EXPECT_EQ((*h265)->config().input_format, H26xInputFormat::Yuv420p);
  EXPECT_EQ(logs.count(utils::LogLevel::warn, "Using software H.265 encoder (libx265)"), 1u);
  EXPECT_EQ(logs.count("Creating H.265 encoder: libx265 at 176x144 @ 500 kbps (input: Yuv420p)"), 1u);
  auto vp9 = VP9Encoder::create({kW, kH, 500, 30, 30, static_cast<VpxInputFormat>(5)}, "libvpx-vp9");
  ASSERT_TRUE(vp9);
  EXPECT_EQ(logs.count(utils::LogLevel::warn, "Using software VP9 encoder (libvpx-vp9)"), 1u);

  struct Bad {
    Result<void> created;
    const char* text;
  };
  // Reduces the different encoder results to one type so a single table can hold them. Only
  // success or the error is kept.
  auto created = [](auto r) -> Result<void> {
    if (!r) return fail(r.error());
    return {};
  };
  const Bad bad[] = {
      {created(H264Encoder::create({1281, 720, 500, 30, 30, H26xInputFormat::Nv12}, "h264_vaapi")),
       "Video error: Failed to create encoder: h264_vaapi"},
      {created(H265Encoder::create({kW, kH, 500, 30, 30, H26xInputFormat::Nv12}, "hevc_rkmpp")),
       "Video error: Failed to create H.265 encoder: hevc_rkmpp"},
      {created(VP8Encoder::create({kW, kH, 500, 30, 30, VpxInputFormat::Nv12}, "vp8_v4l2m2m")),
       "Video error: Failed to create VP8 encoder: vp8_v4l2m2m"},
  };
  for (auto& b : bad) {
    ASSERT_FALSE(b.created);
    EXPECT_EQ(b.created.error().message(), b.text);
  }
}

TEST(Encoders, H265DiagnosticsOnSampledAndKeyFrames) {
  test::LogCapture logs{{"tessery::video::codec::h265"}};
  // With a gop of 60 and 32 frames, only the first frame and the requested one are key frames.
  auto h265 = H265Encoder::create({kW, kH, 500, 60, 30, H26xInputFormat::Yuv420p}, "libx265");
  ASSERT_TRUE(h265);
  Bytes frame(static_cast<std::size_t>((*h265)->buffer_length()), 90);
  for (int i = 0; i < 32; ++i) {
    // The log counts from 1, so index 6 is frame #7.
    if (i == 6) (*h265)->request_keyframe();
    ASSERT_TRUE((*h265)->encode_raw(frame, i * 33));
  }
  EXPECT_EQ(logs.count("[H265] Encoding frame #"), 2u);  // frames 1 and 31
  EXPECT_EQ(logs.count("[H265] Encoding frame #31: input_size="), 1u);
  EXPECT_EQ(logs.count("[H265] Encoded frame #7: "), 1u);
  // Frame #2 is neither sampled nor a key frame, so it leaves no line.
  EXPECT_EQ(logs.count("[H265] Encoded frame #2: "), 0u);
  // One preview for each key frame, #1 and #7. After the start code, 0x40 shifted right by one is
  // 32, the VPS, so the parameter sets lead the packet.
  EXPECT_EQ(logs.count("[H265] Keyframe data preview: [00, 00, 00, 01, 40, 01"), 2u);
}

}  // namespace
}  // namespace tessery::video::codec
