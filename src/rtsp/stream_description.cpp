#include "rtsp/stream_description.hpp"

#include "video/codec/h264_bitstream.hpp"

#include <fmt/format.h>
#include <sodium.h>

namespace tessery::rtsp {
namespace {

std::string base64(const NalBytes& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

void store(std::optional<NalBytes>& slot, std::span<const std::uint8_t> nal, bool& changed) {
  if (slot && std::ranges::equal(*slot, nal)) return;
  slot.emplace(nal.begin(), nal.end());
  changed = true;
}

}  // namespace

bool update_parameter_sets(ParameterSetCache& cache, config::RtspCodec codec,
                           std::span<const std::uint8_t> access_unit) {
  bool changed = false;
  video::codec::for_each_nal_unit(access_unit,
                                  [&](std::size_t, std::size_t begin, std::size_t end) {
                                    // The next start code's leading zeros belong to no unit.
                                    while (end > begin && access_unit[end - 1] == 0) --end;
                                    if (end <= begin) return;
                                    auto nal = access_unit.subspan(begin, end - begin);
                                    if (codec == config::RtspCodec::h264) {
                                      switch (nal[0] & 0x1F) {
                                        case 7:
                                          store(cache.h264_sps, nal, changed);
                                          break;
                                        case 8:
                                          store(cache.h264_pps, nal, changed);
                                          break;
                                        default:
                                          break;
                                      }
                                    } else {
                                      switch ((nal[0] >> 1) & 0x3F) {
                                        case 32:
                                          store(cache.h265_vps, nal, changed);
                                          break;
                                        case 33:
                                          store(cache.h265_sps, nal, changed);
                                          break;
                                        case 34:
                                          store(cache.h265_pps, nal, changed);
                                          break;
                                        default:
                                          break;
                                      }
                                    }
                                  });
  return changed;
}

std::string build_stream_description(const config::RtspConfig& config,
                                     const ParameterSetCache& sets) {
  std::string media;
  if (config.codec == config::RtspCodec::h264) {
    std::string fmtp = "packetization-mode=1";
    if (sets.h264_sps && sets.h264_sps->size() >= 4)
      fmtp += fmt::format(";profile-level-id={:02X}{:02X}{:02X}", (*sets.h264_sps)[1],
                          (*sets.h264_sps)[2], (*sets.h264_sps)[3]);
    if (sets.h264_sps && sets.h264_pps)
      fmtp += fmt::format(";sprop-parameter-sets={},{}", base64(*sets.h264_sps),
                          base64(*sets.h264_pps));
    media = fmt::format("m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 {}\r\n", fmtp);
  } else {
    media = "m=video 0 RTP/AVP 99\r\na=rtpmap:99 H265/90000\r\n";
    if (sets.h265_vps && sets.h265_sps && sets.h265_pps)
      media += fmt::format("a=fmtp:99 sprop-vps={};sprop-sps={};sprop-pps={}\r\n",
                           base64(*sets.h265_vps), base64(*sets.h265_sps), base64(*sets.h265_pps));
  }
  return fmt::format(
      "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=Tessery RTSP\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
      "a=control:*\r\n{}a=control:trackID=0\r\n",
      media);
}

}  // namespace tessery::rtsp
