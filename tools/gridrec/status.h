// gridrec's exit statuses, documented in gridrec(1); scripts test these numbers.
#pragma once

namespace gridrec::status {
inline constexpr int ok = 0;
inline constexpr int negative = 1;     // info: not a valid blend input; diff: the files differ
inline constexpr int usage = 2;        // bad arguments
inline constexpr int file_error = 3;   // a file could not be opened, read or written
inline constexpr int bad_content = 4;  // a file's contents do not allow the operation
}  // namespace gridrec::status
