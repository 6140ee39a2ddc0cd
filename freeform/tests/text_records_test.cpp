// Text records from the three kinds of source: what each record holds, how much is taken
// from the descriptor, and the read, seek and growth failures.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "freeform/tests/unit_fixture.h"
#include "freeform/text_records_impl.h"

namespace {

using freeform::detail::record_source;
using freeform::detail::text_io;
using freeform::detail::text_io_ops;
using freeform::detail::text_records;
using freeform_test::file_with;
using freeform_test::pipe_with;
using freeform_test::unit_fixture;

// The expected codes are plain numbers, separate from the diag::err constants the reader returns,
// so a changed constant fails these tests instead of passing unnoticed.
constexpr int end_of_file = 24, read_error = 39, no_buffer = 98;

// Restores the real system calls when a test that swapped some of them ends.
struct io_swap {
  // The table is copied when the guard is constructed, so the guard must be declared before any
  // text_io entry is replaced. The destructor also runs when an ASSERT leaves the test early, so a
  // fake call cannot leak into the next test.
  text_io_ops saved = text_io;
  ~io_swap() { text_io = saved; }
};

// Read requests seen by the counting seam.
std::vector<std::size_t> requests;
// Logs the size asked for, not the size returned, and then does the real read, so a read that
// meets the end of the data is logged too.
ssize_t counting_read(int fd, void* b, std::size_t n) {
  requests.push_back(n);
  return ::read(fd, b, n);
}

// These two sources get a pipe. The other two need a real file: stdin_seekable must be able to
// seek back, and named_file takes a short read as the end of the data.
bool pipe_source(record_source src) {
  return src == record_source::stdin_stream || src == record_source::named_stream;
}

// The caller owns the descriptor; the tests hand it to a unit_fixture, which closes it.
int source_fd(record_source src, const std::string& text) {
  return pipe_source(src) ? pipe_with(text) : file_with(text);
}

const char* source_name(record_source src) {
  switch (src) {
    case record_source::stdin_stream: return "stream";
    case record_source::stdin_seekable: return "seekable";
    case record_source::named_file: return "named file";
    case record_source::named_stream: return "named stream";
  }
  // Reached only by a value outside the enumeration, since the switch names each enumerator.
  return "?";
}

constexpr record_source all_sources[] = {record_source::stdin_stream, record_source::stdin_seekable,
                                         record_source::named_file, record_source::named_stream};

// The records expected in order, then the error of the one call made after them.
struct split_case {
  std::string input;
  std::vector<std::string> records;  // then error `last`
  int last;
};

// The CR is removed before the 0x1A test, so 0x1A CR LF ends the data while a longer record
// containing 0x1A is ordinary text. In "\r\n\r" the final CR is an unterminated line of one byte:
// it counts as a record and becomes empty once the CR goes, whereas empty input gives 24 at once.
const split_case split_cases[] = {
    // input                     records               then
    {"a\nbc\n", {"a", "bc"}, end_of_file},
    {"abc", {"abc"}, end_of_file},                // the last line needs no LF
    {"", {}, end_of_file},
    {"\n\n", {"", ""}, end_of_file},
    {"a\r\nb\r\n", {"a", "b"}, end_of_file},      // one CR before the LF is removed
    {"a\r\r\n", {"a\r"}, end_of_file},            // a second one stays
    {"\r\n\r", {"", ""}, end_of_file},
    {"a\rb\n", {"a\rb"}, end_of_file},
    {"\x1A\nmore\n", {}, end_of_file},            // the 0x1A record ends the data
    {"x\n\x1A\r\nmore\n", {"x"}, end_of_file},
    {"\x1A", {}, end_of_file},
    {"x\x1A\n\x1A\x1A\n", {"x\x1A", "\x1A\x1A"}, end_of_file},
};

TEST(text_records, splits_lines_the_same_from_every_source) {
  for (record_source src : all_sources) {
    for (const auto& c : split_cases) {
      unit_fixture f(source_fd(src, c.input));
      text_records r(f.u, src);
      for (const auto& want : c.records) {
        ASSERT_EQ(r.next().error, 0) << source_name(src) << " input " << testing::PrintToString(c.input);
        EXPECT_EQ(std::string(r.data(), r.size()), want)
            << source_name(src) << " input " << testing::PrintToString(c.input);
      }
      EXPECT_EQ(r.next().error, c.last) << source_name(src) << " input " << testing::PrintToString(c.input);
    }
  }
}

TEST(text_records, stream_takes_one_byte_per_read_and_nothing_past_the_lf) {
  io_swap swap;
  text_io.read = counting_read;
  // The log is a global that outlives each test, so it is emptied before counting starts.
  requests.clear();
  unit_fixture f(pipe_with("0.5 0.25\nsecond line\n"));
  text_records r(f.u, record_source::stdin_stream);
  ASSERT_EQ(r.next().error, 0);
  EXPECT_EQ(std::string(r.data(), r.size()), "0.5 0.25");
  // Eight characters and the LF make nine reads of one byte each.
  EXPECT_EQ(requests, std::vector<std::size_t>(9, 1));
  EXPECT_EQ(freeform_test::drain(f.u.fd), "second line\n");
}

TEST(text_records, socket_stream_leaves_the_rest_unread) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // The peer end is closed after this write, so the later drain meets the end of the data instead
  // of waiting for more.
  freeform_test::write_all(sv[1], "1\n2\n");
  ::close(sv[1]);
  unit_fixture f(sv[0]);
  text_records r(f.u, record_source::stdin_stream);
  ASSERT_EQ(r.next().error, 0);
  EXPECT_EQ(std::string(r.data(), r.size()), "1");
  EXPECT_EQ(freeform_test::drain(f.u.fd), "2\n");
}

