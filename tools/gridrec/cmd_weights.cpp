// gridrec weights: the two weights gridblend would read, read by gridblend's own reader in the
// helper gridrec-weights (gridrec does not carry that run-time).
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis_input.h"
#include "cli.h"
#include "grid_layout.h"
#include "command.h"
#include "helpers.h"

namespace gridrec {

namespace {

constexpr std::string_view cmd = "weights";

constexpr const char* help_text =
    "usage: gridrec weights [TEXT | -] [--inputs IN1 IN2 [--big-endian]]\n"
    "\n"
    "Reads the two weights WT1 and WT2 exactly as gridblend does, with its free-form reader,\n"
    "and prints each as the shortest decimal that reads back to the same value, with its bits:\n"
    "  WT1 = 0.5 (0x3F000000)\n"
    "A weight that the text leaves out (a null value, a slash) keeps its starting value 0.\n"
    "A weight that is NaN or infinite is warned about on standard error, since every element\n"
    "then blends to 0; the exit status stays 0.\n"
    "With --inputs, the first 328 frames of 57 records of IN1 and IN2 are read as the blend\n"
    "reads them, and the elements it sets to 0 (a sum that is NaN, infinite or outside the\n"
    "32-bit range) and those it wraps (a truncated sum outside -32768..32767) are counted with\n"
    "its own arithmetic:\n"
    "  elements: 5608800; set to 0 (out of the 32-bit range): 0; wrapped (outside 16 bits): 12\n"
    "\n"
    "  TEXT             the text to read, followed by a newline (FOR_READ is ignored)\n"
    "                   (a TEXT that starts with - and a digit, as -0.5 1, is no option)\n"
    "  -                standard input as it is (FOR_READ is ignored)\n"
    "  (nothing)        what gridblend would read: the file FOR_READ names, if set, or\n"
    "                   standard input\n"
    "  --inputs IN1 IN2 the two input files to count over (files, not standard input)\n"
    "  --big-endian     IN1 and IN2 are big-endian\n"
    "\n"
    "Exit status: 0 read; 2 bad arguments; 3 the reader could not be run, an input not read or\n"
    "the output not written; 4 an input holds fewer than 328 x 57 records, a record under 600\n"
    "bytes among them, or framing that breaks before their end, or is a netCDF or HDF5 file;\n"
    "on text the reader refuses, gridblend's own report (forrtl: ...) and status.\n";
static_assert(help_spells_geometry, "help_text spells the grid's numbers");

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

// Takes "--inputs IN1 IN2" out of `args` before the options are parsed: the option has two
// values, which the parser cannot take, and IN2 is no TEXT. Returns a usage status on a fault.
std::optional<int> take_inputs(std::vector<char*>& args, std::vector<std::string>& inputs) {
  constexpr const char* form = "--inputs takes two files: --inputs IN1 IN2";
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string_view arg = args[i];
    if (arg == "--") break;
    // A unique prefix will do, as for every option (--in): no other option starts --i.
    const std::string_view name = arg.substr(0, arg.find('='));
    if (name.size() < 3 || !std::string_view("--inputs").starts_with(name)) {
      ++i;
      continue;
    }
    if (name != arg) return fail_usage(cmd, form);  // --inputs=IN1 cannot carry both
    if (!inputs.empty()) return fail_usage(cmd, "--inputs given twice");
    if (args.size() - i < 3) return fail_usage(cmd, form);
    inputs = {args[i + 1], args[i + 2]};
    const auto at = args.begin() + static_cast<std::ptrdiff_t>(i);
    args.erase(at, at + 3);
  }
  for (const std::string& in : inputs)
    if (is_stdin(in))  // standard input holds the weights, or has been given the TEXT
      return fail_usage(cmd, "--inputs reads files, not standard input; write ./- for a file named -");
  return std::nullopt;
}

constexpr option_spec options[] = {{"--big-endian", false}};

// A text such as "-0.5 1" may stand where an option would: this command reads its
// arguments itself.
int run_weights(std::span<char* const> argv) {
  std::vector<char*> args(argv.begin(), argv.end());
  std::vector<std::string> inputs;
  if (const std::optional<int> done = take_inputs(args, inputs)) return *done;
  // A text such as "-0.5 1" is the TEXT, not an option: only -h and --options are options.
  const bool text_first = !args.empty() && args[0][0] == '-' && args[0][1] != '\0' &&
                          args[0][1] != '-' && std::string_view(args[0]) != "-h";
  const std::span<char* const> rest(args);
  const parsed_args a = text_first ? parse_args(rest.subspan(1), options) : parse_args(rest, options);
  if (const std::optional<int> done = answer_help_or_error(cmd, a, help_text)) return *done;
  std::vector<std::string> positional = a.positional;
  if (text_first) positional.insert(positional.begin(), args[0]);
  if (positional.size() > 1) return fail_usage(cmd, "expected at most one TEXT");
  if (a.has("--big-endian") && inputs.empty()) return fail_usage(cmd, "--big-endian needs --inputs");
  if (positional.size() == 1) {
    if (positional[0] != "-")
      if (int code = text_as_standard_input(positional[0])) return code;
    ::unsetenv("FOR_READ");
  }
  std::vector<const char*> helper_args;
  if (!inputs.empty()) helper_args = {"--inputs", inputs[0].c_str(), inputs[1].c_str()};
  if (a.has("--big-endian")) helper_args.push_back("--big-endian");
  return exec_helper(cmd, "gridrec-weights", helper_args);
}

}  // namespace

extern const command command_weights = {
    .name = cmd,
    .summary =
        "  weights [TEXT | -] [--inputs IN1 IN2]\n"
        "                      the two weights gridblend would read, exactly, with their bits;\n"
        "                      with --inputs, the elements of IN1 and IN2 it sets to 0 or wraps\n",
    .help = help_text,
    .options = options,
    .run_args = run_weights,
};

}  // namespace gridrec
