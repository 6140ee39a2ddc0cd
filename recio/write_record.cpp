// Writing one record: built in the record buffer behind the records still held, then written
// at once (default) or held for a larger request (buffered output).
//
// No signal may leave a torn record behind, and none may be kept waiting by a consumer that
// does not read. How each kind of output gets there:
// - a regular file: writes run inside an output section, where a signal waits until the write
//   and what completes it are done (the kernel would stop a write part-way only for a signal
//   whose default action ends the process; every such signal has a handler that waits);
// - a pipe or FIFO: a write of at most PIPE_BUF bytes is all or nothing, so records go out in
//   pieces of whole records that size and a signal is handled while the writer is blocked;
// - anything else (a socket, a terminal): signals are held off around each write.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "diag/diag.h"
#include "recio/recio.h"
#include "recio/recio_impl.h"
#include "recio/record_format.h"
#include "recio/unit.h"

namespace recio {

namespace {

enum class sink { regular, pipe, other };

sink sink_of(const unit_entry& u) noexcept {
  if (u.positionable) return sink::regular;
  return u.pipe ? sink::pipe : sink::other;
}

// Blocks every signal for its lifetime.
class signals_held {
 public:
  signals_held() noexcept {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old_);
  }
  ~signals_held() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  signals_held(const signals_held&) = delete;
  signals_held& operator=(const signals_held&) = delete;

  // The mask from before, for a wait that lets signals through.
  const sigset_t& previous() const noexcept { return old_; }

 private:
  sigset_t old_;
};

// Calls Enter now and Leave at the end of the scope, when `on`.
template <auto Enter, auto Leave>
class scoped_when {
 public:
  explicit scoped_when(bool on) noexcept : on_(on) {
    if (on_) Enter();
  }
  ~scoped_when() {
    if (on_) Leave();
  }
  scoped_when(const scoped_when&) = delete;
  scoped_when& operator=(const scoped_when&) = delete;

 private:
  bool on_;
};

// An output section: a signal that lands inside is handled when the section is left.
using output_section = scoped_when<diag::enter_output_section, diag::leave_output_section>;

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

// After the first record of a connection: cut an existing longer file back to it. When that
// fails the run ends, and the close tries again so that the file ends on this run's records.
status truncate_once(unit_entry& u) noexcept {
  u.truncate_pending = false;
  const status rc = cut_at_position(u);
  u.cut_owed = !rc.ok();
  return rc;
}

}  // namespace

status cut_at_position(unit_entry& u) noexcept {
  const off_t pos = lseek(u.fd, 0, SEEK_CUR);
  if (pos < 0 || ftruncate(u.fd, pos) != 0) {
    const int e = errno;
    // A device such as /dev/null cannot be truncated; a regular file that refuses is a failure.
    struct stat st;
    if (e == EINVAL && ::fstat(u.fd, &st) == 0 && !S_ISREG(st.st_mode)) return {};
    u.sys_errno = e;
    return {diag::err::write_error};
  }
  return {};
}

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

// End of the held record that starts at buf[at], never beyond `to`.
std::size_t record_end(const unit_entry& u, std::size_t at, std::size_t to) noexcept {
  if (to - at < 2 * length_field_size) return to;
  const std::uint64_t next =
      at + 2 * length_field_size + length_magnitude(decode_length(u.buf + at, u.order));
  return next > to ? to : static_cast<std::size_t>(next);
}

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
status write_held(unit_entry& u, std::size_t from, std::size_t to) noexcept {
  while (from < to) {
    const std::size_t piece = std::min(to - from, u.block_size);
    const std::size_t w = write_fully(u.fd, u.buf + from, piece);
    from += w;
    u.file_offset += w;
    if (w < piece) {
      u.sys_errno = errno;
      cut_back_partial(u, from - whole_records_before(u, from));
      return {diag::err::write_error};
    }
  }
  return {};
}

// --- Held records on a pipe ---------------------------------------------------------------------

// The pipe flush under way: buf[0, done) has reached the pipe, and while a piece is in flight
// its write may have returned without being counted yet. A signal's exit sequence reads it.
std::atomic<const unit_entry*> pipe_unit_{nullptr};
std::atomic<std::size_t> pipe_done_{0};
std::atomic<bool> pipe_in_flight_{false};

// The longest run of whole records from `from` that fits in `limit` bytes; at least one.
std::size_t piece_end(const unit_entry& u, std::size_t from, std::size_t to, std::size_t limit) noexcept {
  std::size_t at = record_end(u, from, to);
  while (at < to) {
    const std::size_t next = record_end(u, at, to);
    if (next - from > limit) break;
    at = next;
  }
  return at;
}

