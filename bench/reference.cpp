// gridblend_reference: the least program that does the blend job's work with the same system
// calls as gridblend (8192-byte refills of units 1 and 2, one 608-byte write per record to
// unit 3, one truncation after its first write) and a plain scalar blend. run_bench.sh times
// gridblend against it; its output is byte-exact with gridblend's on well-formed input.
// It checks only what it needs to stop cleanly: any failure prints one line and exits 1.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "blend/geometry.h"

namespace {

constexpr int frames = blend::geometry::frames;
constexpr int records_per_frame = blend::geometry::records_per_frame;
constexpr std::size_t values_per_record = blend::geometry::values_per_record;
constexpr std::size_t payload_bytes = blend::geometry::payload_bytes;
constexpr std::size_t record_bytes = blend::geometry::record_bytes;
constexpr std::size_t values_per_frame = blend::geometry::values_per_frame;
constexpr std::size_t buffer_bytes = 8192;

[[noreturn]] void fail(const char* what, const std::string& name) {
  std::fprintf(stderr, "gridblend_reference: %s %s: %s\n", what, name.c_str(),
               std::strerror(errno));
  std::exit(1);
}

std::string file_name(int unit) {
  const std::string var = "FORT" + std::to_string(unit);
  const char* value = std::getenv(var.c_str());
  std::string name = value ? value : "fort." + std::to_string(unit);
  if (name.empty() || name[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) fail("getcwd for", name);
    name = std::string(cwd) + (cwd[std::strlen(cwd) - 1] == '/' ? "" : "/") + name;
  }
  return name;
}

struct unit {
  std::string name;
  int fd = -1;
  bool positionable = false;
  unsigned char buf[buffer_bytes];
  std::size_t cursor = 0, unread = 0;
};

void connect(unit& u, int number, int create_flag) {
  u.name = file_name(number);
  u.fd = open(u.name.c_str(), O_RDWR | create_flag, 0666);
  if (u.fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
    u.fd = open(u.name.c_str(), O_RDONLY | create_flag, 0666);
  if (u.fd < 0) fail("cannot open", u.name);
  struct stat st;
  if (fstat(u.fd, &st) != 0) fail("cannot stat", u.name);
  u.positionable = !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode) && st.st_nlink > 0 &&
                   !isatty(u.fd);
}

// Moves the unread bytes to the front and asks once for the free space.
void refill(unit& u) {
  std::memmove(u.buf, u.buf + u.cursor, u.unread);
  u.cursor = 0;
  const ssize_t n = read(u.fd, u.buf + u.unread, buffer_bytes - u.unread);
  if (n < 0) fail("cannot read", u.name);
  if (n == 0) {
    errno = 0;
    fail("end of file in", u.name);
  }
  u.unread += static_cast<std::size_t>(n);
}

std::uint32_t get_le32(const unsigned char* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void read_record(unit& u, std::int16_t* values) {
  if (u.unread < 4) refill(u);
  if (get_le32(u.buf + u.cursor) != payload_bytes) {
    errno = 0;
    fail("unexpected record length in", u.name);
  }
  if (u.unread < record_bytes) refill(u);
  if (u.unread < record_bytes) {
    errno = 0;
    fail("short record in", u.name);
  }
  const unsigned char* p = u.buf + u.cursor + 4;
  for (std::size_t i = 0; i < values_per_record; ++i)
    values[i] = static_cast<std::int16_t>(p[2 * i] | p[2 * i + 1] << 8);
  u.cursor += record_bytes;
  u.unread -= record_bytes;
}

// REF_BATCH_RECORDS=n (default 1) holds n records and writes them with one request, as
// gridblend does with buffered output (7 records with the default sizes).
std::size_t batch_records = 1;
unsigned char held[64 * record_bytes];
std::size_t held_count = 0;

void write_held(unit& u) {
  const std::size_t n = held_count * record_bytes;
  if (n && write(u.fd, held, n) != static_cast<ssize_t>(n)) fail("cannot write", u.name);
  held_count = 0;
}

void write_record(unit& u, const std::int16_t* values, bool& truncate_pending) {
  unsigned char* rec = held + held_count * record_bytes;
  const unsigned char length[4] = {payload_bytes & 0xff, payload_bytes >> 8, 0, 0};
  std::memcpy(rec, length, 4);
  for (std::size_t i = 0; i < values_per_record; ++i) {
    const auto v = static_cast<std::uint16_t>(values[i]);
    rec[4 + 2 * i] = static_cast<unsigned char>(v & 0xff);
    rec[5 + 2 * i] = static_cast<unsigned char>(v >> 8);
  }
  std::memcpy(rec + 4 + payload_bytes, length, 4);
  if (++held_count == batch_records) write_held(u);
  if (truncate_pending) {
    truncate_pending = false;
    const off_t at = lseek(u.fd, 0, SEEK_CUR);
    if (at < 0 || (ftruncate(u.fd, at) != 0 && errno != EINVAL)) fail("cannot truncate", u.name);
  }
}

// Two floats separated by blanks or a comma; a missing one stays 0.
void read_weights(float& w1, float& w2) {
  char text[4096];
  std::size_t used = 0;
  ssize_t n;
  while (used < sizeof text - 1 && (n = read(0, text + used, sizeof text - 1 - used)) > 0) {
    used += static_cast<std::size_t>(n);
    if (std::memchr(text, '\n', used) != nullptr) break;
  }
  text[used] = '\0';
  char* p = text;
  float* targets[] = {&w1, &w2};
  for (float* w : targets) {
    while (*p == ' ' || *p == ',' || *p == '\t') ++p;
    char* end = nullptr;
    const float v = std::strtof(p, &end);
    if (end == p) return;
    *w = v;
    p = end;
  }
}

std::int16_t blend_one(std::int16_t a, std::int16_t b, float w1, float w2) {
  const float s = static_cast<float>(a) * w1 + static_cast<float>(b) * w2;  // -ffp-contract=off
  if (!(s >= -2147483648.0f && s < 2147483648.0f)) return 0;  // INT32_MIN: low word 0
  return static_cast<std::int16_t>(static_cast<std::int32_t>(s));
}

std::int16_t kap1[values_per_frame], kap2[values_per_frame], kap3[values_per_frame];
unit units[3];

}  // namespace

int main() {
  _mm_setcsr(_mm_getcsr() | 0x8040);  // flush-to-zero and denormals-are-zero, as gridblend
  if (const char* b = std::getenv("REF_BATCH_RECORDS"))
    batch_records = std::clamp<std::size_t>(std::strtoul(b, nullptr, 10), 1, 64);
  float w1 = 0.0f, w2 = 0.0f;
  read_weights(w1, w2);

  bool truncate_pending = false;
  for (int frame = 0; frame < frames; ++frame) {
    for (int k = 0; k < 2; ++k) {
      unit& u = units[k];
      if (u.fd < 0) connect(u, k + 1, 0);
      std::int16_t* grid = k == 0 ? kap1 : kap2;
      for (std::size_t j = 0; j < records_per_frame; ++j) read_record(u, grid + j * values_per_record);
    }
    for (std::size_t i = 0; i < values_per_frame; ++i) kap3[i] = blend_one(kap1[i], kap2[i], w1, w2);
    if (units[2].fd < 0) {
      connect(units[2], 3, O_CREAT);
      truncate_pending = units[2].positionable;
    }
    for (std::size_t j = 0; j < records_per_frame; ++j)
      write_record(units[2], kap3 + j * values_per_record, truncate_pending);
  }
  write_held(units[2]);
  for (unit& u : units)
    if (close(u.fd) != 0) fail("cannot close", u.name);
  return 0;
}
