// One pass over a classic netCDF header: magic, numrecs, dim_list, gatt_list, var_list. Names
// and attribute values are skipped by their lengths, never read; only the integers are.
#include "classic_header.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace gridrec {

namespace {

constexpr std::uint64_t max_name = 256;       // NC_MAX_NAME: the library's name buffers hold this
constexpr std::uint64_t max_var_dims = 1024;  // NC_MAX_VAR_DIMS: callers size dimid arrays by it
constexpr std::size_t chunk_bytes = 16 * 1024;

enum : std::uint64_t { tag_dimension = 0x0A, tag_variable = 0x0B, tag_attribute = 0x0C };

// A read position in the file, over a small window of it (the whole file when in memory).
struct cursor {
  int fd = -1;                        // -1: `window` holds the whole file
  std::uint64_t size = 0;             // the file's length
  std::uint64_t at = 0;               // offset of the next byte
  const std::byte* window = nullptr;  // bytes [window_start, window_start + window_len)
  std::uint64_t window_start = 0;
  std::size_t window_len = 0;
  std::vector<std::byte> buffer;      // what pread fills (fd mode)
  unsigned width = 4;                 // counts, lengths, numrecs, dimids, vsize: 8 in CDF-5
  unsigned offset_width = 4;          // begin: 8 in CDF-2 and CDF-5
  bool cdf5 = false;
  classic_check result;
};

// Keeps the reason for refusal; the check stops at the first one.
bool fail(cursor& c, std::string message) {
  c.result.error = std::move(message);
  return false;
}
std::nullopt_t fail_none(cursor& c, std::string message) {
  fail(c, std::move(message));
  return std::nullopt;
}

std::string past_end(const cursor& c) {
  return "the header runs past the end of the file, which is " + std::to_string(c.size) + " bytes";
}

// Reads the window that starts at c.at; false, with the error set, when the file cannot give it.
bool refill(cursor& c) {
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(chunk_bytes, c.size - c.at));
  c.buffer.resize(want);
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(c.fd, c.buffer.data() + got, want - got,
                              static_cast<off_t>(c.at + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      c.result.sys_errno = errno;
      return fail(c, std::string("cannot read the header: ") + std::strerror(errno));
    }
    if (n == 0)  // shorter than fstat said: it is being cut while we read
      return fail(c, "the file ended at byte " + std::to_string(c.at + got) +
                         " while its header was read");
    got += static_cast<std::size_t>(n);
  }
  c.window = c.buffer.data();
  c.window_start = c.at;
  c.window_len = got;
  return true;
}

// The next `n` (at most 8) bytes as a big-endian unsigned number.
std::optional<std::uint64_t> read_raw(cursor& c, unsigned n) {
  if (static_cast<std::uint64_t>(n) > c.size - c.at) return fail_none(c, past_end(c));
  const bool inside = c.at >= c.window_start && c.at + n <= c.window_start + c.window_len;
  if (!inside && (c.fd < 0 || !refill(c))) return std::nullopt;
  const std::byte* p = c.window + (c.at - c.window_start);
  std::uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v = v << 8 | std::to_integer<std::uint64_t>(p[i]);
  c.at += static_cast<std::uint64_t>(n);
  return v;
}

// A count or length (NON_NEG): a signed integer of the file's width that must not be negative.
std::optional<std::uint64_t> read_non_neg(cursor& c, const std::string& what) {
  const auto v = read_raw(c, c.width);
  if (v && *v >> (8 * c.width - 1)) return fail_none(c, what + " is negative");
  return v;
}

bool skip(cursor& c, std::uint64_t n) {
  if (n > c.size - c.at) return fail(c, past_end(c));
  c.at += n;
  return true;
}

std::uint64_t padded(std::uint64_t n) { return n + (-n & 3); }  // callers keep n below 2^64-3

// Size in bytes of one value of a netCDF type; 0 for a type this format does not have.
std::uint64_t type_size(const cursor& c, std::uint64_t type) {
  //                                   byte char short int float double ubyte ushort uint int64 uint64
  constexpr std::uint64_t sizes[] = {0, 1,   1,   2,    4,  4,    8,     1,    2,     4,   8,    8};
  return type <= (c.cdf5 ? 11u : 6u) ? sizes[type] : 0;
}

// A name: its length, checked against the library's limit, then its padded bytes skipped.
bool skip_name(cursor& c, const char* kind) {
  const auto len = read_non_neg(c, std::string("the length of a ") + kind + " name");
  if (!len) return false;
  if (*len > max_name)
    return fail(c, std::string(kind[0] == 'a' ? "an " : "a ") + kind + " name of " + std::to_string(*len) +
                       " bytes is longer than netCDF allows (" + std::to_string(max_name) + ")");
  return skip(c, padded(*len));
}

