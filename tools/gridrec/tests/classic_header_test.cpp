// The classic netCDF header check: files built byte by byte here (sound ones, and each way a
// header can lie), and real files written by the netCDF4 Python module, whole and cut short.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "classic_header.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using gridrec::classic_check;
using testsupport::read_file;
using testsupport::write_file;

// --- Building files ----------------------------------------------------------------------------

enum nc_type : std::uint32_t {
  // The numbers run on from 1, so nc_ushort is 8, nc_int64 is 10 and nc_uint64 is 11. They go into
  // the header as they stand and index the table in size_of, and rows below expect some of them in
  // messages, so the order of the names must stay.
  nc_byte = 1, nc_char, nc_short, nc_int, nc_float, nc_double,
  nc_ubyte, nc_ushort, nc_uint, nc_int64, nc_uint64,  // CDF-5 only
};

// Index 0 of the table is a filler with size 0, so a value of type 0 takes no bytes. A type past
// the table, such as 12, counts as one byte; this keeps the layout defined for rows that test bad
// types.
std::uint64_t size_of(std::uint32_t type) {
  constexpr std::uint64_t sizes[] = {0, 1, 1, 2, 4, 4, 8, 1, 2, 4, 8, 8};
  return type < std::size(sizes) ? sizes[type] : 1;  // a bad type still gets a layout
}

// Rounds up to a multiple of 4 by integer division: 6 gives (6 + 3) / 4 * 4 = 8, while 8 stays 8
// and 0 stays 0.
std::uint64_t padded(std::uint64_t n) { return (n + 3) / 4 * 4; }

struct dim {
  std::string name;
  std::uint64_t length;  // 0: the record dimension
};
// count is a number of values, not of bytes: 3 values of nc_short make 6 bytes in the header,
// followed by 2 of padding.
struct att {
  std::string name;
  std::uint32_t type = nc_char;
  std::uint64_t count = 1;  // values are zero bytes
};
// dims holds indexes into classic_file::dims, slowest-varying first. An empty list makes a scalar,
// whose slab is one value.
struct var {
  std::string name;
  std::vector<std::uint64_t> dims;
  std::uint32_t type = nc_short;
  std::vector<att> atts;
  std::uint64_t vsize = 0, begin = 0;  // set by lay_out
};
// Many rows fill this by position, as in {1, 3, dims, atts, vars}, so the order of the fields
// matters. numrecs counts records along the dimension of length 0; with fixed dimensions it stays
// 0 and the layout does not depend on it.
struct classic_file {
  int version = 1;
  std::uint64_t numrecs = 0;
  std::vector<dim> dims;
  std::vector<att> atts;
  std::vector<var> vars;

  // A dimension id out of range (a damaged header) counts as length 1 in the layout.
  std::uint64_t length(std::uint64_t id) const { return id < dims.size() ? dims[id].length : 1; }
  // Looks at the first dimension alone. A variable with the record dimension in a later place
  // counts as fixed here, and the length 0 then makes its slab 0 bytes.
  bool is_record(const var& v) const { return !v.dims.empty() && length(v.dims[0]) == 0; }
  // The bytes of one record (or all) of v's data, unpadded.
  std::uint64_t slab(const var& v) const {
    std::uint64_t n = size_of(v.type);
    // A record variable starts at its second dimension, because the record dimension's length of 0
    // would make the whole product 0. For the grid this gives 2 * 1425 * 12 = 34200 bytes per
    // record, and for two fixed frames 2 * 2 * 1425 * 12 = 68400.
    for (std::size_t k = is_record(v) ? 1 : 0; k < v.dims.size(); ++k) n *= length(v.dims[k]);
    return n;
  }
};

// Writes a header in the format's big-endian layout.
class header_writer {
  std::string out_;
  // Two widths are needed because they change at different versions: counts and lengths are 4
  // bytes until CDF-5 makes them 8, but a variable's begin is already 8 bytes in CDF-2.
  int width_, offset_width_;

