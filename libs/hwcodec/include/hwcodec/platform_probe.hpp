#pragma once

#include <functional>
#include <string>

namespace tessery::hwcodec {

/// What the probes look at; tests point `root` at a temporary tree standing in for /dev, /proc
/// and /sys, and replace the loader and the environment.
struct ProbeEnv {
  std::string root;                                   // prefix of every absolute path
  std::function<bool(const char*)> load_library;      // dlopen + dlclose, nothing called
  std::function<const char*(const char*)> getenv;

  static const ProbeEnv& system();
};

// 0: the family's drivers or device nodes are present, -1: absent. They only look.
int probe_nvidia(const ProbeEnv& env = ProbeEnv::system());
int probe_amf(const ProbeEnv& env = ProbeEnv::system());
int probe_intel(const ProbeEnv& env = ProbeEnv::system());
int probe_rkmpp(const ProbeEnv& env = ProbeEnv::system());
int probe_v4l2m2m(const ProbeEnv& env = ProbeEnv::system());

}  // namespace tessery::hwcodec