// A list's tag and count, the count checked against what the rest of the file can hold (each
// element takes at least `min_bytes`), so no loop or allocation follows a damaged count.
std::optional<std::uint64_t> read_list_head(cursor& c, std::uint64_t tag, const std::string& list,
                                            std::uint64_t min_bytes) {
  const auto t = read_raw(c, 4);
  if (!t) return std::nullopt;
  const auto n = read_non_neg(c, std::string("the count of the ") + list);
  if (!n) return std::nullopt;
  if (*t != tag && *t != 0)
    return fail_none(c, "the " + list + " has a bad tag (" + std::to_string(*t) + ")");
  if (*t == 0 && *n != 0)
    return fail_none(c, "the " + list + " is marked absent but counts " + std::to_string(*n));
  if (*n > (c.size - c.at) / min_bytes)
    return fail_none(c, "the " + list + " counts " + std::to_string(*n) +
                            " entries, more than the rest of the file (" +
                            std::to_string(c.size - c.at) + " bytes) can hold");
  return n;
}

// The dimensions of the file: their lengths, in order; the record dimension has length 0.
struct dimensions {
  std::vector<std::uint64_t> lengths;
  std::optional<std::uint64_t> record;  // the id of the record dimension
};

bool read_dim_list(cursor& c, dimensions& dims) {
  const auto n = read_list_head(c, tag_dimension, "dimension list", 2 * c.width);
  if (!n) return false;
  for (std::uint64_t i = 0; i < *n; ++i) {
    if (!skip_name(c, "dimension")) return false;
    const auto len = read_non_neg(c, "the length of dimension " + std::to_string(i));
    if (!len) return false;
    if (*len == 0 && dims.record)
      return fail(c, "the file has more than one record dimension (dimensions " +
                         std::to_string(*dims.record) + " and " + std::to_string(i) +
                         " have length 0)");
    if (*len == 0) dims.record = i;
    dims.lengths.push_back(*len);  // grows with what was read, not with the count
  }
  return true;
}

// An attribute list: a variable's, which `owner` names in messages, or the global one ("").
bool read_att_list(cursor& c, const std::string& owner) {
  const auto n = read_list_head(
      c, tag_attribute, owner.empty() ? "global attribute list" : "attribute list of " + owner,
      2 * c.width + 4);
  if (!n) return false;
  for (std::uint64_t i = 0; i < *n; ++i) {
    if (!skip_name(c, "attribute")) return false;
    const auto type = read_raw(c, 4);
    if (!type) return false;
    const std::uint64_t size = type_size(c, *type);
    if (size == 0)
      return fail(c, "attribute " + std::to_string(i) + " of " +
                         (owner.empty() ? "the file" : owner) + " has an unknown type (" +
                         std::to_string(*type) + ")");
    const auto count = read_non_neg(c, "the value count of an attribute");
    if (!count) return false;
    if (*count > (c.size - c.at) / size) return fail(c, past_end(c));
    if (!skip(c, padded(*count * size))) return false;
  }
  return true;
}

// Where the data the variables place ends, gathered one variable at a time.
struct data_extent {
  std::uint64_t fixed_end = 0;       // end of the last non-record variable
  std::uint64_t record_end = 0;      // end of the furthest record variable's first record
  std::uint64_t record_stride = 0;   // sum of the record variables' padded slab sizes
  std::uint64_t record_vars = 0;
  std::uint64_t only_slab = 0;       // the unpadded slab of the last record variable seen
};

bool too_big(cursor& c, std::uint64_t var) {
  return fail(c, "the size of variable " + std::to_string(var) +
                     " does not fit in 64 bits (its header is damaged)");
}

bool read_var(cursor& c, std::uint64_t index, const dimensions& dims, data_extent& extent) {
  const std::string var = "variable " + std::to_string(index);
  if (!skip_name(c, "variable")) return false;
  const auto rank = read_non_neg(c, "the dimension count of " + var);
  if (!rank) return false;
  if (*rank > max_var_dims)
    return fail(c, var + " has " + std::to_string(*rank) + " dimensions, more than netCDF allows (" +
                       std::to_string(max_var_dims) + ")");
  std::uint64_t values = 1;  // in one record, for a record variable
  bool is_record = false;
  for (std::uint64_t k = 0; k < *rank; ++k) {
    const auto id = read_non_neg(c, "a dimension id of " + var);
    if (!id) return false;
    if (*id >= dims.lengths.size())
      return fail(c, var + " names dimension " + std::to_string(*id) + ", but the file has " +
                         std::to_string(dims.lengths.size()));
    if (*id == dims.record) {
      if (k != 0)
        return fail(c, var + " has the record dimension in place " + std::to_string(k + 1) +
                           "; it may only be first");
      is_record = true;
    } else if (__builtin_mul_overflow(values, dims.lengths[*id], &values)) {
      return too_big(c, index);
    }
  }
  if (!read_att_list(c, var)) return false;
  const auto type = read_raw(c, 4);
  if (!type) return false;
  const std::uint64_t size = type_size(c, *type);
  if (size == 0) return fail(c, var + " has an unknown type (" + std::to_string(*type) + ")");
  const auto vsize = read_raw(c, c.width);  // redundant; 2^32-1 in CDF-2 for a huge variable
  const auto begin = vsize ? read_raw(c, c.offset_width) : std::nullopt;
  if (!begin) return false;

  std::uint64_t bytes = 0, end = 0;
  if (__builtin_mul_overflow(values, size, &bytes) || __builtin_add_overflow(*begin, bytes, &end) ||
      bytes > UINT64_MAX - 3)
    return too_big(c, index);
  if (!is_record) {
    extent.fixed_end = std::max(extent.fixed_end, end);
    return true;
  }
  // The header's vsize may be the 2^32-1 marker or damaged: the larger of it and the slab's
  // own size is the stride taken, so the bound is never shorter than the library's reading.
  const std::uint64_t slab = std::max(*vsize, padded(bytes));
  if (__builtin_add_overflow(extent.record_stride, slab, &extent.record_stride))
    return too_big(c, index);
  extent.record_end = std::max(extent.record_end, end);
  extent.only_slab = bytes;
  ++extent.record_vars;
  return true;
}

