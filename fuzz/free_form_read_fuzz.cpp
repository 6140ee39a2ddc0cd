// Any bytes as the standard input of the weight read: the whole statement (connection, records,
// scanner, conversion) through a pipe, a seekable file on descriptor 0, or the FOR_READ file.
// The first byte picks the source; the rest is the input text.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "freeform/freeform.h"
#include "fuzz_support.h"

namespace {

enum class source { pipe, seekable_stdin, named_file };

// A pipe holds this much without a reader; longer inputs are cut for the pipe source.
constexpr std::size_t pipe_limit = 60000;

const std::string& named_path() {
  static const std::string p = fuzz::scratch_file("weights");
  return p;
}

// Puts the text where the source reads it; false when the setup itself failed.
bool place_input(source s, const std::uint8_t* p, std::size_t n) {
  unsetenv("FOR_READ");
  if (s == source::pipe) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    const bool ok = fuzz::write_all(fds[1], p, n < pipe_limit ? n : pipe_limit);
    ::close(fds[1]);
    if (!ok || dup2(fds[0], 0) < 0) return false;
    ::close(fds[0]);
    return true;
  }
  const int fd = ::open(named_path().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = fuzz::write_all(fd, p, n) && lseek(fd, 0, SEEK_SET) == 0;
  if (s == source::seekable_stdin) {
    ok = ok && dup2(fd, 0) >= 0;
  } else {
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // never read: FOR_READ wins
    ok = ok && null_fd >= 0 && dup2(null_fd, 0) >= 0;
    if (null_fd >= 0) ::close(null_fd);
    setenv("FOR_READ", named_path().c_str(), 1);
  }
  ::close(fd);
  return ok;
}

int one_input(std::uint8_t mode, const std::uint8_t* data, std::size_t size) {
  const auto s = static_cast<source>(mode % 3);
  if (!place_input(s, data, size)) abort();

  static float w1, w2;
  static float* const items[] = {&w1, &w2};
  w1 = w2 = 0.0f;
  const int error = fuzz::run_guarded([] { freeform::free_form_read(-4, items); });
  switch (error) {
    case 0: case 24: case 39: case 59: case 64: break;
    default: abort();  // nothing else can end a read of well-formed or malformed text
  }
  fuzz::reset_units();
  return 0;
}

}  // namespace

FUZZ_TARGET_WITH_MODE_BYTE(one_input)
