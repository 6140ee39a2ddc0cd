// Writing one record: built in the record buffer behind the records still held, then written
// at once (default) or held for a larger request (buffered output).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "diag/diag.h"
#include "recio/recio.h"
#include "recio/recio_impl.h"
#include "recio/record_format.h"
#include "recio/unit.h"

namespace recio {

namespace {

// A failed write may leave part of a record behind; cut a positionable file back to the last
// whole record so that the output never ends in a torn record.
void cut_back_partial(unit_entry& u, std::size_t written) noexcept {
  if (!u.positionable || written == 0) return;
  const off_t end = lseek(u.fd, 0, SEEK_CUR);
  if (end >= static_cast<off_t>(written)) {
    if (ftruncate(u.fd, end - static_cast<off_t>(written)) == 0 &&
        lseek(u.fd, end - static_cast<off_t>(written), SEEK_SET) >= 0)
      u.file_offset = static_cast<std::uint64_t>(end) - written;
  }
}

// After the first record of a connection: cut an existing longer file back to it.
int truncate_once(unit_entry& u) noexcept {
  u.truncate_pending = false;
  const off_t pos = lseek(u.fd, 0, SEEK_CUR);
  if (pos < 0 || ftruncate(u.fd, pos) != 0) {
    if (errno == EINVAL) return 0;  // a device such as /dev/null cannot be truncated
    u.sys_errno = errno;
    return diag::err::write_error;
  }
  return 0;
}

}  // namespace

std::size_t write_fully(int fd, const std::byte* p, std::size_t n) noexcept {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return done;
    if (w == 0) {
      errno = EIO;
      return done;
    }
    done += static_cast<std::size_t>(w);
  }
  return done;
}

namespace {

// End of the last whole held record within buf[0, limit).
std::size_t whole_records_before(const unit_entry& u, std::size_t limit) noexcept {
  std::size_t at = 0;
  while (at + 2 * length_field_size <= limit) {
    const std::uint64_t next =
        at + 2 * length_field_size + length_magnitude(decode_length(u.buf + at, u.order));
    if (next > limit) break;
    at = static_cast<std::size_t>(next);
  }
  return at;
}

// Writes buf[from, to) in requests of at most the block size. Returns 0 or 38.
int write_held(unit_entry& u, std::size_t from, std::size_t to) noexcept {
  while (from < to) {
    const std::size_t piece = std::min(to - from, u.block_size);
    const std::size_t w = write_fully(u.fd, u.buf + from, piece);
    from += w;
    u.file_offset += w;
    if (w < piece) {
      u.sys_errno = errno;
      cut_back_partial(u, from - whole_records_before(u, from));
      return diag::err::write_error;
    }
  }
  return 0;
}

}  // namespace

int flush_pending(unit_entry& u) noexcept {
  const std::size_t n = u.pending.load();
  if (n == 0) return 0;
  if (u.flushing.load()) {
    // A signal's exit sequence interrupted a flush: the file offset tells how much got out.
    u.flushing.store(false);
    const off_t at = lseek(u.fd, 0, SEEK_CUR);
    std::uint64_t done = at < 0 ? 0 : static_cast<std::uint64_t>(at) - u.flush_base;
    if (at < 0 || static_cast<std::uint64_t>(at) < u.flush_base || done > n) done = 0;
    u.file_offset = u.flush_base + done;
    const int rc = write_held(u, static_cast<std::size_t>(done), n);
    u.pending.store(0);
    return rc;
  }
  // A pipe cannot say how much of a write got through: hold signals off instead.
  const bool hold_signals = !u.positionable;
  sigset_t all, old;
  if (hold_signals) {
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
  } else {
    u.flush_base = u.file_offset;
    u.flushing.store(true);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  const int rc = write_held(u, 0, n);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  u.pending.store(0);
  u.flushing.store(false);
  if (hold_signals) sigprocmask(SIG_SETMASK, &old, nullptr);
  return rc;
}

void write_record(int unit_number, std::span<const std::byte> items, std::size_t item_size) {
  unit_entry* u = take_unit(unit_number);
  if (!u) diag::report_error(diag::err::no_memory, 2, unit_number, "unknown");
  if (!u->connected) connect_data_unit(*u, true);
  if (u->read_only) fail_io_statement(*u, diag::err::write_read_only, disposition::release);

  const std::size_t payload = items.size();
  if (u->recl_fixed && payload > u->recl_limit)
    fail_io_statement(*u, diag::err::record_overflow, disposition::release);
  const std::size_t size = payload + 2 * length_field_size;

  // Room behind the held records: write those first, then grow if one record needs more.
  if (u->pending.load() + size > u->capacity) {
    if (int rc = flush_pending(*u)) fail_io_statement(*u, rc, disposition::release);
    if (size > u->capacity && !grow_buffer(*u, size))
      fail_io_statement(*u, diag::err::buffer_no_memory, disposition::release);
  }
  const std::size_t start = u->pending.load();
  std::byte* rec = u->buf + start;
  encode_length(rec, static_cast<std::int32_t>(payload), u->order);
  std::memcpy(rec + length_field_size, items.data(), payload);
  if (u->order == byte_order::big && item_size == 2)
    swap_items16(rec + length_field_size, payload / 2);
  encode_length(rec + length_field_size + payload, static_cast<std::int32_t>(payload), u->order);

  // A signal must not land between the first record and the truncation after it (the old
  // tail would stay behind it), nor inside a write that a pipe or socket may split.
  const bool hold_signals = u->truncate_pending || !u->positionable;
  sigset_t all, old;
  if (hold_signals) {
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
  }
  if (!u->buffered) {
    const std::size_t w = write_fully(u->fd, rec, size);
    u->file_offset += w;
    if (w < size) {
      u->sys_errno = errno;
      cut_back_partial(*u, w);
      fail_io_statement(*u, diag::err::write_error, disposition::release);
    }
  } else {
    // The statement has ended: from here on the record is whole and a close may write it.
    u->pending.store(start + size);
    if (u->capacity - (start + size) <= 2 * u->recl_figure) {
      if (int rc = flush_pending(*u)) fail_io_statement(*u, rc, disposition::release);
    }
  }
  if (u->truncate_pending) {
    if (int rc = truncate_once(*u)) fail_io_statement(*u, rc, disposition::release);
  }
  if (hold_signals) sigprocmask(SIG_SETMASK, &old, nullptr);
  ++u->record_count;
  release_unit(*u);
}

}  // namespace recio
