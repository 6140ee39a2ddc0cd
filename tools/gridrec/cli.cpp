#include "cli.h"

#include <fcntl.h>
#include <signal.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "command.h"
#include "grid_layout.h"
#include "output_file.h"
#include "recio/record_format.h"

namespace gridrec {

namespace {

// Input files are mapped: one that shrinks under us faults on access instead of reading short.
void on_bus_error(int) {
  static const char message[] = "gridrec: an input file shrank while it was being read\n";
  remove_temporary_output();
  ssize_t ignored = ::write(STDERR_FILENO, message, sizeof message - 1);
  (void)ignored;
  ::_exit(status::file_error);
}

// The option names that `typed` (without its leading "--") starts, for the usage messages.
std::vector<std::string_view> names_starting(std::string_view typed,
                                             std::span<const option_spec> spec) {
  std::vector<std::string_view> found;
  for (const option_spec& o : spec)
    if (o.name.substr(2) == typed) return {o.name};  // an exact name wins over longer ones
  for (const option_spec& o : spec)
    if (o.name.substr(2).starts_with(typed)) found.push_back(o.name);
  if (std::string_view("help").starts_with(typed)) found.push_back("--help");
  return found;
}

// Why getopt_long refused the long option `arg` ("--name" or "--name=value").
std::string refusal(std::string_view arg, std::span<const option_spec> spec) {
  std::string_view typed = arg.substr(2);
  const bool has_value = typed.find('=') != std::string_view::npos;
  if (has_value) typed = typed.substr(0, typed.find('='));
  const auto found = names_starting(typed, spec);
  if (found.empty()) return "unknown option --" + std::string(typed);
  if (found.size() > 1) {
    std::string list;
    for (std::string_view n : found) list += (list.empty() ? "" : ", ") + std::string(n);
    return "ambiguous option --" + std::string(typed) + " (" + list + ")";
  }
  if (has_value) return "option " + std::string(found[0]) + " takes no value";
  return "option " + std::string(found[0]) + " needs a value";
}

}  // namespace

parsed_args parse_args(std::span<char* const> argv, std::span<const option_spec> spec) {
  parsed_args a;
  // getopt_long wants a program name first and a null after; it never writes the strings.
  std::vector<char*> args;
  args.reserve(argv.size() + 2);
  args.push_back(const_cast<char*>("gridrec"));
  args.insert(args.end(), argv.begin(), argv.end());
  args.push_back(nullptr);
  const int argc = static_cast<int>(args.size() - 1);

  // Long options by index: getopt_long hands back first_index + i for spec[i].
  std::vector<std::string> names;  // without "--", each null-terminated
  names.reserve(spec.size());
  for (const option_spec& o : spec) names.emplace_back(o.name.substr(2));
  std::vector<option> table;
  table.reserve(spec.size() + 2);
  constexpr int first_index = 256;  // above every short option character
  for (std::size_t i = 0; i < spec.size(); ++i)
    table.push_back({names[i].c_str(), spec[i].takes_value ? required_argument : no_argument,
                     nullptr, first_index + static_cast<int>(i)});
  const int help_index = first_index + static_cast<int>(spec.size());
  table.push_back({"help", no_argument, nullptr, help_index});
  table.push_back({nullptr, 0, nullptr, 0});

  // "-": arguments stay in their order and come back as code 1, so files and options mix;
  // ":": no messages from getopt, a missing value is told apart from an unknown option.
  optind = 0;  // a full reset, for the next call
  opterr = 0;
  for (;;) {
    const int c = getopt_long(argc, args.data(), "-:h", table.data(), nullptr);
    if (c == -1) break;
    if (c == 1) {
      a.positional.emplace_back(optarg);
    } else if (c == 'h' || c == help_index) {
      a.help = true;
    } else if (c >= first_index && c < help_index) {
      const option_spec& s = spec[static_cast<std::size_t>(c - first_index)];
      if (s.takes_value) {
        a.values[std::string(s.name)] = optarg;
        a.all_values[std::string(s.name)].emplace_back(optarg);
      }
      else
        a.flags[std::string(s.name)] = true;
    } else if (optopt > 0 && optopt < first_index) {  // a short option other than -h
      a.error = "unknown option -" + std::string(1, static_cast<char>(optopt));
      return a;
    } else {  // a long option: getopt has stepped past it
      a.error = refusal(args[static_cast<std::size_t>(optind - 1)], spec);
      return a;
    }
  }
  // After "--" everything left is a file name, even one starting with "-".
  for (int i = optind; i < argc; ++i) a.positional.emplace_back(args[static_cast<std::size_t>(i)]);
  return a;
}

std::optional<std::int64_t> parse_integer(std::string_view text, std::int64_t lo, std::int64_t hi) {
  std::int64_t v = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  const auto [end, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || end != last || first == last || v < lo || v > hi) return std::nullopt;
  return v;
}

std::string escape_name(std::string_view name) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(name.size());
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

int fail(std::string_view cmd, int code, const std::string& message) {
  std::fprintf(stderr, "gridrec %.*s: %s\n", static_cast<int>(cmd.size()), cmd.data(),
               message.c_str());
  return code;
}

int fail_system(std::string_view cmd, const std::string& what, int err) {
  return fail(cmd, status::file_error, what + ": " + std::strerror(err));
}

int fail_usage(std::string_view cmd, const std::string& message) {
  return fail(cmd, status::usage,
              message + " (see gridrec " + std::string(cmd) + " --help)");
}

std::optional<int> answer_help_or_error(std::string_view cmd, const parsed_args& a,
                                        const char* help_text) {
  if (a.help) {
    std::fputs(help_text, stdout);
    return status::ok;
  }
  if (!a.error.empty()) return fail_usage(cmd, a.error);
  return std::nullopt;
}

std::optional<mapped_file> open_input(std::string_view cmd, const std::string& path, int& code,
                                      bool whole) {
  const bool from_stdin = path == "-";
  if (from_stdin && ::fcntl(STDIN_FILENO, F_GETFD) == -1) {  // closed: not "no /dev/stdin"
    code = fail_system(cmd, "cannot read standard input", errno);
    return std::nullopt;
  }
  // A regular file on standard input is mapped like any other, a pipe is read to its end.
  open_result r = open_mapped(from_stdin ? "/dev/stdin" : path, whole);
  for (const std::string& why : {stream_failure_text(r), map_failure_text(r)}) {
    if (why.empty()) continue;
    code = fail(cmd, status::file_error, (from_stdin ? "standard input" : path) + ": " + why);
    return std::nullopt;
  }
  if (r.sys_errno != 0) {
    code = fail_system(cmd, from_stdin ? "cannot read standard input" : "cannot read " + path,
                       r.sys_errno);
    return std::nullopt;
  }
  return std::move(r.file);
}

bool is_netcdf_or_hdf5(std::span<const std::byte> file) noexcept {
  const auto at = [&](std::uint64_t offset, std::string_view sig) {
    if (file.size() < offset || file.size() - offset < sig.size()) return false;
    return std::memcmp(file.data() + offset, sig.data(), sig.size()) == 0;
  };
  using namespace std::string_view_literals;
  if (at(0, "CDF\x01"sv) || at(0, "CDF\x02"sv) || at(0, "CDF\x05"sv)) return true;
  constexpr std::string_view hdf5 = "\x89HDF\r\n\x1a\n"sv;
  if (at(0, hdf5)) return true;
  // HDF5 may put its superblock after a user block of 512, 1024, 2048... bytes. A file whose
  // first record frames in either byte order is a record file, whatever its payload holds.
  const auto first_record_frames = [&](recio::byte_order o) {
    if (file.size() < 8) return false;
    const std::int32_t n = recio::decode_length(file.data(), o);
    return n >= 0 && static_cast<std::uint64_t>(n) <= file.size() - 8 &&
           recio::decode_length(file.data() + 4 + n, o) == n;
  };
  if (first_record_frames(recio::byte_order::native) || first_record_frames(recio::byte_order::big))
    return false;
  for (std::uint64_t offset = 512; offset < file.size(); offset *= 2)
    if (at(offset, hdf5)) return true;
  return false;
}

std::optional<mapped_file> open_records(std::string_view cmd, const std::string& path, int& code,
                                        bool whole) {
  auto file = open_input(cmd, path, code, whole);
  if (file && is_netcdf_or_hdf5(file->bytes())) {
    code = fail(cmd, status::bad_content,
                (path == "-" ? std::string("standard input") : path) +
                    " is a netCDF file: convert it with gridrec import");
    return std::nullopt;
  }
  return file;
}

int refuse_stdout(std::string_view cmd, std::string_view what) {
  return fail_usage(cmd, std::string(what) +
                             " cannot be standard output; write ./- for a file named -");
}

std::optional<int> refuse_input_as_output(std::string_view cmd, const std::string& out,
                                          std::initializer_list<std::string_view> inputs,
                                          std::string_view what) {
  // Through a symbolic link, stat finds the file it names: the one that would be replaced.
  struct stat o;
  const bool to_stdout = out == "-";
  if ((to_stdout ? ::fstat(STDOUT_FILENO, &o) : ::stat(out.c_str(), &o)) != 0)
    return std::nullopt;  // not there yet: nothing to replace
  for (std::string_view in : inputs) {
    struct stat i;
    const bool from_stdin = in == "-";
    if ((from_stdin ? ::fstat(STDIN_FILENO, &i) : ::stat(std::string(in).c_str(), &i)) != 0)
      continue;  // opening it will report why
    if (i.st_dev != o.st_dev || i.st_ino != o.st_ino) continue;
    return fail(cmd, status::usage,
                (to_stdout ? std::string("standard output") : out) + " is " +
                    (from_stdin ? std::string("standard input") : "the input " + std::string(in)) +
                    "; write " + std::string(what) + " to another file");
  }
  return std::nullopt;
}

std::optional<int> frame_option(std::string_view cmd, const parsed_args& a, bool required,
                                std::uint64_t& frame) {
  frame = 0;
  const auto text = a.value("--frame");
  if (!text) {
    if (required) return fail_usage(cmd, "--frame F is required");
    return std::nullopt;
  }
  // The last frame whose records can still be counted.
  const auto f = parse_integer(*text, 1, INT64_MAX / records_per_frame);
  if (!f) return fail_usage(cmd, "--frame takes a number from 1 up, not '" + *text + "'");
  frame = static_cast<std::uint64_t>(*f);
  return std::nullopt;
}

recio::byte_order byte_order_option(const parsed_args& a,
                                    std::initializer_list<std::string_view> flags) {
  for (std::string_view f : flags)
    if (a.has(f)) return recio::byte_order::big;
  return recio::byte_order::native;
}

std::optional<int> output_option(std::string_view cmd, const std::string& out, std::string_view what,
                                 std::initializer_list<std::string_view> inputs,
                                 std::string_view contents) {
  if (out == "-") return refuse_stdout(cmd, what);
  return refuse_input_as_output(cmd, out, inputs, contents);
}

int run_command(std::string_view cmd, const std::function<int(std::span<char* const>)>& run,
                std::span<char* const> args) {
  install_cleanup_handlers();
  struct sigaction sa {};
  sa.sa_handler = on_bus_error;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGBUS, &sa, nullptr);

  return finish_stdout(cmd, run(args));
}

int run_parsed(const command& c, std::span<char* const> args) {
  if (c.run_args) return c.run_args(args);
  const parsed_args a = parse_args(args, c.options);
  if (const std::optional<int> done = answer_help_or_error(c.name, a, c.help)) return *done;
  return c.run(a);
}

int finish_stdout(std::string_view cmd, int code) {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return code;
  const int e = errno;
  if (cmd.empty())
    std::fprintf(stderr, "gridrec: cannot write standard output: %s\n", std::strerror(e));
  else
    fail_system(cmd, "cannot write standard output", e);
  return status::file_error;
}

}  // namespace gridrec
