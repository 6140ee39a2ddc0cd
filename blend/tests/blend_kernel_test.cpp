// The blend kernel: the scalar definition pinned by hand-computed rows, and each vector path
// checked bit for bit against it over every 16-bit value of an operand.
#include "blend/blend.h"
#include "blend/blend_kernel_impl.h"

#include <gtest/gtest.h>
#include <immintrin.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_f = std::numeric_limits<float>::infinity();
// Below the smallest normal float (about 1.18e-38), so it is read as zero only while
// denormals-are-zero is on.
constexpr float denormal_f = 1e-40f;
constexpr float denorm_min_f = std::numeric_limits<float>::denorm_min();

// Bit 15 (0x8000) is flush-to-zero and bit 6 (0x0040) is denormals-are-zero, the same two bits
// enable_flush_to_zero sets.
constexpr unsigned mxcsr_ftz_daz = 0x8040;

// Sets MXCSR for one scope and puts the caller's value back afterwards.
class mxcsr_scope {
  unsigned saved_;

 public:
  explicit mxcsr_scope(bool ftz_daz) : saved_(_mm_getcsr()) {
    // With false both bits are cleared, not left as found, so a test gets a known mode whatever
    // the caller had. The other fields, such as rounding and exception masks, carry over from the
    // saved value.
    _mm_setcsr(ftz_daz ? (saved_ | mxcsr_ftz_daz) : (saved_ & ~mxcsr_ftz_daz));
  }
  ~mxcsr_scope() { _mm_setcsr(saved_); }
  // A copy would write the saved value back a second time, possibly after another scope had
  // changed the register, so copying is ruled out.
  mxcsr_scope(const mxcsr_scope&) = delete;
  mxcsr_scope& operator=(const mxcsr_scope&) = delete;
};

using blend_fn = void (*)(const std::int16_t*, const std::int16_t*, std::int16_t*, std::size_t,
                          float, float) noexcept;

struct path {
  const char* name;
  blend_fn fn;
  // False when the processor can't run fn. Loops over all_paths must test it before calling, since
  // an unsupported instruction would end the whole test program.
  bool available;
};

// The scalar definition is in the list so that the hand-computed rows pin it too, not just the
// paths compared with it. The "elements" entry goes through the run-time choice and so ends up in
// one of the two vector paths.
std::vector<path> all_paths() {
  return {{"scalar", blend::blend_scalar, true},
          {"sse2", blend::detail::blend_sse2, true},
          {"avx2", blend::detail::blend_avx2, blend::detail::avx2_supported()},
          {"elements", blend::blend_elements, true}};
}

std::string describe(float w1, float w2) {
  char text[96];
  // Nine significant digits identify a float uniquely, and the hex bits separate what decimal text
  // may not, such as NaNs with different signs or payloads.
  std::snprintf(text, sizeof text, "w1=%.9g (0x%08x) w2=%.9g (0x%08x)", static_cast<double>(w1),
                std::bit_cast<std::uint32_t>(w1), static_cast<double>(w2),
                std::bit_cast<std::uint32_t>(w2));
  return text;
}

// ---------------------------------------------------------------------------------------------
// Hand-computed rows: the definition itself, on every path (each row fills enough elements to
// go through the vector body and the tail).

struct row {
  float w1, w2;
  std::int16_t a, b;
  std::int16_t want;
  const char* why;
};