TEST(text_records, seekable_input_is_left_just_after_each_record) {
  unit_fixture f(file_with("first\nsecond\nlast"));
  text_records r(f.u, record_source::stdin_seekable);
  ASSERT_EQ(r.next().error, 0);
  EXPECT_EQ(std::string(r.data(), r.size()), "first");
  // The first request takes all 17 bytes; 11 of them lie past the LF, and seeking back by 11 gives
  // 6.
  EXPECT_EQ(::lseek(f.u.fd, 0, SEEK_CUR), 6);
  EXPECT_EQ(f.u.unread, 0u);  // nothing kept for the next record
  ASSERT_EQ(r.next().error, 0);
  EXPECT_EQ(std::string(r.data(), r.size()), "second");
  EXPECT_EQ(::lseek(f.u.fd, 0, SEEK_CUR), 13);
  ASSERT_EQ(r.next().error, 0);
  EXPECT_EQ(std::string(r.data(), r.size()), "last");
  // The last line has no LF, so there is no surplus and no seek; the offset stays at the end of
  // the file.
  EXPECT_EQ(::lseek(f.u.fd, 0, SEEK_CUR), 17);
}

TEST(text_records, named_file_keeps_its_read_ahead_in_the_buffer) {
  io_swap swap;
  text_io.read = counting_read;
  requests.clear();
  unit_fixture f(file_with("first\nsecond\n"));
  text_records r(f.u, record_source::named_file);
  ASSERT_EQ(r.next().error, 0);
  EXPECT_EQ(std::string(r.data(), r.size()), "first");
  // The first request took all 13 bytes, and "first" with its LF used 6 of them.
  EXPECT_EQ(f.u.unread, 7u);
  EXPECT_EQ(::lseek(f.u.fd, 0, SEEK_CUR), 13);  // no seek back
  const std::size_t reads = requests.size();
  ASSERT_EQ(r.next().error, 0);
  EXPECT_EQ(std::string(r.data(), r.size()), "second");
  EXPECT_EQ(requests.size(), reads);  // served from the buffer
  EXPECT_EQ(f.u.unread, 0u);
}

