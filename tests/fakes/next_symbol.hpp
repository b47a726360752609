#pragma once

// The next definition of a function a preload library interposes, looked up on first use.
//
// Not a function-local static initialised by dlsym: the static's guard would be held across
// dlsym, which waits for the dynamic loader's lock, while a library constructor running under
// that lock (a dlopen on another thread) calls the same function and waits for the guard.

#include <dlfcn.h>

#include <atomic>

namespace tessery::fakes {

template <class F>
class NextSymbol {
 public:
  constexpr explicit NextSymbol(const char* name) : name_(name) {}

  F get() {
    void* f = fn_.load(std::memory_order_acquire);
    if (!f) {
      f = dlsym(RTLD_NEXT, name_);
      fn_.store(f, std::memory_order_release);
    }
    return reinterpret_cast<F>(f);
  }

 private:
  const char* name_;
  std::atomic<void*> fn_{nullptr};
};

}  // namespace tessery::fakes
