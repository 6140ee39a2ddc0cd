// The report line: "forrtl: <severity> (<n>): <message>".
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "diag/diag.h"
#include "diag/diag_impl.h"

namespace diag {

namespace {

// async-signal-safe
void write_raw(int fd, const char* p, std::size_t n) noexcept {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // errors while reporting are ignored
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// A fixed buffer with bounded appends. async-signal-safe
struct text_buf {
  char* p;
  std::size_t cap, len = 0;
  void put(char c) noexcept {
    if (len + 1 < cap) p[len++] = c;
  }
  void put(const char* s) noexcept {
    while (s && *s) put(*s++);
  }
  void put_number(long long v) noexcept {
    char tmp[24];
    int i = 0;
    unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v)
                                 : static_cast<unsigned long long>(v);
    do {
      tmp[i++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u);
    if (v < 0) put('-');
    while (i) put(tmp[--i]);
  }
};

// Fills a template's %d/%i/%s in order; other conversions print their argument plainly.
void format_template(text_buf& b, const char* t, int count, const report_arg* args) noexcept {
  int next = 0;
  for (; *t; ++t) {
    if (*t != '%') {
      b.put(*t);
      continue;
    }
    ++t;
    if (*t == '%') {
      b.put('%');
      continue;
    }
    while (*t && !(*t == 'd' || *t == 'i' || *t == 's' || *t == 'x' || *t == 'X')) ++t;
    if (!*t) break;
    if (next < count) {
      const report_arg& a = args[next++];
      if (a.is_text) b.put(a.text ? a.text : "(null)");
      else b.put_number(a.number);
    }
  }
}

char report_buffer[16384];
terminate_hook terminate_hook_ = nullptr;

}  // namespace

void write_system_error_line(int sys_errno) noexcept {
  char line[512];
  text_buf b{line, sizeof line};
  b.put("forrtl: ");
  const char* d = strerrordesc_np(sys_errno);
  if (d) b.put(d);
  else {
    b.put("Unknown error ");
    b.put_number(sys_errno);
  }
  b.put('\n');
  write_raw(2, line, b.len);
}

const char* placeholder_name() noexcept { return "\"Unknown\""; }

message lookup_message(int number) noexcept {
  if (const table_row* r = find_row(number)) return {r->sev, r->text};
  return {severity::severe, "unknown error"};
}

void report_error(int number, int count, report_arg a, report_arg b, report_arg c) noexcept {
  const int n = number & 0xFFFF;
  const message m = lookup_message(n);
  const report_arg args[3] = {a, b, c};
  text_buf t{report_buffer, sizeof report_buffer};
  const report_arg num[1] = {report_arg(n)};
  format_template(t, find_row(450 + static_cast<int>(m.sev))->text, 1, num);
  if (count == 0) t.put(m.text);
  else format_template(t, m.text, count, args);
  t.put('\n');
  write_raw(2, report_buffer, t.len);
  if (m.sev == severity::severe) terminate_after_severe(n);
}

void set_terminate_hook(terminate_hook hook) noexcept { terminate_hook_ = hook; }

void terminate_after_severe(int number) noexcept {
  if (terminate_hook_) {
    terminate_hook_(number);
  }
  run_exit_sequence();
  _exit(number & 0xFF);
}

bool env_switch(const char* name) noexcept {
  const char* v = getenv(name);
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
