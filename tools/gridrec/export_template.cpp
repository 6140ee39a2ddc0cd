// gridrec export --like: reads the template's grid variable, its attributes and the variables
// it names, within limits, after the checks import makes.
#include <netcdf.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "export_impl.h"
#include "grid_layout.h"
#include "hdf5_checks.h"
#include "helper_channel.h"
#include "netcdf_input.h"

namespace gridrec::exporting {

namespace {

// What a template may bring: far above any real file's, far below what would exhaust memory.
constexpr std::size_t max_attributes = 1000;                  // of one variable, or global
constexpr std::size_t max_attribute_bytes = std::size_t{1} << 20;
constexpr std::size_t max_copied_variables = 100;
constexpr std::size_t max_template_bytes = std::size_t{64} << 20;  // all attributes and values
// The address space the library may use while it reads the template (export maps IN, so the
// limit is lowered for the template alone).
constexpr rlim_t template_address_space = rlim_t{4} << 30;

// Lowers the soft address-space limit while it lives, as the helper does for import.
class address_space_limit {
 public:
  address_space_limit() {
#ifndef GRIDBLEND_SANITIZED  // the sanitizers reserve terabytes of address space
    if (::getrlimit(RLIMIT_AS, &old_) == 0 &&
        (old_.rlim_cur == RLIM_INFINITY || old_.rlim_cur > template_address_space)) {
      rlimit lower = old_;
      lower.rlim_cur = template_address_space;
      set_ = ::setrlimit(RLIMIT_AS, &lower) == 0;
    }
#endif
  }
  address_space_limit(const address_space_limit&) = delete;
  address_space_limit& operator=(const address_space_limit&) = delete;
  ~address_space_limit() {
    if (set_) ::setrlimit(RLIMIT_AS, &old_);
  }

 private:
  rlimit old_{};
  bool set_ = false;
};

// Reads templates; every refusal is kept in `error` (status 4 unless `status` says otherwise).
struct template_reader {
  int nc = -1;
  std::string error;
  int status = status::bad_content;
  std::size_t budget = max_template_bytes;

  bool refuse(const std::string& why) {
    error = why;
    return false;
  }
  bool library(int s) {
    if (s == NC_NOERR) return true;
    if (s > 0) {
      status = status::file_error;
      return refuse("cannot be read: " + std::string(std::strerror(s)));
    }
    return refuse(std::string("the netCDF library cannot read it (") + nc_strerror(s) + ")");
  }
  bool spend(std::size_t bytes, const std::string& what) {
    if (bytes > budget) return refuse(what + " takes the template past export's limit of " +
                                      std::to_string(max_template_bytes >> 20) + " MiB");
    budget -= bytes;
    return true;
  }

