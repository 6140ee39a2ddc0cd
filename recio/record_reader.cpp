// record_reader: a private unit entry, connected by the steps of an implicit connection and
// read by the same routine as read_record.
#include "recio/record_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <new>

#include "diag/diag.h"
#include "recio/recio_impl.h"
#include "recio/unit.h"

namespace recio {

// Keeps one unit entry per open file and turns each outcome into a status. open builds and
// connects the entry, read and seek work on it, and close gives back the descriptor and the entry.
// The first failure stays in error_, and read and seek return it unchanged until close or a new
// open clears it.
record_reader::record_reader() noexcept = default;

record_reader::~record_reader() { close(); }

status record_reader::fail(int error, int sys_errno) noexcept {
  error_ = error;
  sys_errno_ = sys_errno;
  return {error};
}

status record_reader::open(const char* path, byte_order order) noexcept {
  close();
  u_.reset(new (std::nothrow) unit_entry);
  if (!u_) return fail(diag::err::no_memory, ENOMEM);
  unit_entry& u = *u_;
  status r = resolve_file_name(u, path);
  if (!r.error) r = open_unit_file(u, false);
  if (!r.error) r = connect_private_reader(u, /*formatted=*/false);
  if (r.error) {
    // close() destroys the entry and zeroes both error fields, so the errno is copied out first
    // and fail runs last.
    const int e = u.sys_errno;
    close();
    return fail(r.error, e);
  }
  u.order = order;
  if (u.pipe) widen_pipe(u, false);
  return {};
}

status record_reader::read(std::span<std::byte> items, std::size_t item_size) noexcept {
  if (error_) return {error_};
  if (!u_) return fail(diag::err::read_error, EBADF);
  u_->sys_errno = 0;
  if (const status r = read_next_record(*u_, items, item_size); !r.ok())
    return fail(r.error, u_->sys_errno);
  return {};
}

status record_reader::seek(std::uint64_t offset) noexcept {
  if (error_) return {error_};
  if (!u_) return fail(diag::err::read_error, EBADF);
  unit_entry& u = *u_;
  if (!u.positionable) return fail(diag::err::read_error, ESPIPE);
  // A larger offset would not fit the signed off_t of the cast below.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return fail(diag::err::read_error, EINVAL);
  if (::lseek(u.fd, static_cast<off_t>(offset), SEEK_SET) < 0)
    return fail(diag::err::read_error, errno);
  // Bytes buffered from the old position and the state of a half-read record must go, or the next
  // read would take them for data at the new offset.
  u.cursor = u.unread = 0;
  u.sub_remaining = 0;
  u.continued = u.streaming = false;
  return {};
}

bool record_reader::at_end() const noexcept {
  // Unread bytes mean that data is left even when the descriptor already stands at the file's
  // size.
  if (!u_ || u_->fd < 0 || u_->unread != 0) return false;
  struct stat st;
  if (::fstat(u_->fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return true;
  return ::lseek(u_->fd, 0, SEEK_CUR) == st.st_size;
}

void record_reader::close() noexcept {
  error_ = sys_errno_ = 0;
  if (!u_) return;
  // The descriptor is this reader's own, whatever its number.
  if (u_->fd >= 0) ::close(u_->fd);
  forget_connection(*u_);
  u_.reset();
}

}  // namespace recio
