// gridrec-weights: the helper of `gridrec weights`. Starts gridblend's run-time as gridblend
// does and reads the two weights with the same statement, so every text gives the same values,
// reports and exit statuses; then prints them.
#include <array>
#include <bit>
#include <charconv>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

#include "diag/diag.h"
#include "freeform/freeform.h"
#include "recio/recio.h"

namespace {

// The shortest decimal that the reader turns back into these bits. The reader spells infinity
// INF and gives the positive NaN only with an explicit plus sign.
void print_weight(const char* name, float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  const bool negative = (bits >> 31) != 0;
  char text[64];
  if (value != value) {
    std::snprintf(text, sizeof text, "%s", negative ? "NaN" : "+NaN");
  } else if (value == __builtin_inff() || value == -__builtin_inff()) {
    std::snprintf(text, sizeof text, "%s", negative ? "-Inf" : "Inf");
  } else {
    const auto r = std::to_chars(text, text + sizeof text - 1, value);
    *r.ptr = '\0';
  }
  std::printf("%s = %s (0x%08X)\n", name, text, static_cast<unsigned>(bits));
}

}  // namespace

int main() {
  diag::start_up({recio::create_preconnected_units, recio::read_size_settings,
                  recio::close_units_at_exit});
  float wt1 = 0.0f, wt2 = 0.0f;
  float* const weights[] = {&wt1, &wt2};
  freeform::free_form_read(-4, weights);
  print_weight("WT1", wt1);
  print_weight("WT2", wt2);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "gridrec weights: cannot write standard output: %s\n",
                 std::strerror(errno));
    diag::request_exit(3);
  }
  diag::request_exit(0);
}
