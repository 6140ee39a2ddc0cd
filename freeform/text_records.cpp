// Reading text records without taking more from the descriptor than the source allows.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "diag/diag.h"
#include "freeform/text_records_impl.h"

namespace freeform::detail {

text_io_ops text_io = {::read, ::lseek, recio::grow_buffer};

namespace {
constexpr std::size_t min_capacity = 64;
}  // namespace

bool text_records::double_buffer() noexcept {
  return text_io.grow(u_, std::max(u_.capacity * 2, min_capacity));
}

// One request for n bytes at buffer offset `at`, in pieces of at most the block size that go
// on only while each piece comes back full.
status text_records::request(std::size_t at, std::size_t n, std::size_t& got) noexcept {
  const std::size_t block = std::max<std::size_t>(u_.block_size, 1);
  got = 0;
  while (got < n) {
    const std::size_t piece = std::min(n - got, block);
    const ssize_t r = text_io.read(u_.fd, u_.buf + at + got, piece);
    if (r < 0) {
      if (errno == EINTR) continue;
      u_.sys_errno = errno;
      return {diag::err::read_error};
    }
    got += static_cast<std::size_t>(r);
    if (static_cast<std::size_t>(r) < piece) break;
  }
  return {};
}

// A pipe or terminal holds what later readers of the same stream should get: one byte per
// read so the descriptor never gives up a byte past the LF.
status text_records::read_bytewise() noexcept {
  u_.cursor = u_.unread = 0;
  start_ = size_ = 0;
  for (;;) {
    if (size_ == u_.capacity && !double_buffer()) return {diag::err::buffer_no_memory};
    const ssize_t r = text_io.read(u_.fd, u_.buf + size_, 1);
    if (r < 0) {
      if (errno == EINTR) continue;
      u_.sys_errno = errno;
      return {diag::err::read_error};
    }
    if (r == 0) return {size_ == 0 ? diag::err::end_of_file : 0};
    if (static_cast<char>(u_.buf[size_]) == '\n') return {};
    ++size_;
  }
}

// Block reads. A seekable standard input is moved back to just past the LF; a named file
// keeps the bytes past the LF in the buffer for the next record. Only from a regular file
// does a short read mean the data has ended.
status text_records::read_blocks(bool seek_back, bool short_read_ends) noexcept {
  char* const base = reinterpret_cast<char*>(u_.buf);
  if (u_.unread > 0) {  // read-ahead first
    const char* b = base + u_.cursor;
    if (const void* lf = std::memchr(b, '\n', u_.unread)) {
      start_ = u_.cursor;
      size_ = static_cast<std::size_t>(static_cast<const char*>(lf) - b);
      u_.cursor += size_ + 1;
      u_.unread -= size_ + 1;
      return {};
    }
    std::memmove(base, b, u_.unread);
  }
  start_ = 0;
  size_ = u_.unread;
  u_.cursor = u_.unread = 0;
  for (;;) {
    if (size_ == u_.capacity && !double_buffer()) return {diag::err::buffer_no_memory};
    char* const fresh = reinterpret_cast<char*>(u_.buf) + size_;
    const std::size_t asked = u_.capacity - size_;
    std::size_t got = 0;
    if (const status e = request(size_, asked, got); !e.ok()) return e;
    if (const void* lf = std::memchr(fresh, '\n', got)) {
      const std::size_t end = size_ + static_cast<std::size_t>(static_cast<const char*>(lf) - fresh);
      const std::size_t surplus = size_ + got - (end + 1);
      size_ = end;
      if (!seek_back) {
        u_.cursor = end + 1;
        u_.unread = surplus;
      } else if (surplus > 0 &&
                 text_io.seek(u_.fd, -static_cast<off_t>(surplus), SEEK_CUR) < 0) {
        u_.sys_errno = errno;
        return {diag::err::read_error};
      }
      return {};
    }
    size_ += got;
    if (got == 0) return {size_ == 0 ? diag::err::end_of_file : 0};
    if (got < asked && short_read_ends) return {};  // ends the record as if an LF followed
  }
}

status text_records::next() noexcept {
  status e;
  switch (src_) {
    case record_source::stdin_stream: e = read_bytewise(); break;
    case record_source::stdin_seekable: e = read_blocks(true, true); break;
    case record_source::named_file: e = read_blocks(false, true); break;
    case record_source::named_stream: e = read_blocks(false, false); break;
  }
  if (!e.ok()) return e;
  const char* d = data();
  if (size_ > 0 && d[size_ - 1] == '\r') --size_;
  if (size_ == 1 && static_cast<std::byte>(d[0]) == recio::end_of_file_mark)
    return {diag::err::end_of_file};
  return {};
}

}  // namespace freeform::detail
