// Any bytes as the values of the settings variables: the byte-order list ("F_UFMTENDIAN"), the
// four size variables, a conversion name and a file name whose extension picks the extension
// variable. The input is split at NUL bytes into those seven fields, in that order; then the
// parsers are checked against their own contracts and a unit is connected-in-part under them
// (sizes, then byte order), as a data unit's connection does.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "recio/settings_impl.h"
#include "recio/unit.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

void check_endian_list(const char* value) {
  const recio::endian_list l = recio::parse_endian_list(value);
  if (!l.valid) {
    check(l.general == 0 && l.exception == 0 && l.count == 0);
    return;
  }
  check(l.general >= -1 && l.general <= 1 && l.exception >= -1 && l.exception <= 1);
  check(l.count >= 0 && l.count <= recio::max_endian_entries);
  check(l.exception == 0 || l.exception != l.general);
  for (int i = 0; i < l.count; ++i) check(l.entries[i].first <= l.entries[i].last);
  for (int unit : {1, 2, 3}) {
    const int o = recio::endian_order_for(l, unit);
    check(o >= -1 && o <= 1);
  }
}

void check_size_values(const std::string& v) {
  const std::optional<std::int32_t> parsed = recio::parse_size_value(v);
  const std::int32_t block = recio::size_setting(v.c_str(), recio::max_block_size, true);
  const std::int32_t count = recio::size_setting(v.c_str(), recio::max_buffer_count, false);
  if (!parsed || *parsed < 0) {
    check(block == recio::size_erroneous && count == recio::size_erroneous);
    return;
  }
  check(block == recio::size_erroneous ||
        (block >= *parsed && block % 512 == 0 && block <= recio::max_block_size));
  check(count == recio::size_erroneous || count == *parsed);
}

void check_conversion(const std::string& v) {
  const std::optional<recio::conversion> c = recio::conversion_name_lookup(v);
  // Only the first 20 characters count.
  if (v.size() > 20) {
    const std::optional<recio::conversion> cut = recio::conversion_name_lookup(v.substr(0, 20));
    check(c.has_value() == cut.has_value());
    if (c) check(c->order == cut->order && c->format == cut->format);
  }
}

void check_extension(const std::string& name) {
  const std::optional<std::string_view> ext = recio::file_extension(name);
  if (!ext) return;
  check(ext->find('/') == std::string_view::npos);
  check(ext->data() > name.data() && ext->data()[-1] == '.');
  check(static_cast<std::size_t>(ext->data() - name.data()) < name.size());
}

// The record buffer a connection would allocate under the settings, or 0 when a setting is
// erroneous (the connection fails before allocating). Huge buffers are the settings' plain
// meaning, not a fault, but they would only measure the allocator here.
std::uint64_t buffer_capacity(bool formatted) {
  const recio::size_settings& s = recio::current_size_settings();
  const std::int32_t recl = formatted ? s.fmt_recl : s.ufmt_recl;
  if (recl == recio::size_erroneous || s.buffer_count == recio::size_erroneous ||
      s.block_size == recio::size_erroneous)
    return 0;
  const std::uint64_t figure = recl <= 0 ? 2048
                               : formatted ? static_cast<std::uint64_t>(recl)
                                           : 4 * static_cast<std::uint64_t>(recl) + 8;
  const std::uint64_t count = s.buffer_count > 0 ? static_cast<std::uint64_t>(s.buffer_count) : 1;
  const std::uint64_t unit = s.block_size > 0 ? static_cast<std::uint64_t>(s.block_size) : 8192;
  return std::max(count * unit, figure + 4);
}

constexpr std::uint64_t max_fuzzed_capacity = 1u << 20;


}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::start_in_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> f(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      if (f.size() == 7) break;
      f.emplace_back();
    } else {
      f.back() += static_cast<char>(data[i]);
    }
  }
  const std::size_t given = f.size();  // fields beyond these stay unset
  f.resize(7);
  const std::string& endian = f[0];
  const std::string& conversion_name = f[5];
  std::string file_name = "/" + f[6].substr(0, recio::max_name_length - 1);

  check_endian_list(endian.c_str());
  for (int i = 1; i <= 4; ++i) check_size_values(f[static_cast<std::size_t>(i)]);
  check_conversion(conversion_name);
  check_extension(file_name);

  // The same values through the environment, as a connection reads them.
  fuzz::environment env;
  env.set("FOR_DISABLE_STACK_TRACE", "1");
  env.set("FOR_DISABLE_DIAGNOSTIC_DISPLAY", "1");
  const char* names[] = {"F_UFMTENDIAN", "FORT_BLOCKSIZE", "FORT_BUFFERCOUNT", "FORT_FMT_RECL",
                         "FORT_UFMT_RECL", "FORT_CONVERT3"};
  for (std::size_t i = 0; i < 6 && i < given; ++i) env.set(names[i], f[i]);
  if (const auto ext = recio::file_extension(file_name))
    env.set("FORT_CONVERT." + std::string(*ext), conversion_name);
  env.install();
  recio::read_size_settings();
  recio::forget_endian_list();

  static recio::unit_entry u;
  u.number = 3;
  u.fd = -1;
  u.name = file_name.data();
  for (bool formatted : {true, false}) {
    if (buffer_capacity(formatted) > max_fuzzed_capacity) continue;
    u.formatted = formatted;
    const recio::status sizes = recio::apply_size_settings(u);
    switch (sizes.error) {
      case 0:
        check(u.capacity >= u.recl_figure + 4 && u.block_size >= 512 && u.block_size % 512 == 0);
        break;
      case 99: case 100: case 106: case 107: case 41: break;
      default: abort();
    }
  }
  const recio::status order = recio::apply_byte_order(u);
  check(order.error == 0 || order.error == 46);
  u.name = nullptr;
  if (u.buf) diag::guarded_free(u.buf);
  u.buf = nullptr;
  u.capacity = 0;
  env.restore();
  return 0;
}
