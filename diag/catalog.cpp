// Message texts: the built-in table, or a translation from the message catalog.
//
// The catalog is tried once, at start-up when the environment names one, otherwise at the
// first need of a text. catopen allocates and setenv rewrites the environment, so the attempt
// runs inside the allocation guard, and every text is fetched from the catalog right then:
// later lookups only read static memory and stay async-signal-safe.
#include <nl_types.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "diag/diag.h"
#include "diag/diag_impl.h"
#include "diag/signals_impl.h"

namespace diag {

namespace {

enum : int { untried, opened, unavailable };

std::atomic<int> state_{untried};
nl_catd catalog_ = reinterpret_cast<nl_catd>(-1);  // kept open for the rest of the process
const char* texts_[max_table_rows];                // catalog texts by row index, once opened
char system_prefix_[17] = "forrtl";
char placeholder_[1 + 255 + 1 + 1];
char builtin_placeholder_[sizeof placeholder_];
std::atomic<bool> placeholder_ready_{false};

bool failed(nl_catd c) { return c == reinterpret_cast<nl_catd>(-1); }

// A locale name with an encoding suffix ("de_DE.UTF-8") is tried again without it.
nl_catd open_catalog() noexcept {
  nl_catd cat = catopen(catalog_name, 0);  // 0: the platform reads LANG and NLSPATH
  if (!failed(cat)) return cat;
  const char* lang = std::getenv("LANG");
  if (!lang) return cat;
  char copy[128];
  const std::size_t n = strnlen(lang, sizeof copy);
  if (n == sizeof copy) return cat;  // no locale name is this long; LANG stays untouched
  std::memcpy(copy, lang, n + 1);
  char* dot = std::strchr(copy, '.');
  if (!dot) return cat;
  char base[sizeof copy];
  const std::size_t k = static_cast<std::size_t>(dot - copy);
  std::memcpy(base, copy, k);
  base[k] = '\0';
  setenv("LANG", base, 1);
  cat = catopen(catalog_name, 0);
  setenv("LANG", copy, 1);
  return cat;
}

void ensure_catalog() noexcept {
  if (state_.load(std::memory_order_acquire) != untried) return;
  // A handler may have interrupted the allocator outside the guard, where catopen would
  // deadlock: a signal report makes do with the built-in texts and leaves the attempt to a
  // need outside the handler (start-up has already made it when a catalog is named).
  if (handling_signal()) return;
  enter_alloc_guard();  // a signal arriving now waits until the texts are in place
  if (state_.load(std::memory_order_acquire) == untried) {
    const nl_catd cat = open_catalog();
    if (!failed(cat)) {
      const auto rows = table_rows();
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const char* t = catgets(cat, 1, rows[i].number, rows[i].text);
        texts_[i] = t ? t : rows[i].text;
        if (rows[i].number == row::system_error_prefix) {
          std::size_t k = 0;
          for (; k < sizeof system_prefix_ - 1 && texts_[i][k]; ++k) system_prefix_[k] = texts_[i][k];
          system_prefix_[k] = '\0';
        }
      }
      catalog_ = cat;
    }
    state_.store(failed(cat) ? unavailable : opened, std::memory_order_release);
  }
  leave_alloc_guard();
}

const char* text_of(const table_row* r) noexcept {
  if (state_.load(std::memory_order_acquire) != opened) return r->text;
  return texts_[static_cast<std::size_t>(r - table_rows().data())];
}

void build_placeholder(char* out, std::size_t size, const char* name) noexcept {
  text_buf b{out, size};
  b.put('"');
  b.put_field(name, 0, 255, true);
  b.put('"');
  b.c_str();
}

// What catopen(name, 0) looks at: NLSPATH, or LANG naming a locale other than C (C.UTF-8 is C).
bool catalog_named() noexcept {
  if (const char* p = std::getenv("NLSPATH"); p && *p) return true;
  const char* lang = std::getenv("LANG");
  if (!lang || !*lang) return false;
  const std::size_t base = std::strcspn(lang, ".@");
  const bool c_locale =
      (base == 1 && lang[0] == 'C') || (base == 5 && std::strncmp(lang, "POSIX", 5) == 0);
  return !c_locale;
}

}  // namespace

void open_named_catalog() noexcept {
  if (catalog_named()) ensure_catalog();
}

message lookup_message(int number) noexcept {
  ensure_catalog();
  if (const table_row* r = find_row(number)) return {r->sev, text_of(r)};
  return {severity::severe, "unknown error"};
}

const char* prefix_template(severity sev) noexcept {
  ensure_catalog();
  return text_of(find_row(row::prefix_plain + static_cast<int>(sev)));
}

const char* system_error_prefix() noexcept {
  ensure_catalog();
  return system_prefix_;
}

const char* placeholder_name() noexcept {
  ensure_catalog();
  const table_row* unknown = find_row(row::unknown_name);
  if (state_.load(std::memory_order_acquire) == untried) {
    // Inside a signal report, before any attempt: built-in, and not kept for later.
    build_placeholder(builtin_placeholder_, sizeof builtin_placeholder_, unknown->text);
    return builtin_placeholder_;
  }
  if (!placeholder_ready_.load(std::memory_order_acquire)) {
    build_placeholder(placeholder_, sizeof placeholder_, text_of(unknown));
    placeholder_ready_.store(true, std::memory_order_release);
  }
  return placeholder_;
}

}  // namespace diag