// A writer that hands over its data in pieces: each read returns at most the rest of the
// current piece, as a pipe does when the next piece has not been written yet.
std::vector<std::string> pieces;
std::size_t piece_index = 0, piece_offset = 0;
ssize_t piecewise_read(int, void* b, std::size_t n) {
  // Zero means the end of the data. An empty piece also returns zero, but only once, because the
  // index then moves on to the next piece.
  if (piece_index == pieces.size()) return 0;
  const std::string& p = pieces[piece_index];
  const std::size_t k = std::min(n, p.size() - piece_offset);
  std::memcpy(b, p.data() + piece_offset, k);
  piece_offset += k;
  if (piece_offset == p.size()) {
    ++piece_index;
    piece_offset = 0;
  }
  return static_cast<ssize_t>(k);
}

// Both sources run the same reader code and differ only in whether a short read ends the record.
// With "1.5" then "E+3 2\n", the stream joins the pieces into one record, while the regular file
// yields two.
TEST(text_records, a_stream_record_ends_at_lf_or_the_end_never_at_a_short_read) {
  struct piece_case {
    std::vector<std::string> pieces;
    std::vector<std::string> stream_records;   // named_stream
    std::vector<std::string> regular_records;  // named_file: a short read is the file's end
  };
  const piece_case cases[] = {
      // pieces                        stream records          regular-file records
      {{"1.5", "E+3 2\n"},           {"1.5E+3 2"},            {"1.5", "E+3 2"}},
      {{"0.", "5 0.25"},              {"0.5 0.25"},            {"0.", "5 0.25"}},
      {{"0.5 0", ".25\nnext\n"},      {"0.5 0.25", "next"},    {"0.5 0", ".25", "next"}},
      {{"a", "b\r", "\nc"},            {"ab", "c"},             {"a", "b", "", "c"}},
      {{"x\n", "y", "z\n"},            {"x", "yz"},             {"x", "y", "z"}},
      {{"ab", "", "cd\n"},            {"ab", "cd"},            {"ab"}},  // "": the end of data
  };
  for (const auto& c : cases) {
    for (record_source src : {record_source::named_stream, record_source::named_file}) {
      io_swap swap;
      text_io.read = piecewise_read;
      pieces = c.pieces;
      piece_index = piece_offset = 0;
      // No descriptor is needed: the fake read ignores it, the named sources do not seek, and the
      // fixture does not close a negative one.
      unit_fixture f(-1);
      text_records r(f.u, src);
      const auto& want = src == record_source::named_stream ? c.stream_records : c.regular_records;
      const std::string row = source_name(src) + std::string(" ") + testing::PrintToString(c.pieces);
      for (const auto& rec : want) {
        ASSERT_EQ(r.next().error, 0) << row;
        EXPECT_EQ(std::string(r.data(), r.size()), rec) << row;
      }
      EXPECT_EQ(r.next().error, end_of_file) << row;
    }
  }
}

TEST(text_records, long_lines_double_the_buffer_without_limit) {
  const std::string line(100000, '7');
  for (record_source src : all_sources) {
    const std::string text = line + "\nnext\n";
    // The pipe is enlarged to hold the whole text.
    int fd;
    if (pipe_source(src)) {
      int p[2];
      ASSERT_EQ(::pipe(p), 0);
      // The text is 100006 bytes, more than the usual 64 KiB pipe, and it is written before
      // anything reads. Without the larger pipe the write would block forever. On success the call
      // returns the capacity actually set.
      ASSERT_GE(::fcntl(p[1], F_SETPIPE_SZ, 1 << 20), static_cast<int>(text.size()));
      freeform_test::write_all(p[1], text);
      ::close(p[1]);
      fd = p[0];
    } else {
      fd = file_with(text);
    }
    // Starting at 64 bytes, eleven doublings reach 131072, the first such size that holds the
    // 100000-byte line. The 4096-byte block also splits the larger requests into many reads.
    unit_fixture f(fd, 64, 4096);
    text_records r(f.u, src);
    ASSERT_EQ(r.next().error, 0) << source_name(src);
    EXPECT_EQ(std::string(r.data(), r.size()), line) << source_name(src);
    EXPECT_GE(f.u.capacity, line.size()) << source_name(src);
    ASSERT_EQ(r.next().error, 0) << source_name(src);
    EXPECT_EQ(std::string(r.data(), r.size()), "next") << source_name(src);
  }
}

