// read_record on crafted files and on a FIFO that delivers in pieces, in a forked child per row
// (a failed read ends the process): which records come out, and the error that ends the reading.
// Reader faults show here in milliseconds, before a complete run of the program would show them.
// Each row is read again in this process by record_reader, which must give the same records
// and the same number, and write nothing.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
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
using testsupport::fifo_feeder;
using testsupport::length_field;
using testsupport::record_of;
using testsupport::subrecord;

constexpr int end_of_file = 24, read_error = 39, too_much_data = 67;

std::vector<std::int16_t> values(int n, int seed) {
  std::vector<std::int16_t> v;
  for (int i = 0; i < n; ++i) v.push_back(static_cast<std::int16_t>(seed * 1000 + i * 37 - 500));
  return v;
}

// The items as read_record stores them: native 16-bit values.
std::string items_of(const std::vector<std::int16_t>& v) {
  std::string s(v.size() * 2, '\0');
  std::memcpy(s.data(), v.data(), s.size());
  return s;
}

enum class delivery {
  file,         // a regular file
  pipe_whole,   // a FIFO written in one piece
  pipe_bytes,   // a FIFO written one byte at a time, with pauses
  pipe_uneven,  // a FIFO written in pieces of odd sizes that cut fields and payloads
};

struct read_case {
  const char* what;
  std::string bytes;              // the file of unit 1
  delivery how;
  std::vector<std::string> env;   // settings beside FORT1, "NAME=value"
  std::size_t items;              // 2-byte items per read
  std::string want;               // the items of every record read, in order
  int status;                     // the error that ends the reading
};

// Reads records of `items` 2-byte items from unit 1 until a read fails; each record's items go
// to the side channel. The child's status is the error number of the failed read.
testsupport::child_result read_until_failure(const read_case& c, const fs::path& file) {
  std::vector<std::pair<std::string, std::string>> env = {{"FORT1", file.string()},
                                                          {"FOR_DISABLE_STACK_TRACE", "1"}};
  for (const std::string& v : c.env) env.push_back({v.substr(0, v.find('=')), v.substr(v.find('=') + 1)});
  static std::size_t items;
  items = c.items;
  return testsupport::run_child(env, [] {
    recio::create_preconnected_units();
    recio::read_size_settings();
    std::vector<std::byte> buf(items * 2);
    for (int i = 0; i < 20; ++i) {  // every row's file ends well before
      recio::read_record(1, buf, 2);
      testsupport::note(std::string(reinterpret_cast<const char*>(buf.data()), buf.size()));
    }
  }, 30);
}

std::vector<testsupport::fifo_piece> pieces_for(const read_case& c) {
  switch (c.how) {
    case delivery::pipe_whole: return {{c.bytes, 0ms}};
    case delivery::pipe_bytes: return testsupport::split_uneven(c.bytes, {1}, 1ms);
    case delivery::pipe_uneven: return testsupport::split_uneven(c.bytes, {3, 1, 7, 600, 2, 13, 4093}, 2ms);
    case delivery::file: break;
  }
  return {};
}

// The byte order record_reader reads a row with, or nullopt for a row whose settings change
// the sizes: the reader has gridblend's default sizes only.
std::optional<recio::byte_order> reader_order(const read_case& c) {
  recio::byte_order order = recio::byte_order::native;
  for (const std::string& v : c.env) {
    if (v != "F_UFMTENDIAN=big") return std::nullopt;
    order = recio::byte_order::big;
  }
  return order;
}

struct reader_outcome {
  std::string items;  // of every record read, in order
  int status = 0;     // the number of the failed call
  std::string err;    // what the reader wrote to standard error
};

reader_outcome read_with_reader(const read_case& c, const fs::path& file, recio::byte_order order) {
  reader_outcome out;
  testing::internal::CaptureStderr();
  {
    recio::record_reader reader;
    std::vector<std::byte> buf(c.items * 2);
    out.status = reader.open(file.c_str(), order).error;
    for (int i = 0; i < 20 && !out.status; ++i) {
      out.status = reader.read(buf, 2).error;
      if (!out.status) out.items.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    }
  }
  out.err = testing::internal::GetCapturedStderr();
  return out;
}