 public:
  explicit header_writer(int version)
      : width_(version == 5 ? 8 : 4), offset_width_(version == 1 ? 4 : 8) {
    // The magic, three letters and a version byte, is 4 bytes long, so what follows starts on a
    // multiple of 4, which pad() relies on.
    out_ = std::string("CDF") + static_cast<char>(version);
  }
  void be(std::uint64_t v, int n) {
    // The shift binds tighter than the mask, so this takes byte i of v, highest first: be(0x0C, 4)
    // appends 00 00 00 0C. Bits above the n bytes are dropped without notice, so a value too large
    // for its field is written modulo 2^(8n).
    for (int i = n - 1; i >= 0; --i) out_ += static_cast<char>(v >> (8 * i) & 0xFF);
  }
  void num(std::uint64_t v) { be(v, width_); }
  // Pads the whole buffer rather than the last item. The two agree because the other fields are 4
  // or 8 bytes wide: after the length of "kap" the three letters leave the size one short of a
  // multiple of 4, and one zero byte follows.
  void pad() { out_.append(padded(out_.size()) - out_.size(), '\0'); }
  void name(const std::string& s) {
    num(s.size());
    out_ += s;
    pad();
  }
  void list_head(std::uint32_t tag, std::size_t n) {
    // An empty list is written as absent, with tag 0 and count 0. The tag is 4 bytes in every
    // version while the count follows width_, so an absent list takes 8 bytes in CDF-1 and CDF-2
    // and 12 in CDF-5.
    be(n ? tag : 0, 4);
    num(n);
  }
  void atts(const std::vector<att>& list) {
    list_head(0x0C, list.size());
    for (const att& a : list) {
      name(a.name);
      be(a.type, 4);
      num(a.count);
      // Values of a huge count are left out: such a file is cut short there anyway.
      if (a.count * size_of(a.type) <= (1u << 20)) out_.append(a.count * size_of(a.type), '\0');
      pad();
    }
  }
  // Writes the parts in the order the format fixes: record count, dimensions, global attributes,
  // variables. Nothing is validated here, so damaged values reach the bytes as given, apart from
  // the bits a field has no room for.
  std::string header(const classic_file& f) {
    num(f.numrecs);
    list_head(0x0A, f.dims.size());
    for (const dim& d : f.dims) {
      name(d.name);
      num(d.length);
    }
    atts(f.atts);
    list_head(0x0B, f.vars.size());
    for (const var& v : f.vars) {
      name(v.name);
      num(v.dims.size());
      for (auto id : v.dims) num(id);
      atts(v.atts);
      be(v.type, 4);
      num(v.vsize);
      be(v.begin, offset_width_);
    }
    // Moves the buffer out, magic included, so a writer serves for one header. header_of makes a
    // new one for each call.
    return std::move(out_);
  }
};

std::string header_of(const classic_file& f) { return header_writer(f.version).header(f); }

// Places the data right after the header the way a writer would: fixed variables first, each
// padded, then the records. Returns where the data ends.
std::uint64_t lay_out(classic_file& f) {
  // The header can be measured before vsize and begin are known, because both are written at a
  // fixed width whatever their value. Filling them in below does not move the start of the data.
  std::uint64_t at = header_of(f).size(), stride = 0, records = 0;
  for (var& v : f.vars) {
    // vsize is the padded size even where the data is not padded: a record of 3 shorts gets vsize
    // 8 although its slab is 6.
    v.vsize = padded(f.slab(v));
    if (f.is_record(v)) {
      ++records;
      stride += v.vsize;
    } else {
      v.begin = at;
      at += v.vsize;
    }
  }
  std::uint64_t end = at;  // the last fixed variable's padding counts: a writer writes it
  // The format drops the padding between records when there is a single record variable, so the
  // stride becomes the bare slab. Three records of 3 shorts then end at 2 * 6 + 6 = 18 bytes,
  // where a padded stride would give 2 * 8 + 6 = 22.
  if (records == 1) stride = f.slab(*std::find_if(f.vars.begin(), f.vars.end(),
                                                  [&](const var& v) { return f.is_record(v); }));
  for (var& v : f.vars)
    if (f.is_record(v)) {
      // begin is the place of the variable's first record; later ones follow at multiples of the
      // stride. This needs a second pass, since the records start after the last fixed variable
      // and the stride is a sum over the record variables.
      v.begin = at;
      at += v.vsize;
      // The last record counts without its padding. The begins rise through the loop, so the final
      // assignment holds the furthest end. With no records the end stays where the fixed data
      // ends.
      if (f.numrecs > 0) end = v.begin + (f.numrecs - 1) * stride + f.slab(v);
    }
  return end;
}

// The whole file: header and zero data. `edit` changes the header after the layout, so the
// data stays as long as the unedited header wanted.
std::string whole_file(classic_file f, const std::function<void(classic_file&)>& edit = {}) {
  // f is the function's own copy, so the caller's description keeps begin and vsize at 0. The
  // layout has to come before the edit: an edited record count of 0x7FFFFFFF would otherwise ask
  // for terabytes of zeros.
  const std::uint64_t end = lay_out(f);
  if (edit) edit(f);
  std::string bytes = header_of(f);
  // Taking the larger of the two sizes means that resize can add data but never cut into a header
  // that the edit made longer.
  bytes.resize(std::max<std::uint64_t>(end, bytes.size()), '\0');
  return bytes;
}

// The file gridrec imports: frames of 1425 rows by 12 columns of shorts, with attributes.
classic_file grid_file(int version, bool unlimited, std::uint64_t frames = 2) {
  classic_file f;
  f.version = version;
  // The frame count goes into numrecs or into the length of dimension 0, never both. Either way
  // the data is frames * 34200 bytes, and as 34200 is a multiple of 4 the padding rules make no
  // difference to this file.
  f.numrecs = unlimited ? frames : 0;
  f.dims = {{"frame", unlimited ? 0 : frames}, {"y", 1425}, {"x", 12}};
  f.atts = {{"title", nc_char, 11}, {"version", nc_int, 1}, {"range", nc_double, 2}};
  f.vars = {{"kap", {0, 1, 2}, nc_short,
             {{"long_name", nc_char, 15}, {"scale_factor", nc_float, 1}, {"valid_range", nc_short, 2}}}};
  return f;
}