TEST(text_records, requests_are_split_into_blocks_while_each_comes_back_full) {
  io_swap swap;
  text_io.read = counting_read;
  requests.clear();
  // The file has 25 bytes: 20 characters, the LF and "rest". The LF is searched for only after the
  // whole 64-byte request has finished, so reading goes on past it.
  unit_fixture f(file_with("0123456789abcdefghij\nrest"), 64, 8);
  text_records r(f.u, record_source::stdin_seekable);
  ASSERT_EQ(r.next().error, 0);
  EXPECT_EQ(std::string(r.data(), r.size()), "0123456789abcdefghij");
  // 64 bytes asked: 8 + 8 + 8 + 1 (short, the file ends), then the seek back.
  EXPECT_EQ(requests, (std::vector<std::size_t>{8, 8, 8, 8}));
  // Four bytes beyond the LF were taken, so the seek goes from 25 back to 21.
  EXPECT_EQ(::lseek(f.u.fd, 0, SEEK_CUR), 21);
}

// Sets errno as a real failed call would, because the reader copies it into sys_errno.
ssize_t failing_read(int, void*, std::size_t) {
  errno = EIO;
  return -1;
}
off_t failing_seek(int, off_t, int) {
  errno = ESPIPE;
  return -1;
}
// Must be noexcept to convert to the pointer type in text_io_ops. It leaves errno alone, as the
// reader reports this failure without a system error number.
bool failing_grow(recio::unit_entry&, std::size_t) noexcept { return false; }

int interrupted_once = 0;
// Fails only on the first call after the counter is reset, so a reader that retries gets the real
// data.
ssize_t interrupted_read(int fd, void* b, std::size_t n) {
  if (interrupted_once++ == 0) {
    errno = EINTR;
    return -1;
  }
  return ::read(fd, b, n);
}

TEST(text_records, failures_give_their_error_numbers) {
  for (record_source src : all_sources) {
    {
      io_swap swap;
      text_io.read = failing_read;
      unit_fixture f(source_fd(src, "1\n"));
      text_records r(f.u, src);
      EXPECT_EQ(r.next().error, read_error) << source_name(src);
      EXPECT_EQ(f.u.sys_errno, EIO) << source_name(src);
    }
    {
      io_swap swap;
      text_io.grow = failing_grow;
      // A line of 100 bytes fills the 64-byte buffer before any LF is seen, which forces the
      // growth that fails.
      unit_fixture f(source_fd(src, std::string(100, 'x') + "\n"), 64);
      text_records r(f.u, src);
      EXPECT_EQ(r.next().error, no_buffer) << source_name(src);
      EXPECT_EQ(f.u.sys_errno, 0) << source_name(src);
    }
    {
      io_swap swap;
      text_io.read = interrupted_read;
      interrupted_once = 0;
      unit_fixture f(source_fd(src, "12\n"));
      text_records r(f.u, src);
      EXPECT_EQ(r.next().error, 0) << source_name(src);  // an interrupted read is retried
      EXPECT_EQ(std::string(r.data(), r.size()), "12") << source_name(src);
    }
  }
  {  // a descriptor open for writing only: the real read call fails
    char path[] = "/tmp/freeform_wronly.XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    // Opening through /proc gives a second, write-only descriptor for the file already unlinked.
    // It has to happen while the first descriptor is still open, since the path names that one.
    const int wfd = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY);
    ::close(fd);
    ASSERT_GE(wfd, 0);
    unit_fixture f(wfd);
    text_records r(f.u, record_source::stdin_seekable);
    EXPECT_EQ(r.next().error, read_error);
    EXPECT_EQ(f.u.sys_errno, EBADF);
  }
  {  // the seek back on a seekable standard input
    io_swap swap;
    text_io.seek = failing_seek;
    // The second line matters: its two bytes are the surplus that makes the reader seek. With
    // "1\n" alone no seek would happen and the call would succeed.
    unit_fixture f(file_with("1\n2\n"));
    text_records r(f.u, record_source::stdin_seekable);
    // The record was found, but next still reports an error, because the descriptor could not be
    // put back just after the LF.
    EXPECT_EQ(r.next().error, read_error);
    EXPECT_EQ(f.u.sys_errno, ESPIPE);
  }
}

}  // namespace