class read_record_table : public testing::Test {
 protected:
  const fs::path dir = testsupport::make_test_dir("read_record_table");
};

TEST_F(read_record_table, records_and_the_error_that_ends_them) {
  const std::vector<std::int16_t> a = values(300, 1), b = values(300, 2), c8 = values(8, 3), d8 = values(8, 4);
  const std::string pa = items_of(a), pb = items_of(b), pc = items_of(c8), pd = items_of(d8);
  const std::string two = record_of(a) + record_of(b);
  const std::string split = subrecord(-300, pa.substr(0, 300), 300) + subrecord(300, pa.substr(300), -300);
  const std::string odd_split = subrecord(-301, pa.substr(0, 301), 301) + subrecord(299, pa.substr(301), -299);
  // A first length field of 20000 over a file of `size` bytes.
  const auto longer_than_file = [&](std::size_t size) {
    std::string s = length_field(20000) + two + two + two + two + two + two + two + two;
    s.resize(size);
    return s;
  };
  const std::string small_two = record_of(c8) + record_of(d8);
  const std::string small_split = subrecord(-5, pc.substr(0, 5), 5) + subrecord(-6, pc.substr(5, 6), -6) +
                                  subrecord(5, pc.substr(11), -5);
  const std::vector<std::string> none;
  const std::vector<std::string> streamed = {"FORT_BLOCKSIZE=512"};
  const std::vector<std::string> buffered = {"FORT_BUFFERED=yes"};

  const read_case cases[] = {
      // what                                  bytes                              how                   env        items want      status
      {"clean records",                        two,                               delivery::file,        none,      300, pa + pb,   end_of_file},
      {"empty file",                           "",                                delivery::file,        none,      300, "",        end_of_file},
      {"split record",                         split + record_of(b),              delivery::file,        none,      300, pa + pb,   end_of_file},
      {"split at an odd byte",                 odd_split,                         delivery::file,        none,      300, pa,        end_of_file},
      {"longer record: rest skipped",          record_of(values(500, 5)) + record_of(b), delivery::file, none,    300, items_of(values(300, 5)) + pb, end_of_file},
      {"shorter record",                       subrecord(598, pa.substr(0, 598), 598), delivery::file,   none,      300, "",        too_much_data},
      {"end-of-file mark",                     record_of(a) + subrecord(1, "\x1a", 1) + record_of(b), delivery::file, none, 300, pa, end_of_file},
      {"longer than the file, bytes unread",   longer_than_file(10000),           delivery::file,        none,      300, "",        read_error},
      {"longer than the file, one byte unread", longer_than_file(8192 + 1),       delivery::file,        none,      300, "",        read_error},
      {"longer than the file, all buffered",   longer_than_file(8192),            delivery::file,        none,      300, "",        end_of_file},
      {"longer than the file, small file",     longer_than_file(5000),            delivery::file,        none,      300, "",        end_of_file},
      {"longer than the file, buffered unit",  longer_than_file(10000),           delivery::file,        buffered,  300, "",        read_error},
      {"longer than the file, buffered, all in", longer_than_file(5000),          delivery::file,        buffered,  300, "",        end_of_file},
      // A regular file that gives nothing more is at its end, whatever part of a record is buffered.
      {"missing trailing field",               record_of(a) + record_of(b).substr(0, 604), delivery::file, none,    300, pa,        end_of_file},
      {"half a trailing field",                record_of(a) + record_of(b).substr(0, 606), delivery::file, none,    300, pa,        end_of_file},
      {"half a length field",                  record_of(a) + length_field(600).substr(0, 2), delivery::file, none, 300, pa,        end_of_file},
      {"stray bytes after the last record",    two + "\x01\x02\x03",              delivery::file,        none,      300, pa + pb,   end_of_file},
      {"big-endian file",                      record_of(a, true) + record_of(b, true), delivery::file,  {"F_UFMTENDIAN=big"}, 300, pa + pb, end_of_file},
      {"streamed records",                     split + record_of(b),              delivery::file,        streamed,  300, pa + pb,   end_of_file},
      {"streamed, cut in a payload",           record_of(a) + record_of(b).substr(0, 560), delivery::file, streamed, 300, pa,        end_of_file},
      // A FIFO hands over what its writer has put in so far.
      {"pipe, whole",                          two,                               delivery::pipe_whole,  none,      300, pa + pb,   end_of_file},
      {"pipe, uneven pieces",                  two + split + record_of(values(500, 5)) + record_of(b),
                                                                                  delivery::pipe_uneven, none,      300, pa + pb + pa + items_of(values(300, 5)) + pb, end_of_file},
      {"pipe, uneven pieces, streamed",        two + split + record_of(values(500, 5)) + record_of(b),
                                                                                  delivery::pipe_uneven, streamed,  300, pa + pb + pa + items_of(values(300, 5)) + pb, end_of_file},
      {"pipe, one byte at a time",             small_two + small_split,           delivery::pipe_bytes,  none,      8,   pc + pd + pc, end_of_file},
      {"pipe, one byte at a time, longer record", record_of(values(12, 6)) + small_two, delivery::pipe_bytes, none, 8,   items_of(values(8, 6)) + pc + pd, end_of_file},
      {"pipe, one byte at a time, streamed",   record_of(a),                      delivery::pipe_bytes,  streamed,  300, pa,        end_of_file},
      {"pipe ends inside a length field",      small_two + length_field(16).substr(0, 2), delivery::pipe_bytes, none, 8,   pc + pd,   end_of_file},
      {"pipe ends inside a payload",           small_two + record_of(c8).substr(0, 10), delivery::pipe_bytes, none,  8,   pc + pd,   read_error},
      {"pipe ends before the trailing field",  small_two + record_of(c8).substr(0, 20), delivery::pipe_bytes, none,  8,   pc + pd,   read_error},
      {"pipe ends inside a payload, uneven",   two + record_of(a).substr(0, 300), delivery::pipe_uneven, none,      300, pa + pb,   read_error},
      {"pipe, record longer than what comes",  length_field(20000) + two,         delivery::pipe_uneven, none,      300, "",        read_error},
  };
  for (const read_case& c : cases) {
    const fs::path file = dir / "fort.1";
    fs::remove(file);
    testsupport::child_result r;
    if (c.how == delivery::file) {
      testsupport::write_file(file, c.bytes);
      r = read_until_failure(c, file);
    } else {
      testsupport::make_fifo(file);
      fifo_feeder feed(file, pieces_for(c), 30s);
      r = read_until_failure(c, file);
      feed.join();
      EXPECT_FALSE(feed.timed_out()) << c.what;
    }
    EXPECT_EQ(r.exit_status, c.status) << c.what << "\n" << r.err;
    EXPECT_EQ(r.err.rfind("forrtl: severe (" + std::to_string(c.status) + "): ", 0), 0u) << c.what << "\n" << r.err;
    EXPECT_EQ(r.side.size(), c.want.size()) << c.what;
    EXPECT_TRUE(r.side == c.want) << c.what << ": the items read differ";

    const std::optional<recio::byte_order> order = reader_order(c);
    if (!order) continue;
    reader_outcome got;
    if (c.how == delivery::file) {
      got = read_with_reader(c, file, *order);
    } else {
      fifo_feeder feed(file, pieces_for(c), 30s);
      got = read_with_reader(c, file, *order);
      feed.join();
      EXPECT_FALSE(feed.timed_out()) << c.what << " (record_reader)";
    }
    EXPECT_EQ(got.status, r.exit_status) << c.what << " (record_reader)";
    EXPECT_TRUE(got.items == r.side) << c.what << ": record_reader's items differ";
    EXPECT_EQ(got.err, "") << c.what << " (record_reader)";
  }
}

}  // namespace
