// The signal context record: which signal the current report is about. Written by the signal
// handler on the one thread and read by the report it makes, so lock-free atomics suffice.
#include <atomic>

#include "diag/diag_impl.h"

namespace diag {

namespace {

std::atomic<bool> exists_{false};
std::atomic<const siginfo_t*> info_{nullptr};
std::atomic<const ucontext_t*> context_{nullptr};
std::atomic<int> trap_{0};

static_assert(std::atomic<const siginfo_t*>::is_always_lock_free);

}  // namespace

void create_signal_context_record() noexcept {
  clear_signal_context();
  exists_.store(true);
}

void release_signal_context_record() noexcept {
  exists_.store(false);
  clear_signal_context();
}

void set_signal_context(const siginfo_t* info, const void* ucontext, int trap) noexcept {
  if (!exists_.load()) return;
  info_.store(info);
  context_.store(static_cast<const ucontext_t*>(ucontext));
  trap_.store(trap ? 1 : 0);
}

void clear_signal_context() noexcept {
  info_.store(nullptr);
  context_.store(nullptr);
  trap_.store(0);
}

signal_context current_signal_context() noexcept {
  if (!exists_.load()) return {};
  return {info_.load(), context_.load(), trap_.load()};
}

}  // namespace diag
