// The last step of the decimal conversion, open to the tests that check it bit for bit.
#pragma once

#include <cstdint>

namespace freeform::detail {

struct rounded {
  bool overflow = false;
  std::uint32_t bits = 0;  // magnitude
};

// IEEE round to nearest even of a positive normal double to single, with gradual underflow;
// works on the bit pattern so no floating-point mode is involved.
rounded round_to_single(double x) noexcept;

}  // namespace freeform::detail
