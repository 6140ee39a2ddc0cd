// Names that reach a descriptor of this process: /dev/stdout, /dev/fd/N, /proc/self/fd/N, and
// any link to them. Opening such a name makes a new open file at offset 0, without the append
// mode or the position the shell gave the descriptor, so the caller uses the descriptor instead.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "diag/diag.h"
#include "recio/recio_impl.h"

namespace recio {

namespace {

constexpr int max_link_hops = 40;  // as the kernel allows when it resolves a name

// The descriptor number that `base` spells (decimal digits only), or -1.
int descriptor_number(std::string_view base) noexcept {
  if (base.empty() || base.size() > 9) return -1;
  int n = 0;
  for (char c : base) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Whether a canonical directory is this process's descriptor directory (/proc/self/fd and
// /proc/thread-self/fd of the one thread resolve to these).
bool own_descriptor_directory(std::string_view dir) noexcept {
  char mine[64], thread[96];
  const long pid = static_cast<long>(::getpid());
  std::snprintf(mine, sizeof mine, "/proc/%ld/fd", pid);
  std::snprintf(thread, sizeof thread, "/proc/%ld/task/%ld/fd", pid, pid);
  return dir == mine || dir == thread;
}

// realpath inside the allocation guard: the C library may allocate for a long name.
bool canonical_directory(const char* dir, char (&out)[PATH_MAX]) noexcept {
  diag::enter_alloc_guard();
  const bool ok = ::realpath(dir, out) != nullptr;
  diag::leave_alloc_guard();
  return ok;
}

}  // namespace

// The directories on the way are resolved by the system; only the last component of each link
// is followed here, so that the descriptor number is read from the name that reaches the
// descriptor directory and not from the file the descriptor holds.
int descriptor_named(const char* name) noexcept {
  char path[PATH_MAX];
  if (std::strlen(name) >= sizeof path) return -1;
  std::strcpy(path, name);
  for (int hop = 0; hop < max_link_hops; ++hop) {
    char* slash = std::strrchr(path, '/');
    if (!slash || slash[1] == '\0') return -1;
    const std::string_view base = slash + 1;
    char dir[PATH_MAX];
    const std::size_t dir_len = slash == path ? 1 : static_cast<std::size_t>(slash - path);
    std::memcpy(dir, path, dir_len);
    dir[dir_len] = '\0';
    char canon[PATH_MAX];
    if (!canonical_directory(dir, canon)) return -1;
    if (own_descriptor_directory(canon)) return descriptor_number(base);

    char full[PATH_MAX];
    const int n = std::snprintf(full, sizeof full, "%s/%.*s", std::strcmp(canon, "/") == 0 ? "" : canon,
                                static_cast<int>(base.size()), base.data());
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof full) return -1;
    char target[PATH_MAX];
    const ssize_t t = ::readlink(full, target, sizeof target - 1);
    if (t <= 0) return -1;  // not a link (or not there): an ordinary name
    target[t] = '\0';
    const int m = target[0] == '/'
                      ? std::snprintf(path, sizeof path, "%s", target)
                      : std::snprintf(path, sizeof path, "%s/%s",
                                      std::strcmp(canon, "/") == 0 ? "" : canon, target);
    if (m < 0 || static_cast<std::size_t>(m) >= sizeof path) return -1;
  }
  return -1;
}

}  // namespace recio
