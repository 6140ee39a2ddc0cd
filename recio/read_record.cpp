// Reading one record: buffered refills of the record buffer, or streaming for records
// longer than the block size.
#include <sys/stat.h>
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

using diag::err::end_of_file;
using diag::err::read_error;

ssize_t read_once(int fd, std::byte* p, std::size_t n) noexcept {
  ssize_t r;
  do r = ::read(fd, p, n);
  while (r < 0 && errno == EINTR);
  return r;
}

// One refill: move the unread bytes to the front and ask for the free space, in block-size
// pieces that go on only while each one comes back complete. Returns the bytes added, or -1.
ssize_t refill(unit_entry& u) noexcept {
  if (u.unread && u.cursor) std::memmove(u.buf, u.buf + u.cursor, u.unread);
  u.cursor = 0;
  std::size_t free_space = u.capacity - u.unread;
  std::size_t added = 0;
  while (free_space > 0) {
    const std::size_t ask = std::min(free_space, u.block_size);
    const ssize_t r = read_once(u.fd, u.buf + u.unread, ask);
    if (r < 0) {
      if (added) break;  // keep what came; the next refill sees the error again
      u.sys_errno = errno;
      return -1;
    }
    u.unread += static_cast<std::size_t>(r);
    added += static_cast<std::size_t>(r);
    free_space -= static_cast<std::size_t>(r);
    if (static_cast<std::size_t>(r) < ask) break;
  }
  return static_cast<ssize_t>(added);
}

status refill_outcome(ssize_t r) noexcept {
  if (r < 0) return {read_error};
  if (r == 0) return {end_of_file};
  return {};
}

// The end of the data on a pipe: nothing of a record yet is the end of the file, anything
// else a record cut short.
status ended_early(bool in_record) noexcept { return {in_record ? read_error : end_of_file}; }

// A pipe hands over whatever its writer has put in so far: read until `need` bytes are
// unread, never asking for more than the free space or the block size, and never waiting for
// bytes beyond those needed.
status fill_from_pipe(unit_entry& u, std::size_t need, bool in_record) noexcept {
  if (u.unread && u.cursor) std::memmove(u.buf, u.buf + u.cursor, u.unread);
  u.cursor = 0;
  while (u.unread < need) {
    const std::size_t ask = std::min(u.capacity - u.unread, u.block_size);
    const ssize_t r = read_once(u.fd, u.buf + u.unread, ask);
    if (r < 0) {
      u.sys_errno = errno;
      return {read_error};
    }
    if (r == 0) return ended_early(in_record);
    u.unread += static_cast<std::size_t>(r);
  }
  return {};
}

// Makes `need` bytes unread if the unit can: on a file, with one refill (the caller judges a
// shortfall); on a pipe, with as many reads as it takes.
status fill(unit_entry& u, std::size_t need, bool in_record) noexcept {
  if (!u.positionable) return fill_from_pipe(u, need, in_record);
  return refill_outcome(refill(u));
}

