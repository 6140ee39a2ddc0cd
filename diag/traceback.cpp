// The traceback appended to error and severe reports: one row (or verbose block) per active
// frame, innermost first. async-signal-safe: the walk formats straight into the report
// buffer, and a signal during it abandons the walk instead of corrupting the report.
#include <dlfcn.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "diag/diag.h"
#include "diag/diag_impl.h"
#include "diag/register_dump.h"

namespace diag {

void (*traceback_frame_probe)() = nullptr;

namespace {

constexpr const char* overflow_notice = "\nStack trace buffer overflow; further frames not shown.\n";
constexpr const char* abandoned_notice = "\nStack trace terminated abnormally.\n";
constexpr std::size_t notice_room = 57;  // the longer notice and the NUL
static_assert(sizeof "\nStack trace buffer overflow; further frames not shown.\n" == notice_room);

constexpr int last_signal = 64;

std::atomic<bool> in_progress_{false};
std::atomic<bool> lock_{false};  // serialises tracebacks; never waited on (one thread)

// Walk state lives in static storage: it must survive a siglongjmp out of the walk.
sigjmp_buf walk_env_;
struct sigaction saved_actions_[last_signal + 1];
bool saved_[last_signal + 1];
char exe_path_[4097];

struct walk_state {
  text_buf* b = nullptr;
  bool verbose = false;
  std::uintptr_t skip_through = 0;
  bool skipping = false;
  bool found = false;
  int index = 0;
  bool ended = false;  // the listing is over (address 0, or cut)
  bool walk_done = false;
  exe_facts exe;
};
walk_state w_;

void abandon_walk(int) { siglongjmp(walk_env_, 1); }

void catch_all_signals() noexcept {
  struct sigaction sa {};
  sa.sa_handler = abandon_walk;
  sigfillset(&sa.sa_mask);
  for (int s = 1; s <= last_signal; ++s)  // SIGKILL, SIGSTOP and the C library's own fail
    saved_[s] = ::sigaction(s, &sa, &saved_actions_[s]) == 0;
}

void restore_signals() noexcept {
  for (int s = 1; s <= last_signal; ++s) {
    if (!saved_[s]) continue;
    ::sigaction(s, &saved_actions_[s], nullptr);
    saved_[s] = false;
  }
}

const char* last_component(const char* path) noexcept {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

exe_facts read_exe_facts() noexcept {
  exe_facts e;
  char link[48];
  text_buf l{link, sizeof link};
  l.put("/proc/");
  l.put_decimal(::getpid());
  l.put("/exe");
  l.c_str();
  const ssize_t n = ::readlink(link, exe_path_, sizeof exe_path_ - 1);
  if (n < 0) {
    e.read_errno = errno;
    return e;
  }
  exe_path_[n] = '\0';
  e.path_read = true;
  e.path = exe_path_;
  e.entry = static_cast<std::uintptr_t>(::getauxval(AT_ENTRY));
  struct stat st;
  if (::stat(link, &st) == 0) e.size = static_cast<std::uintptr_t>(st.st_size);
  return e;
}

const char* image_of(std::uintptr_t ip) noexcept {
  Dl_info info{};
  const char* loader_name = nullptr;
  if (::dladdr(reinterpret_cast<void*>(ip), &info) && info.dli_fname && *info.dli_fname)
    loader_name = info.dli_fname;
  return choose_image(ip, loader_name, w_.exe);
}

void put_header(text_buf& b, bool verbose) noexcept {
  if (verbose) {
    b.put("\n\nTraceback symbolic or hex stack dump follows:\n\n");
    return;
  }
  b.put_field("Image", 19, 19, true);
  b.put_field("PC", 18, 18, true);
  b.put_field("Routine", 19, 19, true);
  b.put_field("Line", 12, 12, true);
  b.put_field("Source", 19, 19, true);
  b.put('\n');
}

// No image of this program carries source-correlation data.
constexpr const char* unknown = "Unknown";

void put_row(text_buf& b, const char* image, std::uintptr_t ip) noexcept {
  b.put_field(image, 17, 17, true);
  b.put("  ");
  b.put_hex(ip, 16, true);
  b.put("  ");
  b.put_field(unknown, 17, 17, true);
  b.put("  ");
  b.put_field(unknown, 10, 10, false);
  b.put("  ");
  b.put(last_component(unknown));
  b.put('\n');
}

void put_block(text_buf& b, int index, const char* image, std::uintptr_t ip) noexcept {
  b.put("--------- Frame # ");
  b.put_decimal(index);
  b.put(" ---------------------------------------\n\nImage:         ");
  b.put_field(image, 0, 255, true);
  b.put("\nPC:            0x");
  b.put_hex(ip, 16, false);
  b.put("\nRoutine name:  ");
  b.put(unknown);
  b.put("\nSource file:   ");
  b.put(unknown);
  b.put("\nLine number:   ");
  b.put(unknown);
  b.put("\n\n");
}

_Unwind_Reason_Code find_skip_frame(_Unwind_Context* uc, void*) {
  if (_Unwind_GetIP(uc) == w_.skip_through) {
    w_.found = true;
    return _URC_END_OF_STACK;
  }
  return _URC_NO_REASON;
}

_Unwind_Reason_Code list_frame(_Unwind_Context* uc, void*) {
  const std::uintptr_t ip = _Unwind_GetIP(uc);
  if (w_.skipping) {
    if (ip == w_.skip_through) w_.skipping = false;
    return _URC_NO_REASON;
  }
  if (traceback_frame_probe) traceback_frame_probe();
  text_buf& b = *w_.b;
  if (w_.index == 0) put_header(b, w_.verbose);
  if (ip == 0 || b.cut) {
    w_.ended = true;
    return _URC_END_OF_STACK;
  }
  const char* image = image_of(ip);
  if (w_.verbose) put_block(b, w_.index, image, ip);
  else put_row(b, image, ip);
  ++w_.index;
  if (b.cut) {
    w_.ended = true;
    return _URC_END_OF_STACK;
  }
  return _URC_NO_REASON;
}

}  // namespace

const char* choose_image(std::uintptr_t addr, const char* loader_name, const exe_facts& exe) noexcept {
  if (loader_name) {
    if (!exe.path_read && exe.read_errno != EINVAL && exe.read_errno != ENOENT) return unknown;
    return last_component(loader_name);
  }
  if (exe.path_read && addr >= exe.entry && addr - exe.entry < exe.size) return last_component(exe.path);
  return unknown;
}

void append_traceback(text_buf& b, const signal_context* ctx, std::uintptr_t skip_through) noexcept {
  if (in_progress_.exchange(true)) return;  // a report raised during a traceback gets none
  const bool verbose =
      env_switch("FOR_ENABLE_VERBOSE_STACK_TRACE") || env_switch("TBK_ENABLE_VERBOSE_STACK_TRACE");
  const ucontext_t* uc = ctx ? ctx->context : nullptr;
  if (verbose && uc && ctx->info && ctx->info->si_signo != 0) put_context_dump(b, *uc);
  if (lock_.exchange(true)) {
    in_progress_.store(false);
    return;
  }

  const std::size_t full_limit = b.limit;
  const std::size_t room = b.cap > b.len + notice_room ? b.cap - b.len - notice_room : 0;
  if (b.len + room < b.limit) b.limit = b.len + room;

  const bool interrupted_ip = uc && uc->uc_mcontext.gregs[REG_RIP] != 0;
  w_ = walk_state{};
  w_.b = &b;
  w_.verbose = verbose;
  w_.skip_through = interrupted_ip ? 0 : skip_through;
  w_.exe = read_exe_facts();

  // A signal during the walk lands here through abandon_walk, with the signal mask restored.
  if (sigsetjmp(walk_env_, 1) == 0) {
    catch_all_signals();
    if (w_.skip_through) {
      _Unwind_Backtrace(find_skip_frame, nullptr);
      w_.skipping = w_.found;  // an unknown caller leaves every frame in
    }
    _Unwind_Backtrace(list_frame, nullptr);
    w_.walk_done = true;
  }
  restore_signals();  // idempotent: a signal in here comes back once more
  b.limit = full_limit;
  if (!w_.walk_done || b.cut) {
    b.cut = false;
    b.put(w_.walk_done ? overflow_notice : abandoned_notice);
  }
  lock_.store(false);
  in_progress_.store(false);
}

}  // namespace diag
