// blend/ internals: the two vector paths of blend_elements, callable one by one so that tests
// and benchmarks can check each against blend_scalar whatever the processor picks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/cpu_features.h"

namespace blend::detail {

// SSE2 path; every x86-64 processor has it.
void blend_sse2(const std::int16_t* a, const std::int16_t* b, std::int16_t* out, std::size_t n,
                float w1, float w2) noexcept;

// AVX2 path; call only when avx2_supported() is true.
void blend_avx2(const std::int16_t* a, const std::int16_t* b, std::int16_t* out, std::size_t n,
                float w1, float w2) noexcept;

// True when the processor and the operating system both support AVX2 (the check the byte swap
// uses too).
inline bool avx2_supported() noexcept { return platform::cpu_has_avx2(); }

}  // namespace blend::detail