// Bytes of a regular file after its offset, or -1 when that cannot be known.
std::int64_t bytes_after_offset(const unit_entry& u) noexcept {
  struct stat st;
  if (!u.positionable || fstat(u.fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  const off_t at = lseek(u.fd, 0, SEEK_CUR);
  if (at < 0 || st.st_size < at) return -1;
  return st.st_size - at;
}

// Whether a file could still hold the rest of a subrecord of `whole` bytes. A length field
// read from a short file must not make the buffer grow to gigabytes.
bool could_hold(const unit_entry& u, std::uint64_t whole) noexcept {
  const std::int64_t rest = bytes_after_offset(u);
  return rest < 0 || u.unread + static_cast<std::uint64_t>(rest) >= whole;
}

// Fetches the next subrecord's leading length field and makes its payload available:
// whole in the buffer, or (streaming) partly in the buffer and the rest in the file.
// `in_record`: a continuation of a record whose bytes have begun to arrive.
status fetch_subrecord(unit_entry& u, bool in_record) noexcept {
  if (u.unread < length_field_size) {
    if (status o = fill(u, length_field_size, in_record); o.error) return o;
    if (u.unread < length_field_size) return {end_of_file};
  }
  const std::int32_t field = decode_length(u.buf + u.cursor, u.order);
  const std::uint64_t size = length_magnitude(field);
  u.continued = field < 0;
  u.sub_remaining = size;
  u.streaming = size > u.block_size && !u.buffered;
  if (!u.streaming) {
    const std::uint64_t whole = size + 2 * length_field_size;
    if (u.unread < whole) {
      if (u.capacity < whole) {
        // The file ends inside this subrecord: bytes after those buffered make it a record
        // cut short, none an input that simply ended. No read is needed to tell.
        if (!could_hold(u, whole)) return {bytes_after_offset(u) > 0 ? read_error : end_of_file};
        // Room for the subrecord and the next one's length field, read in the same refill.
        const std::uint64_t room = whole + length_field_size;
        if (!grow_buffer(u, static_cast<std::size_t>(room))) return {diag::err::buffer_no_memory};
      }
      if (status o = fill(u, static_cast<std::size_t>(whole), true); o.error) return o;
      if (u.unread < whole) return {read_error};
    }
    if (size == 1 && u.buf[u.cursor + length_field_size] == end_of_file_mark) return {end_of_file};
  }
  u.cursor += length_field_size;
  u.unread -= length_field_size;
  return {};
}

// Takes n bytes of the current subrecord: buffered bytes first, then (streaming) direct reads.
// A file gives each piece in one request; a pipe may take several.
status take_payload(unit_entry& u, std::byte* dst, std::size_t n) noexcept {
  const std::size_t from_buffer = std::min(n, u.unread);
  std::memcpy(dst, u.buf + u.cursor, from_buffer);
  u.cursor += from_buffer;
  u.unread -= from_buffer;
  u.sub_remaining -= from_buffer;
  dst += from_buffer;
  n -= from_buffer;
  while (n > 0) {  // only when streaming: the rest comes straight from the file
    const std::size_t ask = std::min(n, u.block_size);
    const ssize_t r = read_once(u.fd, dst, ask);
    if (r < 0) {
      u.sys_errno = errno;
      return {read_error};
    }
    if (r == 0) return u.positionable ? status{end_of_file} : ended_early(true);
    u.sub_remaining -= static_cast<std::size_t>(r);
    if (static_cast<std::size_t>(r) < ask && u.positionable) return {read_error};
    dst += r;
    n -= static_cast<std::size_t>(r);
  }
  return {};
}

// Skips n bytes: buffered ones, then by seeking (or reading, on a pipe).
status skip_bytes(unit_entry& u, std::uint64_t n) noexcept {
  const std::size_t from_buffer = static_cast<std::size_t>(std::min<std::uint64_t>(n, u.unread));
  u.cursor += from_buffer;
  u.unread -= from_buffer;
  n -= from_buffer;
  if (n == 0) return {};
  if (u.positionable) {
    if (lseek(u.fd, static_cast<off_t>(n), SEEK_CUR) < 0) {
      u.sys_errno = errno;
      return {read_error};
    }
    return {};
  }
  while (n > 0) {  // a pipe cannot seek: read into the buffer and drop it
    const std::size_t ask =
        static_cast<std::size_t>(std::min<std::uint64_t>(n, std::min(u.capacity, u.block_size)));
    const ssize_t r = read_once(u.fd, u.buf, ask);
    if (r < 0) {
      u.sys_errno = errno;
      return {read_error};
    }
    if (r == 0) return ended_early(true);
    n -= static_cast<std::uint64_t>(r);
  }
  u.cursor = 0;
  return {};
}

// Moves the record's payload into the items; a record with fewer bytes is error 67.
status transfer_items(unit_entry& u, std::span<std::byte> items) noexcept {
  if (status o = fetch_subrecord(u, false); o.error) return o;
  std::size_t got = 0;
  for (;;) {
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(items.size() - got, u.sub_remaining));
    if (status o = take_payload(u, items.data() + got, take); o.error) return o;
    got += take;
    if (got == items.size()) return {};
    if (!u.continued) return {diag::err::too_much_data};
    if (status o = skip_bytes(u, length_field_size); o.error) return o;
    if (status o = fetch_subrecord(u, true); o.error) return o;
  }
}

// Skips what the items did not take: the rest of this subrecord and every continuation.
status skip_rest_of_record(unit_entry& u) noexcept {
  for (;;) {
    if (status o = skip_bytes(u, u.sub_remaining + length_field_size); o.error) return o;
    u.sub_remaining = 0;
    if (!u.continued) return {};
    if (status o = fetch_subrecord(u, true); o.error) return o;
  }
}

void connect_for_reading(unit_entry& u) { connect_data_unit(u, false); }

}  // namespace

status read_next_record(unit_entry& u, std::span<std::byte> items, std::size_t item_size) noexcept {
  status o = transfer_items(u, items);
  if (u.order == byte_order::big && item_size == 2) swap_items16(items.data(), items.size() / 2);
  if (o.ok()) o = skip_rest_of_record(u);
  u.streaming = false;
  return o;
}

void read_record(int unit_number, std::span<std::byte> items, std::size_t item_size) {
  unit_entry& u = begin_statement(unit_number, connect_for_reading);
  if (const status r = read_next_record(u, items, item_size); !r.ok())
    fail_io_statement(u, r.error, disposition::release);
}

}  // namespace recio
