// gridrec weights: the two weights gridblend would read, read by gridblend's own reader in the
// helper gridrec-weights (gridrec does not carry that run-time).
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "helpers.h"

namespace gridrec {

namespace {

constexpr std::string_view cmd = "weights";

constexpr const char* help_text =
    "usage: gridrec weights [TEXT | -]\n"
    "\n"
    "Reads the two weights WT1 and WT2 exactly as gridblend does, with its free-form reader,\n"
    "and prints each as the shortest decimal that reads back to the same value, with its bits:\n"
    "  WT1 = 0.5 (0x3F000000)\n"
    "A weight that the text leaves out (a null value, a slash) keeps its starting value 0.\n"
    "\n"
    "  TEXT             the text to read, followed by a newline (FOR_READ is ignored)\n"
    "                   (a TEXT that starts with - and a digit, as -0.5 1, is no option)\n"
    "  -                standard input as it is (FOR_READ is ignored)\n"
    "  (nothing)        what gridblend would read: the file FOR_READ names, if set, or\n"
    "                   standard input\n"
    "\n"
    "Exit status: 0 read; 2 bad arguments; 3 the reader could not be run or the output not\n"
    "written; on text the reader refuses, gridblend's own report (forrtl: ...) and status.\n";

// Standard input becomes a seekable file holding exactly `text` and a newline.
int text_as_standard_input(const std::string& text) {
  const int fd = ::memfd_create("gridrec-weights", 0);
  if (fd < 0) return fail_system(cmd, "cannot make a file for the text", errno);
  const std::string contents = text + "\n";
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return fail_system(cmd, "cannot write the text", e);
    }
    done += static_cast<std::size_t>(n);
  }
  // With standard input closed the new file already is descriptor 0.
  if (::lseek(fd, 0, SEEK_SET) != 0 || (fd != STDIN_FILENO && ::dup2(fd, STDIN_FILENO) < 0)) {
    const int e = errno;
    if (fd != STDIN_FILENO) ::close(fd);
    return fail_system(cmd, "cannot put the text on standard input", e);
  }
  if (fd != STDIN_FILENO) ::close(fd);
  return status::ok;
}

}  // namespace

int run_weights(std::span<char* const> args) {
  // A text such as "-0.5 1" is the TEXT, not an option: only -h and --options are options.
  const bool text_first = !args.empty() && args[0][0] == '-' && args[0][1] != '\0' &&
                          args[0][1] != '-' && std::string_view(args[0]) != "-h";
  const parsed_args a = text_first ? parse_args(args.subspan(1), {}) : parse_args(args, {});
  if (const std::optional<int> done = answer_help_or_error(cmd, a, help_text)) return *done;
  std::vector<std::string> positional = a.positional;
  if (text_first) positional.insert(positional.begin(), args[0]);
  if (positional.size() > 1) return fail_usage(cmd, "expected at most one TEXT");
  if (positional.size() == 1) {
    if (positional[0] != "-")
      if (int code = text_as_standard_input(positional[0])) return code;
    ::unsetenv("FOR_READ");
  }
  return exec_helper(cmd, "gridrec-weights", {});
}

}  // namespace gridrec
