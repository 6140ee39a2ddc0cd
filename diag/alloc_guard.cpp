// The allocation guard: a signal that lands while memory is obtained or released waits until
// the operation is over, so the handler never runs on a half-changed allocator. Every
// allocation of the program passes here, the C++ library's included (operator new below).
// The output section is a second instance of the same mechanism, for writes to regular files.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "diag/diag.h"
#include "diag/signals_impl.h"

namespace diag {

void (*alloc_guard_probe)() = nullptr;

namespace {

// A stretch of code that a handled signal must not interrupt: the handler keeps the signal,
// the outermost leave raises it again. A depth rather than a flag, as sections nest (the
// message catalog allocates inside the guard, a record write inside a write). Lock-free
// atomics and signal fences only: async-signal-safe throughout.
class deferral_section {
  // The caller may still report the errno of its write. For the allocation guard it keeps
  // what the allocator left (ENOMEM). Out of line: the path without a signal stays lean.
  [[gnu::cold, gnu::noinline]] static void raise_keeping_errno(int sig) noexcept {
    const int saved_errno = errno;
    raise(sig);
    errno = saved_errno;
  }

 public:
  void enter() noexcept {
    depth_.fetch_add(1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);  // up before the guarded code runs
  }

  void leave() noexcept {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (depth_.fetch_sub(1, std::memory_order_relaxed) != 1) return;
    // A signal landing from here on is handled at once; one that landed before is re-sent.
    if (const int s = pending_.exchange(0)) raise_keeping_errno(s);
  }

  // Keeps sig (replacing an earlier one) when inside; false outside.
  bool defer(int sig) noexcept {
    if (depth_.load(std::memory_order_relaxed) <= 0) return false;
    pending_.store(sig);
    return true;
  }

 private:
  std::atomic<int> depth_{0};
  std::atomic<int> pending_{0};  // 0: none pending
};

constinit deferral_section allocation_;
constinit deferral_section output_;
std::atomic<bool> stopped_{false};

static_assert(std::atomic<int>::is_always_lock_free);

void* aligned_block(std::size_t n, std::size_t align) noexcept {
  if (stopped_.load(std::memory_order_relaxed)) return nullptr;
  void* p = nullptr;
  enter_alloc_guard();
  if (alloc_guard_probe) alloc_guard_probe();
  if (posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, n ? n : 1) != 0) p = nullptr;
  leave_alloc_guard();
  return p;
}

// operator new's contract: retry through the new-handler, throw when there is none.
void* new_block(std::size_t n) {
  for (;;) {
    if (void* p = guarded_malloc(n ? n : 1)) return p;
    std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    h();
  }
}

void* new_aligned_block(std::size_t n, std::align_val_t a) {
  for (;;) {
    if (void* p = aligned_block(n, static_cast<std::size_t>(a))) return p;
    std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    h();
  }
}

}  // namespace

// async-signal-safe
void enter_alloc_guard() noexcept { allocation_.enter(); }
void leave_alloc_guard() noexcept { allocation_.leave(); }
bool defer_signal_in_allocation(int sig) noexcept { return allocation_.defer(sig); }

// async-signal-safe
void enter_output_section() noexcept { output_.enter(); }
void leave_output_section() noexcept { output_.leave(); }
bool defer_signal_in_output(int sig) noexcept { return output_.defer(sig); }

// async-signal-safe
void stop_allocating() noexcept { stopped_.store(true); }

void* guarded_malloc(std::size_t n) noexcept {
  if (stopped_.load(std::memory_order_relaxed)) return nullptr;
  enter_alloc_guard();
  if (alloc_guard_probe) alloc_guard_probe();
  void* p = std::malloc(n);
  leave_alloc_guard();
  return p;
}

void* guarded_realloc(void* p, std::size_t n) noexcept {
  if (stopped_.load(std::memory_order_relaxed)) return nullptr;  // p stays valid, as on failure
  enter_alloc_guard();
  if (alloc_guard_probe) alloc_guard_probe();
  void* q = std::realloc(p, n);
  leave_alloc_guard();
  return q;
}

// async-signal-safe once stop_allocating has run (it then does nothing).
void guarded_free(void* p) noexcept {
  if (!p || stopped_.load(std::memory_order_relaxed)) return;
  enter_alloc_guard();
  if (alloc_guard_probe) alloc_guard_probe();
  std::free(p);
  leave_alloc_guard();
}

}  // namespace diag

// --- Replacements of the global allocation functions ----------------------------------------

void* operator new(std::size_t n) { return diag::new_block(n); }
void* operator new[](std::size_t n) { return diag::new_block(n); }
void* operator new(std::size_t n, std::align_val_t a) { return diag::new_aligned_block(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return diag::new_aligned_block(n, a); }

void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return diag::new_block(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return diag::new_block(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return diag::new_aligned_block(n, a);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return diag::new_aligned_block(n, a);
  } catch (...) {
    return nullptr;
  }
}

// posix_memalign blocks are released with free, like the others.
void operator delete(void* p) noexcept { diag::guarded_free(p); }
void operator delete[](void* p) noexcept { diag::guarded_free(p); }
void operator delete(void* p, std::size_t) noexcept { diag::guarded_free(p); }
void operator delete[](void* p, std::size_t) noexcept { diag::guarded_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { diag::guarded_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { diag::guarded_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { diag::guarded_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { diag::guarded_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { diag::guarded_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { diag::guarded_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { diag::guarded_free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { diag::guarded_free(p); }
