// The unit table: direct slots for units -4..99, a sorted overflow list for the rest.
#include <sys/stat.h>

#include <limits>
#include <memory>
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

// A new entry for the unit number. Entries leave the table only closed, their name and buffer
// already freed, so nothing of an old entry survives into the new one.
void renew_entry(unit_entry& u, int number) noexcept {
  std::destroy_at(&u);
  std::construct_at(&u);
  u.number = number;
  u.exists = true;
}

unit_entry* find_or_create(int n) noexcept {
  if (n >= first_direct && n <= last_direct) {
    unit_entry& u = direct_[n - first_direct];
    if (!u.exists) renew_entry(u, n);
    return &u;
  }
  overflow_node** link = &overflow_;
  while (*link && (*link)->entry.number < n) link = &(*link)->next;
  if (*link && (*link)->entry.number == n) return &(*link)->entry;
  void* mem = diag::guarded_malloc(sizeof(overflow_node));
  if (!mem) return nullptr;
  auto* node = new (mem) overflow_node;
  node->entry.number = n;
  node->entry.exists = true;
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
  diag::mark_close_at_exit();
  return u;
}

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

// A unit is looked at from the moment it holds a descriptor: the first report of a run may
// come while a unit is being connected (a warning about its settings).
bool unit_holds_file(const struct stat& st) noexcept {
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) return false;  // devices are shared
  auto holds = [&](const unit_entry& e) {
    struct stat o;
    return e.exists && e.fd >= 0 && ::fstat(e.fd, &o) == 0 && o.st_dev == st.st_dev &&
           o.st_ino == st.st_ino;
  };
  for (const unit_entry& e : direct_)
    if (holds(e)) return true;
  for (const overflow_node* n = overflow_; n; n = n->next)
    if (holds(n->entry)) return true;
  return false;
}

const unit_entry* unit_with_descriptor(int fd) noexcept {
  for (const unit_entry& e : direct_)
    if (e.exists && e.connected && e.fd == fd) return &e;
  for (const overflow_node* n = overflow_; n; n = n->next)
    if (n->entry.connected && n->entry.fd == fd) return &n->entry;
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
  int failed_errno = 0;
  for_each_ascending([&](unit_entry& u) {
    if (u.connected) {
      u.closing_at_exit = true;
      const char* name = name_for_report(u);  // the close frees the unit's own copy
      u.sys_errno = 0;
      const status rc = close_unit(u);
      u.connected = false;
      if (!rc.ok() && !failed_error) {
        failed_error = rc.error;
        failed_unit = u.number;
        failed_errno = u.sys_errno;
        std::size_t i = 0;
        for (; name[i] && i < max_name_length; ++i) failed_name[i] = name[i];
        failed_name[i] = '\0';
      }
      u.sys_errno = 0;
    }
    return true;  // every visited unit leaves the table
  });
  if (!failed_error) return;
  // As for a failed statement: what the system said comes first.
  if (failed_errno) diag::write_system_error_line(failed_errno);
  diag::report_error(failed_error, 2, failed_unit, failed_name);
}

}  // namespace recio
