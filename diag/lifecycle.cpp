// Start-up, the exit sequence and the allocation guard.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "diag/diag.h"
#include "diag/diag_impl.h"

namespace diag {

namespace {

lifecycle_hooks hooks_;
std::atomic<bool> started_{false};
std::atomic<int> close_at_exit_{0};

std::atomic<int> guard_in_progress_{0};
std::atomic<int> guard_pending_signal_{0};

}  // namespace

void start_up(const lifecycle_hooks& hooks) noexcept {
  if (started_.exchange(true)) return;
  hooks_ = hooks;
  if (hooks_.create_preconnected_units) hooks_.create_preconnected_units();
  if (hooks_.read_size_settings) hooks_.read_size_settings();
}

void mark_close_at_exit() noexcept { close_at_exit_.store(1, std::memory_order_relaxed); }

void run_exit_sequence() noexcept {
  // A nested run (a failed close reporting severely) finds the marker clear and stops here.
  if (close_at_exit_.exchange(0) == 0) return;
  if (hooks_.close_units_at_exit) hooks_.close_units_at_exit();
}

void request_exit(int status) noexcept {
  run_exit_sequence();
  _exit(status);  // nothing of ours is buffered in stdio
}

void enter_alloc_guard() noexcept { guard_in_progress_.store(1, std::memory_order_relaxed); std::atomic_signal_fence(std::memory_order_seq_cst); }

void leave_alloc_guard() noexcept {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  guard_in_progress_.store(0, std::memory_order_relaxed);
  if (int s = guard_pending_signal_.exchange(0)) raise(s);
}

void* guarded_malloc(std::size_t n) noexcept {
  enter_alloc_guard();
  void* p = std::malloc(n);
  leave_alloc_guard();
  return p;
}

void* guarded_realloc(void* p, std::size_t n) noexcept {
  enter_alloc_guard();
  void* q = std::realloc(p, n);
  leave_alloc_guard();
  return q;
}

void guarded_free(void* p) noexcept {
  enter_alloc_guard();
  std::free(p);
  leave_alloc_guard();
}

}  // namespace diag
