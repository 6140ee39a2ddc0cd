// record_reader beyond the records themselves (read_record_table_test compares those with
// read_record): opening fails with the number gridblend's first read ends with, and silently;
// seeking and the end of the data, on which the Python package tells a file's end from a cut.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fifo_feeder.h"
#include "record_files.h"
#include "recio/recio.h"
#include "recio/record_reader.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::record_of;

// Numbers expected back in .error from read and seek. A file's proper end and a cut record both
// give 24, so at_end has to tell those two apart.
constexpr int end_of_file = 24, read_error = 39, too_much_data = 67;
constexpr std::size_t record_bytes = 608;  // a record of 300 items with its two length fields
// Written to standard error by the child between its two halves. Anything record_reader wrote
// there would come before it, and the check for this text at position 0 would fail.
const std::string reader_done = "record_reader done\n";

// Different seeds give different records, so a record read from the wrong place shows. With 300
// items, seed 1 runs from 1000 down to 1000 - 299 * 41 = -11259, within 16 bits.
std::vector<std::int16_t> values(int n, int seed) {
  std::vector<std::int16_t> v;
  for (int i = 0; i < n; ++i) v.push_back(static_cast<std::int16_t>(seed * 1000 - i * 41));
  return v;
}

// The payload alone, in the machine's own byte order and without length fields, which is the form
// read leaves in its buffer.
std::string items_of(const std::vector<std::int16_t>& v) {
  std::string s(v.size() * 2, '\0');
  std::memcpy(s.data(), v.data(), s.size());
  return s;
}

// Root opens a file whatever its mode bits say, so the row about read permission needs this. The
// user id goes last: once it is given up, the process may no longer change its groups or group id.
// A failed step aborts rather than letting the row run with the wrong rights.
void drop_to_nobody() {
  if (::geteuid() != 0) return;  // already without the power to read any file
  if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) std::abort();
}

class record_reader_test : public testing::Test {
 protected:
  const fs::path dir = testsupport::make_test_dir("record_reader");
};

