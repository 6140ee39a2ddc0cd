// Closing a unit at exit: held records written, a failed cut tried again, descriptor closed,
// memory released.
#include <unistd.h>

#include <cerrno>

#include "diag/diag.h"
#include "recio/recio_impl.h"
#include "recio/unit.h"

namespace recio {

status close_unit(unit_entry& u) noexcept {
  status rc;
  if (u.buffered && u.pending.load() > 0) rc = flush_pending(u);
  // The run ended because the cut after its first record failed: without another try the old
  // tail of the file would follow the records, as if they were the start of an older run's.
  if (u.cut_owed) {
    u.cut_owed = false;
    const int flush_errno = u.sys_errno;
    const status cut = cut_at_position(u);
    if (rc.ok()) rc = cut;
    else u.sys_errno = flush_errno;  // the report is the flush's
  }
  // A close that fails, even with EINTR, may have lost data the file system still held: it
  // is reported. No retry: the descriptor is gone either way.
  if (u.fd > 2 && ::close(u.fd) != 0 && rc.ok()) {
    u.sys_errno = errno;
    rc = {diag::err::close_error};
  }
  forget_connection(u);
  return rc;
}

}  // namespace recio
