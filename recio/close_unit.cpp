// Closing a unit at exit: held records written, descriptor closed, memory released.
#include <unistd.h>

#include <cerrno>

#include "diag/diag.h"
#include "recio/recio_impl.h"
#include "recio/unit.h"

namespace recio {

int close_unit(unit_entry& u) noexcept {
  int rc = 0;
  if (u.buffered && u.pending.load() > 0) rc = flush_pending(u);
  if (u.fd > 2) {
    if (::close(u.fd) != 0 && errno != EINTR && rc == 0) {  // no retry: the fd is gone
      u.sys_errno = errno;
      rc = diag::err::close_error;
    }
  }
  forget_connection(u);
  return rc;
}

}  // namespace recio