bool read_var_list(cursor& c, const dimensions& dims, data_extent& extent) {
  const auto n = read_list_head(c, tag_variable, "variable list",
                                4 * c.width + 8 + c.offset_width);
  if (!n) return false;
  for (std::uint64_t i = 0; i < *n; ++i)
    if (!read_var(c, i, dims, extent)) return false;
  return true;
}

// numrecs: all ones means a writer never came back to set it.
bool read_num_records(cursor& c) {
  const auto v = read_raw(c, c.width);
  if (!v) return false;
  const std::uint64_t all_ones = c.width == 8 ? UINT64_MAX : 0xFFFFFFFFu;
  if (*v == all_ones) return fail(c, "the record count is not set (the file was not closed properly)");
  if (*v >> (8 * c.width - 1)) {
    const long long negative = c.width == 8 ? static_cast<long long>(*v)
                                            : static_cast<long long>(*v) - (1LL << 32);
    return fail(c, "the record count is negative (" + std::to_string(negative) + ")");
  }
  c.result.num_records = *v;
  return true;
}

// The end of the data: the last record starts (numrecs-1) strides after the first. A lone
// record variable's records are not padded, so its stride is its slab as it is.
bool check_data_end(cursor& c, const data_extent& e) {
  std::uint64_t end = e.fixed_end;
  const std::uint64_t n = c.result.num_records;
  if (n > 0 && e.record_vars > 0) {
    const std::uint64_t stride = e.record_vars == 1 ? e.only_slab : e.record_stride;
    std::uint64_t last = 0, records_end = 0;
    if (__builtin_mul_overflow(n - 1, stride, &last) ||
        __builtin_add_overflow(e.record_end, last, &records_end))
      return fail(c, "the record count " + std::to_string(n) +
                         " makes the data larger than 2^64 bytes (the header is damaged)");
    end = std::max(end, records_end);
  }
  c.result.data_end = std::max(end, c.result.header_bytes);
  if (end > c.size)
    return fail(c, "the file is " + std::to_string(c.size) + " bytes, but its header places data up to byte " +
                       std::to_string(end) + " (the file is cut short or its header is damaged)");
  return true;
}

classic_check check(cursor& c) {
  const auto magic = c.size >= 4 ? read_raw(c, 4) : std::nullopt;
  if (!magic) return std::move(c.result);  // a read error, or too short to be classic
  const std::uint64_t version = *magic & 0xFF;
  if ((*magic >> 8) != 0x434446 || (version != 1 && version != 2 && version != 5))
    return std::move(c.result);
  c.result.is_classic = true;
  c.result.version = static_cast<int>(version);
  c.cdf5 = version == 5;
  c.width = c.cdf5 ? 8 : 4;
  c.offset_width = version == 1 ? 4 : 8;

  dimensions dims;
  data_extent extent;
  if (read_num_records(c) && read_dim_list(c, dims) && read_att_list(c, "") &&
      read_var_list(c, dims, extent)) {
    c.result.header_bytes = c.at;
    check_data_end(c, extent);
  }
  return std::move(c.result);
}

}  // namespace

classic_check check_classic_file(int fd) {
  cursor c;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    c.result.sys_errno = errno;
    c.result.error = std::string("cannot read the header: ") + std::strerror(errno);
    return c.result;
  }
  c.fd = fd;
  c.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return check(c);
}

classic_check check_classic_bytes(std::span<const std::byte> bytes) {
  cursor c;
  c.size = bytes.size();
  c.window = bytes.data();
  c.window_len = bytes.size();
  return check(c);
}

}  // namespace gridrec
