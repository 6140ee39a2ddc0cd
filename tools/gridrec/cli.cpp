#include "cli.h"

#include <charconv>
#include <cstdio>
#include <cstring>

namespace gridrec {

parsed_args parse_args(std::span<char* const> argv, std::span<const option_spec> spec) {
  parsed_args a;
  bool options_done = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    std::string_view arg = argv[i];
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      a.positional.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      a.help = true;
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string_view> inline_value;
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    const option_spec* s = nullptr;
    for (const option_spec& o : spec)
      if (o.name == name) s = &o;
    if (!s) {
      a.error = "unknown option " + std::string(name);
      return a;
    }
    if (!s->takes_value) {
      if (inline_value) {
        a.error = "option " + std::string(name) + " takes no value";
        return a;
      }
      a.flags[std::string(name)] = true;
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= argv.size()) {
        a.error = "option " + std::string(name) + " needs a value";
        return a;
      }
      inline_value = argv[++i];
    }
    a.values[std::string(name)] = std::string(*inline_value);
  }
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

std::optional<mapped_file> open_input(std::string_view cmd, const std::string& path, int& code) {
  open_result r = open_mapped(path);
  if (r.sys_errno != 0) {
    code = fail_system(cmd, "cannot read " + path, r.sys_errno);
    return std::nullopt;
  }
  return std::move(r.file);
}

}  // namespace gridrec
