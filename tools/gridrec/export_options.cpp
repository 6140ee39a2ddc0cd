// gridrec export: the checks of its command line: the names and NAME=VALUE attributes it
// is given, and the CF time axis of --time-units.
#include <netcdf.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "export_impl.h"

namespace gridrec::exporting {

// "2024-05-01T12:00:00Z gridrec export a.dat a.nc": a line of the history attribute.
std::string history_line(std::span<char* const> args) {
  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (gmtime_r(&now, &utc)) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ ", &utc);
  std::string line = std::string(stamp) + "gridrec export";
  for (const char* a : args) line += std::string(" ") + a;
  return line;
}



// Why `name` cannot name a netCDF variable or attribute, or "": netCDF's rules (UTF-8, at most
// 256 bytes, no '/' or control character, no trailing space), and no leading '_', which the
// library and the conventions keep for their own attributes.
std::string name_problem(std::string_view name) {
  if (name.empty()) return "is empty";
  if (name.size() > NC_MAX_NAME) return "is longer than netCDF's " + std::to_string(NC_MAX_NAME) + " bytes";
  if (name.front() == '_') return "begins with '_', which netCDF keeps for its own attributes";
  const auto first = static_cast<unsigned char>(name.front());
  if (first < 0x80 && !std::isalnum(first)) return "must begin with a letter or a digit";
  if (name.back() == ' ') return "ends in a space";
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f || c == '/') return "holds '/' or a control character";
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > name.size()) return "is not UTF-8";
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(name[i + k]) >> 6) != 2) return "is not UTF-8";
    i += n;
  }
  return "";
}

namespace {

// Attributes that readers take as numbers of the variable's type: given as text they would
// break decoding, or mask values.
bool numeric_variable_attribute(std::string_view name) {
  for (std::string_view n : {"missing_value", "valid_min", "valid_max", "valid_range",
                             "scale_factor", "add_offset"})
    if (name == n) return true;
  return false;
}

}  // namespace

// The NAME=VALUE values of `option`, as text attributes in `into`; a usage error's text or "".
std::string parse_attributes(const parsed_args& a, std::string_view option, bool of_variable,
                             std::vector<attribute>& into) {
  for (const std::string& text : a.every_value(option)) {
    const std::size_t eq = text.find('=');
    const std::string name = text.substr(0, eq);
    if (eq == std::string::npos || name.empty())
      return std::string(option) + " takes NAME=VALUE, not '" + text + "'";
    if (of_variable && name == "_FillValue")
      return std::string(option) + " _FillValue: give it with --fill-value";
    if (const std::string why = name_problem(name); !why.empty())
      return std::string(option) + ": the name '" + name + "' " + why;
    if (of_variable && numeric_variable_attribute(name))
      return std::string(option) + " " + name + ": " + name +
             " is a number of the variable's type, and --var-attr writes text";
    set_attribute(into, attribute::text(name, std::string_view(text).substr(eq + 1)));
  }
  return "";
}

// A finite decimal number, as --time-start and --time-step take it.
std::optional<double> parse_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v))
    return std::nullopt;
  return v;
}

namespace {

// Reads CF time units from the front of a text, piece by piece.
class units_reader {
 public:
  explicit units_reader(std::string_view text) : rest_(text) {}
  bool done() const { return rest_.empty(); }
  bool literal(std::string_view word) {
    if (!rest_.starts_with(word)) return false;
    rest_.remove_prefix(word.size());
    return true;
  }
  // A number of `least` to `most` digits, into `value`.
  bool digits(int least, int most, int& value) {
    int n = 0;
    value = 0;
    while (n < most && n < static_cast<int>(rest_.size()) && std::isdigit(static_cast<unsigned char>(rest_[static_cast<std::size_t>(n)])))
      value = value * 10 + (rest_[static_cast<std::size_t>(n++)] - '0');
    if (n < least) return false;
    rest_.remove_prefix(static_cast<std::size_t>(n));
    return true;
  }

 private:
  std::string_view rest_;
};

}  // namespace

// Whether `units` has the CF form of time units: "UNIT since YYYY-MM-DD", then a time of day
// (hh:mm or hh:mm:ss, with decimals) after a space or a T, then a time zone (Z, UTC or an
// offset). Units of months and years are refused: their length depends on the calendar, and
// most readers do not decode them.
bool time_units_form(std::string_view units) {
  units_reader r(units);
  bool unit = false;
  for (std::string_view u : {"seconds", "second", "secs", "sec", "s", "minutes", "minute", "mins",
                             "min", "hours", "hour", "hrs", "hr", "h", "days", "day", "d"})
    if (r.literal(std::string(u) + " since ")) {
      unit = true;
      break;
    }
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, fraction = 0;
  if (!unit) return false;
  r.literal("-");
  if (!r.digits(1, 4, year) || !r.literal("-") || !r.digits(1, 2, month) || !r.literal("-") ||
      !r.digits(1, 2, day) || month < 1 || month > 12 || day < 1 || day > 31)
    return false;
  if (r.literal(" ") || r.literal("T")) {
    if (r.digits(1, 2, hour)) {
      if (!r.literal(":") || !r.digits(1, 2, minute) || hour > 24 || minute > 59) return false;
      if (r.literal(":")) {
        if (!r.digits(1, 2, second) || second > 60) return false;
        if (r.literal(".") && !r.digits(1, 9, fraction)) return false;
      }
      r.literal(" ");
    }
  }
  if (r.literal("Z") || r.literal("UTC")) return r.done();
  if (r.literal("+") || r.literal("-")) {
    int offset = 0;
    if (!r.digits(1, 2, offset)) return false;
    r.literal(":");
    if (!r.done() && !r.digits(2, 2, offset)) return false;
  }
  return r.done();
}

bool known_calendar(std::string_view name) {
  for (std::string_view c : {"standard", "gregorian", "proleptic_gregorian", "julian", "noleap",
                             "365_day", "all_leap", "366_day", "360_day"})
    if (name == c) return true;
  return false;
}

// The times of `frames` frames, or why they are not distinct and finite.
std::vector<double> frame_times(const time_axis& t, std::uint64_t frames, std::string& error) {
  std::vector<double> times;
  times.reserve(frames);
  for (std::uint64_t i = 0; i < frames; ++i) {
    const double v = t.start + static_cast<double>(i) * t.step;
    if (!std::isfinite(v)) {
      error = "the time of frame " + std::to_string(i + 1) + " is past the largest number";
      return {};
    }
    if (i > 0 && v == times.back()) {
      error = t.step == 0 ? "--time-step 0 gives every frame the same time"
                          : "--time-step is too small beside --time-start: frames " +
                                std::to_string(i) + " and " + std::to_string(i + 1) +
                                " get the same time";
      return {};
    }
    times.push_back(v);
  }
  return times;
}

}  // namespace gridrec::exporting
