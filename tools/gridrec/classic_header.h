// The header of a classic-format netCDF file (CDF-1, CDF-2, CDF-5), read and checked by gridrec
// itself before the netCDF library sees the file: the library trusts name lengths, record counts
// and the file's length, and a damaged or cut file makes it overrun buffers or invent data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace gridrec {

// What the header of a classic-format file says, or why it cannot be trusted.
struct classic_check {
  bool is_classic = false;       // starts "CDF" + 1, 2 or 5; false for anything else (HDF5 too)
  int version = 0;               // 1, 2 or 5 when is_classic
  std::string error;             // "" when the header is sound and the data is all there
  int sys_errno = 0;             // set when reading the file failed (error says so)
  std::uint64_t num_records = 0;
  std::uint64_t header_bytes = 0;  // where the header's last list ends
  std::uint64_t data_end = 0;      // the end of the last byte of data the header places
};

// Reads the header of the open file `fd` with pread (its offset is left alone), in pieces of
// at most 16 KiB, never past the size fstat gives and never on into the data. A file that is
// not classic comes back with is_classic false and no error; a classic one with error set when
// it must not be handed to the library. A file that cannot be read gives error and sys_errno.
classic_check check_classic_file(int fd);

// The same check of a file held in memory (the whole file, so its size is bytes.size()).
classic_check check_classic_bytes(std::span<const std::byte> bytes);

}  // namespace gridrec
