// Command-line plumbing shared by the subcommands: option parsing and the one-line error
// reports (the exit statuses are in status.h).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mapped_file.h"
#include "recio/record_format.h"
#include "status.h"

namespace gridrec {

struct option_spec {
  std::string_view name;  // "--frames"
  bool takes_value;
};

struct parsed_args {
  std::vector<std::string> positional;
  std::map<std::string, std::string, std::less<>> values;  // options with a value (the last)
  // Every value given to each option, in order, for the options that may repeat.
  std::map<std::string, std::vector<std::string>, std::less<>> all_values;
  std::map<std::string, bool, std::less<>> flags;          // options without one
  bool help = false;
  std::string error;  // not empty: a usage error

  bool has(std::string_view name) const {
    return values.find(name) != values.end() || flags.find(name) != flags.end();
  }
  std::optional<std::string> value(std::string_view name) const {
    if (auto it = values.find(name); it != values.end()) return it->second;
    return std::nullopt;
  }
  std::vector<std::string> every_value(std::string_view name) const {
    if (auto it = all_values.find(name); it != all_values.end()) return it->second;
    return {};
  }
};

// Splits argv (after the subcommand) into positionals and the options of `spec`, in any
// order; "--name value" and "--name=value" both work, a unique prefix stands for a name,
// "-h" and "--help" ask for help, "--" ends the options and "-" is a positional.
parsed_args parse_args(std::span<char* const> argv, std::span<const option_spec> spec);

// Decimal integers within [lo, hi]; nullopt for anything else.
std::optional<std::int64_t> parse_integer(std::string_view text, std::int64_t lo, std::int64_t hi);

// A file name as the `key: value` and table lines show it: a backslash as \\, a tab, newline
// or carriage return as \t, \n, \r, and any other control character as \xHH, so that one
// name stays on one line and reads back unambiguously.
std::string escape_name(std::string_view name);

// Writes "gridrec CMD: message" to standard error and returns `code`.
int fail(std::string_view cmd, int code, const std::string& message);
// The same for a failed system call: "gridrec CMD: what: strerror(err)", status 3.
int fail_system(std::string_view cmd, const std::string& what, int err);
// A usage error: the message and a pointer to --help, status 2.
int fail_usage(std::string_view cmd, const std::string& message);

// After parsing: prints the help (status 0) or reports a usage error (status 2) and returns
// that status; nullopt when the command should go on.
std::optional<int> answer_help_or_error(std::string_view cmd, const parsed_args& a,
                                        const char* help_text);

// Opens FILE for a subcommand, "-" being standard input; on failure reports it (status 3)
// and returns nullopt. `whole`: every byte will be read at once (see open_mapped).
std::optional<mapped_file> open_input(std::string_view cmd, const std::string& path, int& code,
                                      bool whole = false);

// open_input for a record file: a netCDF or HDF5 file (by its signature) is refused with
// "FILE is a netCDF file: convert it with gridrec import" and status 4.
std::optional<mapped_file> open_records(std::string_view cmd, const std::string& path, int& code,
                                        bool whole = false);

// Whether `file` starts as a netCDF file does (classic, 64-bit offset, CDF-5), or holds an
// HDF5 superblock at 0 or, when it does not open with a framed record, at a user-block offset.
bool is_netcdf_or_hdf5(std::span<const std::byte> file) noexcept;

// --- options that several commands take, parsed and reported one way ---

// --frame F, 1 or more, into `frame` (0 when not given). A bad value, or no value where
// `required`, is reported as a usage error whose status comes back.
std::optional<int> frame_option(std::string_view cmd, const parsed_args& a, bool required,
                                std::uint64_t& frame);

// Big-endian when any of `flags` is given, else the machine's order.
recio::byte_order byte_order_option(const parsed_args& a,
                                    std::initializer_list<std::string_view> flags = {"--big-endian"});

// An output that is written whole and renamed into place (`what`: "OUT.png") may be neither
// standard output (refuse_stdout) nor one of `inputs` (refuse_input_as_output, `contents`:
// "the picture"); the status of a refusal, reported, or nullopt.
std::optional<int> output_option(std::string_view cmd, const std::string& out, std::string_view what,
                                 std::initializer_list<std::string_view> inputs,
                                 std::string_view contents);

// An output that is written whole and renamed into place cannot stream: "-" gets this usage
// error (status 2) instead of becoming a file named "-". `what` names it: "OUT".
int refuse_stdout(std::string_view cmd, std::string_view what);

// An output that is one of the inputs would be replaced while it is read. When the existing
// file `out` is the same file as one of `inputs` (device and inode: a link or another spelling
// of the name counts; "-" is standard input, or output for `out`) reports "OUT is the input
// IN; write WHAT to another file" (status 2) and returns that status; nullopt otherwise.
std::optional<int> refuse_input_as_output(std::string_view cmd, const std::string& out,
                                          std::initializer_list<std::string_view> inputs,
                                          std::string_view what);

// Flushes standard output: `code` when all of it was written, else the one line "gridrec
// [CMD:] cannot write standard output: reason" and status 3. `cmd` may be empty (gridrec's own
// --help and --version).
int finish_stdout(std::string_view cmd, int code);

// Runs subcommand `cmd` with gridrec's handlers in place (a temporary output is removed on a
// signal; an input that shrinks while mapped ends the run with status 3) and fails it with
// status 3 when its standard output could not be written. Returns its exit status.
int run_command(std::string_view cmd, const std::function<int(std::span<char* const>)>& run,
                std::span<char* const> args);

}  // namespace gridrec