  // The attributes of variable `var` (NC_GLOBAL for the file's), `where` naming it in errors.
  bool attributes(int var, const std::string& where, std::vector<attribute>& out) {
    int count = 0;
    if (!library(var == NC_GLOBAL ? nc_inq_natts(nc, &count) : nc_inq_varnatts(nc, var, &count)))
      return false;
    if (static_cast<std::size_t>(count) > max_attributes)
      return refuse(where + " has " + std::to_string(count) + " attributes, more than export's " +
                    std::to_string(max_attributes));
    for (int k = 0; k < count; ++k) {
      char name[NC_MAX_NAME + 1] = "";
      attribute a;
      if (!library(nc_inq_attname(nc, var, k, name)) ||
          !library(nc_inq_att(nc, var, name, &a.type, &a.length)))
        return false;
      a.name = name;
      const std::string shown = "attribute '" + a.name + "' of " + where;
      if (a.type < NC_BYTE || a.type > NC_STRING)
        return refuse(shown + " has a user-defined type, which export does not copy");
      if (a.type == NC_STRING) {
        if (a.length > max_attributes) return refuse(shown + " holds " + std::to_string(a.length) + " strings");
        std::vector<char*> p(a.length, nullptr);
        if (!library(nc_get_att_string(nc, var, name, p.data()))) return false;
        std::size_t bytes = 0;
        for (char* s : p) {
          a.strings.emplace_back(s ? s : "");
          bytes += a.strings.back().size();
        }
        nc_free_string(p.size(), p.data());
        if (bytes > max_attribute_bytes) return refuse(shown + " is longer than export's limit of 1 MiB");
        if (!spend(bytes, shown)) return false;
      } else {
        std::size_t size = 0;
        if (!library(nc_inq_type(nc, a.type, nullptr, &size))) return false;
        if (a.length > max_attribute_bytes / size)
          return refuse(shown + " is longer than export's limit of 1 MiB");
        if (!spend(a.length * size, shown)) return false;
        a.values.resize(a.length * size);
        if (a.length > 0 && !library(nc_get_att(nc, var, name, a.values.data()))) return false;
      }
      out.push_back(std::move(a));
      channel::progress();
    }
    return true;
  }
};

// The grid variable of the template: the one named `wanted`, else its one grid-shaped variable
// of 16-bit integers, else its one grid-shaped variable. A variable on the rows and columns
// alone (lat(y, x)) is a coordinate, unless no variable has frames.
bool choose_grid(template_reader& r, const std::optional<std::string>& wanted, variable_info& grid) {
  int count = 0;
  if (!r.library(nc_inq_nvars(r.nc, &count))) return false;
  std::vector<variable_info> shaped, framed;
  for (int id = 0; id < count; ++id) {
    variable_info v;
    if (!r.library(inquire(r.nc, id, v))) return false;
    if (!grid_shaped(v)) continue;
    (v.lengths.size() > 2 ? framed : shaped).push_back(std::move(v));
  }
  if (!framed.empty()) shaped = std::move(framed);
  const std::string shape = "(..., " + std::to_string(geometry::rows) + ", " + std::to_string(geometry::columns) + ")";
  if (wanted) {
    for (variable_info& v : shaped)
      if (v.name == *wanted) {
        grid = std::move(v);
        return true;
      }
  }
  std::vector<variable_info*> shorts;
  for (variable_info& v : shaped)
    if (v.type == NC_SHORT) shorts.push_back(&v);
  if (shorts.size() == 1) {
    grid = std::move(*shorts.front());
    return true;
  }
  if (shaped.size() == 1) {
    grid = std::move(shaped.front());
    return true;
  }
  if (shaped.empty()) return r.refuse("no variable is shaped " + shape + " as the grid is");
  std::string names;
  for (const variable_info& v : shaped) names += (names.empty() ? "" : ", ") + v.name;
  return r.refuse(std::to_string(shaped.size()) + " variables are shaped " + shape + " (" + names +
                  "): name the one to follow with --name");
}

}  // namespace

// The words of a text attribute, split at white space.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    if (std::isspace(static_cast<unsigned char>(text[at]))) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    out.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

namespace {

// The variables that a grid_mapping attribute names: "crs", or "crs: lat lon" where the
// names ending in ':' are the mappings and the others their coordinates.
std::vector<std::string> mapping_names(const std::vector<attribute>& list) {
  std::vector<std::string> out;
  for (const attribute& a : list) {
    if (a.name != "grid_mapping") continue;
    const auto text = a.as_text();
    if (!text) continue;
    const std::vector<std::string> w = words_of(*text);
    const bool extended = std::any_of(w.begin(), w.end(), [](const std::string& n) { return n.back() == ':'; });
    for (const std::string& n : w)
      if (!extended) out.push_back(n);
      else if (n.size() > 1 && n.back() == ':') out.push_back(n.substr(0, n.size() - 1));
  }
  return out;
}

// The variables of the template on its grid's row and column dimensions alone, and the scalar
// variables in `mappings`.
bool copy_variables(template_reader& r, const variable_info& grid, int row_id, int col_id,
                    const std::vector<std::string>& mappings, const std::string& library_path,
                    bool netcdf4, like_template& t) {
  int count = 0;
  if (!r.library(nc_inq_nvars(r.nc, &count))) return false;
  for (int id = 0; id < count; ++id) {
    variable_info v;
    if (!r.library(inquire(r.nc, id, v))) return false;
    if (id == grid.id || v.dim_ids.size() > 2) continue;
    if (v.dim_ids.empty() && std::find(mappings.begin(), mappings.end(), v.name) == mappings.end())
      continue;
    copied_variable c;
    for (int d : v.dim_ids) {
      if (d != row_id && d != col_id) break;
      c.dims.push_back(d == row_id ? 0 : 1);
    }
    if (c.dims.size() != v.dim_ids.size()) continue;
    const std::string where = "variable '" + v.name + "'";
    if (v.type < NC_BYTE || v.type >= NC_STRING)
      return r.refuse(where + " holds " + type_name(r.nc, v.type) + " values, which export does not copy");
    if (t.variables.size() == max_copied_variables)
      return r.refuse("more than " + std::to_string(max_copied_variables) +
                      " variables lie on the grid's rows and columns or map it, more than export copies");
    // Values kept elsewhere, or never written, are not copied as if they were the file's.
    if (netcdf4)
      if (const std::string why = check_hdf5_storage(library_path, v.name); !why.empty())
        return r.refuse(why);
    std::size_t size = 0, n = 1;
    if (!r.library(nc_inq_type(r.nc, v.type, nullptr, &size))) return false;
    for (std::size_t len : v.lengths) n *= len;  // at most 1425 * 12 values
    if (!r.spend(n * size, where)) return false;
    c.values.resize(n * size);
    if (n > 0 && !r.library(nc_get_var(r.nc, id, c.values.data()))) return false;
    c.name = v.name;
    c.type = v.type;
    if (!r.attributes(id, where, c.attributes)) return false;
    t.variables.push_back(std::move(c));
    channel::progress();
  }
  return true;
}

}  // namespace

// Reads TEMPLATE.nc for --like after import's checks; a status other than 0 after reporting.
int read_template(const std::string& path, const std::optional<std::string>& wanted, like_template& t) {
  int code = 0;
  const fd_owner fd = open_regular(cmd, path, code);
  if (fd.fd < 0) return code;
  // The library is handed the file checked here, by a name that it cannot take for a URL.
  const std::string library_path = "/proc/self/fd/" + std::to_string(fd.fd);
  const address_space_limit limit;
  if (const std::string why = check_before_open(fd.fd, library_path); !why.empty())
    return fail(cmd, status::bad_content, path + ": " + why);
  template_reader r;
  struct closer {
    int& id;
    ~closer() {
      if (id >= 0) nc_close(id);
    }
  } close_on_return{r.nc};
  const auto refused = [&] { return fail(cmd, r.status, path + ": " + r.error); };
  if (int s = nc_open(library_path.c_str(), NC_NOWRITE, &r.nc)) {
    r.nc = -1;
    r.library(s);
    return refused();
  }
  channel::progress();
  int format = 0;
  if (!r.library(nc_inq_format(r.nc, &format))) return refused();
  const bool netcdf4 = format == NC_FORMAT_NETCDF4 || format == NC_FORMAT_NETCDF4_CLASSIC;
  variable_info grid;
  if (!choose_grid(r, wanted, grid)) return refused();
  const auto [row, col] = grid_dims(grid);
  t.path = path;
  t.grid_name = grid.name;
  t.row_dim = grid.dims[static_cast<std::size_t>(row)];
  t.col_dim = grid.dims[static_cast<std::size_t>(col)];
  std::vector<attribute> grid_attributes;
  if (!r.attributes(grid.id, "variable '" + grid.name + "'", grid_attributes) ||
      !r.attributes(NC_GLOBAL, "the file", t.global_attributes) ||
      !copy_variables(r, grid, grid.dim_ids[static_cast<std::size_t>(row)],
                      grid.dim_ids[static_cast<std::size_t>(col)], mapping_names(grid_attributes),
                      library_path, netcdf4, t))
    return refused();
  for (attribute& a : grid_attributes) {
    if (a.name == "_FillValue") t.fill = std::move(a);
    else t.grid_attributes.push_back(std::move(a));
  }
  return status::ok;
}

}  // namespace gridrec::exporting