// Waits until the pipe takes more. False when a signal is ending the run: the rest is then
// dropped instead of keeping the run waiting for a consumer that may never read.
bool wait_writable(int fd) noexcept {
  // Checked with signals held and waited on with them let through at once (ppoll), so a
  // signal that lands in between still ends the wait.
  const signals_held held;
  if (diag::signal_ending_run()) return false;
  pollfd p{fd, POLLOUT, 0};
  ppoll(&p, 1, nullptr, &held.previous());
  return !diag::signal_ending_run();
}

enum class piece_result { written, dropped, failed };

// The pipe writes of a flush at exit: a SIGPIPE they raise while a handled signal ends the
// run is dropped, as are the records the departed consumer can no longer take.
using exit_pipe_writes = scoped_when<diag::enter_exit_pipe_writes, diag::leave_exit_pipe_writes>;

// One piece of at most PIPE_BUF bytes at exit: the descriptor does not block, and the writer
// waits for room only while no signal is ending the run.
piece_result write_piece_at_exit(int fd, const std::byte* p, std::size_t n) noexcept {
  for (;;) {
    const ssize_t w = ::write(fd, p, n);
    if (w == static_cast<ssize_t>(n)) return piece_result::written;
    if (w >= 0) {  // cannot happen for n <= PIPE_BUF
      errno = EIO;
      return piece_result::failed;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (wait_writable(fd)) continue;
      return piece_result::dropped;
    }
    // The consumer left; a run that a signal ends does not report that as well.
    if (errno == EPIPE && diag::signal_ending_run()) return piece_result::dropped;
    return piece_result::failed;
  }
}

// A piece beyond PIPE_BUF (one record bigger than that) cannot be written atomically: it is
// written with signals held off, blocking, or dropped when a signal is already ending the run.
piece_result write_oversize_piece(const unit_entry& u, const std::byte* p, std::size_t n, bool at_exit) noexcept {
  if (diag::signal_ending_run()) return piece_result::dropped;
  signals_held held;
  const int flags = at_exit ? fcntl(u.fd, F_GETFL) : -1;
  if (flags >= 0) fcntl(u.fd, F_SETFL, flags & ~O_NONBLOCK);
  const std::size_t w = write_fully(u.fd, p, n);
  const int e = errno;
  if (flags >= 0) fcntl(u.fd, F_SETFL, flags | O_NONBLOCK);
  errno = e;
  return w == n ? piece_result::written : piece_result::failed;
}

status flush_pipe(unit_entry& u, std::size_t n) noexcept {
  std::size_t from = 0;
  if (pipe_unit_.load() == &u) {
    // A signal's exit sequence interrupted this unit's flush. The piece in flight may have
    // reached the pipe or not: it and the rest are dropped rather than risk sending it twice.
    from = pipe_in_flight_.load() ? n : pipe_done_.load();
  }
  const bool at_exit = u.closing_at_exit || diag::signal_ending_run();
  // The flag belongs to the open file, which a duplicated standard output shares with the
  // shell and the other commands of the pipeline: it is taken back before returning.
  int blocking_flags = -1;
  if (at_exit) {
    const int flags = fcntl(u.fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK) && fcntl(u.fd, F_SETFL, flags | O_NONBLOCK) == 0)
      blocking_flags = flags;
  }
  pipe_done_.store(from);
  pipe_in_flight_.store(false);
  pipe_unit_.store(&u);
  const std::size_t limit = std::min<std::size_t>(PIPE_BUF, u.block_size);
  status rc;
  const exit_pipe_writes marked(at_exit);
  while (from < n) {
    const std::size_t end = piece_end(u, from, n, limit);
    const std::byte* p = u.buf + from;
    pipe_in_flight_.store(true);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    piece_result r;
    if (end - from > PIPE_BUF) r = write_oversize_piece(u, p, end - from, at_exit);
    else if (at_exit) r = write_piece_at_exit(u.fd, p, end - from);
    else r = write_fully(u.fd, p, end - from) == end - from ? piece_result::written : piece_result::failed;
    if (r != piece_result::written) {
      if (r == piece_result::failed) {
        u.sys_errno = errno;
        rc = {diag::err::write_error};
      }
      break;
    }
    from = end;
    pipe_done_.store(from);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    pipe_in_flight_.store(false);
  }
  u.pending.store(0);
  pipe_unit_.store(nullptr);
  pipe_in_flight_.store(false);
  if (blocking_flags >= 0) {
    const int e = errno;
    fcntl(u.fd, F_SETFL, blocking_flags);
    errno = e;
  }
  return rc;
}

