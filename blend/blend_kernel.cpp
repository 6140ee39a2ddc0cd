// The per-element blend: a scalar definition and SSE2/AVX2 forms that are bit-exact with it.
#include "blend/blend.h"
#include "blend/blend_kernel_impl.h"

#include <immintrin.h>

#include <limits>

namespace blend {
namespace {

static_assert(std::numeric_limits<float>::is_iec559);

// The processor's "integer indefinite": what its truncating conversion gives for NaN,
// infinities and values outside the int32 range. Its low 16 bits are 0.
constexpr std::int32_t integer_indefinite = std::numeric_limits<std::int32_t>::min();

std::int16_t blend_one(std::int16_t a, std::int16_t b, float w1, float w2) noexcept {
  // Keeps the low 16 bits (modular), as the vector paths' pack of the low words does.
  return static_cast<std::int16_t>(blend_wide(a, b, w1, w2).value_or(integer_indefinite));
}

// Four int32 lanes of a and b: convert, multiply, add, truncate. cvttps gives 0x80000000 for
// NaN, infinities and out-of-range sums, which is exactly blend_one's integer_indefinite.
inline __m128i blend4_sse2(__m128i a, __m128i b, __m128 w1, __m128 w2) noexcept {
  const __m128 p = _mm_mul_ps(_mm_cvtepi32_ps(a), w1);
  const __m128 q = _mm_mul_ps(_mm_cvtepi32_ps(b), w2);
  return _mm_cvttps_epi32(_mm_add_ps(p, q));
}

// The low 16 bits of each int32 lane, as eight int16. packs saturates, so each lane is first
// replaced by the sign extension of its own low word; the pack then changes nothing.
inline __m128i low_words_sse2(__m128i lo, __m128i hi) noexcept {
  lo = _mm_srai_epi32(_mm_slli_epi32(lo, 16), 16);
  hi = _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16);
  return _mm_packs_epi32(lo, hi);
}

// Sign extension of the low (or high) four int16 of x to int32 without SSE4.1: place each word
// in the upper half of a lane, then shift it down arithmetically.
inline __m128i widen_low_sse2(__m128i x) noexcept {
  return _mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16);
}
inline __m128i widen_high_sse2(__m128i x) noexcept {
  return _mm_srai_epi32(_mm_unpackhi_epi16(x, x), 16);
}

__attribute__((target("avx2"))) inline __m256i blend8_avx2(__m256i a, __m256i b, __m256 w1,
                                                           __m256 w2) noexcept {
  const __m256 p = _mm256_mul_ps(_mm256_cvtepi32_ps(a), w1);
  const __m256 q = _mm256_mul_ps(_mm256_cvtepi32_ps(b), w2);
  return _mm256_cvttps_epi32(_mm256_add_ps(p, q));
}

using blend_fn = void (*)(const std::int16_t*, const std::int16_t*, std::int16_t*, std::size_t,
                          float, float) noexcept;

blend_fn chosen_path() noexcept {
  static const blend_fn fn = detail::avx2_supported() ? detail::blend_avx2 : detail::blend_sse2;
  return fn;
}

}  // namespace

std::optional<std::int32_t> blend_wide(std::int16_t a, std::int16_t b, float w1,
                                       float w2) noexcept {
  // Three single-precision operations, each rounded on its own (no contraction: -ffp-contract=off).
  const float p = static_cast<float>(a) * w1;
  const float q = static_cast<float>(b) * w2;
  const float s = p + q;
  // Both bounds are exact in single precision; -2^31 itself converts normally.
  if (s >= -2147483648.0f && s < 2147483648.0f) return static_cast<std::int32_t>(s);
  return std::nullopt;
}

void blend_scalar(const std::int16_t* a, const std::int16_t* b, std::int16_t* out, std::size_t n,
                  float w1, float w2) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = blend_one(a[i], b[i], w1, w2);
}

void blend_elements(const std::int16_t* a, const std::int16_t* b, std::int16_t* out,
                    std::size_t n, float w1, float w2) noexcept {
  chosen_path()(a, b, out, n, w1, w2);
}

const char* blend_path() noexcept { return chosen_path() == detail::blend_avx2 ? "avx2" : "sse2"; }

void enable_flush_to_zero() noexcept {
  constexpr unsigned flush_to_zero = 1u << 15;      // MXCSR.FZ: denormal results become zero
  constexpr unsigned denormals_are_zero = 1u << 6;  // MXCSR.DAZ: denormal operands read as zero
  _mm_setcsr(_mm_getcsr() | flush_to_zero | denormals_are_zero);
}

namespace detail {

void blend_sse2(const std::int16_t* a, const std::int16_t* b, std::int16_t* out, std::size_t n,
                float w1, float w2) noexcept {
  const __m128 v1 = _mm_set1_ps(w1);
  const __m128 v2 = _mm_set1_ps(w2);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const __m128i lo = blend4_sse2(widen_low_sse2(va), widen_low_sse2(vb), v1, v2);
    const __m128i hi = blend4_sse2(widen_high_sse2(va), widen_high_sse2(vb), v1, v2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), low_words_sse2(lo, hi));
  }
  for (; i < n; ++i) out[i] = blend_one(a[i], b[i], w1, w2);
}

__attribute__((target("avx2"))) void blend_avx2(const std::int16_t* a, const std::int16_t* b,
                                                std::int16_t* out, std::size_t n, float w1,
                                                float w2) noexcept {
  const __m256 v1 = _mm256_set1_ps(w1);
  const __m256 v2 = _mm256_set1_ps(w2);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const auto* pa = reinterpret_cast<const __m128i*>(a + i);
    const auto* pb = reinterpret_cast<const __m128i*>(b + i);
    const __m256i lo = blend8_avx2(_mm256_cvtepi16_epi32(_mm_loadu_si128(pa)),
                                   _mm256_cvtepi16_epi32(_mm_loadu_si128(pb)), v1, v2);
    const __m256i hi = blend8_avx2(_mm256_cvtepi16_epi32(_mm_loadu_si128(pa + 1)),
                                   _mm256_cvtepi16_epi32(_mm_loadu_si128(pb + 1)), v1, v2);
    // Low words as in low_words_sse2. The pack works per 128-bit lane and yields the quarters
    // lo0-3, hi0-3, lo4-7, hi4-7; the permute puts them back in element order.
    const __m256i packed = _mm256_packs_epi32(_mm256_srai_epi32(_mm256_slli_epi32(lo, 16), 16),
                                              _mm256_srai_epi32(_mm256_slli_epi32(hi, 16), 16));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        _mm256_permute4x64_epi64(packed, 0xD8));
  }
  if (i < n) blend_sse2(a + i, b + i, out + i, n - i, w1, w2);
}

}  // namespace detail
}  // namespace blend