// In a child: record_reader opens the name (its number and errno go to the side channel), then
// gridblend's read_record reads unit 1 of that name, which ends the child with its number.
TEST_F(record_reader_test, open_fails_with_gridblends_number_and_writes_nothing) {
  // Also serves as a path component: plain.dat/x makes the system answer ENOTDIR, because
  // plain.dat is no directory.
  const fs::path plain = dir / "plain.dat";
  testsupport::write_file(plain, record_of(values(300, 1)));
  const fs::path unreadable = dir / "unreadable.dat";
  testsupport::write_file(unreadable, record_of(values(300, 1)));
  fs::permissions(unreadable, fs::perms::none);
  const fs::path locked = dir / "locked.dat";
  testsupport::write_file(locked, record_of(values(300, 1)));

  // status is checked twice, as the number from record_reader and as the exit status that
  // read_record leaves. sys_errno concerns record_reader alone; a row with 0 expects no system
  // error number.
  const struct {
    const char* what;
    std::string name;
    bool unprivileged;
    int status;
    int sys_errno;
  } cases[] = {
      // what                       name                                unprivileged status sys_errno
      {"no such file",              (dir / "absent.dat").string(),      false,       29,    ENOENT},
      {"a directory",               dir.string(),                       false,       30,    EISDIR},
      {"no read permission",        unreadable.string(),                true,        9,     EACCES},
      {"empty name",                "",                                 false,       43,    0},
      {"blank name",                "   ",                              false,       43,    0},
      {"below a regular file",      (plain / "x").string(),             false,       43,    ENOTDIR},
      {"name too long",             "/" + std::string(5000, 'n'),       false,       43,    0},
      {"written by another run",    locked.string(),                    false,       30,    EWOULDBLOCK},
  };
  // Another run writing the file holds an exclusive lock on its own open file.
  const int writer = ::open(locked.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // The lock belongs to the open file, not to the process, so an open of the same name in the
  // child conflicts with it. It stays held until the loop is over, as both halves of the child
  // must meet it.
  ASSERT_EQ(::flock(writer, LOCK_EX | LOCK_NB), 0);
  for (const auto& c : cases) {
    // The child's lambda captures nothing, so the row reaches it through statics. They are
    // assigned in the loop because a static's initialiser would run for the first row only.
    static const char* name;
    static bool unprivileged;
    name = c.name.c_str();
    unprivileged = c.unprivileged;
    const testsupport::child_result r = testsupport::run_child(
        {{"FORT1", c.name}, {"FOR_DISABLE_STACK_TRACE", "1"}}, [] {
          if (unprivileged) drop_to_nobody();
          {
            recio::record_reader reader;
            const int status = reader.open(name, recio::byte_order::native).error;
            testsupport::note(std::to_string(status) + " " + std::to_string(reader.system_errno()));
          }
          (void)!::write(2, reader_done.data(), reader_done.size());
          recio::create_preconnected_units();
          recio::read_size_settings();
          std::vector<std::byte> buf(600);
          recio::read_record(1, buf, 2);
        }, 30);
    EXPECT_EQ(r.exit_status, c.status) << c.what << "\n" << r.err;
    EXPECT_EQ(r.side, std::to_string(c.status) + " " + std::to_string(c.sys_errno)) << c.what;
    EXPECT_EQ(r.err.rfind(reader_done + "forrtl: ", 0), 0u) << c.what << "\n" << r.err;
  }
  ::close(writer);
}

TEST_F(record_reader_test, seek_and_the_end_of_the_data) {
  const std::vector<std::int16_t> a = values(300, 1), b = values(300, 2), c3 = values(300, 3);
  const std::string three = record_of(a) + record_of(b) + record_of(c3);
  const std::string pa = items_of(a), pb = items_of(b), pc = items_of(c3);
  constexpr std::uint64_t no_seek = UINT64_MAX;
  // The three records fill 1824 bytes. Cutting 9 off leaves 1815, so a reader starting at 608 gets
  // pb, finds the third record incomplete and ends with 24 while at_end stays false. Seeking to
  // 2432 succeeds although it lies past the end; the read after it fails.
  const struct {
    const char* what;
    std::string bytes;
    std::uint64_t seek;
    std::string want;  // items of the records read
    int status;        // the read that ends them
    // True only in the rows where reading stops exactly at the file's last byte.
    bool at_end;       // afterwards
  } cases[] = {
      // what                            bytes                                 seek              want           status         at_end
      {"from the start",                 three,                                no_seek,          pa + pb + pc,  end_of_file,   true},
      {"from the second record",         three,                                record_bytes,     pb + pc,       end_of_file,   true},
      {"from the end",                   three,                                3 * record_bytes, "",            end_of_file,   true},
      {"from past the end",              three,                                4 * record_bytes, "",            end_of_file,   false},
      {"stray bytes after the records",  three + "\x01\x02\x03",               no_seek,          pa + pb + pc,  end_of_file,   false},
      {"cut inside the last record",     three.substr(0, 3 * record_bytes - 9), record_bytes,    pb,            end_of_file,   false},
      {"an end-of-file mark",            record_of(a) + testsupport::subrecord(1, "\x1a", 1) + record_of(b),
                                                                               no_seek,          pa,            end_of_file,   false},
      {"a short record",                 three + testsupport::subrecord(8, "12345678", 8), 2 * record_bytes,
                                                                                                 pc,            too_much_data, false},
  };
  for (const auto& c : cases) {
    const fs::path file = dir / "records.dat";
    testsupport::write_file(file, c.bytes);
    recio::record_reader reader;
    ASSERT_EQ(reader.open(file.c_str(), recio::byte_order::native).error, 0) << c.what;
    if (c.seek != no_seek) {
      ASSERT_EQ(reader.seek(c.seek).error, 0) << c.what;
    }
    std::vector<std::byte> buf(600);
    std::string got;
    int status = 0;
    // The bound stops a reader that never reports an end; the longest row needs four reads.
    for (int i = 0; i < 10 && !status; ++i) {
      status = reader.read(buf, 2).error;
      if (!status) got.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    }
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_TRUE(got == c.want) << c.what << ": the items read differ";
    EXPECT_EQ(reader.at_end(), c.at_end) << c.what;
    // A failure is final: nothing more is read, wherever the file stands.
    EXPECT_EQ(reader.read(buf, 2).error, c.status) << c.what;
    // A seek to a valid offset does not clear the failure either; the earlier number comes back.
    EXPECT_EQ(reader.seek(0).error, c.status) << c.what;
  }
}

TEST_F(record_reader_test, a_pipe_cannot_seek) {
  const fs::path fifo = dir / "fifo";
  testsupport::make_fifo(fifo);
  // Opening a pipe for reading normally waits for a writer, so the feeder has to be running before
  // open is called.
  testsupport::fifo_feeder feed(fifo, {{record_of(values(300, 1)), 0ms}}, 30s);
  recio::record_reader reader;
  ASSERT_EQ(reader.open(fifo.c_str(), recio::byte_order::native).error, 0);
  // Offset 0 is where the pipe already stands, yet the seek still fails, with the system's ESPIPE
  // kept for system_errno.
  EXPECT_EQ(reader.seek(0).error, read_error);
  EXPECT_EQ(reader.system_errno(), ESPIPE);
  reader.close();
  feed.join();
  EXPECT_FALSE(feed.timed_out());
}

}  // namespace
