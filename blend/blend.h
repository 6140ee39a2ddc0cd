// blend: the blend job and its per-element arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace blend {

// The job: weights from standard input, 328 frames of 57 records per unit, then exit 0.
[[noreturn]] void run_blend_job();

// out[i] = low 16 bits of trunc32(float(a[i]) * w1 + float(b[i]) * w2), each operation rounded
// to single precision; NaN, infinity and out-of-range sums give 0. Expects flush-to-zero and
// denormals-are-zero to be on when called from the job; the result does not depend on them
// except through denormal weights and products, which truncate to the same integers.
void blend_scalar(const std::int16_t* a, const std::int16_t* b, std::int16_t* out, std::size_t n,
                  float w1, float w2) noexcept;

// One element before the wrap to 16 bits: trunc32(float(a) * w1 + float(b) * w2), each operation
// rounded to single precision; nullopt when the sum is NaN, infinite or outside the int32 range,
// the elements the blend sets to 0. blend_scalar is built on it.
std::optional<std::int32_t> blend_wide(std::int16_t a, std::int16_t b, float w1,
                                       float w2) noexcept;

// The same, vectorised (AVX2 when the processor has it, else SSE2); bit-exact with blend_scalar.
void blend_elements(const std::int16_t* a, const std::int16_t* b, std::int16_t* out,
                    std::size_t n, float w1, float w2) noexcept;

// Which vector path blend_elements uses: "avx2" or "sse2".
const char* blend_path() noexcept;

// Turns on flush-to-zero and denormals-are-zero for the calling thread.
void enable_flush_to_zero() noexcept;

}  // namespace blend
