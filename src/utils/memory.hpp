#pragma once

// How much freed memory glibc's allocator keeps from the system. Every pipeline build starts an
// encoder with its own threads; each new thread takes one of up to 8 arenas per CPU, and what
// the encoder frees stays in that arena after it closes.

#include <malloc.h>

namespace tessery::utils {

/// Fixes the size from which an allocation is mapped on its own, before any thread starts.
/// Left to itself glibc raises that size to the largest block freed so far (an encoder's frame
/// pool, 10 to 14 MB at 1080p) and the amount an arena keeps at its end to twice that: some 24 MB
/// in each of dozens of arenas, which malloc_trim never touches. Fixed, the arenas give back
/// what is free at their end, and frame-sized blocks come from the system and go back to it when
/// freed; the encoders allocate those as they start, not at every frame.
inline void bound_allocator_retention() {
  // Below a 720p frame; above an encoded frame or a packet.
  constexpr int kMapFrom = 1 << 20;
  // Refused under a sanitizer's allocator, which keeps its own.
  (void)::mallopt(M_MMAP_THRESHOLD, kMapFrom);
}

/// Hands the system the free pages inside every arena. Freed blocks between live ones (an
/// encoder's buffers, interleaved with what outlives it) are never given back otherwise.
/// Walks every arena under its lock: after a large release, off the runtime's threads.
inline void release_freed_memory() { (void)::malloc_trim(0); }

}  // namespace tessery::utils
