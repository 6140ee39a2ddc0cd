// Start-up and the exit sequence.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "diag/diag.h"
#include "diag/diag_impl.h"
#include "diag/signals_impl.h"

namespace diag {

namespace {

lifecycle_hooks hooks_;
std::atomic<bool> started_{false};
std::atomic<int> close_at_exit_{0};
std::atomic<bool> closing_{false};
std::atomic<int> held_signal_{0};  // 0: none held
// Which of descriptors 0, 1, 2 the process was started without: /dev/null stands in for
// 1 and 2 afterwards, so only this record tells a unit naming them that they were closed.
std::atomic<bool> closed_at_start_[3] = {false, false, false};

}  // namespace

namespace {

void note_closed_standard_descriptors() noexcept {
  for (int fd : {0, 1, 2})
    closed_at_start_[fd].store(fcntl(fd, F_GETFD) == -1 && errno == EBADF);
}

// A process started with standard output or error closed would hand those descriptors to
// the first files it opens, and reports and dumps would then land inside a data file.
void occupy_closed_standard_outputs() noexcept {
  for (int target : {1, 2}) {
    if (!closed_at_start_[target].load()) continue;
    const int fd = open("/dev/null", O_WRONLY);
    if (fd < 0 || fd == target) continue;
    dup2(fd, target);
    close(fd);
  }
}

}  // namespace

void start_up(const lifecycle_hooks& hooks) noexcept {
  if (started_.exchange(true)) return;
  hooks_ = hooks;
  note_closed_standard_descriptors();
  occupy_closed_standard_outputs();
  create_signal_context_record();
  // Without the handlers every signal keeps its default ending, but still waits for a write
  // to a regular file to finish.
  if (!env_switch("FOR_IGNORE_EXCEPTIONS")) {
    install_signal_handlers();
    open_named_catalog();  // a signal report cannot open it; it finds the texts in place
  } else {
    install_ending_guard(true);
  }
  if (hooks_.create_preconnected_units) hooks_.create_preconnected_units();
  if (hooks_.read_size_settings) hooks_.read_size_settings();
}

// async-signal-safe
bool standard_descriptor_closed_at_start(int fd) noexcept {
  return fd >= 0 && fd <= 2 && closed_at_start_[fd].load();
}

// async-signal-safe
bool file_held_by_unit(int fd) noexcept {
  struct stat st;
  return hooks_.unit_holds_file && ::fstat(fd, &st) == 0 && hooks_.unit_holds_file(st);
}

// async-signal-safe
void mark_close_at_exit() noexcept { close_at_exit_.store(1); }

// async-signal-safe
bool exit_sequence_closing() noexcept { return closing_.load(); }

// async-signal-safe
bool hold_until_closed(int sig) noexcept {
  if (!closing_.load()) return false;
  held_signal_.store(sig);
  return true;
}

// async-signal-safe
bool signal_held_until_closed() noexcept { return held_signal_.load() != 0; }

// async-signal-safe
void run_exit_sequence() noexcept {
  release_signal_context_record();
  // A nested run (a failed close reporting severely) finds the marker clear and stops here,
  // even if something marked it again while the units were being closed.
  if (closing_.load() || close_at_exit_.exchange(0) == 0) return;
  // A signal arriving now (other than a fault) waits until the units are closed: handled at
  // once, its own exit sequence would close nothing and leave held records unwritten.
  closing_.store(true);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (hooks_.close_units_at_exit) hooks_.close_units_at_exit();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  closing_.store(false);
  if (const int s = held_signal_.exchange(0)) raise(s);
}

void request_exit(int status) noexcept {
  run_exit_sequence();
  _exit(status);  // nothing of ours is buffered in stdio
}

}  // namespace diag