// Takes ints because values such as 0xFF or 0x89 in a braced list of char would be a narrowing
// error where char is signed. Unlike a plain string literal, a list also keeps its zero bytes.
std::string bytes_of(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

// --- Checking ----------------------------------------------------------------------------------

std::span<const std::byte> as_bytes(const std::string& s) {
  // The span borrows the string's memory, so the string must outlive its use. A temporary argument
  // is fine within a single call, as it lives to the end of the full expression.
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

classic_check check_path(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // The function returns a value, so a fatal ASSERT, which needs a void function, cannot be
    // used. The failure is recorded and the caller goes on with a default result.
    ADD_FAILURE() << "cannot open " << p;
    return {};
  }
  classic_check r = gridrec::check_classic_file(fd);
  ::close(fd);
  return r;
}

class classic_header : public ::testing::Test {
 protected:
  fs::path dir = testsupport::make_test_dir("classic_header");

  // Checks the bytes in memory and as a file through pread; both must say the same.
  classic_check check(const std::string& bytes, const std::string& row) {
    // The error text and data_end are compared as well as is_classic, so the two entry points have
    // to agree on the wording and the bound. The result read from the file is the one returned, so
    // the caller's look at sys_errno concerns the route with real reads.
    const classic_check in_memory = gridrec::check_classic_bytes(as_bytes(bytes));
    write_file(dir / "case.nc", bytes);
    const classic_check in_file = check_path(dir / "case.nc");
    EXPECT_EQ(in_file.is_classic, in_memory.is_classic) << row;
    EXPECT_EQ(in_file.error, in_memory.error) << row;
    EXPECT_EQ(in_file.data_end, in_memory.data_end) << row;
    return in_file;
  }
};

// bytes is a function so that a row's file is built when the row runs, not held in memory with
// those of the other rows. error is searched for inside the message, except that an empty one
// demands an empty message.
struct header_case {
  std::string what;
  std::function<std::string()> bytes;
  bool is_classic;
  std::string error;  // a part of the message; "" for a sound file
};

// In a 4-byte record count, all bits set is the mark of a file still being written. The CDF-5 row
// uses UINT64_MAX, as its field has 8 bytes.
constexpr std::uint64_t all_ones_32 = 0xFFFFFFFF;

std::vector<header_case> header_cases() {
  // The lambdas that use these strings capture by copy. They run after header_cases has returned,
  // when a reference to a local would dangle.
  const std::string long_name(257, 'n'), max_name(256, 'n');
  // One frame of the grid: 34200 bytes of data, recorded as 0x7FFFFFFF frames.
  const classic_file one_frame = grid_file(1, true, 1);
  // The grid's lone variable begins right after the header, so the header's size is also its
  // begin, and n frames end at frame_begin + n * 34200.
  const std::uint64_t frame_begin = header_of(one_frame).size();
  return {
      // what                                          bytes                         classic error
      {"not classic: empty", [] { return std::string(); }, false, ""},
      {"not classic: 3 bytes", [] { return std::string("CDF"); }, false, ""},
      {"not classic: CDF version 3", [] {
         std::string b = whole_file(grid_file(1, false));
         // Byte 3 holds the version. The rest is a sound CDF-1 file, so this byte alone makes the
         // difference, and an unknown version must read as "not classic" without an error.
         b[3] = 3;
         return b;
       },
       false, ""},
      {"not classic: HDF5 signature",
       [] { return bytes_of({0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'}) + std::string(600, '\0'); },
       false, ""},

      {"sound: CDF-1 fixed frames", [] { return whole_file(grid_file(1, false)); }, true, ""},
      {"sound: CDF-1 record frames", [] { return whole_file(grid_file(1, true)); }, true, ""},
      {"sound: CDF-2 record frames", [] { return whole_file(grid_file(2, true, 3)); }, true, ""},
      {"sound: CDF-5 record frames", [] { return whole_file(grid_file(5, true, 3)); }, true, ""},
      {"sound: no dimensions, attributes or variables",
       [] { return whole_file(classic_file{}); }, true, ""},
      {"sound: record variables but no records",
       [] { return whole_file(grid_file(2, true, 0)); }, true, ""},
      {"sound: names of 256 bytes",
       [=] {
         classic_file f = grid_file(1, true);
         // Puts a name of exactly the permitted length in each of the four places a name can
         // stand. The rows with 257 bytes test the other side of the limit.
         f.dims[1].name = f.atts[0].name = f.vars[0].name = f.vars[0].atts[0].name = max_name;
         return whole_file(f);
       },
       true, ""},
      {"sound: CDF-5 types",
       [] {
         classic_file f = grid_file(5, true);
         f.atts.push_back({"big", nc_uint64, 3});
         f.vars.push_back({"flag", {0, 2}, nc_ubyte, {{"mask", nc_ushort, 3}}});
         // "count" is fixed although it is listed after two record variables. Its 1425 * 8 bytes
         // therefore lie before the records, so the order of the list is not the order of the data
         // here.
         f.vars.push_back({"count", {1}, nc_int64, {}});
         return whole_file(f);
       },
       true, ""},
      {"sound: a header longer than one read (16 KiB)",
       [] {
         classic_file f = grid_file(2, true);
         // Each attribute takes 320 bytes: 4 for the name's length, 8 for the padded name, 4 for
         // the type, 4 for the count and 300 of values. The 120 of them make 38400 bytes, so the
         // header runs past two blocks of 16 KiB.
         for (int i = 0; i < 120; ++i) f.atts.push_back({"note" + std::to_string(i), nc_char, 300});
         return whole_file(f);
       },
       true, ""},
      // A lone record variable's 3 shorts are not padded: 3 records end at begin + 18. (A builder
      // that lays them out otherwise returns "layout", not a classic file, and fails the row.)
      {"sound: one record variable of odd size, unpadded",
       [] {
         classic_file f{1, 3, {{"t", 0}, {"n", 3}}, {}, {{"odd", {0, 1}, nc_short, {}}}};
         std::string b = whole_file(f);
         return b.size() == header_of(f).size() + 18 ? b : std::string("layout");
       },
       true, ""},
      {"cut: one record variable of odd size, a byte short",
       [] {
         classic_file f{1, 3, {{"t", 0}, {"n", 3}}, {}, {{"odd", {0, 1}, nc_short, {}}}};
         std::string b = whole_file(f);
         // This file ends at begin + 17. The row needs the sound one above it: a check that padded
         // the records would refuse this file too, but would wrongly refuse the whole one as well.
         return b.substr(0, b.size() - 1);
       },
       true, "(the file is cut short or its header is damaged)"},
      // Two record variables: each record is padded (8 + 4 bytes), so the data ends
      // 2 * 12 + 8 + 2 bytes after the header.
      {"cut: two record variables of odd size, a byte short",
       [] {
         classic_file f{1, 3, {{"t", 0}, {"n", 3}}, {},
                        {{"odd", {0, 1}, nc_short, {}}, {"one", {0}, nc_short, {}}}};
         std::string b = whole_file(f);
         const std::size_t header = header_of(f).size();
         return b.size() == header + 2 * 12 + 8 + 2 ? b.substr(0, b.size() - 1) : std::string("layout");
       },
       true, "(the file is cut short or its header is damaged)"},

      {"name: variable of 5000 bytes",
       [] {
         classic_file f = grid_file(1, false);
         f.vars[0].name.assign(5000, 'v');
         return whole_file(f);
       },
       true, "a variable name of 5000 bytes is longer than netCDF allows (256)"},
      {"name: dimension of 300 bytes",
       [] {
         classic_file f = grid_file(2, true);
         f.dims[2].name.assign(300, 'd');
         return whole_file(f);
       },
       true, "a dimension name of 300 bytes is longer than netCDF allows (256)"},
      {"name: global attribute of 257 bytes",
       [=] {
         classic_file f = grid_file(5, true);
         f.atts[1].name = long_name;
         return whole_file(f);
       },
       true, "an attribute name of 257 bytes is longer than netCDF allows (256)"},
      {"name: variable attribute of 257 bytes",
       [=] {
         classic_file f = grid_file(1, true);
         f.vars[0].atts[2].name = long_name;
         return whole_file(f);
       },
       true, "an attribute name of 257 bytes is longer than netCDF allows (256)"},
      // Only the length is written: the check refuses it before it needs the bytes.
      {"name: 2^31-1 bytes in a tiny file",
       [] { return bytes_of({'C', 'D', 'F', 1, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0, 0, 0, 1,
                             0x7F, 0xFF, 0xFF, 0xFF}) + std::string(8, '\0'); },
       true, "a dimension name of 2147483647 bytes"},

      {"records: 0x7FFFFFFF of a 34 KB file",
       [] { return whole_file(grid_file(1, true, 1), [](classic_file& f) { f.numrecs = 0x7FFFFFFF; }); },
       true,
       "the file is " + std::to_string(frame_begin + 34200) +
           " bytes, but its header places data up to byte " +
           std::to_string(frame_begin + 0x7FFFFFFFull * 34200) +
           " (the file is cut short or its header is damaged)"},
      {"records: streaming in CDF-1",
       [] { return whole_file(grid_file(1, true), [](classic_file& f) { f.numrecs = all_ones_32; }); },
       true, "the record count is not set (the file was not closed properly)"},
      {"records: streaming in CDF-2",
       [] { return whole_file(grid_file(2, true), [](classic_file& f) { f.numrecs = all_ones_32; }); },
       true, "the record count is not set (the file was not closed properly)"},
      {"records: streaming in CDF-5",
       [] { return whole_file(grid_file(5, true), [](classic_file& f) { f.numrecs = UINT64_MAX; }); },
       true, "the record count is not set (the file was not closed properly)"},
      {"records: negative in CDF-5",
       [] { return whole_file(grid_file(5, true), [](classic_file& f) { f.numrecs = UINT64_MAX - 1; }); },
       true, "the record count is negative (-2)"},
      {"records: negative in CDF-1",
       [] { return whole_file(grid_file(1, true), [](classic_file& f) { f.numrecs = 0x80000000; }); },
       true, "the record count is negative (-2147483648)"},
      {"records: CDF-5 count whose records overflow 64 bits",
       [] { return whole_file(grid_file(5, true), [](classic_file& f) { f.numrecs = 1ull << 62; }); },
       true, "makes the data larger than 2^64 bytes"},
      {"records: the file ends inside numrecs", [] { return std::string("CDF\x02\0\0", 6); },
       true, "the header runs past the end of the file, which is 6 bytes"},

      // Counts the file cannot hold: refused before any loop, however large.
      {"count: 2^31-1 global attributes in 24 bytes",
       [] { return bytes_of({'C', 'D', 'F', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                             0, 0, 0, 0x0C, 0x7F, 0xFF, 0xFF, 0xFF}); },
       true, "the global attribute list counts 2147483647 entries, more than the rest of the file (0 bytes) can hold"},
      {"count: 2^63-1 dimensions in a CDF-5 file",
       [] { return bytes_of({'C', 'D', 'F', 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A,
                             0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}) + std::string(64, '\0'); },
       true, "the dimension list counts 9223372036854775807 entries, more than the rest of the file (64 bytes)"},
      {"cut: inside the variable list",
       [] { return whole_file(grid_file(1, false)).substr(0, header_of(grid_file(1, false)).size() - 40); },
       true, "the header runs past the end of the file"},
      {"count: attribute values beyond the file",
       [] {
         classic_file f = grid_file(2, true);
         // 2^28 doubles are 2^31 bytes, over the writer's limit of 1 MiB, so the values are left
         // out and the rest of the header follows directly. header_of is used because the data
         // plays no part once the header is refused.
         f.atts.push_back({"huge", nc_double, 1ull << 28});
         return header_of(f) + std::string(64, '\0');
       },
       true, "the header runs past the end of the file, which is"},
      {"count: a negative attribute value count",
       [] {
         classic_file f = grid_file(1, true);
         // In the 4-byte count of CDF-1 this sets the sign bit, so the field reads as -2147483648.
         f.atts.push_back({"huge", nc_double, 0x80000000});
         return header_of(f) + std::string(64, '\0');
       },
       true, "the value count of an attribute is negative"},

      {"tag: variable tag on the dimension list",
       [] { return bytes_of({'C', 'D', 'F', 1, 0, 0, 0, 0, 0, 0, 0, 0x0B, 0, 0, 0, 0}) + std::string(32, '\0'); },
       true, "the dimension list has a bad tag (11)"},
      {"tag: absent list with a count",
       [] { return bytes_of({'C', 'D', 'F', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}) + std::string(32, '\0'); },
       true, "the dimension list is marked absent but counts 5"},
      {"tag: attribute list in place of the variables",
       [] {
         std::string b = whole_file(classic_file{1, 0, {}, {}, {{"s", {}, nc_int, {}}}});
         // The sum is 27, the last byte of the big-endian tag at bytes 24 to 27. Both absent lists
         // take 8 bytes in CDF-1; in CDF-5 the offset would be different.
         b[4 + 4 + 8 + 8 + 3] = 0x0C;  // past numrecs, dim_list and gatt_list
         return b;
       },
       true, "the variable list has a bad tag (12)"},

      {"type: variable of type 12",
       [] {
         classic_file f = grid_file(5, true);
         // 12 is the first number after nc_uint64, so it is unknown even in CDF-5, which has the
         // most types.
         f.vars[0].type = 12;
         return whole_file(f);
       },
       true, "variable 0 has an unknown type (12)"},
      {"type: CDF-5 type in a CDF-2 file",
       [] {
         classic_file f = grid_file(2, false);
         // nc_ushort is as wide as the nc_short it replaces, so the layout and file size stay
         // right and the type is the one thing wrong.
         f.vars[0].type = nc_ushort;
         return whole_file(f);
       },
       true, "variable 0 has an unknown type (8)"},
      {"type: attribute of type 0",
       [] {
         classic_file f = grid_file(1, true);
         // Type 0 has size 0 in size_of, so this attribute's values are absent from the bytes. The
         // type has to be refused before anything after it is read.
         f.vars[0].atts[1].type = 0;
         return whole_file(f);
       },
       true, "attribute 1 of variable 0 has an unknown type (0)"},
      {"type: global attribute of a CDF-5 type in CDF-1",
       [] {
         classic_file f = grid_file(1, true);
         f.atts[2].type = nc_int64;
         return whole_file(f);
       },
       true, "attribute 2 of the file has an unknown type (10)"},

      {"dimension: id out of range",
       [] {
         classic_file f = grid_file(1, false);
         // The ids run from 0 to 2, so 3 is the first one out of range. The layout counts it as
         // length 1.
         f.vars[0].dims[2] = 3;
         return whole_file(f);
       },
       true, "variable 0 names dimension 3, but the file has 3"},
      {"dimension: record dimension not first",
       [] {
         classic_file f = grid_file(1, true);
         // The dimensions are (y, frame), so the message's place 2 counts from one while variable
         // 1 counts from zero. The added variable has a slab of 0 bytes in the layout.
         f.vars.push_back({"later", {1, 0}, nc_int, {}});
         return whole_file(f);
       },
       true, "variable 1 has the record dimension in place 2; it may only be first"},
      {"dimension: two record dimensions",
       [] {
         classic_file f = grid_file(2, true);
         // No variable uses the added dimension; a second length of 0 is refused for itself.
         f.dims.push_back({"again", 0});
         return whole_file(f);
       },
       true, "more than one record dimension (dimensions 0 and 3 have length 0)"},
      {"dimension: negative length",
       [] {
         classic_file f = grid_file(1, false);
         f.dims.push_back({"neg", 0x80000000});
         return whole_file(f);
       },
       true, "the length of dimension 3 is negative"},
      {"dimension: 1025 of one variable",
       [] {
         classic_file f = grid_file(1, false);
         f.vars[0].dims.assign(1025, 2);
         // No data is laid out: the product 2 * 12^1025 is a multiple of 2^64 and would wrap to 0
         // in slab.
         return header_of(f);
       },
       true, "variable 0 has 1025 dimensions, more than netCDF allows (1024)"},
      {"dimension: a variable larger than 2^64 bytes",
       [] {
         // 2^40 * 2^30 * 8 is 2^73 bytes. Either length alone is in range, so it is the product
         // that must be caught.
         classic_file f{5, 0, {{"a", 1ull << 40}, {"b", 1ull << 30}}, {}, {{"v", {0, 1}, nc_double, {}}}};
         return header_of(f);
       },
       true, "the size of variable 0 does not fit in 64 bits"},

      {"data: fixed variable cut by one byte",
       [] {
         const std::string b = whole_file(grid_file(1, false));
         return b.substr(0, b.size() - 1);
       },
       true, "the file is " + std::to_string(header_of(grid_file(1, false)).size() + 68399) + " bytes"},
      {"data: a fixed variable begins beyond the file",
       [] { return whole_file(grid_file(2, false), [](classic_file& f) { f.vars[0].begin = 1ull << 40; }); },
       true, "places data up to byte " + std::to_string((1ull << 40) + 68400)},
      {"data: begin + size overflows",
       [] { return whole_file(grid_file(2, false), [](classic_file& f) { f.vars[0].begin = UINT64_MAX - 100; }); },
       true, "the size of variable 0 does not fit in 64 bits"},
      // A header vsize larger than the slab (damaged) widens the record stride, never narrows it.
      {"data: a record vsize larger than its slab",
       [] {
         classic_file f = grid_file(1, true);
         f.vars.push_back({"t", {0}, nc_double, {}});
         // A sound stride is 34200 + 8 bytes, and the file holds 34200 + 34208 + 8 = 68416 bytes
         // of data. With vsize 1000 the stride is 35200, so the second value of "t" would end at
         // 34200 + 35200 + 8 = 69408, past the end of the file.
         return whole_file(f, [](classic_file& g) { g.vars[1].vsize = 1000; });
       },
       true, "(the file is cut short or its header is damaged)"},
      {"data: header only, records promised", [=] { return whole_file(one_frame).substr(0, frame_begin); }, true,
       "places data up to byte " + std::to_string(frame_begin + 34200)},
  };
}

TEST_F(classic_header, table) {
  for (const header_case& c : header_cases()) {
    const std::string bytes = c.bytes();
    // The clock starts once the bytes are built, so the time covers both checks and the writing of
    // the case file, but not the building of large inputs.
    const auto start = std::chrono::steady_clock::now();
    const classic_check r = check(bytes, c.what);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.is_classic, c.is_classic) << c.what;
    // The empty case needs its own comparison, because a search for "" succeeds in any string and
    // would let an error on a sound file pass.
    if (c.error.empty()) EXPECT_EQ(r.error, "") << c.what;
    else EXPECT_NE(r.error.find(c.error), std::string::npos) << c.what << "\n  got: " << r.error;
    // Bad contents are not a system failure, so errno must stay 0 even when the file is refused.
    // The directory test below covers the other kind.
    EXPECT_EQ(r.sys_errno, 0) << c.what;
    // Damaged counts must not turn into long loops.
    EXPECT_LT(took, std::chrono::seconds(2)) << c.what;
  }
}

// Every cut of a sound file, inside the header or the data, is refused.
TEST_F(classic_header, every_cut_of_a_small_file_is_refused) {
  for (int version : {1, 2, 5}) {
    // The last variable is a double, which needs no padding, so the file ends exactly where its
    // data does. After the header come 12 bytes of "fixed" and two records at a stride of 4 + 8,
    // 36 bytes in all. Without this, losing the last byte could leave all the data in place.
    classic_file f{version, 2, {{"t", 0}, {"n", 3}}, {{"title", nc_char, 5}},
                   {{"fixed", {1}, nc_int, {{"units", nc_char, 2}}}, {"odd", {0, 1}, nc_byte, {}},
                    {"time", {0}, nc_double, {}}}};
    const std::string whole = whole_file(f);
    const classic_check sound = gridrec::check_classic_bytes(as_bytes(whole));
    ASSERT_EQ(sound.error, "") << version;
    EXPECT_EQ(sound.data_end, whole.size()) << version;
    EXPECT_EQ(sound.header_bytes, header_of(f).size()) << version;
    // Starts at 4 because a shorter piece lacks the full magic and counts as not classic, with no
    // error to expect.
    for (std::size_t n = 4; n < whole.size(); ++n) {
      const classic_check r = gridrec::check_classic_bytes(as_bytes(whole.substr(0, n)));
      EXPECT_TRUE(r.is_classic) << version << " cut at " << n;
      EXPECT_NE(r.error, "") << version << " cut at " << n;
    }
  }
}

// A file of several GB whose data is a hole: the check reads the header only, and the bound
// takes the true size of a variable beyond 4 GB.
TEST_F(classic_header, data_of_several_gigabytes) {
  // The variable takes 100000 * 23400 * 2 = 4680000000 bytes, over 2^32. The 4-byte vsize field of
  // CDF-2 keeps just the low bits, 385032704, so the true size has to come from the dimensions.
  classic_file f{2, 0, {{"y", 100000}, {"x", 23400}}, {}, {{"big", {0, 1}, nc_short, {}}}};
  const std::uint64_t end = lay_out(f);
  ASSERT_EQ(end, header_of(f).size() + 4680000000ull);
  const fs::path p = dir / "big.nc";
  write_file(p, header_of(f));
  for (const std::uint64_t size : {end, end - 1}) {
    // The first pass extends the short header file to its full size without writing data, and the
    // second takes one byte off, so the two passes lie on either side of the bound.
    ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0) << "a sparse file of " << size;
    const auto start = std::chrono::steady_clock::now();
    const classic_check r = check_path(p);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << size;
    EXPECT_EQ(r.error, size == end ? "" :
              "the file is " + std::to_string(size) + " bytes, but its header places data up to byte " +
              std::to_string(end) + " (the file is cut short or its header is damaged)");
  }
}

// A descriptor that cannot be read (a directory: pread fails with EISDIR) is an error with errno.
TEST_F(classic_header, read_failure_is_reported_with_errno) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  const classic_check r = gridrec::check_classic_file(fd);
  ::close(fd);
  // A size under 4 cannot hold the magic, so on such a file system there is no read error to
  // expect. The skip comes after the close, so the descriptor is released either way.
  if (st.st_size < 4) GTEST_SKIP() << "this file system gives directories size " << st.st_size;
  EXPECT_EQ(r.sys_errno, EISDIR);
  EXPECT_EQ(r.error, std::string("cannot read the header: ") + std::strerror(EISDIR));
}

// --- Files written by the netCDF library -------------------------------------------------------

constexpr const char* python = "/usr/bin/python3";

// Writes sound classic files of each format into the directory argv[1]: fixed and unlimited
// frames, one and several record variables, attributes of several types; and one netCDF-4 file.
constexpr const char* writer_script = R"PY(
import sys
import numpy as np
import netCDF4

out = sys.argv[1]

def grid(n):
    i = np.arange(n * 1425 * 12, dtype=np.int64).reshape(n, 1425, 12)
    return ((i * 7 + 3) % 65536).astype(np.uint16).view(np.int16)

def attributes(obj, cdf5):
    obj.title = "grids for gridrec"
    obj.scale_factor = np.float32(0.5)
    obj.levels = np.array([1, 2, 3], dtype="i4")
    obj.weights = np.array([0.25, 0.5], dtype="f8")
    obj.flags = np.array([1, -2, 3], dtype="i1")
    obj.offset = np.int16(7)
    if cdf5:
        obj.big = np.uint64(2**40)
        obj.small = np.array([1, 2, 3], dtype="u1")

def make(name, fmt, unlimited, several, frames=3):
    cdf5 = fmt == "NETCDF3_64BIT_DATA"
    ds = netCDF4.Dataset("%s/%s.nc" % (out, name), "w", format=fmt)
    attributes(ds, cdf5)
    ds.createDimension("time", None if unlimited else frames)
    ds.createDimension("y", 1425)
    ds.createDimension("x", 12)
    ds.createDimension("n3", 3)
    kap = ds.createVariable("kap", "i2", ("time", "y", "x"))
    attributes(kap, cdf5)
    kap[:] = grid(frames)
    lat = ds.createVariable("lat", "f4", ("y",))
    lat[:] = np.linspace(-90, 90, 1425)
    if several:
        t = ds.createVariable("time", "f8", ("time",))
        t[:] = np.arange(frames)
        flag = ds.createVariable("flag", "i1", ("time", "n3"))
        flag[:] = 1
        if cdf5:
            u = ds.createVariable("u", "u2", ("time", "n3"))
            u[:] = 5
    ds.close()

def odd_one(name, fmt):   # one record variable of 3 shorts: its records are not padded
    ds = netCDF4.Dataset("%s/%s.nc" % (out, name), "w", format=fmt)
    ds.createDimension("time", None)
    ds.createDimension("n3", 3)
    v = ds.createVariable("odd", "i2", ("time", "n3"))
    v[:] = np.arange(15, dtype="i2").reshape(5, 3)
    ds.close()

make("classic_fixed", "NETCDF3_CLASSIC", False, False)
make("classic_unlimited", "NETCDF3_CLASSIC", True, False)
make("classic_several", "NETCDF3_CLASSIC", True, True)
make("offset_fixed", "NETCDF3_64BIT_OFFSET", False, True)
make("offset_several", "NETCDF3_64BIT_OFFSET", True, True, frames=4)
make("data_fixed", "NETCDF3_64BIT_DATA", False, True)
make("data_unlimited", "NETCDF3_64BIT_DATA", True, False)
make("data_several", "NETCDF3_64BIT_DATA", True, True, frames=2)
odd_one("classic_odd_one", "NETCDF3_CLASSIC")
odd_one("offset_odd_one", "NETCDF3_64BIT_OFFSET")
odd_one("data_odd_one", "NETCDF3_64BIT_DATA")
make("netcdf4", "NETCDF4", True, True)
)PY";