// The expected value follows the kernel's order: round each product, round the sum, truncate to
// int32, keep the low 16 bits. For weight 65537 and a = 32767 the exact product is 2147450879
// (0x7fff7fff). Floats of that size are 128 apart, so it rounds to 0x7fff8000, whose low word
// 0x8000 reads as -32768. A sum outside the int32 range gives 0 instead of wrapping.
const row rows[] = {
    //  w1               w2             a       b       want
    {0.5f,             0.5f,          3,      4,      3,      "3.5 truncates toward zero"},
    {0.5f,             0.5f,          -3,     -4,     -3,     "-3.5 truncates toward zero, not down"},
    {0.7f,             0.0f,          10,     0,      7,      "single product rounds up to 7.0"},
    {0.7f,             0.7f,          5,      5,      7,      "3.5 + 3.5 after rounding each product"},
    {0.7f,             1.0f,          10,     -6,     1,      "a fused multiply-add would give 0"},
    {0.3f,             0.0f,          -10,    0,      -3,     "-3.00000012 is a tie; even keeps -3"},
    {16777216.0f,      1.0f,          1,      1,      0,      "2^24 + 1 rounds to 2^24 (tie, even)"},
    {16777216.0f,      1.0f,          1,      3,      4,      "2^24 + 3 rounds to 2^24 + 4 (tie, even)"},
    {65537.0f,         0.0f,          3,      0,      3,      "196611 = 0x30003"},
    {65537.0f,         0.0f,          32767,  0,      -32768, "0x7fff7fff rounds to 0x7fff8000"},
    {2.0f,             0.0f,          16384,  0,      -32768, "32768 wraps"},
    {2.0f,             2.0f,          16384,  16384,  0,      "65536 wraps to 0"},
    {1.0f,             1.0f,          -32768, -1,     32767,  "-32769 wraps"},
    {-2.0f,            0.0f,          -16384, 0,      -32768, "32768 wraps"},
    {-2.0f,            0.0f,          16384,  0,      -32768, "-32768 fits"},
    {2147483520.0f,    0.0f,          1,      0,      -128,   "largest float below 2^31: 0x7fffff80"},
    {2147483648.0f,    0.0f,          1,      0,      0,      "2^31 is out of range"},
    {2147483648.0f,    0.0f,          -1,     0,      0,      "-2^31 is in range: 0x80000000"},
    {1e10f,            0.0f,          1,      0,      0,      "beyond the int32 range"},
    {1e10f,            0.0f,          -32768, 0,      0,      "beyond the int32 range"},
    {1e10f,            0.0f,          0,      123,    0,      "0 * 1e10 + 123 * 0"},
    {0.0f,             1e10f,         5,      -1,     0,      "beyond the int32 range"},
    {nan_f,            1.0f,          0,      100,    0,      "NaN weight"},
    {1.0f,             -nan_f,        5,      0,      0,      "NaN weight, sign set"},
    {inf_f,            1.0f,          0,      7,      0,      "infinity times 0 is NaN"},
    {inf_f,            1.0f,          1,      5,      0,      "infinite sum"},
    {-inf_f,           1.0f,          -1,     9,      0,      "infinite sum"},
    {inf_f,            -inf_f,        1,      1,      0,      "inf - inf is NaN"},
    {0.0f,             0.0f,          32767,  -32768, 0,      "both weights zero"},
    {denormal_f,       1.0f,          32767,  5,      5,      "denormal weight acts as 0"},
    {denormal_f,       denorm_min_f,  32767,  -32768, 0,      "denormal weights act as 0"},
    {-0.0f,            1.0f,          7,      3,      3,      "negative zero weight"},
    {-0.0f,            -0.0f,         7,      -3,     0,      "-0 + +0"},
    {1.0f,             1.0f,          32767,  32767,  -2,     "65534 wraps"},
};

TEST(blend_kernel, hand_computed_rows_on_every_path) {
  // The denormal rows are described as acting like 0, which is the job's mode, so flush-to-zero
  // and denormals-are-zero are on for every path.
  mxcsr_scope ftz(true);
  constexpr std::size_t n = 43;  // two AVX2 blocks, one SSE2 block, three tail elements
  for (const path& p : all_paths()) {
    if (!p.available) continue;
    for (const row& r : rows) {
      // All elements of a row are equal, so vector body and tail must give the same answer. The
      // output starts as 0x5a5a (23130), which no row expects, so an element the path fails to
      // write is caught.
      std::vector<std::int16_t> a(n, r.a), b(n, r.b), out(n, 0x5a5a);
      p.fn(a.data(), b.data(), out.data(), n, r.w1, r.w2);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(out[i], r.want) << p.name << " element " << i << ": " << describe(r.w1, r.w2)
                                  << " a=" << r.a << " b=" << r.b << " (" << r.why << ")";
      }
    }
  }
}

