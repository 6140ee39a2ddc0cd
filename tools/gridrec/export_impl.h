// What the pieces of gridrec export share: the attributes it copies and writes, the
// template of --like, and its options once read. Only the helper gridrec-netcdf builds them.
#pragma once

#include <netcdf.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "recio/record_format.h"

namespace gridrec::exporting {

inline constexpr std::string_view cmd = "export";

// A netCDF attribute: read from a template, or a text given on the command line.
struct attribute {
  std::string name;
  nc_type type = NC_CHAR;
  std::size_t length = 0;            // values; bytes of text
  std::vector<std::byte> values;     // every type but NC_STRING, as the library hands them
  std::vector<std::string> strings;  // NC_STRING

  static attribute text(std::string name, std::string_view t) {
    attribute a;
    a.name = std::move(name);
    a.length = t.size();
    const auto* bytes = reinterpret_cast<const std::byte*>(t.data());
    a.values.assign(bytes, bytes + t.size());
    return a;
  }
  // The text of a one-string or NC_CHAR attribute; nullopt for any other.
  std::optional<std::string> as_text() const {
    if (type == NC_CHAR) return std::string(reinterpret_cast<const char*>(values.data()), values.size());
    if (type == NC_STRING && strings.size() == 1) return strings.front();
    return std::nullopt;
  }
  // The values of a numeric attribute; nullopt for text.
  std::optional<std::vector<double>> as_numbers() const {
    std::vector<double> out;
    const auto each = [&]<typename T>(T) {
      for (std::size_t i = 0; i < length; ++i) {
        T v;
        std::memcpy(&v, values.data() + i * sizeof(T), sizeof(T));
        out.push_back(static_cast<double>(v));
      }
    };
    switch (type) {
      case NC_BYTE: each(std::int8_t{}); break;
      case NC_UBYTE: each(std::uint8_t{}); break;
      case NC_SHORT: each(std::int16_t{}); break;
      case NC_USHORT: each(std::uint16_t{}); break;
      case NC_INT: each(std::int32_t{}); break;
      case NC_UINT: each(std::uint32_t{}); break;
      case NC_INT64: each(std::int64_t{}); break;
      case NC_UINT64: each(std::uint64_t{}); break;
      case NC_FLOAT: each(float{}); break;
      case NC_DOUBLE: each(double{}); break;
      default: return std::nullopt;
    }
    return out;
  }
};

// Sets `a` in `list`: in the place of one of the same name, else at the end.
void set_attribute(std::vector<attribute>& list, attribute a);
// Puts `a` on variable `var` (NC_GLOBAL: the file) of `nc`; a netCDF status.
int put_attribute(int nc, int var, const attribute& a);

// The CF time coordinate that --time-units asks for.
struct time_axis {
  std::string units, calendar = "standard";
  double start = 0, step = 1;
};

// A variable copied from the template: on its row and column dimensions alone, or the scalar
// grid-mapping variable that the grid variable names.
struct copied_variable {
  std::string name;
  nc_type type = NC_NAT;
  std::vector<int> dims;  // 0 for the rows, 1 for the columns, in the variable's order; none for a scalar
  std::vector<attribute> attributes;
  std::vector<std::byte> values;
};

// What --like takes from its template.
struct like_template {
  std::string path;
  std::string grid_name, row_dim, col_dim;
  std::vector<attribute> grid_attributes;  // without _FillValue
  std::optional<attribute> fill;           // the grid variable's _FillValue
  std::vector<attribute> global_attributes;
  std::vector<copied_variable> variables;
};

struct export_options {
  std::string in, out, in_name;
  recio::byte_order order = recio::byte_order::native;
  int deflate = 0;
  std::int16_t fill = 0;  // the grid variable's _FillValue
  std::optional<time_axis> time;
  std::string grid_name = "kap";
  std::string row_dim = "row", col_dim = "col";
  std::vector<attribute> grid_attributes, global_attributes;
  const like_template* like = nullptr;
};

// --- the command line (export_options.cpp) ---

// "2024-05-01T12:00:00Z gridrec export a.dat a.nc": a line of the history attribute.
std::string history_line(std::span<char* const> args);
// Why `name` cannot name a netCDF variable or attribute, or "".
std::string name_problem(std::string_view name);
// The NAME=VALUE values of `option`, as text attributes in `into`; a usage error's text or "".
std::string parse_attributes(const parsed_args& a, std::string_view option, bool of_variable,
                             std::vector<attribute>& into);
// A finite decimal number; nullopt for anything else.
std::optional<double> parse_number(std::string_view text);
// Whether `units` reads as CF time units.
bool time_units_form(std::string_view units);
bool known_calendar(std::string_view name);
// The time of each of `frames` frames; empty with `error` set when one is not finite.
std::vector<double> frame_times(const time_axis& t, std::uint64_t frames, std::string& error);

// --- the template of --like (export_template.cpp) ---

// Reads TEMPLATE.nc for --like after import's checks; a status other than 0 after reporting.
int read_template(const std::string& path, const std::optional<std::string>& wanted, like_template& t);
// The words of a text attribute, split at white space.
std::vector<std::string> words_of(std::string_view text);

}  // namespace gridrec::exporting
