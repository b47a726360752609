#include "hwcodec/platform_probe.hpp"

#include "hwcodec/log.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tessery::hwcodec {
namespace {

constexpr std::string_view kTag = "*";

void trace(const std::string& text) { codec_log(kLogTrace, kTag, text); }
void warn(const std::string& text) { codec_log(kLogWarn, kTag, text); }

bool load_and_close(const char* name) {
  void* handle = dlopen(name, RTLD_LAZY);
  if (!handle) return false;
  dlclose(handle);
  return true;
}

bool exists(const ProbeEnv& env, const std::string& path) {
  return access((env.root + path).c_str(), F_OK) == 0;
}

// The text up to the first NUL, in small letters; empty when the file does not open.
std::string read_text(const ProbeEnv& env, const std::string& path) {
  std::FILE* f = std::fopen((env.root + path).c_str(), "re");
  if (!f) return {};
  std::string text;
  int c;
  while ((c = std::fgetc(f)) != EOF && c != 0) {
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    text.push_back(static_cast<char>(c));
  }
  std::fclose(f);
  return text;
}

template <std::size_t N>
bool has_any(const std::string& text, const std::string_view (&words)[N]) {
  if (text.empty()) return false;
  for (auto w : words)
    if (text.find(w) != std::string::npos) return true;
  return false;
}

bool is_amlogic(const ProbeEnv& env) {
  static constexpr std::string_view kTreeTexts[] = {
      "/proc/device-tree/compatible", "/proc/device-tree/model",
      "/sys/firmware/devicetree/base/compatible", "/sys/firmware/devicetree/base/model"};
  static constexpr std::string_view kTreeWords[] = {"amlogic", "meson", "gxl", "gxbb",
                                                    "gxm",     "g12a",  "g12b", "sm1"};
  for (auto path : kTreeTexts)
    if (has_any(read_text(env, std::string{path}), kTreeWords)) return true;
  static constexpr std::string_view kNodes[] = {"video0", "video1",  "video2",
                                                "video10", "video11", "video32"};
  static constexpr std::string_view kNodeWords[] = {
      "meson", "amlogic", "vdec", "decoder", "video-decoder", "gxl-vdec", "gx-vdec"};
  for (auto node : kNodes) {
    std::string base = "/sys/class/video4linux/" + std::string{node};
    if (has_any(read_text(env, base + "/name"), kNodeWords)) return true;
    if (has_any(read_text(env, base + "/device/modalias"), kNodeWords)) return true;
  }
  return false;
}

}  // namespace

const ProbeEnv& ProbeEnv::system() {
  static const ProbeEnv env{"", load_and_close, [](const char* name) { return std::getenv(name); }};
  return env;
}

int probe_nvidia(const ProbeEnv& env) {
  if (!env.load_library("libcuda.so.1") && !env.load_library("libcuda.so")) {
    trace("NVIDIA: libcuda.so not found");
    return -1;
  }
  if (!env.load_library("libnvidia-encode.so.1") && !env.load_library("libnvidia-encode.so")) {
    trace("NVIDIA: libnvidia-encode.so not found");
    return -1;
  }
  trace("NVIDIA: driver support detected");
  return 0;
}

int probe_amf(const ProbeEnv& env) { return env.load_library("libamfrt64.so.1") ? 0 : -1; }

int probe_intel(const ProbeEnv& env) {
  for (const char* name : {"libvpl.so", "libmfx.so", "libmfx-gen.so.1.2", "libmfxhw64.so.1"})
    if (env.load_library(name)) return 0;
  return -1;
}

int probe_rkmpp(const ProbeEnv& env) {
  if (exists(env, "/dev/mpp_service")) {
    trace("RKMPP: Found /dev/mpp_service");
    return 0;
  }
  if (exists(env, "/dev/rga")) {
    trace("RKMPP: Found /dev/rga");
    return 0;
  }
  trace("RKMPP: No Rockchip MPP device found");
  return -1;
}

int probe_v4l2m2m(const ProbeEnv& env) {
  if (is_amlogic(env)) {
    const char* allow = env.getenv("ONDREL_V4L2M2M_ALLOW");
    if (!allow || !*allow || std::string_view{allow} == "0") {
      warn("V4L2 M2M: skipped probe on Amlogic platform; set ONDREL_V4L2M2M_ALLOW=1 to enable");
      return -1;
    }
    warn("V4L2 M2M: ONDREL_V4L2M2M_ALLOW is set; probing Amlogic video nodes");
  }
  for (const char* node :
       {"/dev/video10", "/dev/video11", "/dev/video0", "/dev/video1", "/dev/video2", "/dev/video32"}) {
    if (!exists(env, node)) continue;
    int fd = open((env.root + node).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    close(fd);
    trace(std::string{"V4L2 M2M: Found device "} + node);
    return 0;
  }
  trace("V4L2 M2M: No M2M device found");
  return -1;
}

}  // namespace tessery::hwcodec
