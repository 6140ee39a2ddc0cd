// The processor-feature check behind the vector paths that are picked once at start-up (the
// record format's byte swap, the blend kernel). Header-only, so that every library that picks
// a path can use it without linking anything more.
#pragma once

namespace platform {

// True when the processor and the operating system both support AVX2. Callable from static
// initialisers: it sets up the feature data itself rather than wait for the library's own
// constructor.
inline bool cpu_has_avx2() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

}  // namespace platform
