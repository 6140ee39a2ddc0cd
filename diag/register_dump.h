// The register dumps of a signal report, shared by the handler and the traceback.
// async-signal-safe: both write through text_buf, with no heap, stdio or lock.
#pragma once

#include <signal.h>
#include <ucontext.h>

#include "diag/diag_impl.h"

namespace diag {

// The FOR_DUMP_EXCEPTION_INFO dump: the signal, its siginfo and ucontext as "name = value"
// lines, written to fd as the text fills a small buffer.
void write_exception_dump(int fd, int sig, const siginfo_t* info, const void* uc) noexcept;

// The context block of a verbose traceback: registers in labelled columns.
void put_context_dump(text_buf& b, const ucontext_t& uc) noexcept;

}  // namespace diag
