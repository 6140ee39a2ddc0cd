// The free-form scan of two weights: input text in, the two stored bit patterns (or
// "untouched") and the error number out.
#include <xmmintrin.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "freeform/list_scanner_impl.h"
#include "freeform/tests/unit_fixture.h"

namespace {

using freeform::detail::list_scanner;
using freeform::detail::record_source;
using freeform::detail::text_records;

constexpr std::uint32_t U = 0x7FDEAD00;  // untouched: a NaN payload no conversion gives
constexpr std::uint32_t half = 0x3F000000, quarter = 0x3E800000;
constexpr int eof = 24, syntax = 59, conv = 64;

struct outcome {
  int error = 0;
  std::uint32_t w1 = U, w2 = U;
  std::string left;  // what the scan left unread in the pipe
};

outcome scan(const std::string& input, record_source src = record_source::stdin_stream) {
  freeform_test::unit_fixture f(src == record_source::stdin_stream ? freeform_test::pipe_with(input)
                                                                   : freeform_test::file_with(input));
  text_records records(f.u, src);
  list_scanner scanner(records);
  float w1 = std::bit_cast<float>(U), w2 = std::bit_cast<float>(U);
  float* const items[] = {&w1, &w2};
  std::vector<char> text(freeform::detail::text_area_size);
  outcome o;
  o.error = scanner.begin().error;
  if (o.error == 0) o.error = scanner.read_items(items, text.data()).error;
  o.w1 = std::bit_cast<std::uint32_t>(w1);
  o.w2 = std::bit_cast<std::uint32_t>(w2);
  o.left = freeform_test::drain(f.u.fd);
  return o;
}

struct scan_case {
  std::string input;
  int error;
  std::uint32_t w1, w2;
};

const std::string long_string(2049, 'x');

const scan_case scan_cases[] = {
    // input                          error   WT1         WT2
    // Separators: blanks, one comma, record ends.
    {"0.5 0.25", 0, half, quarter},
    {"0.5,0.25", 0, half, quarter},
    {"0.5 , 0.25", 0, half, quarter},
    {"0.5\t0.25\n", 0, half, quarter},
    {"0.5\n0.25", 0, half, quarter},
    {"0.5,\n0.25", 0, half, quarter},
    {"0.5 ,  \n0.25", 0, half, quarter},
    {"0.5\n,0.25", 0, half, quarter},        // record end and comma: one separator
    {"0.5\n  , 0.25", 0, half, quarter},
    {"\n\n0.5\n0.25", 0, half, quarter},     // after blank lines
    {"  \n\t\n0.5,\n\n0.25", 0, half, quarter},
    {"\n0.5\n\n,0.25", 0, half, quarter},
    {"1,5", 0, 0x3F800000, 0x40A00000},
    // Null values.
    {",0.25", 0, U, quarter},
    {"  , 0.25", 0, U, quarter},
    {"\n,0.25", 0, U, quarter},               // blank lines before: still the first value
    {"0.5,,0.25", 0, half, U},
    {"0.5 , , 0.25", 0, half, U},
    {"0.5,\n,0.25", 0, half, U},
    {"0.5,\n\n,0.25", 0, half, U},
    {",,", 0, U, U},
    {",", eof, U, U},                         // the second item finds no more data
    // Repeat counts.
    {"2*0.5", 0, half, half},
    {"2*", 0, U, U},
    {"2* 0.5", 0, U, U},
    {"1*,0.25", 0, U, quarter},
    {"1* 0.25", 0, U, quarter},
    {"0*0.5 0.25", 0, half, quarter},
    {"-1*0.5 0.25", 0, half, quarter},
    {"+3*0.125", 0, 0x3E000000, 0x3E000000},
    {"2*/", 0, U, U},
    {"2*(0.5, 1)", 0, half, half},
    {"2*3*0.5", 0, half, half},              // the first count decides
    {"1.5*2", conv, U, U},
    {"1E1*2", conv, U, U},
    {"2147483648*1", conv, U, U},
    {"-2147483648*0.5 0.25", 0, half, quarter},
    {"*2", syntax, U, U},
    {"+*2", syntax, U, U},
    {"2**", syntax, U, U},
    // The slash.
    {"0.5/", 0, half, U},
    {"0.5 /", 0, half, U},
    {"0.5/0.25", 0, half, U},
    {"/", 0, U, U},
    {"/ garbage", 0, U, U},
    // Values beyond the second are never looked at.
    {"0.5 0.25 0.75", 0, half, quarter},
    {"0.5 0.25 x'(", 0, half, quarter},
    // End of data.
    {"", eof, U, U},
    {"\n\n  \n", eof, U, U},
    {"0.5", eof, half, U},                    // WT1 is stored first
    {"\x1A\n0.5 0.25\n", eof, U, U},
    {"0.5\n\x1A\n0.25\n", eof, half, U},
    // CR handling.
    {"0.5\r\n0.25\r\n", 0, half, quarter},
    {"0.5\r\r\n0.25", syntax, U, U},
    {"0.5\r\n\r\n0.25", 0, half, quarter},
    // Numeric token syntax and conversion.
    {"1.5+3 -3", 0, 0x44BB8000, 0xC0400000},
    {"1.5D0 1.5Q0", 0, 0x3FC00000, 0x3FC00000},
    {"1.5E 1.5e0", 0, 0x3FC00000, 0x3FC00000},
    {"-0 .5", 0, 0x80000000, half},
    {"1.5E+", syntax, U, U},
    {"1.5.0", syntax, U, U},
    {".", syntax, U, U},
    {"E5", syntax, U, U},
    {"+", syntax, U, U},
    {"+-1", syntax, U, U},
    {"1E5E3", syntax, U, U},
    {"1.5;2", syntax, U, U},
    {"0x10", syntax, U, U},
    {"abc", syntax, U, U},
    {"1_0", syntax, U, U},
    {"1\f", syntax, U, U},
    {std::string("1\0", 2), syntax, U, U},
    {"1\xC3\xA9", syntax, U, U},
    {"0.5 1nan", syntax, half, U},
    {"1+2+3", conv, U, U},
    {"1E2.5", conv, U, U},
    {"3.4028235E38 1E39", conv, 0x7F7FFFFF, U},
    {"1E-40 -1E-50", 0, 0x000116C2, 0x80000000},
    // Words.
    {"inf -Infinity", 0, 0x7F800000, 0xFF800000},
    {"nan +nan", 0, 0xFFC00000, 0x7FC00000},
    {"-NaN nan(x_1)", 0, 0xFFC00000, 0xFFC00000},
    {"nan(a b) 1", conv, U, U},              // the parenthesised part takes the blank
    {"infin", conv, U, U},
    {"infx", conv, U, U},
    {"nan(a-b)", conv, U, U},
    {"inf*2", conv, U, U},                   // "*" belongs to a word
    // Logical and character tokens are no weights.
    {"T", conv, U, U},
    {"f", conv, U, U},
    {".true.", conv, U, U},
    {"0.5 .F", conv, half, U},
    {"'0.5'", conv, U, U},
    {"\"0.5\"", conv, U, U},
    {"'it''s'", conv, U, U},
    {"'ab\ncd' 1", conv, U, U},              // a string may span records
    {"'" + long_string + "'", conv, U, U},
    {"'" + long_string + "x'", syntax, U, U},  // 2050 characters
    {"'abc", syntax, U, U},                  // no closing quote before the end of data
    {"'abc\n\x1A\n'", syntax, U, U},
    // Parenthesised pairs.
    {"(0.5, 2.0) 0.25", 0, half, quarter},
    {"(0.5,2)(1,-3)", 0, half, 0x3F800000},
    {"( 0.5 ,\n 2.0\n ) 0.25", 0, half, quarter},
    {"(0.5, -inf) (1, nAn) ", 0, half, 0x3F800000},
    {"(0.5, IN)(1,infinity)", 0, half, 0x3F800000},
    {"(0.5, nan(q) ) 1", syntax, half, U},   // the closing ")" must follow the part directly
    {"(0.5, nan(q)) 1", 0, half, 0x3F800000},
    {"(0.5, 2.E7) 1", 0, half, 0x3F800000},
    {"(0.5)", syntax, half, U},
    {"(0.5, 2.0E+1)", syntax, half, U},
    {"(0.5, .5)", syntax, half, U},
    {"(0.5, x)", syntax, half, U},
    {"(0.5, 1 2)", syntax, half, U},
    {"(0.5, 1", eof, half, U},
    {"((0.5, 1)", syntax, U, U},
    {")", syntax, U, U},
    // A point before a signed exponent is a zero with the token's sign.
    {".+9 -.-1", 0, 0x00000000, 0x80000000},
    {"2*.+0", 0, 0x00000000, 0x00000000},
    {"-.+5,.-3", 0, 0x80000000, 0x00000000},
    {"0.5 )", syntax, half, U},
};

// The table from each kind of source: a pipe read piece by piece, a seekable standard input
// and a named file read in blocks.
class list_scanner_table : public testing::TestWithParam<record_source> {};

TEST_P(list_scanner_table, every_row) {
  for (const auto& c : scan_cases) {
    const outcome o = scan(c.input, GetParam());
    const auto row = testing::PrintToString(c.input);
    EXPECT_EQ(o.error, c.error) << row;
    EXPECT_EQ(o.w1, c.w1) << row << std::hex << " WT1 0x" << o.w1;
    EXPECT_EQ(o.w2, c.w2) << row << std::hex << " WT2 0x" << o.w2;
  }
}

INSTANTIATE_TEST_SUITE_P(sources, list_scanner_table,
                         testing::Values(record_source::stdin_stream, record_source::stdin_seekable,
                                         record_source::named_file),
                         [](const testing::TestParamInfo<record_source>& i) {
                           switch (i.param) {
                             case record_source::stdin_stream: return std::string("pipe");
                             case record_source::stdin_seekable: return std::string("seekable_stdin");
                             case record_source::named_file: return std::string("named_file");
                             case record_source::named_stream: return std::string("named_stream");
                           }
                           return std::string("unknown");
                         });

TEST(list_scanner, nothing_after_the_last_record_used_is_taken) {
  struct leftover_case {
    std::string input, left;
  };
  const leftover_case cases[] = {
      {"0.5 0.25\nnext line\n", "next line\n"},
      {"0.5 0.25 0.75\nnext\n", "next\n"},
      {"0.5\n0.25\nnext\n", "next\n"},
      {"0.5/\n0.25\n", "0.25\n"},
      {"2*0.5\n1\n", "1\n"},
      {"\n\n0.5,\n\n0.25\n\n", "\n"},
  };
  for (const auto& c : cases) {
    const outcome o = scan(c.input);
    EXPECT_EQ(o.error, 0) << testing::PrintToString(c.input);
    EXPECT_EQ(o.left, c.left) << testing::PrintToString(c.input);
  }
}

TEST(list_scanner, subnormal_weight_is_stored_with_flush_modes_on) {
  const unsigned saved = _mm_getcsr();
  _mm_setcsr(saved | 0x8040);  // flush-to-zero, denormals-are-zero
  const outcome o = scan("1E-40 1.4E-45\n");
  _mm_setcsr(saved);
  EXPECT_EQ(o.error, 0);
  EXPECT_EQ(o.w1, 0x000116C2u);
  EXPECT_EQ(o.w2, 0x00000001u);
}

}  // namespace
