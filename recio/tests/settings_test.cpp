// The parsers of the environment-driven unit settings, and the connection steps that apply
// them to a unit entry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "recio/recio.h"
#include "recio/record_format.h"
#include "recio/settings_impl.h"
#include "recio/unit.h"

namespace recio {
namespace {

// ---------------------------------------------------------------- size values

struct size_case {
  const char* value;  // nullptr: variable undefined
  std::int32_t max;
  // Selects the block size rule, which rounds an accepted value up to a multiple of 512. Without
  // it the value is kept as written.
  bool block;
  // What size_setting returns: the usable value, or one of the markers size_not_set and
  // size_erroneous. An undefined variable and an empty one differ here, since the empty one gives
  // 0.
  std::int32_t slot;
};

// The full positive 32-bit range, for settings with no narrower limit of their own.
constexpr std::int32_t any = INT32_MAX;
// The limit is itself a multiple of 512, so rounding an accepted value up cannot pass it:
// 2147467263 becomes 2147467264, the limit exactly.
constexpr std::int32_t blk = max_block_size;
constexpr std::int32_t cnt = max_buffer_count;

// Spaces are dropped wherever they stand, so " 1 2 " reads as 12, but a tab makes the value
// erroneous. A sign may come first, and what counts is the resulting number: "-0" is accepted as 0
// while "-1" is refused. Rounding goes upward only, so 513 becomes 1024, and 0 stays 0.
const size_case size_cases[] = {
    //  value                    max   block  slot
    {nullptr,                    blk,  true,  size_not_set},
    {"",                         blk,  true,  0},             // empty is 0: the default
    {"    ",                     blk,  true,  0},
    {"+",                        blk,  true,  0},             // a lone sign
    {"-",                        blk,  true,  0},
    {"-0",                       blk,  true,  0},
    {"0",                        blk,  true,  0},
    {"1",                        blk,  true,  512},           // rounded up to 512
    {"512",                      blk,  true,  512},
    {"513",                      blk,  true,  1024},
    {"1000",                     blk,  true,  1024},
    {" 4 096",                   blk,  true,  4096},          // spaces inside and before
    {"4096   ",                  blk,  true,  4096},          // and after
    {"+ 8192",                   blk,  true,  8192},          // space after the sign
    {"2147467264",               blk,  true,  2147467264},    // largest block size
    {"2147467263",               blk,  true,  2147467264},    // rounds up onto it
    {"2147467265",               blk,  true,  size_erroneous},
    {"2147483647",               blk,  true,  size_erroneous},
    {"0x1000",                   blk,  true,  size_erroneous},
    {"-1",                       blk,  true,  size_erroneous},
    {"- 512",                    blk,  true,  size_erroneous},
    {"\t512",                    blk,  true,  size_erroneous},  // a tab is no space
    {"512\t",                    blk,  true,  size_erroneous},
    {"5.12",                     blk,  true,  size_erroneous},
    {"1_024",                    blk,  true,  size_erroneous},
    {"+-512",                    blk,  true,  size_erroneous},  // a second sign
    {"512+",                     blk,  true,  size_erroneous},
    {"512k",                     blk,  true,  size_erroneous},
    {"99999999999999999999999",  blk,  true,  size_erroneous},
    {"127",                      cnt,  false, 127},
    {"128",                      cnt,  false, size_erroneous},
    {"0",                        cnt,  false, 0},
    {" 1 2 ",                    cnt,  false, 12},            // no rounding for a count
    {"150",                      any,  false, 150},
    {"2147483647",               any,  false, 2147483647},
    {"2147483648",               any,  false, size_erroneous},
    {"-2147483648",              any,  false, size_erroneous},
    {"abc",                      any,  false, size_erroneous},
};

// The message replaces a null value with a text, because a null char pointer must not be streamed.
TEST(size_setting, table) {
  for (const size_case& c : size_cases)
    EXPECT_EQ(size_setting(c.value, c.max, c.block), c.slot)
        << "value [" << (c.value ? c.value : "(undefined)") << "] max " << c.max;
}

// The parser takes negative numbers down to INT32_MIN; refusing them is left to size_setting,
// whose table has the same -2147483648 as erroneous. Overflow is judged by value and not by the
// number of digits, so a long run of leading zeros before 42 does no harm.
TEST(parse_size_value, signed_32_bit_range) {
  EXPECT_EQ(parse_size_value("-2147483648"), std::optional<std::int32_t>(INT32_MIN));
  EXPECT_EQ(parse_size_value("- 2 147 483 648"), std::optional<std::int32_t>(INT32_MIN));
  EXPECT_EQ(parse_size_value("-2147483649"), std::nullopt);
  EXPECT_EQ(parse_size_value("2147483647"), std::optional<std::int32_t>(INT32_MAX));
  EXPECT_EQ(parse_size_value("2147483648"), std::nullopt);
  EXPECT_EQ(parse_size_value("00000000000000000000042"), std::optional<std::int32_t>(42));
}

// ---------------------------------------------------------------- F_UFMTENDIAN

std::string numbered_list(int first, int count) {
  // The comma goes before each number but the first. A trailing one would make the list malformed
  // and spoil the rows that test the number of entries.
  std::string s;
  for (int i = 0; i < count; ++i) {
    if (i) s += ',';
    s += std::to_string(first + i);
  }
  return s;
}

// Units 1 to 3 sit in or next to the ranges used in the rows. Unit 77 is far from them and shows
// what a unit outside a short list gets. An order of 0 means that the list says nothing about the
// unit, which is not the same as an explicit little.
struct endian_case {
  std::string value;
  // A std::string cannot hold a null pointer, so this flag makes the test pass nullptr and ignore
  // value.
  bool undefined = false;
  bool valid;
  int unit1, unit2, unit3, unit77;  // order per unit: -1 little, 0 none, +1 big
};

// In "little;big:3" the first word sets the order of all units to -1 and the list then turns unit
// 3 to +1. A list without a leading word leaves the other units at 0: "5,2-3,70-80" gives +1 to
// units 2, 3 and 77 and nothing to unit 1. Up to 64 entries are taken. One more makes the whole
// value malformed, so unit 3 at the end of the 65-entry list gets 0 like the rest.
std::vector<endian_case> endian_cases() {
  return {
      // value                      undef  valid  u1  u2  u3 u77
      {"",                          true,  true,   0,  0,  0,  0},
      {"",                          false, true,   0,  0,  0,  0},
      {"big",                       false, true,   1,  1,  1,  1},
      {"little",                    false, true,  -1, -1, -1, -1},
      {"3",                         false, true,   0,  0,  1,  0},  // a bare list is big
      {"big:3",                     false, true,   0,  0,  1,  0},
      {"little;big:3",              false, true,  -1, -1,  1, -1},
      {"big;little:1-2",            false, true,  -1, -1,  1,  1},
      {"big;big:1",                 false, true,   1,  1,  1,  1},  // same order: list inert
      {"big;1",                     false, true,   1,  1,  1,  1},
      {"little:2",                  false, true,   0, -1,  0,  0},
      {"1,3",                       false, true,   1,  0,  1,  0},
      {"2-2",                       false, true,   0,  1,  0,  0},
      {"5,2-3,70-80",               false, true,   0,  1,  1,  1},
      {"0-1000000",                 false, true,   1,  1,  1,  1},
      {"1-99999999999",             false, true,   1,  1,  1,  1},  // saturates, no wrap
      {"4294967297",                false, true,   0,  0,  0,  0},  // not 2^32 + 1 -> 1
      {numbered_list(100, 63) + ",3", false, true, 0,  0,  1,  0},  // 64 entries
      // each malformed form: ignored, everything native
      {"BIG",                       false, false,  0,  0,  0,  0},
      {"Big",                       false, false,  0,  0,  0,  0},
      {"big ",                      false, false,  0,  0,  0,  0},
      {" big",                      false, false,  0,  0,  0,  0},
      {"big;",                      false, false,  0,  0,  0,  0},
      {"big:",                      false, false,  0,  0,  0,  0},
      {"little;big:",               false, false,  0,  0,  0,  0},
      {"1,",                        false, false,  0,  0,  0,  0},
      {",1",                        false, false,  0,  0,  0,  0},
      {"1,,2",                      false, false,  0,  0,  0,  0},
      {"1-",                        false, false,  0,  0,  0,  0},
      {"-1",                        false, false,  0,  0,  0,  0},
      {"3-1",                       false, false,  0,  0,  0,  0},
      {"1-2-3",                     false, false,  0,  0,  0,  0},
      {"1, 2",                      false, false,  0,  0,  0,  0},
      {"+1",                        false, false,  0,  0,  0,  0},
      {"big;little",                false, false,  0,  0,  0,  0},
      {"big;big;3",                 false, false,  0,  0,  0,  0},
      {"big:little:3",              false, false,  0,  0,  0,  0},
      {"medium;3",                  false, false,  0,  0,  0,  0},
      {"big:3;little",              false, false,  0,  0,  0,  0},
      {"99999999999-1",             false, false,  0,  0,  0,  0},
      {numbered_list(100, 64) + ",3", false, false, 0, 0,  0,  0},  // 65 entries
  };
}

// The four lookups use the same parsed list, so a row checks the parser and endian_order_for
// together.
TEST(parse_endian_list, table) {
  for (const endian_case& c : endian_cases()) {
    const endian_list l = parse_endian_list(c.undefined ? nullptr : c.value.c_str());
    const std::string row = c.undefined ? "(undefined)" : "[" + c.value + "]";
    EXPECT_EQ(l.valid, c.valid) << row;
    EXPECT_EQ(endian_order_for(l, 1), c.unit1) << row;
    EXPECT_EQ(endian_order_for(l, 2), c.unit2) << row;
    EXPECT_EQ(endian_order_for(l, 3), c.unit3) << row;
    EXPECT_EQ(endian_order_for(l, 77), c.unit77) << row;
    // Entries accepted before the fault must not survive: in "1,,2" the leading 1 is well formed,
    // yet the list has to come back empty.
    if (!c.valid) {
      EXPECT_EQ(l.count, 0) << row;
    }
  }
}

// ---------------------------------------------------------------- conversion names

struct conversion_case {
  // A std::string rather than a C string, so that a value can carry a NUL byte inside its length.
  // "NATIVE" followed by a NUL is seven characters and is not known.
  std::string value;
  bool known;
  // Compared only when the name is known, so the unknown rows leave order and format at {}.
  byte_order order;
  float_format format;
};

// Case is ignored but the whole name must match: blanks before or after it are not trimmed, and
// neither a shorter nor a longer name is taken. Little_Endian gives byte_order::native, so native
// order here is little-endian. A name fixes byte order and float format together, as ibm gives big
// and ibm.
TEST(conversion_name_lookup, table) {
  const conversion_case cases[] = {
      // value                      known  order              format
      {"NATIVE",                    true,  byte_order::native, float_format::ieee},
      {"native",                    true,  byte_order::native, float_format::ieee},
      {"Little_Endian",             true,  byte_order::native, float_format::ieee},
      {"BIG_ENDIAN",                true,  byte_order::big,    float_format::ieee},
      {"big_endian",                true,  byte_order::big,    float_format::ieee},
      {"Big_Endian",                true,  byte_order::big,    float_format::ieee},
      {"ibm",                       true,  byte_order::big,    float_format::ibm},
      {"Cray",                      true,  byte_order::big,    float_format::cray},
      {"vaxd",                      true,  byte_order::native, float_format::vax_d},
      {"VAXG",                      true,  byte_order::native, float_format::vax_g},
      {"fdx",                       true,  byte_order::native, float_format::fdx},
      {"fGx",                       true,  byte_order::native, float_format::fgx},
      {"big-endian",                false, {}, {}},
      {"",                          false, {}, {}},
      {"BIG_ENDIAN ",               false, {}, {}},
      {" BIG_ENDIAN",               false, {}, {}},
      {"BIG",                       false, {}, {}},
      {"BIG_ENDIANS",               false, {}, {}},
      {"NATIVE              x",     false, {}, {}},  // cut to 20: blanks remain
      {std::string("NATIVE\0", 7),  false, {}, {}},
      {std::string(5000, 'a'),      false, {}, {}},
      {"n\xc3\xa4tive",             false, {}, {}},
  };
  for (const conversion_case& c : cases) {
    const std::optional<conversion> r = conversion_name_lookup(c.value);
    // The fatal check ends the test on a mismatch, so past the next line r holds a value and the
    // row expects one. The cut to 40 characters keeps the 5000-character name out of the message.
    ASSERT_EQ(r.has_value(), c.known) << "[" << c.value.substr(0, 40) << "]";
    if (!r) continue;
    EXPECT_EQ(r->order, c.order) << c.value;
    EXPECT_EQ(r->format, c.format) << c.value;
  }
}

// ---------------------------------------------------------------- extensions

TEST(file_extension, table) {
  struct row {
    const char* name;
    const char* ext;  // nullptr: no extension
  };
  const row rows[] = {
      // name                   extension
      {"/data/fort.3",          "3"},
      {"/data/fort.12",         "12"},
      {"/x/file.tar.gz",        "gz"},
      {"/x/.hidden",            "hidden"},
      {"/x/fort.3.",            "3."},    // a final period does not count; the scan goes on
      {"/x/file.",              nullptr},
      {"/x/file",               nullptr},
      {"/a.b/c",                "b"},     // up to the next slash
      {"/a.b/c/d",              "b"},
      {"/a./b",                 ""},      // a period right before a slash: empty extension
      {"/",                     nullptr},
      {"",                      nullptr},
  };
  for (const row& r : rows) {
    const std::optional<std::string_view> e = file_extension(r.name);
    // No extension and an empty one are different results: "/x/file" gives no value, while "/a./b"
    // gives a value of length zero.
    if (!r.ext) {
      EXPECT_FALSE(e.has_value()) << r.name << " gave [" << e.value_or("") << "]";
    } else {
      ASSERT_TRUE(e.has_value()) << r.name;
      EXPECT_EQ(*e, r.ext) << r.name;
    }
  }
}

// ---------------------------------------------------------------- byte swap

TEST(swap_items16, swaps_every_item_and_nothing_beyond) {
  // The lengths lie on both sides of 4 and 8, and 300 and 301 are long runs with and without an
  // item left over, so a loop that takes several items at once is tested on its remainder too.
  for (std::size_t n : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 300u, 301u}) {
    // The two bytes past the last item are guards. For n = 0 they are the whole buffer, and
    // nothing may change.
    std::vector<std::byte> buf(2 * n + 2);
    // Neighbouring bytes always differ, so an item that was not swapped cannot pass. With n = 1
    // the buffer 1, 8, 15, 22 must become 8, 1, 15, 22.
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = std::byte(i * 7 + 1);
    const std::vector<std::byte> before = buf;
    swap_items16(buf.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(buf[2 * i], before[2 * i + 1]) << "n " << n << " item " << i;
      EXPECT_EQ(buf[2 * i + 1], before[2 * i]) << "n " << n << " item " << i;
    }
    EXPECT_EQ(buf[2 * n], before[2 * n]) << "n " << n;
    EXPECT_EQ(buf[2 * n + 1], before[2 * n + 1]) << "n " << n;
  }
  // Unaligned start: item values 1 and 0x1234 as stored big-endian.
  std::byte odd[5] = {std::byte{0xEE}, std::byte{1}, std::byte{0}, std::byte{0x34},
                      std::byte{0x12}};
  // The four bytes 01 00 34 12 must become 00 01 12 34. Starting at odd + 1 also leaves one byte
  // in front as a guard, checked last.
  swap_items16(odd + 1, 2);
  EXPECT_EQ(odd[1], std::byte{0});
  EXPECT_EQ(odd[2], std::byte{1});
  EXPECT_EQ(odd[3], std::byte{0x12});
  EXPECT_EQ(odd[4], std::byte{0x34});
  EXPECT_EQ(odd[0], std::byte{0xEE});
}

// ---------------------------------------------------------------- applying to a unit

const char* const all_variables[] = {
    "FORT_BLOCKSIZE", "FORT_BUFFERCOUNT", "FORT_FMT_RECL", "FORT_UFMT_RECL", "FORT_BUFFERED",
    "F_UFMTENDIAN", "FORT_CONVERT1", "FORT_CONVERT2", "FORT_CONVERT3", "FORT_CONVERT.3",
    "FORT_CONVERT_3", "FORT_CONVERT.1", "FORT_CONVERT_1", "FORT_CONVERT.bin",
    "FORT_CONVERT_bin"};

// The environment, the size settings and the endian list belong to the process and outlive a test,
// so they are reset both before and after each one. A variable that a new test sets must also be
// in all_variables, or it stays set for the tests that follow.
class unit_settings : public ::testing::Test {
 protected:
  void SetUp() override {
    clear();
    char path[] = "/tmp/settings_test.XXXXXX";
    fd_ = mkstemp(path);
    ASSERT_GE(fd_, 0);
    // The file lives on through fd_ after its name is gone, so nothing is left in /tmp even when a
    // test ends early.
    unlink(path);
  }
  // This runs even when SetUp failed, hence the check of fd_. It does not free the entry's buffer;
  // a test that connects a unit calls release() itself.
  void TearDown() override {
    clear();
    if (fd_ >= 0) close(fd_);
  }
  // The variables have to go first, because read_size_settings takes in what the environment holds
  // at that moment. Forgetting the endian list makes the next connection read F_UFMTENDIAN again.
  static void clear() {
    for (const char* v : all_variables) unsetenv(v);
    read_size_settings();
    forget_endian_list();
  }
  // Sets the variables ("NAME=value") and re-reads the start-up settings.
  static void set(const std::vector<const char*>& vars) {
    // Each string is split at its first '=' and must contain one. "FORT_CONVERT1=" therefore
    // defines the variable with an empty value, which is not the same as leaving it undefined.
    for (const char* v : vars) {
      const std::string s(v);
      const std::size_t eq = s.find('=');
      setenv(s.substr(0, eq).c_str(), s.substr(eq + 1).c_str(), 1);
    }
    // Only the sizes are read again. The endian list is left alone, and list_is_read_once depends
    // on that.
    read_size_settings();
  }
  // A fresh entry on the temporary file; the caller frees its buffer with release().
  unit_entry* fresh(int number, bool formatted, int fd = -2) {
    // The entry from the previous call is destroyed here, so a reference to it must not be used
    // afterwards. The default of -2 stands for the temporary file, which leaves 0, 1 and 2 free to
    // be passed as real descriptors.
    entry_ = std::make_unique<unit_entry>();
    entry_->number = number;
    entry_->formatted = formatted;
    entry_->fd = fd == -2 ? fd_ : fd;
    return entry_.get();
  }
  // Clearing the pointer after the free makes a second call harmless, and a call without an entry
  // or a buffer does nothing.
  void release() {
    if (entry_ && entry_->buf) diag::guarded_free(entry_->buf);
    if (entry_) entry_->buf = nullptr;
  }
  // The expected default depends on the file system that holds the temporary file: the larger of
  // 131072 and its preferred block size. With a preferred size of 4096 this gives 131072.
  std::size_t default_block() const {
    struct stat st;
    EXPECT_EQ(fstat(fd_, &st), 0);
    return std::max<std::size_t>(131072, static_cast<std::size_t>(st.st_blksize));
  }
  int fd_ = -1;
  std::unique_ptr<unit_entry> entry_;
};

// The default block size does not enlarge the record buffer: block_size is at least 131072, while
// buffer_unit and the capacity stay at 8192.
TEST_F(unit_settings, defaults_without_variables) {
  for (bool formatted : {false, true}) {
    unit_entry& u = *fresh(formatted ? stdin_unit : 1, formatted);
    ASSERT_EQ(apply_size_settings(u).error, 0);
    EXPECT_EQ(u.recl_figure, 2048u);
    EXPECT_FALSE(u.recl_fixed);
    EXPECT_FALSE(u.buffered);
    EXPECT_EQ(u.buffer_count, 1);
    EXPECT_EQ(u.buffer_unit, 8192u);
    EXPECT_EQ(u.block_size, default_block());
    EXPECT_EQ(u.capacity, 8192u);
    ASSERT_NE(u.buf, nullptr);
    EXPECT_EQ(u.cursor + u.unread + u.pending, 0u);
    u.buf[u.capacity - 1] = std::byte{1};  // the whole capacity is ours (ASan checks)
    release();
  }
}

TEST_F(unit_settings, sizes_from_the_environment) {
  struct row {
    std::vector<const char*> vars;
    bool formatted;
    // For unformatted units the variable counts 4-byte units: 150 gives a limit of 150 * 4 = 600
    // payload bytes, and the figure adds 8 to make 608. For formatted units the number is the
    // figure itself, so 100 stays 100. A value of 0 keeps the default of 2048 and sets no limit.
    std::size_t figure, limit;  // limit 0: record buffer may grow
    int count;
    // The capacity is the larger of count * unit and figure + 4. Four buffers of 8192 give 32768.
    // A block size of 512 gives only 512, so 2048 + 4 = 2052 wins, and a figure of 12008 leads to
    // 12012. The unit is the block size when one is set and 8192 otherwise.
    std::size_t block, unit, capacity;  // block 0: the default block size
  };
  const row rows[] = {
      // variables                                   fmt    figure  limit count block unit  cap
      {{"FORT_UFMT_RECL=150"},                       false, 608,    600,  1,    0,    8192, 8192},
      {{"FORT_UFMT_RECL=3000"},                      false, 12008,  12000, 1,   0,    8192, 12012},
      {{"FORT_UFMT_RECL=0"},                         false, 2048,   0,    1,    0,    8192, 8192},
      {{"FORT_UFMT_RECL=abc"},                       true,  2048,   0,    1,    0,    8192, 8192},
      {{"FORT_FMT_RECL=100"},                        true,  100,    0,    1,    0,    8192, 8192},
      {{"FORT_FMT_RECL=10000"},                      true,  10000,  0,    1,    0,    8192, 10004},
      {{"FORT_FMT_RECL=abc"},                        false, 2048,   0,    1,    0,    8192, 8192},
      {{"FORT_BUFFERCOUNT=4"},                       false, 2048,   0,    4,    0,    8192, 32768},
      {{"FORT_BUFFERCOUNT=0"},                       false, 2048,   0,    1,    0,    8192, 8192},
      {{"FORT_BLOCKSIZE=1000"},                      false, 2048,   0,    1,    1024, 1024, 2052},
      {{"FORT_BLOCKSIZE=512"},                       false, 2048,   0,    1,    512,  512,  2052},
      {{"FORT_BLOCKSIZE= 4 096"},                    false, 2048,   0,    1,    4096, 4096, 4096},
      {{"FORT_BLOCKSIZE=0"},                         false, 2048,   0,    1,    0,    8192, 8192},
      {{"FORT_BLOCKSIZE=4096", "FORT_BUFFERCOUNT=3"}, false, 2048,  0,    3,    4096, 4096, 12288},
  };
  for (const row& r : rows) {
    // Without this the variables of the row before would still be set, since set only adds or
    // replaces.
    clear();
    set(r.vars);
    const std::string name = r.vars[0];
    unit_entry& u = *fresh(r.formatted ? stdin_unit : 1, r.formatted);
    ASSERT_EQ(apply_size_settings(u).error, 0) << name;
    EXPECT_EQ(u.recl_figure, r.figure) << name;
    EXPECT_EQ(u.recl_fixed, r.limit != 0) << name;
    // With no fixed record length the limit has no expected value, so only recl_fixed is checked
    // for such a row.
    if (r.limit) {
      EXPECT_EQ(u.recl_limit, r.limit) << name;
    }
    EXPECT_EQ(u.buffer_count, r.count) << name;
    EXPECT_EQ(u.block_size, r.block ? r.block : default_block()) << name;
    EXPECT_EQ(u.buffer_unit, r.unit) << name;
    EXPECT_EQ(u.capacity, r.capacity) << name;
    release();
  }
}

// A malformed size is no error when it is read; the number comes from apply_size_settings as the
// unit connects. An entry is checked against the record length variable of its own kind only: with
// all three variables malformed, a formatted unit passes over FORT_UFMT_RECL=x and fails on the
// buffer count with 107.
TEST_F(unit_settings, errors_in_check_order) {
  struct row {
    std::vector<const char*> vars;
    bool formatted;
    int error;
  };
  const row rows[] = {
      // variables                                           fmt    error
      {{"FORT_FMT_RECL=abc"},                                true,  99},
      {{"FORT_UFMT_RECL=abc"},                               false, 100},
      {{"FORT_UFMT_RECL=-1"},                                false, 100},
      {{"FORT_BUFFERCOUNT=128"},                             true,  107},
      {{"FORT_BUFFERCOUNT=128"},                             false, 107},
      {{"FORT_BLOCKSIZE=0x1000"},                            true,  106},
      {{"FORT_BLOCKSIZE=-1"},                                false, 106},
      {{"FORT_BLOCKSIZE=2147467265"},                        false, 106},
      // the record length comes first, then the count, then the block size
      {{"FORT_UFMT_RECL=x", "FORT_BUFFERCOUNT=x", "FORT_BLOCKSIZE=x"}, false, 100},
      {{"FORT_FMT_RECL=x", "FORT_BUFFERCOUNT=x", "FORT_BLOCKSIZE=x"},  true,  99},
      {{"FORT_UFMT_RECL=x", "FORT_BUFFERCOUNT=x", "FORT_BLOCKSIZE=x"}, true,  107},
      {{"FORT_BUFFERCOUNT=x", "FORT_BLOCKSIZE=x"},           false, 107},
  };
  for (const row& r : rows) {
    clear();
    set(r.vars);
    unit_entry& u = *fresh(r.formatted ? stdin_unit : 1, r.formatted);
    EXPECT_EQ(apply_size_settings(u).error, r.error) << r.vars[0] << " formatted " << r.formatted;
    EXPECT_EQ(u.buf, nullptr) << r.vars[0];  // nothing allocated for a failed connection
  }
}

TEST_F(unit_settings, buffered_output_never_on_standard_output_or_error) {
  // Standard output and standard error stay unbuffered even with "yes", but descriptor 0 does not
  // share the exception. A leading space makes " yes" count as no.
  struct row {
    const char* value;
    int fd;  // -2: the temporary file
    bool buffered;
  };
  const row rows[] = {
      {"yes", -2, true}, {"1", -2, true}, {"true", -2, true},  {"no", -2, false},
      {"0", -2, false},  {"", -2, false}, {" yes", -2, false}, {"yes", 1, false},
      {"yes", 2, false}, {"yes", 0, true},
  };
  for (const row& r : rows) {
    // No read_size_settings call follows, so the test also relies on FORT_BUFFERED being looked up
    // when the unit connects. The rows need no clear(), as each replaces the same variable.
    setenv("FORT_BUFFERED", r.value, 1);
    unit_entry& u = *fresh(3, false, r.fd);
    ASSERT_EQ(apply_size_settings(u).error, 0);
    EXPECT_EQ(u.buffered, r.buffered) << "[" << r.value << "] fd " << r.fd;
    release();
  }
}

// The sources are applied from weakest to strongest: the list, then the extension variable, then
// the unit variable. With F_UFMTENDIAN=big and FORT_CONVERT.3=little_endian, unit 3 ends up
// native. A malformed name is an error even if a stronger source is valid, so FORT_CONVERT.3=bogus
// fails with 46 despite FORT_CONVERT3=native. An underscore variable hidden by its period form is
// not checked at all.
TEST_F(unit_settings, byte_order_sources_in_order) {
  struct row {
    std::vector<const char*> vars;
    int unit;
    const char* name;
    int error;
    byte_order order;
    float_format format = float_format::ieee;
  };
  const byte_order N = byte_order::native, B = byte_order::big;
  const row rows[] = {
      {{}, 1, "/d/fort.1", 0, N},
      {{"F_UFMTENDIAN=big"}, 1, "/d/fort.1", 0, B},
      {{"F_UFMTENDIAN=big", "FORT_CONVERT3=native"}, 3, "/d/fort.3", 0, N},
      {{"F_UFMTENDIAN=big", "FORT_CONVERT3=native"}, 2, "/d/fort.2", 0, B},
      {{"F_UFMTENDIAN=3"}, 1, "/d/fort.1", 0, N},
      {{"FORT_CONVERT1=big_endian"}, 1, "/d/fort.1", 0, B},
      {{"FORT_CONVERT1=Big_Endian"}, 1, "/d/fort.1", 0, B},
      {{"FORT_CONVERT1=ibm"}, 1, "/d/fort.1", 0, B, float_format::ibm},
      {{"FORT_CONVERT1=vaxg"}, 1, "/d/fort.1", 0, N, float_format::vax_g},
      {{"FORT_CONVERT.3=big_endian"}, 3, "/d/fort.3", 0, B},
      {{"FORT_CONVERT_3=big_endian"}, 3, "/d/fort.3", 0, B},
      // the underscore form only when the period form is undefined
      {{"FORT_CONVERT.3=native", "FORT_CONVERT_3=big_endian"}, 3, "/d/fort.3", 0, N},
      {{"FORT_CONVERT.3=native", "FORT_CONVERT_3=bogus"}, 3, "/d/fort.3", 0, N},
      // the unit variable wins over the extension, both over the list
      {{"FORT_CONVERT.3=native", "FORT_CONVERT3=big_endian"}, 3, "/d/fort.3", 0, B},
      {{"F_UFMTENDIAN=big", "FORT_CONVERT.3=little_endian"}, 3, "/d/fort.3", 0, N},
      {{"FORT_CONVERT.bin=big_endian"}, 2, "/d/in.bin", 0, B},
      {{"FORT_CONVERT.bin=big_endian"}, 2, "/d/fort.2", 0, N},
      {{"FORT_CONVERT.3=big_endian"}, 3, nullptr, 0, N},  // no name, no extension
      // errors, also when a later source would have replaced the value
      {{"FORT_CONVERT1=big-endian"}, 1, "/d/fort.1", 46, N},
      {{"FORT_CONVERT1="}, 1, "/d/fort.1", 46, N},
      {{"FORT_CONVERT1=BIG_ENDIAN "}, 1, "/d/fort.1", 46, N},
      {{"FORT_CONVERT.3=bogus", "FORT_CONVERT3=native"}, 3, "/d/fort.3", 46, N},
      {{"FORT_CONVERT_1=", "FORT_CONVERT1=native"}, 1, "/d/fort.1", 46, N},
  };
  for (const row& r : rows) {
    clear();
    set(r.vars);
    unit_entry& u = *fresh(r.unit, false);
    // The entry only borrows a string literal, which must be neither written to nor freed. The
    // name is taken back at the end of the row, before the next fresh() destroys the entry.
    u.name = const_cast<char*>(r.name);
    const std::string label = (r.vars.empty() ? "(none)" : r.vars[0]) + std::string(" unit ") +
                              std::to_string(r.unit);
    EXPECT_EQ(apply_byte_order(u).error, r.error) << label;
    // After an error the order and format carry no promise, so those rows check the number alone.
    if (r.error == 0) {
      EXPECT_EQ(u.order, r.order) << label;
      EXPECT_EQ(u.fp_format, r.format) << label;
    }
    u.name = nullptr;
  }
}

// Runs f with standard error sent to a file; returns what was written.
template <class F>
std::string capture_stderr(F f) {
  char path[] = "/tmp/settings_err.XXXXXX";
  const int tmp = mkstemp(path);
  unlink(path);
  // Replacing descriptor 2 itself catches text written straight to it as well as text sent through
  // the C library. The copy kept here is the way back to the real standard error, and f has to
  // return for it to be restored.
  const int saved = dup(2);
  dup2(tmp, 2);
  f();
  dup2(saved, 2);
  close(saved);
  std::string text(4096, '\0');
  // Writing through descriptor 2 moved the file offset that tmp shares with it, so the text is
  // read from offset 0 explicitly. At most 4096 bytes are returned; an empty file or a failed read
  // gives an empty string.
  const ssize_t n = pread(tmp, text.data(), text.size(), 0);
  close(tmp);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return text;
}

TEST_F(unit_settings, malformed_list_warns_once_and_leaves_units_native) {
  set({"F_UFMTENDIAN=1,", "FORT_CONVERT2=big_endian"});
  // The orders are copied out because each fresh() destroys the entry before it.
  byte_order orders[3] = {};
  const std::string err = capture_stderr([&] {
    // Three connections use the same malformed list, so a warning given per connection would
    // appear three times.
    for (int n = 1; n <= 3; ++n) {
      unit_entry& u = *fresh(n, false);
      EXPECT_EQ(apply_byte_order(u).error, 0) << n;
      orders[n - 1] = u.order;
    }
  });
  const std::string line =
      "forrtl: warning (96): F_UFMTENDIAN environment variable was ignored:erroneous syntax\n";
  ASSERT_NE(err.find(line), std::string::npos) << err;
  // The search resumes one character after the first match, which the assertion above has shown to
  // exist.
  EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos) << "warned twice: " << err;
  EXPECT_EQ(orders[0], byte_order::native);
  EXPECT_EQ(orders[1], byte_order::big);  // the other sources still apply
  EXPECT_EQ(orders[2], byte_order::native);
}

TEST_F(unit_settings, list_is_read_once) {
  set({"F_UFMTENDIAN=big"});
  // The first connection reads the list and keeps it for the connections after it.
  unit_entry& a = *fresh(1, false);
  ASSERT_EQ(apply_byte_order(a).error, 0);
  EXPECT_EQ(a.order, byte_order::big);
  set({"F_UFMTENDIAN=little"});  // changed after the first connection: not seen
  unit_entry& b = *fresh(2, false);
  ASSERT_EQ(apply_byte_order(b).error, 0);
  // Big shows that the kept list was used, as a fresh look at the environment would have given
  // native. Only forget_endian_list, called from clear(), makes a changed list count.
  EXPECT_EQ(b.order, byte_order::big);
}

}  // namespace
}  // namespace recio