// blend_wide, before the wrap: which elements the blend sets to 0 and which it wraps. Both give
// 0 in some rows below, so only the wide value tells them apart.
TEST(blend_kernel, wide_value_tells_out_of_range_from_wrapped) {
  // These rows call blend_wide directly and need no mxcsr_scope: none of their weights or products
  // is denormal, so the mode can't change the result.
  struct wide_row {
    float w1, w2;
    std::int16_t a, b;
    std::optional<std::int32_t> want;  // nullopt: set to 0
    const char* why;
  };
  // The pair to compare is 2 * 16384 + 2 * 16384 = 65536, which is in range and has low word 0,
  // and 2^31 * 1, which is out of range and gives nullopt. After the wrap both would be 0.
  const wide_row wide_rows[] = {
      //  w1              w2     a       b       want
      {0.5f,            0.5f,  -3,     -4,     -3,          "truncates toward zero"},
      {2.0f,            2.0f,  16384,  16384,  65536,       "wraps to 0, but in range"},
      {2147483648.0f,   0.0f,  -1,     0,      INT32_MIN,   "-2^31 is in range"},
      {2147483648.0f,   0.0f,  1,      0,      std::nullopt, "2^31 is not"},
      {2147483520.0f,   0.0f,  1,      0,      2147483520,  "largest float below 2^31"},
      {1e30f,           1e30f, 0,      0,      0,           "0 * 1e30 is 0"},
      {1e30f,           1e30f, 0,      -1,     std::nullopt, "-1e30"},
      {inf_f,           1.0f,  0,      7,      std::nullopt, "infinity times 0 is NaN"},
      {nan_f,           0.0f,  0,      0,      std::nullopt, "NaN weight"},
      {3.4028235e38f,   3.4028235e38f, 1, 1,   std::nullopt, "finite products, infinite sum"},
  };
  for (const wide_row& r : wide_rows)
    EXPECT_EQ(blend::blend_wide(r.a, r.b, r.w1, r.w2), r.want)
        << describe(r.w1, r.w2) << " a=" << r.a << " b=" << r.b << " (" << r.why << ")";
}

// ---------------------------------------------------------------------------------------------
// Vector paths against the scalar definition.

struct weight_case {
  const char* name;
  float w1, w2;
};

// Each pair is run over all 16-bit values of either operand, so one line covers many sums. With
// 65536 and 65536, a = -32768 and b = 0 gives exactly -2^31, still in range, while a = 32767 and b
// = 1 gives 2^31, just out of range. The two must be told apart in the scalar code by its
// comparisons and in the vector code by the conversion instruction.
const weight_case weight_cases[] = {
    //  name                  w1             w2
    {"0.7 0.3",             0.7f,          0.3f},
    {"0.7 0.7",             0.7f,          0.7f},
    {"0.5 0.5",             0.5f,          0.5f},
    {"1 1",                 1.0f,          1.0f},
    {"0 0",                 0.0f,          0.0f},
    {"0.1 3.3333333",       0.1f,          3.3333333f},
    {"next above 1, below 1", 1.00000012f, 0.99999994f},
    {"1e10 0",              1e10f,         0.0f},
    {"0.3 1e10",            0.3f,          1e10f},
    {"-1e10 1e10",          -1e10f,        1e10f},
    {"NaN 0.5",             nan_f,         0.5f},
    {"0.5 -NaN",            0.5f,          -nan_f},
    {"inf 0",               inf_f,         0.0f},
    {"-inf 1",              -inf_f,        1.0f},
    {"denormal 0.5",        denormal_f,    0.5f},
    {"0.25 -denorm_min",    0.25f,         -denorm_min_f},
    {"-0 1",                -0.0f,         1.0f},
    {"-0 -0",               -0.0f,         -0.0f},
    {"2 0 (wraps)",         2.0f,          0.0f},
    {"2 2 (wraps)",         2.0f,          2.0f},
    {"-2 1.5",              -2.0f,         1.5f},
    {"65536 65536",         65536.0f,      65536.0f},   // sums at and beyond +-2^31
    {"65537 -3",            65537.0f,      -3.0f},      // rounded products near 2^31
    {"2^24 1",              16777216.0f,   1.0f},       // sums that round at integer spacing 2
    {"max min_normal",      std::numeric_limits<float>::max(), std::numeric_limits<float>::min()},
};

// Operand values for the side that is not swept: extremes, wrap points, small values.
const std::int16_t spread[] = {-32768, -32767, -16385, -16384, -10, -3, -1, 0,
                               1,      3,      5,      10,     16383, 16384, 32766, 32767};

std::vector<std::int16_t> every_value() {
  std::vector<std::int16_t> v(65536);
  // The subtraction is unsigned and wraps below zero, but the cast keeps the low 16 bits: i = 0
  // gives -32768 and i = 65535 gives 32767, in ascending order.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int16_t>(i - 32768);
  return v;
}

// Every value again, in another order (an odd multiplier permutes the residues mod 2^16).
std::vector<std::int16_t> every_value_shuffled() {
  std::vector<std::int16_t> v(65536);
  // For example i = 0 gives 12345 and i = 1 gives 52848, stored as -12688. Paired with
  // every_value, each element then has a different partner in the other operand.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int16_t>(i * 40503u + 12345u);
  return v;
}

