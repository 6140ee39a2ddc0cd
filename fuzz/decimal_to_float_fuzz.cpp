// Any bytes as one numeric token: the conversion must not fault, must give the same bits under
// flush-to-zero and denormals-are-zero, and a leading minus must only flip the sign.
#include <xmmintrin.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "freeform/freeform.h"

namespace {

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

freeform::conversion convert_with_ftz_daz(std::string_view t) {
  const unsigned saved = _mm_getcsr();
  _mm_setcsr(saved | 0x8040);  // FTZ (bit 15) and DAZ (bit 6)
  const freeform::conversion c = freeform::decimal_to_float(t);
  _mm_setcsr(saved);
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view token(reinterpret_cast<const char*>(data), size);
  const freeform::conversion plain = freeform::decimal_to_float(token);
  if (plain.error != 0 && plain.error != 64) abort();

  const freeform::conversion modes = convert_with_ftz_daz(token);
  if (modes.error != plain.error || bits(modes.value) != bits(plain.value)) abort();

  // "-" before an unsigned token negates the value; the NaN words carry their own sign rule.
  if (size > 0 && data[0] != '+' && data[0] != '-' && plain.error == 0 && plain.value == plain.value) {
    const std::string negated = "-" + std::string(token);
    const freeform::conversion n = freeform::decimal_to_float(negated);
    if (n.error != 0 || bits(n.value) != (bits(plain.value) ^ 0x80000000u)) abort();
  }
  return 0;
}
