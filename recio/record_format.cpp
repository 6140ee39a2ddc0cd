// The record format's one out-of-line helper: the 16-bit byte swap, with a vector path chosen
// once from the processor. Kept apart from the unit layer so tools can link the format alone.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "platform/cpu_features.h"
#include "recio/record_format.h"

namespace recio {

namespace {

// (x << 8) | (x >> 8) on 16-bit lanes, eight items per step; the rest one at a time.
void swap_items16_sse2(std::byte* p, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * i));
    v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 2 * i), v);
  }
  for (; i < n; ++i) {
    std::uint16_t v;
    std::memcpy(&v, p + 2 * i, 2);
    v = __builtin_bswap16(v);
    std::memcpy(p + 2 * i, &v, 2);
  }
}

// One byte shuffle per sixteen items.
[[gnu::target("avx2")]] void swap_items16_avx2(std::byte* p, std::size_t n) noexcept {
  const __m256i order = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14,
                                         1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2 * i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 2 * i), _mm256_shuffle_epi8(v, order));
  }
  swap_items16_sse2(p + 2 * i, n - i);
}

using swap_fn = void (*)(std::byte*, std::size_t) noexcept;
const swap_fn swap_path = platform::cpu_has_avx2() ? swap_items16_avx2 : swap_items16_sse2;

}  // namespace

void swap_items16(std::byte* p, std::size_t n) noexcept { swap_path(p, n); }

}  // namespace recio