// Checks fn against blend_scalar on one pair of operand arrays; reports the first difference.
void expect_same_as_scalar(const path& p, const weight_case& w, const char* mode,
                           const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b) {
  // Both arrays must have the same length, as a.size() is used for all four. The two kernels run
  // in whatever MXCSR mode the caller has set, so they are compared under equal conditions.
  std::vector<std::int16_t> want(a.size()), got(a.size());
  blend::blend_scalar(a.data(), b.data(), want.data(), a.size(), w.w1, w.w2);
  p.fn(a.data(), b.data(), got.data(), a.size(), w.w1, w.w2);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (got[i] != want[i]) {
      ADD_FAILURE() << p.name << " [" << w.name << "] " << describe(w.w1, w.w2) << ' ' << mode
                    << ": a=" << a[i] << " b=" << b[i] << " got " << got[i] << " want "
                    << want[i];
      // Stopping here gives at most one failure per call instead of up to 65536. ADD_FAILURE is
      // not fatal, so the caller still goes on to its other weights and operands.
      return;
    }
  }
}

// Makes 34 comparisons for each weight pair and mode: two with shuffled partners and two for each
// of the 16 fixed values. The arrays hold 65536 elements, a multiple of 16, so only the vector
// loops run here; tails are left to any_length_and_alignment.
void check_path_against_scalar(const path& p) {
  const std::vector<std::int16_t> all = every_value();
  const std::vector<std::int16_t> shuffled = every_value_shuffled();
  for (bool ftz : {true, false}) {
    // Constructed inside the loop, so the caller's control word is back before the next mode is
    // set.
    mxcsr_scope scope(ftz);
    const char* mode = ftz ? "FTZ/DAZ on" : "FTZ/DAZ off";
    for (const weight_case& w : weight_cases) {
      expect_same_as_scalar(p, w, mode, all, shuffled);  // every a against a spread of b
      expect_same_as_scalar(p, w, mode, shuffled, all);  // every b against a spread of a
      for (std::int16_t fixed : spread) {
        const std::vector<std::int16_t> same(all.size(), fixed);
        // Swapping the operands matters because w1 and w2 usually differ, so a fixed b does not
        // exercise the same sums as a fixed a.
        expect_same_as_scalar(p, w, mode, all, same);
        expect_same_as_scalar(p, w, mode, same, all);
      }
    }
  }
}

TEST(blend_kernel, sse2_path_matches_scalar_for_every_operand_value) {
  check_path_against_scalar({"sse2", blend::detail::blend_sse2, true});
}

TEST(blend_kernel, avx2_path_matches_scalar_for_every_operand_value) {
  // GTEST_SKIP returns from the test body, so blend_avx2 is not reached on a processor without it.
  if (!blend::detail::avx2_supported()) GTEST_SKIP() << "processor without AVX2";
  check_path_against_scalar({"avx2", blend::detail::blend_avx2, true});
}

TEST(blend_kernel, dispatched_path_matches_scalar) {
  // The comparison below would pass with either vector path, so this line is what pins the choice
  // itself: AVX2 whenever it is supported.
  EXPECT_STREQ(blend::blend_path(), blend::detail::avx2_supported() ? "avx2" : "sse2");
  check_path_against_scalar({"elements", blend::blend_elements, true});
}

// Every length from 0 past two AVX2 blocks, at every start alignment: each output element is
// the scalar result and nothing outside [0, n) is written.
TEST(blend_kernel, any_length_and_alignment) {
  mxcsr_scope ftz(true);
  // Offsets 0 to 7 move the start in 2-byte steps through 16 bytes. The furthest element written
  // is index 46 (offset 7, length 40) of 56, so at least nine guard elements follow the range.
  constexpr std::size_t max_n = 40, pad = 8;
  constexpr std::int16_t guard = 0x5a5a;
  std::vector<std::int16_t> a(max_n + 2 * pad), b(max_n + 2 * pad);
  // The padding gets real operands too, so a path that starts reading at the wrong element
  // computes from different values. The values wrap to cover both signs: b[6] is 36729, stored as
  // -28807.
  for (std::size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<std::int16_t>(i * 2749u + 7u);
    b[i] = static_cast<std::int16_t>(i * 6121u + 3u);
  }
  for (const path& p : all_paths()) {
    if (!p.available) continue;
    for (std::size_t offset = 0; offset < pad; ++offset) {
      for (std::size_t n = 0; n <= max_n; ++n) {
        std::vector<std::int16_t> want(a.size(), guard), got(a.size(), guard);
        // The scalar kernel is called for one element at a time, so the expected values can't
        // depend on length or offset. Elements outside the range keep the guard value.
        for (std::size_t i = offset; i < offset + n; ++i)
          blend::blend_scalar(&a[i], &b[i], &want[i], 1, 0.7f, -1.3f);
        p.fn(a.data() + offset, b.data() + offset, got.data() + offset, n, 0.7f, -1.3f);
        // Compares the whole buffers, guards included, so a stray write before or after the range
        // fails as well as a wrong result. With n = 0 the output must be untouched.
        ASSERT_EQ(got, want) << p.name << " n=" << n << " offset=" << offset;
      }
    }
  }
}