// Where a sound file is cut: the header alone, a byte of data, half the data, and all but the
// last byte of the data, which is the file's last byte unless padding follows it.
std::vector<std::uint64_t> cut_points(const classic_check& r) {
  // No cut touches the header, so the refusals share one message, the one about where the data
  // ends. The points need at least two bytes of data to make sense.
  return {r.header_bytes, r.header_bytes + 1, (r.header_bytes + r.data_end) / 2, r.data_end - 1};
}

TEST_F(classic_header, files_of_the_netcdf_library_whole_and_cut) {
  testsupport::run_options o;
  o.program = python;
  o.args = {"-c", "import netCDF4, numpy"};
  o.timeout_seconds = 60;
  // access is tried first, so nothing is run where the interpreter is absent. The import is a
  // trial run, which lets a machine without the modules skip the test, while a failure of the real
  // script below still fails it.
  if (::access(python, X_OK) != 0 || testsupport::run_program(o).exit_status != 0)
    GTEST_SKIP() << "the netCDF4 module of " << python << " (python3-netcdf4) is not installed";
  write_file(dir / "writer.py", writer_script);
  // The library's files get a directory of their own, so the loop below does not meet writer.py or
  // the cut.nc that it rewrites as it goes.
  fs::create_directory(dir / "files");
  o.args = {(dir / "writer.py").string(), (dir / "files").string()};
  o.timeout_seconds = 120;
  const auto written = testsupport::run_program(o);
  ASSERT_EQ(written.exit_status, 0) << written.err;

  int classic_files = 0;
  for (const auto& e : fs::directory_iterator(dir / "files")) {
    const std::string name = e.path().stem();
    const std::uint64_t size = fs::file_size(e.path());
    const classic_check r = check_path(e.path());
    if (name == "netcdf4") {
      EXPECT_FALSE(r.is_classic) << "an HDF5 file";
      EXPECT_EQ(r.error, "");
      continue;
    }
    ++classic_files;
    // The prefixes are those the script gives its files: NETCDF3_CLASSIC is version 1,
    // 64BIT_OFFSET is 2 and 64BIT_DATA is 5.
    const int version = name.starts_with("classic") ? 1 : name.starts_with("offset") ? 2 : 5;
    EXPECT_TRUE(r.is_classic) << name;
    EXPECT_EQ(r.version, version) << name;
    // Fatal, because the cuts below are computed from header_bytes and data_end, which mean little
    // if the whole file was refused.
    ASSERT_EQ(r.error, "") << name;
    // The library pads the last variable to 4 bytes; the bound is the data itself, unpadded.
    EXPECT_LE(r.data_end, size) << name;
    // The subtraction is unsigned, so a data_end beyond the file would wrap to a huge number and
    // fail here too.
    EXPECT_LT(size - r.data_end, 4u) << name;
    const std::string whole = read_file(e.path());
    for (const std::uint64_t cut : cut_points(r)) {
      write_file(dir / "cut.nc", whole.substr(0, cut));
      const classic_check c = check_path(dir / "cut.nc");
      EXPECT_EQ(c.error, "the file is " + std::to_string(cut) +
                             " bytes, but its header places data up to byte " +
                             std::to_string(r.data_end) +
                             " (the file is cut short or its header is damaged)")
          << name << " cut at " << cut << " of " << size;
    }
    // Without its last byte of padding (if it has any) the file still holds all its data.
    write_file(dir / "cut.nc", whole.substr(0, size - 1));
    // Both sides are truth values that must agree. If the file is 2 bytes longer than its data,
    // the loss of one byte must go unnoticed; if the two are equal, it must be refused.
    EXPECT_EQ(check_path(dir / "cut.nc").error.empty(), r.data_end < size) << name;
  }
  // Eight files come from make and three from odd_one, with the netCDF-4 file not counted. The
  // fixed number keeps the test from passing when the script wrote too few files for the loop to
  // check.
  EXPECT_EQ(classic_files, 11);
}

}  // namespace
