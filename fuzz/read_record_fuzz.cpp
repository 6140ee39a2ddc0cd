// Any bytes as the file of unit 1, read record after record the way the blend job reads it
// (300 items of 2 bytes) until the file gives out. The first byte picks the settings: bit 0
// F_UFMTENDIAN=big, bit 1 FORT_BLOCKSIZE=512, bit 2 an anonymous in-memory file (no link, so
// skipped bytes are read rather than seeked over) instead of a named file.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "blend/geometry.h"
#include "fuzz_support.h"
#include "recio/recio.h"
#include "recio/settings_impl.h"

namespace {

// More reads than any input of the fuzzer's length limit holds records.
constexpr int max_reads = 200;

const std::string& named_path() {
  static const std::string p = fuzz::scratch_file("fort.1");
  return p;
}

int memory_fd = -1;

// Names unit 1's file through FORT1; false when the setup itself failed.
bool place_file(bool in_memory, const std::uint8_t* p, std::size_t n) {
  if (memory_fd >= 0) ::close(memory_fd);
  memory_fd = -1;
  if (in_memory) {
    memory_fd = fuzz::memory_file(p, n);
    if (memory_fd < 0) return false;
    setenv("FORT1", ("/proc/self/fd/" + std::to_string(memory_fd)).c_str(), 1);
    return true;
  }
  const int fd = ::open(named_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = fuzz::write_all(fd, p, n);
  ::close(fd);
  setenv("FORT1", named_path().c_str(), 1);
  return ok;
}

int one_input(std::uint8_t mode, const std::uint8_t* data, std::size_t size) {
  if (mode & 1) setenv("F_UFMTENDIAN", "big", 1);
  else unsetenv("F_UFMTENDIAN");
  if (mode & 2) setenv("FORT_BLOCKSIZE", "512", 1);
  else unsetenv("FORT_BLOCKSIZE");
  recio::read_size_settings();
  recio::forget_endian_list();
  if (!place_file(mode & 4, data, size)) abort();

  static std::byte items[blend::geometry::payload_bytes];  // what the job reads a record into
  const int error = fuzz::run_guarded([] {
    for (int i = 0; i < max_reads; ++i) recio::read_record(1, items, 2);
  });
  // A file ends, so reading on must fail, and only with the reader's own errors.
  switch (error) {
    case 24: case 39: case 67: case 98: break;
    default: abort();
  }
  fuzz::reset_units();
  return 0;
}

}  // namespace

FUZZ_TARGET_WITH_MODE_BYTE(one_input)
