// Environment switches: on/off settings read from the environment at each use.
#include <cstdint>
#include <cstdlib>

#include "diag/diag.h"

namespace diag {

bool env_switch(const char* name) noexcept {
  const char* v = std::getenv(name);  // only reads environ: safe in a handler
  if (!v || !*v) return false;
  if (*v == 't' || *v == 'T' || *v == 'y' || *v == 'Y') return true;
  std::uint32_t value = 0;
  for (const char* p = v; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10u + static_cast<std::uint32_t>(*p - '0');  // modulo 2^32
  }
  return value != 0;
}

}  // namespace diag
