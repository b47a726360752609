#pragma once

#include "hwcodec/tools.hpp"
#include "support/regex.hpp"
#include "video/codec/codec_types.hpp"
#include "video/codec/video_encoder.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace tessery::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in{p, std::ios::binary};
  return Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// `frames` frames of ffmpeg's moving test picture as raw `pix_fmt` bytes (all frames in a row),
/// or as one JPEG per frame for pix_fmt "mjpeg".
inline std::vector<Bytes> test_frames(const TempDir& dir, const std::string& pix_fmt, int w, int h,
                                      int frames) {
  auto src = fmt::format("testsrc2=size={}x{}:rate=30", w, h);
  std::vector<Bytes> out;
  if (pix_fmt == "mjpeg") {
    auto pattern = (dir / "frame%03d.jpg").string();
    run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", src, "-frames:v",
              std::to_string(frames), "-pix_fmt", "yuvj420p", "-q:v", "2", pattern});
    for (int i = 1; i <= frames; ++i) out.push_back(read_file(dir / fmt::format("frame{:03}.jpg", i)));
    return out;
  }
  auto path = dir / (pix_fmt + ".raw");
  run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", src, "-frames:v",
            std::to_string(frames), "-pix_fmt", pix_fmt, "-f", "rawvideo", path.string()});
  auto all = read_file(path);
  std::size_t size = frames > 0 ? all.size() / static_cast<std::size_t>(frames) : 0;
  for (int i = 0; i < frames && size > 0; ++i)
    out.emplace_back(all.begin() + i * size, all.begin() + (i + 1) * size);
  return out;
}

/// The yuv420p rendering of raw `pix_fmt` frames (or JPEGs) by ffmpeg itself.
inline std::filesystem::path ffmpeg_reference(const TempDir& dir, const std::string& pix_fmt,
                                              const std::vector<Bytes>& frames, int w, int h) {
  auto out = dir / (pix_fmt + ".ref.yuv");
  std::filesystem::path in = dir / (pix_fmt + ".in");
  std::filesystem::remove(in);
  for (auto& f : frames) write_file(in, f, true);
  if (pix_fmt == "mjpeg")
    // The decoded samples as they are: the JPEG's full range is not rescaled, as ours is not.
    run_tool({"ffmpeg", "-v", "error", "-y", "-f", "mjpeg", "-i", in.string(), "-pix_fmt", "yuvj420p",
              "-f", "rawvideo", out.string()});
  else
    run_tool({"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", pix_fmt, "-s",
              fmt::format("{}x{}", w, h), "-i", in.string(), "-pix_fmt", "yuv420p", "-f", "rawvideo",
              out.string()});
  return out;
}

/// Writes encoded frames in a container ffmpeg reads: Annex-B for H.26x, IVF for VP8/VP9.
inline std::filesystem::path write_stream(const TempDir& dir, video::codec::EncoderFormat format,
                                          const std::vector<Bytes>& packets, int w, int h,
                                          const std::string& name = "out") {
  using video::codec::EncoderFormat;
  auto path = dir / (name + "." + std::string{video::codec::identifier(format)});
  Bytes file;
  auto le16 = [&](unsigned v) { file.push_back(v & 0xff); file.push_back((v >> 8) & 0xff); };
  auto le32 = [&](unsigned v) { le16(v & 0xffff); le16(v >> 16); };
  bool ivf = format == EncoderFormat::VP8 || format == EncoderFormat::VP9;
  if (ivf) {
    for (char c : std::string_view{"DKIF"}) file.push_back(c);
    le16(0);
    le16(32);
    for (char c : std::string_view{format == EncoderFormat::VP8 ? "VP80" : "VP90"}) file.push_back(c);
    le16(w);
    le16(h);
    le32(30);
    le32(1);
    le32(static_cast<unsigned>(packets.size()));
    le32(0);
  }
  std::uint64_t index = 0;
  for (auto& p : packets) {
    if (ivf) {
      le32(static_cast<unsigned>(p.size()));
      le32(static_cast<unsigned>(index));
      le32(static_cast<unsigned>(index >> 32));
      ++index;
    }
    file.insert(file.end(), p.begin(), p.end());
  }
  write_file(path, file);
  return path;
}

inline const char* demuxer(video::codec::EncoderFormat f) {
  using video::codec::EncoderFormat;
  switch (f) {
    case EncoderFormat::H264: return "h264";
    case EncoderFormat::H265: return "hevc";
    default: return "ivf";
  }
}

/// "WxH" of the first video stream as ffprobe reads it.
inline std::string probe_size(video::codec::EncoderFormat f, const std::filesystem::path& p) {
  auto r = run_tool({"ffprobe", "-v", "error", "-f", demuxer(f), "-show_entries",
                     "stream=width,height", "-of", "csv=p=0:s=x", p.string()});
  auto s = r.output;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

/// Average PSNR of the decoded stream against a raw yuv420p reference; nullopt when ffmpeg
/// could not decode or compare.
inline std::optional<double> psnr(video::codec::EncoderFormat f, const std::filesystem::path& stream,
                                  const std::filesystem::path& reference, int w, int h) {
  auto r = run_tool({"ffmpeg", "-v", "info", "-nostats", "-f", demuxer(f), "-i", stream.string(),
                     "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", fmt::format("{}x{}", w, h),
                     "-i", reference.string(), "-lavfi",
                     "[0:v]settb=1/30,setpts=N[a];[1:v]settb=1/30,setpts=N[b];[a][b]psnr", "-f", "null", "-"});
  std::smatch m;
  std::regex re{R"(PSNR y:[0-9.inf]+ u:[0-9.inf]+ v:[0-9.inf]+ average:([0-9.]+|inf))"};
  if (!std::regex_search(r.output, m, re)) return std::nullopt;
  if (m[1] == "inf") return 99.0;
  return std::stod(m[1]);
}

/// Key-frame flags of every decoded frame, in order ("1" or "0").
inline std::string probe_key_frames(video::codec::EncoderFormat f, const std::filesystem::path& p) {
  auto r = run_tool({"ffprobe", "-v", "error", "-f", demuxer(f), "-show_entries", "frame=key_frame",
                     "-of", "csv=p=0", p.string()});
  std::string keys;
  for (char c : r.output)
    if (c == '0' || c == '1') keys.push_back(c);
  return keys;
}

}  // namespace tessery::test
