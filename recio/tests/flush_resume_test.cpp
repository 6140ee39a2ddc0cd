// A close that interrupts a flush of held records writes exactly what had not got out.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "diag/diag.h"
#include "recio/record_format.h"
#include "recio/unit.h"

namespace {

// Builds by hand a unit whose flush stopped part way, then checks that close_unit completes it.
// The file holds some earlier text and the first part of the held records; flush_base tells where
// those records begin, and only the file and its position reflect how much got out. After the
// close, the earlier text must be followed by each held byte exactly once.
std::string held_records(int count) {
  std::string s;
  for (int r = 0; r < count; ++r) {
    // A record is 4 + 600 + 4 = 608 bytes, and each has its own letter, so a repeated or dropped
    // piece shows.
    std::string rec(608, static_cast<char>('a' + r));
    recio::encode_length(reinterpret_cast<std::byte*>(rec.data()), 600, recio::byte_order::native);
    recio::encode_length(reinterpret_cast<std::byte*>(rec.data() + 604), 600,
                         recio::byte_order::native);
    s += rec;
  }
  return s;
}

std::string contents(const std::string& path) {
  std::string s(1 << 16, '\0');
  int fd = open(path.c_str(), O_RDONLY);
  ssize_t n = read(fd, s.data(), s.size());
  close(fd);
  s.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return s;
}

TEST(flush_resume, close_during_a_flush_writes_only_the_rest) {
  const std::string before = "previous records ";  // what the file held when the flush began
  const std::string held = held_records(3);
  // The cuts fall before the first byte, inside a length field, one byte before a record's end, on
  // the boundary, inside the second record and after all 1824 bytes.
  const std::size_t already_out[] = {0, 1, 607, 608, 1000, held.size()};
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("flush_resume." + std::to_string(getpid()))).string();
  for (std::size_t out : already_out) {
    recio::unit_entry u;
    u.number = 3;
    u.exists = u.connected = u.buffered = u.positionable = true;
    u.fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(u.fd, 3);
    ASSERT_EQ(write(u.fd, before.data(), before.size()), static_cast<ssize_t>(before.size()));
    u.capacity = 8192;
    u.buf = static_cast<std::byte*>(diag::guarded_malloc(u.capacity));
    std::memcpy(u.buf, held.data(), held.size());
    u.pending.store(held.size());
    // The flush had started at the end of `before` and got `out` bytes out.
    u.flush_base = before.size();
    u.flushing.store(true);
    ASSERT_EQ(write(u.fd, held.data(), out), static_cast<ssize_t>(out));

    EXPECT_EQ(recio::close_unit(u).error, 0) << out;
    EXPECT_EQ(contents(path), before + held) << "bytes already out: " << out;
    EXPECT_FALSE(u.connected);
  }
  unlink(path.c_str());
}

}  // namespace
