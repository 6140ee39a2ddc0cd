// The unit table: direct slots for units -4..99, a sorted overflow list for the rest.
#include <sys/stat.h>

#include <limits>
#include <new>

#include "diag/diag.h"
#include "recio/recio.h"
#include "recio/recio_impl.h"
#include "recio/unit.h"

namespace recio {

namespace {

constexpr int first_direct = -4;
constexpr int last_direct = 99;

unit_entry direct_[last_direct - first_direct + 1];

struct overflow_node {
  unit_entry entry;
  overflow_node* next = nullptr;
};
overflow_node* overflow_ = nullptr;  // ascending unit number

void reset_entry(unit_entry& u, int number) noexcept {
  u.number = number;
  u.exists = true;
  u.preconnected = false;
  u.connected = u.formatted = u.read_only = u.positionable = u.pipe = false;
  u.truncate_pending = u.in_statement = u.closing_at_exit = false;
  u.fd = -1;
  u.name = nullptr;
  u.sys_errno = 0;
  u.buf = nullptr;
  u.capacity = u.cursor = u.unread = 0;
  u.pending.store(0);
  u.flushing.store(false);
  u.flush_base = u.file_offset = 0;
  u.continued = u.streaming = false;
  u.sub_remaining = 0;
  u.block_size = 131072;
  u.buffer_unit = 8192;
  u.buffer_count = 1;
  u.recl_figure = 2048;
  u.recl_fixed = false;
  u.recl_limit = 0;
  u.buffered = false;
  u.order = byte_order::native;
  u.fp_format = float_format::ieee;
  u.record_count = 0;
}

unit_entry* find_or_create(int n) noexcept {
  if (n >= first_direct && n <= last_direct) {
    unit_entry& u = direct_[n - first_direct];
    if (!u.exists) reset_entry(u, n);
    return &u;
  }
  overflow_node** link = &overflow_;
  while (*link && (*link)->entry.number < n) link = &(*link)->next;
  if (*link && (*link)->entry.number == n) return &(*link)->entry;
  void* mem = diag::guarded_malloc(sizeof(overflow_node));
  if (!mem) return nullptr;
  auto* node = new (mem) overflow_node;
  reset_entry(node->entry, n);
  node->next = *link;
  *link = node;
  return &node->entry;
}

// Visits every entry in ascending unit number; the callback may remove the entry it gets.
template <class F>
void for_each_ascending(F&& f) noexcept {
  overflow_node** link = &overflow_;
  auto visit_overflow_below = [&](long limit) {
    while (*link && (*link)->entry.number < limit) {
      overflow_node* node = *link;
      bool remove = f(node->entry);
      if (remove) {
        *link = node->next;
        node->~overflow_node();
        diag::guarded_free(node);
      } else {
        link = &node->next;
      }
    }
  };
  visit_overflow_below(first_direct);
  for (unit_entry& u : direct_)
    if (u.exists && f(u)) u.exists = false;
  visit_overflow_below(std::numeric_limits<long>::max());
}

}  // namespace

unit_entry* take_unit(int unit_number) noexcept {
  unit_entry* u = find_or_create(unit_number);
  if (!u) return nullptr;
  u->in_statement = true;
  diag::mark_close_at_exit();
  return u;
}

void release_unit(unit_entry& u) noexcept { u.in_statement = false; }

const unit_entry* unit_on_same_file(const unit_entry& u, const struct stat& st) noexcept {
  auto same = [&](const unit_entry& other) {
    struct stat o;
    return &other != &u && other.exists && other.connected && other.fd >= 0 &&
           ::fstat(other.fd, &o) == 0 && S_ISREG(o.st_mode) && o.st_dev == st.st_dev &&
           o.st_ino == st.st_ino;
  };
  for (const unit_entry& e : direct_)
    if (same(e)) return &e;
  for (const overflow_node* n = overflow_; n; n = n->next)
    if (same(n->entry)) return &n->entry;
  return nullptr;
}

void create_preconnected_units() {
  for (int n : {-4, -3, -2, -1, 0, 5, 6}) {
    unit_entry* u = find_or_create(n);
    u->preconnected = true;
  }
}

void close_units_at_exit() noexcept {
  // The first failed close is reported only once every unit is closed: its severe report
  // ends the process, and the units after it still hold records that must reach their files.
  static char failed_name[max_name_length + 1];
  int failed_error = 0;
  int failed_unit = 0;
  for_each_ascending([&](unit_entry& u) {
    if (u.connected) {
      u.closing_at_exit = true;
      const char* name = name_for_report(u);  // the close frees the unit's own copy
      const int rc = close_unit(u);
      u.connected = false;
      if (rc && !failed_error) {
        failed_error = rc;
        failed_unit = u.number;
        std::size_t i = 0;
        for (; name[i] && i < max_name_length; ++i) failed_name[i] = name[i];
        failed_name[i] = '\0';
      }
    }
    return true;  // every visited unit leaves the table
  });
  if (failed_error) diag::report_error(failed_error, 2, failed_unit, failed_name);
}

}  // namespace recio
