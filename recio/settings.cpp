// Size, buffering and byte-order settings of a unit at connection.
// First cut: every unit gets the defaults; the environment is not read yet.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "diag/diag.h"
#include "recio/recio.h"
#include "recio/record_format.h"
#include "recio/unit.h"

namespace recio {

void read_size_settings() {}

step_result apply_size_settings(unit_entry& u) noexcept {
  u.recl_figure = 2048;
  u.recl_fixed = false;
  u.recl_limit = 0;
  u.buffered = false;
  u.buffer_count = 1;
  u.buffer_unit = 8192;
  std::size_t block = 131072;
  struct stat st;
  if (u.fd >= 0 && ::fstat(u.fd, &st) == 0 && st.st_blksize > 0)
    block = std::max(block, static_cast<std::size_t>(st.st_blksize));
  u.block_size = block;
  const std::size_t cap = std::max(u.buffer_unit * static_cast<std::size_t>(u.buffer_count),
                                   u.recl_figure + 4);
  void* p = diag::guarded_malloc(cap);
  if (!p) return {diag::err::no_memory};
  u.buf = static_cast<std::byte*>(p);
  u.capacity = cap;
  u.cursor = u.unread = 0;
  u.pending = 0;
  return {};
}

step_result apply_byte_order(unit_entry& u) noexcept {
  u.order = byte_order::native;
  u.fp_format = float_format::ieee;
  return {};
}

void swap_items16(std::byte* p, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) std::swap(p[2 * i], p[2 * i + 1]);
}

}  // namespace recio