TEST(blend_kernel, enable_flush_to_zero_sets_ftz_and_daz_only) {
  const unsigned saved = _mm_getcsr();
  // The default control word, one rounding upward with invalid-operation unmasked, and one
  // with every exception flag raised: any bit the call touches besides FZ and DAZ shows.
  for (unsigned start : {0x1f80u, 0x5f00u, 0x1f80u | 0x3fu}) {
    _mm_setcsr(start);
    blend::enable_flush_to_zero();
    const unsigned after = _mm_getcsr();
    // The saved word goes back before EXPECT_EQ, so that the test library's own code does not run
    // with upward rounding or an unmasked exception.
    _mm_setcsr(saved);
    // For the default word, 0x1f80 must become 0x9fc0.
    EXPECT_EQ(after, start | mxcsr_ftz_daz) << std::hex << "start 0x" << start;
  }
  // Clears both modes so that the call below has to turn them on. Its destructor also undoes that
  // call at the end of the test, so later tests do not inherit the modes.
  mxcsr_scope plain(false);
  blend::enable_flush_to_zero();
  // Volatile operands force the multiplications to happen at run time. Folded by the compiler,
  // they would not be affected by MXCSR.
  volatile float denormal = denormal_f;
  volatile float one = 1.0f;
  // Compares bits, not floats: with denormals-are-zero on, a float comparison would read a
  // leftover denormal as zero and find it equal to 0.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(static_cast<float>(denormal * one)), 0u)
      << "denormal operand not read as zero";
  // Both operands are normal here, and 2^-126 * 0.5 = 2^-127 is denormal, so only flush-to-zero
  // can turn this product into zero.
  volatile float tiny = std::numeric_limits<float>::min();
  volatile float half = 0.5f;
  EXPECT_EQ(std::bit_cast<std::uint32_t>(static_cast<float>(tiny * half)), 0u)
      << "denormal result not flushed";
}

// Every pair of operands for a few weights, each path against the scalar definition. Minutes
// long: only with -DGRIDBLEND_SWEEPS=ON.
TEST(blend_kernel, sweep_every_operand_pair) {
#ifndef GRIDBLEND_SWEEPS
  GTEST_SKIP() << "exhaustive sweep: configure with -DGRIDBLEND_SWEEPS=ON";
#else
  // Each weight pair covers 65536 * 65536 = 2^32 operand pairs per path: a is held fixed while b
  // runs through all its values. Only the job's mode, with both bits on, is swept.
  mxcsr_scope ftz(true);
  const weight_case sweep_weights[] = {
      {"0.7 0.3", 0.7f, 0.3f}, {"0.7 0.7", 0.7f, 0.7f}, {"2 2", 2.0f, 2.0f},
      {"65537 -3", 65537.0f, -3.0f}, {"65536 65536", 65536.0f, 65536.0f}};
  const std::vector<std::int16_t> all = every_value();
  std::vector<std::int16_t> same(all.size()), want(all.size()), got(all.size());
  for (const path& p : all_paths()) {
    // The scalar entry is left out because it would only be compared with itself.
    if (!p.available || p.fn == blend::blend_scalar) continue;
    for (const weight_case& w : sweep_weights) {
      for (std::int16_t fixed : all) {
        // Refills the existing buffer, as all three work arrays are reused across the 65536
        // rounds.
        same.assign(all.size(), fixed);
        blend::blend_scalar(same.data(), all.data(), want.data(), all.size(), w.w1, w.w2);
        p.fn(same.data(), all.data(), got.data(), all.size(), w.w1, w.w2);
        // A mismatch ends the whole sweep at once, and the message names the path, the weights and
        // the fixed a.
        ASSERT_EQ(got, want) << p.name << " [" << w.name << "] a=" << fixed;
      }
    }
  }
#endif
}

}  // namespace