// Held records on a regular file, inside an output section.
status flush_regular(unit_entry& u, std::size_t n) noexcept {
  const output_section section(true);
  status rc;
  if (u.flushing.load()) {
    // A fault's exit sequence interrupted a flush: the file offset tells how much got out.
    u.flushing.store(false);
    const off_t at = lseek(u.fd, 0, SEEK_CUR);
    std::uint64_t done = at < 0 ? 0 : static_cast<std::uint64_t>(at) - u.flush_base;
    if (at < 0 || static_cast<std::uint64_t>(at) < u.flush_base || done > n) done = 0;
    u.file_offset = u.flush_base + done;
    rc = write_held(u, static_cast<std::size_t>(done), n);
  } else {
    u.flush_base = u.file_offset;
    u.flushing.store(true);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    rc = write_held(u, 0, n);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  u.pending.store(0);
  u.flushing.store(false);
  return rc;
}

}  // namespace

status flush_pending(unit_entry& u) noexcept {
  const std::size_t n = u.pending.load();
  if (n == 0) return {};
  switch (sink_of(u)) {
    case sink::regular: return flush_regular(u, n);
    case sink::pipe: return flush_pipe(u, n);
    case sink::other: break;
  }
  signals_held held;  // a socket cannot say how much of an interrupted write got through
  const status rc = write_held(u, 0, n);
  u.pending.store(0);
  return rc;
}

namespace {

void connect_for_writing(unit_entry& u) { connect_data_unit(u, true); }

// Room for a record of `size` bytes behind the held records: those are written first, and the
// buffer grows when one record needs more. Inline: a failure's report names the statement.
[[gnu::always_inline]] inline void make_room(unit_entry& u, std::size_t size) {
  if (u.pending.load() + size <= u.capacity) return;
  if (const status rc = flush_pending(u); !rc.ok()) fail_io_statement(u, rc.error, disposition::release);
  if (size > u.capacity && !grow_buffer(u, size))
    fail_io_statement(u, diag::err::buffer_no_memory, disposition::release);
}

// Lays out the record at `rec`: length field, items in the unit's byte order, length field.
void encode_record(const unit_entry& u, std::byte* rec, std::span<const std::byte> items,
                   std::size_t item_size) noexcept {
  const std::size_t payload = items.size();
  encode_length(rec, static_cast<std::int32_t>(payload), u.order);
  std::memcpy(rec + length_field_size, items.data(), payload);
  if (u.order == byte_order::big && item_size == 2)
    swap_items16(rec + length_field_size, payload / 2);
  encode_length(rec + length_field_size + payload, static_cast<std::int32_t>(payload), u.order);
}

// Whether an unbuffered write of `size` bytes could be torn by a signal: any write to a socket
// or terminal, and a write to a pipe beyond what the pipe takes at once. A regular file's
// write runs in an output section instead; held records are guarded by flush_pending.
bool needs_signals_held(const unit_entry& u, std::size_t size) noexcept {
  if (u.buffered || u.positionable) return false;
  return sink_of(u) == sink::other || size > PIPE_BUF;
}

// Sends the record at buf[start, start + size) on its way: written now, or (buffered output)
// held, with the held records written once the buffer is nearly full. Returns 0 or 38.
status emit_record(unit_entry& u, std::size_t start, std::size_t size) noexcept {
  if (u.buffered) {
    // The statement has ended: from here on the record is whole and a close may write it.
    u.pending.store(start + size);
    if (u.capacity - (start + size) <= 2 * u.recl_figure) return flush_pending(u);
    return {};
  }
  const std::size_t w = write_fully(u.fd, u.buf + start, size);
  u.file_offset += w;
  if (w == size) return {};
  u.sys_errno = errno;
  cut_back_partial(u, w);
  return {diag::err::write_error};
}

}  // namespace

void write_record(int unit_number, std::span<const std::byte> items, std::size_t item_size) {
  unit_entry& u = begin_statement(unit_number, connect_for_writing);
  if (u.read_only) fail_io_statement(u, diag::err::write_read_only, disposition::release);
  if (u.recl_fixed && items.size() > u.recl_limit)
    fail_io_statement(u, diag::err::record_overflow, disposition::release);

  const std::size_t size = items.size() + 2 * length_field_size;
  make_room(u, size);
  const std::size_t start = u.pending.load();
  encode_record(u, u.buf + start, items, item_size);

  std::optional<signals_held> held;  // kept through a failure's report
  if (needs_signals_held(u, size)) held.emplace();
  status rc;
  {
    // The section also keeps a signal from landing between the first record and the
    // truncation after it, which would leave the old tail of the file behind it.
    const output_section section(u.positionable);
    rc = emit_record(u, start, size);
    if (rc.ok() && u.truncate_pending) rc = truncate_once(u);
  }  // a signal whose default action ends the process ends it here, before any report
  if (!rc.ok()) fail_io_statement(u, rc.error, disposition::release);
}

}  // namespace recio
