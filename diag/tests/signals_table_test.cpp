// The signal table, the SIGFPE classes and the exception dump over synthetic signal
// information and machine contexts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "diag/register_dump.h"
#include "diag/signals_impl.h"
#include "signal_outcomes.h"

namespace {

using diag::signal_ending;
using testsupport::signal_outcome;

// x87 status/control bits and MXCSR flag bits (masks are 7 bits higher).
constexpr unsigned IE = 0x01, ZE = 0x04, OE = 0x08, UE = 0x10, PE = 0x20;
constexpr unsigned mxcsr_all_masked = 0x1F80;
// For example, ZE is 0x04 and its mask is 0x200. Clearing that bit in mxcsr_all_masked gives
// 0x1D80, which leaves divide-by-zero as the only unmasked SIMD exception.
constexpr unsigned mask_of(unsigned flag) { return flag << 7; }

// Builds a zeroed signal information and context pair that passes for what a handler receives. uc
// holds a pointer to this object's own fp, so a copied machine would still refer to the
// floating-point state of its source; the tests build one in place for each case.
struct machine {
  siginfo_t info{};
  ucontext_t uc{};
  _libc_fpstate fp{};
  // Only the trap number and floating-point pointer are set in the context. Tests overwrite
  // whatever else they need after construction.
  machine(int sig, int code, long long trap) {
    info.si_signo = sig;
    info.si_code = code;
    uc.uc_mcontext.gregs[REG_TRAPNO] = trap;
    uc.uc_mcontext.fpregs = &fp;
    fp.cwd = 0x037F;  // the platform default: every x87 exception masked
    fp.mxcsr = mxcsr_all_masked;
  }
};

// One SIGFPE scenario. When context is false the test passes a null context, so the trap and
// register columns of that row have no influence.
struct fpe_case {
  const char* name;
  int code;
  bool context;
  long long trap;
  unsigned swd, cwd, mxcsr;
  int expected;  // class, 0 = none
};

// The low six control-word bits are the exception masks: 0x037F sets them all, 0x0340 clears them
// all. OR-ing a flag into x87_open masks just that exception, as x87_open | OE does to hide
// overflow and let underflow decide.
constexpr unsigned x87_masked = 0x037F, x87_open = 0x0340;
// Codes 1 to 8 are the class themselves and beat the context. Other codes fall back to the trap
// number: 0 is divide error, 4 overflow, 16 x87, 19 SIMD. For code 0, trap 16 prefers flags that
// are unmasked, then tries again ignoring masks, so PE | UE with everything masked still gives 5.
// Trap 19 has no such second attempt. For code -6, x87 flags count despite their masks and trap 19
// yields no class.
constexpr fpe_case fpe_cases[] = {
    // name                          code ctx trap swd       cwd         mxcsr                                   class
    {"code 1 wins over context",      1, true, 16, ZE,       x87_open,   mxcsr_all_masked,                        1},
    {"code 3",                        3, false, 0, 0,        x87_masked, mxcsr_all_masked,                        3},
    {"code 7",                        7, true, 14, 0,        x87_masked, mxcsr_all_masked,                        7},
    {"code 8 (subscript range)",      8, true, 0,  0,        x87_masked, mxcsr_all_masked,                        8},
    {"kill, no context",              0, false, 0, 0,        x87_masked, mxcsr_all_masked,                        0},
    {"kill, divide error trap",       0, true, 0,  0,        x87_masked, mxcsr_all_masked,                        1},
    {"kill, overflow trap",           0, true, 4,  0,        x87_masked, mxcsr_all_masked,                        2},
    {"x87: divide before overflow",   0, true, 16, ZE | OE,  x87_open,   mxcsr_all_masked,                        3},
    {"x87: invalid first",            0, true, 16, IE | PE,  x87_open,   mxcsr_all_masked,                        7},
    {"x87: masked overflow skipped",  0, true, 16, OE | UE,  x87_open | OE, mxcsr_all_masked,                     5},
    {"x87: all masked, second rule",  0, true, 16, PE | UE,  x87_masked, mxcsr_all_masked,                        5},
    {"x87: nothing flagged",          0, true, 16, 0,        x87_open,   mxcsr_all_masked,                        0},
    {"SIMD: unmasked underflow",      0, true, 19, 0,        x87_masked, (mxcsr_all_masked & ~mask_of(UE)) | UE,  5},
    {"SIMD: masked invalid skipped",  0, true, 19, 0,        x87_masked, (mxcsr_all_masked & ~mask_of(ZE)) | IE | ZE, 3},
    {"SIMD: all masked gives none",   0, true, 19, IE,       x87_open,   mxcsr_all_masked | ZE,                   0},
    {"page-fault trap number",        0, true, 14, IE,       x87_open,   mxcsr_all_masked,                        0},
    {"tkill: divide error trap",     -6, true, 0,  0,        x87_masked, mxcsr_all_masked,                        1},
    {"tkill: overflow trap",         -6, true, 4,  0,        x87_masked, mxcsr_all_masked,                        2},
    {"tkill: x87 flag despite mask", -6, true, 16, ZE | PE,  x87_masked, mxcsr_all_masked,                        3},
    {"tkill: SIMD never classed",    -6, true, 19, 0,        x87_masked, (mxcsr_all_masked & ~mask_of(ZE)) | ZE,  0},
    {"tkill: no context",            -6, false, 0, 0,        x87_masked, mxcsr_all_masked,                        0},
    {"code above 8",                  9, true, 4,  0,        x87_masked, mxcsr_all_masked,                        2},
};

TEST(sigfpe_class, table) {
  for (const fpe_case& c : fpe_cases) {
    // The constructor's defaults for the floating-point registers are replaced below by the row's
    // values, so each row fully determines the state being classified.
    machine m(SIGFPE, c.code, c.trap);
    m.fp.swd = static_cast<std::uint16_t>(c.swd);
    m.fp.cwd = static_cast<std::uint16_t>(c.cwd);
    m.fp.mxcsr = c.mxcsr;
    EXPECT_EQ(diag::sigfpe_class(&m.info, c.context ? &m.uc : nullptr), c.expected) << c.name;
  }
}

// Traps 16 and 19 both need the floating-point state to find a class. With a null fpregs the
// answer must be 0, reached without following the pointer.
TEST(sigfpe_class, no_floating_point_state) {
  machine m(SIGFPE, 0, 16);
  m.uc.uc_mcontext.fpregs = nullptr;
  EXPECT_EQ(diag::sigfpe_class(&m.info, &m.uc), 0);
  m.uc.uc_mcontext.gregs[REG_TRAPNO] = 19;
  EXPECT_EQ(diag::sigfpe_class(&m.info, &m.uc), 0);
}

// Expected action for one SIGFPE class. The class is selected through the signal code alone, since
// codes 1 to 8 map directly to classes.
struct action_case {
  int code;  // SIGFPE signal code selecting the class; -1: no class
  int error;
  bool trap;
  signal_ending ending;
};

TEST(action_for, sigfpe_classes) {
  const action_case cases[] = {
      // code  error  trap   ending
      {1, 71, false, signal_ending::severe},
      {2, 70, false, signal_ending::severe},
      {3, 73, true, signal_ending::abort},
      {4, 72, true, signal_ending::abort},
      {5, 74, true, signal_ending::abort},
      {6, 140, true, signal_ending::abort},
      {7, 65, true, signal_ending::abort},
      {8, 138, false, signal_ending::severe},
      {-1, 75, false, signal_ending::abort},
  };
  for (const action_case& c : cases) {
    // Trap 14 is a page fault and gives no class, so the context cannot supply one for the -1 row.
    // That row therefore reaches the classless result, error 75.
    machine m(SIGFPE, c.code, 14);
    const diag::signal_action a = diag::action_for(SIGFPE, &m.info, &m.uc);
    EXPECT_EQ(a.error, c.error) << "code " << c.code;
    EXPECT_EQ(a.trap, c.trap) << "code " << c.code;
    EXPECT_EQ(a.ending, c.ending) << "code " << c.code;
    EXPECT_EQ(a.arg, nullptr) << "code " << c.code;
  }
}

// The ending the handler must choose for a listed outcome: status 1 after the exit sequence,
// an end by SIGABRT, or the severe report's own exit with the error number.
signal_ending ending_of(const signal_outcome& o) {
  // Order matters: status 1 is taken first, so it is never read as a severe exit. Any negative
  // status means the process ended by a signal, and what remains must equal the error number.
  if (o.status == 1) return signal_ending::exit_one;
  if (o.status < 0) return signal_ending::abort;
  // A non-fatal check is required here, because the fatal ASSERT forms return void and cannot be
  // used in a function that returns a value.
  EXPECT_EQ(o.status, o.error) << o.sig;
  return signal_ending::severe;
}

TEST(action_for, signal_rows) {
  for (const signal_outcome& o : testsupport::signal_outcomes) {
    if (o.sig == SIGSEGV) continue;  // its row depends on the faulting instruction: below
    // The context is present but carries a trap number with no SIGFPE meaning, so the result rests
    // on the signal number.
    machine m(o.sig, SI_USER, 14);
    const diag::signal_action a = diag::action_for(o.sig, &m.info, &m.uc);
    EXPECT_EQ(a.error, o.error) << o.sig;
    EXPECT_EQ(a.ending, ending_of(o)) << o.sig;
    EXPECT_FALSE(a.trap) << o.sig;
    EXPECT_EQ(a.arg, nullptr) << o.sig;
  }
}

// An address that is certainly not mapped.
std::uintptr_t unmapped_address() {
  const long page = sysconf(_SC_PAGESIZE);
  // Mapping a page and releasing it yields a well-formed user address with nothing behind it, so a
  // failed read comes from the missing mapping and not from a malformed pointer.
  void* p = mmap(nullptr, static_cast<std::size_t>(page), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(p, MAP_FAILED);
  munmap(p, static_cast<std::size_t>(page));
  // The offset stays inside the released page while making the address differ from the page start.
  return reinterpret_cast<std::uintptr_t>(p) + 8;
}

// In 64-bit code a leading 0x62 is the EVEX prefix, whereas in 32-bit code the same byte is the
// BOUND instruction. The expected outcome for that byte is bounds_outcome; every other row,
// including those where the byte cannot be read, must fall back to the plain segmentation fault.
TEST(action_for, sigsegv_by_first_byte_of_the_faulting_instruction) {
  // These bytes are never executed. Their addresses are merely placed in REG_RIP for the lookup to
  // read.
  static const unsigned char evex_load[] = {0x62, 0xF1, 0xFE, 0x48, 0x6F, 0x00};
  static const unsigned char plain_load[] = {0x48, 0x8B, 0x00};
  using testsupport::bounds_outcome;
  using testsupport::sigsegv_outcome;
  struct row {
    const char* name;
    std::uintptr_t rip;
    bool context;
    // Held by reference so that the loop can tell the two outcomes apart by address; a copy would
    // break that comparison.
    const signal_outcome& outcome;
  };
  const row rows[] = {
      // name                        instruction address                          ctx    outcome
      {"EVEX prefix 0x62", reinterpret_cast<std::uintptr_t>(evex_load), true, bounds_outcome},
      {"ordinary instruction", reinterpret_cast<std::uintptr_t>(plain_load), true, sigsegv_outcome},
      {"unreadable address", unmapped_address(), true, sigsegv_outcome},
      {"address 0", 0, true, sigsegv_outcome},
      {"no machine context", reinterpret_cast<std::uintptr_t>(evex_load), false, sigsegv_outcome},
  };
  for (const row& r : rows) {
    machine m(SIGSEGV, SEGV_MAPERR, 14);
    m.uc.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(r.rip);
    const diag::signal_action a = diag::action_for(SIGSEGV, &m.info, r.context ? &m.uc : nullptr);
    EXPECT_EQ(a.error, r.outcome.error) << r.name;
    EXPECT_EQ(a.ending, ending_of(r.outcome)) << r.name;
    // Only the plain segmentation fault carries a message argument. The text is compared by
    // content, the absence of one by null pointer.
    if (&r.outcome == &sigsegv_outcome) EXPECT_STREQ(a.arg, "segmentation fault occurred") << r.name;
    else EXPECT_EQ(a.arg, nullptr) << r.name;
  }
}

TEST(read_code_byte, readable_and_unreadable) {
  // Reading at code + 1 must give 0x90; getting 0x62 would mean the wrong address was used.
  static const unsigned char code[] = {0x62, 0x90};
  unsigned char b = 0;
  EXPECT_TRUE(diag::read_code_byte(reinterpret_cast<std::uintptr_t>(code + 1), b));
  EXPECT_EQ(b, 0x90);
  EXPECT_FALSE(diag::read_code_byte(unmapped_address(), b));
  EXPECT_FALSE(diag::read_code_byte(0, b));
  // This address lies 16 below the top of the address space, in the half that user code cannot
  // read. The call must report failure instead of faulting.
  EXPECT_FALSE(diag::read_code_byte(~std::uintptr_t{0} - 16, b));
}

// --- Exception dump ------------------------------------------------------------------------

std::string dump_of(int sig, const siginfo_t* info, const void* uc) {
  std::FILE* f = std::tmpfile();
  diag::write_exception_dump(fileno(f), sig, info, uc);
  std::string text;
  // The dump is written through the descriptor, which shares its file offset with f. Without
  // rewinding, reading would begin at the end of the output and return nothing.
  std::rewind(f);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

// Splits on newlines and keeps empty lines, but a final newline adds no extra element: "a\n\nb\n"
// gives "a", "" and "b". The size and index checks below depend on this.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> v;
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t nl = s.find('\n', start);
    v.push_back(s.substr(start, nl - start));
    // Needed for text without a final newline: npos + 1 wraps to 0, and the loop would start over
    // forever.
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return v;
}

std::string hex16(const void* p) {
  // Sixteen hexadecimal digits plus the terminating null.
  char b[17];
  std::snprintf(b, sizeof b, "%16.16lx", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(p)));
  return b;
}

// With both pointers null the dump is the summary line alone, with neither section heading.
TEST(exception_dump, without_information_or_context) {
  EXPECT_EQ(dump_of(SIGINT, nullptr, nullptr),
            "signum = 2, p_siginfo = 0000000000000000, p_ctx = 0000000000000000.\n");
}

TEST(exception_dump, every_field_in_its_format) {
  machine m(SIGSEGV, SEGV_MAPERR, 14);
  m.info.si_errno = 5;
  m.info.si_addr = reinterpret_cast<void*>(0xdeadbeef);
  m.uc.uc_flags = 0x7;
  m.uc.uc_stack.ss_flags = 2;
  m.uc.uc_stack.ss_size = 0x2000;
  // Each register gets a distinct value, so a swapped name or index shows up. REG_R8 has index 0
  // and prints 1000, REG_TRAPNO has index 20 and prints 1014. This also replaces the trap number
  // set by the constructor.
  for (int r = 0; r < NGREG; ++r) m.uc.uc_mcontext.gregs[r] = 0x1000 + r;
  // A value with the high bits set reveals truncation to 32 bits.
  m.uc.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(0xffffffff81000000ull);
  m.fp.swd = 0x0004;
  m.fp.rip = 0x401000;
  m.fp._st[2].exponent = 0x4000;
  m.fp._st[2].significand[3] = 0xC000;
  m.fp._xmm[15].element[0] = 0x3f800000;
  // This is the copy embedded in the context, separate from m.fp. Giving it 1f81 against 1f80 in
  // m.fp proves that each block is printed from its own source.
  m.uc.__fpregs_mem.mxcsr = 0x1f81;

  const std::vector<std::string> v = lines_of(dump_of(SIGSEGV, &m.info, &m.uc));
  const std::vector<std::string> head = {
      "signum = 11, p_siginfo = " + hex16(&m.info) + ", p_ctx = " + hex16(&m.uc) + ".",
      "",
      "Dump of siginfo struct:",
      "",
      "p_siginfo->si_signo = 11",
      "p_siginfo->si_errno = 5",
      "p_siginfo->si_code  = 1",
      "p_siginfo->_sifields._sigfault.si_addr = 00000000deadbeef",
      "",
      "Dump of ucontext struct:",
      "",
      "p_ctx->uc_flags = 0000000000000007",
      "p_ctx->uc_link = 0000000000000000",
      "p_ctx->uc_stack.ss_sp = 0000000000000000",
      "p_ctx->uc_stack.ss_flags = 00000002",
      "p_ctx->uc_stack.ss_size = 0000000000002000",
      "p_ctx->uc_mcontext.gregs[REG_R8] = 0000000000001000",
  };
  // Fatal on purpose, because the loop below indexes v by the positions in head.
  ASSERT_GE(v.size(), head.size());
  for (std::size_t i = 0; i < head.size(); ++i) EXPECT_EQ(v[i], head[i]) << "line " << i;

  // Context flags, link, stack (5), 23 registers, the pointer, then two floating-point
  // blocks of 8 words + 8 x 5 x87 words + 16 x 4 XMM words each.
  EXPECT_EQ(v.size(), 11u + 5u + 23u + 1u + 2u * (8u + 40u + 64u));
  // Matches whole lines anywhere in the dump, so the list below checks content and width but not
  // order.
  auto has = [&](const std::string& line) {
    for (const auto& l : v)
      if (l == line) return true;
    return false;
  };
  const char* expected_lines[] = {
      "p_ctx->uc_mcontext.gregs[REG_RIP] = ffffffff81000000",
      "p_ctx->uc_mcontext.gregs[REG_TRAPNO] = 0000000000001014",
      "p_ctx->uc_mcontext.gregs[REG_CR2] = 0000000000001016",
      "p_ctx->uc_mcontext.fpregs->cwd = 037f",
      "p_ctx->uc_mcontext.fpregs->swd = 0004",
      "p_ctx->uc_mcontext.fpregs->rip = 0000000000401000",
      "p_ctx->uc_mcontext.fpregs->mxcsr = 00001f80",
      "p_ctx->uc_mcontext.fpregs->_st[2].significand[3] = c000",
      "p_ctx->uc_mcontext.fpregs->_st[2].exponent = 4000",
      "p_ctx->uc_mcontext.fpregs->_xmm[15].element[0] = 3f800000",
      "p_ctx->__fpregs_mem.mxcsr = 00001f81",
      "p_ctx->__fpregs_mem._xmm[15].element[3] = 00000000",
  };
  for (const char* l : expected_lines) EXPECT_TRUE(has(l)) << l;
  // Index 39: 11 lines up to the context heading and its blank line, 5 context fields and 23
  // registers come before the pointer.
  EXPECT_EQ(v[11 + 5 + 23], "p_ctx->uc_mcontext.fpregs = " + hex16(&m.fp));
  EXPECT_EQ(v.back(), "p_ctx->__fpregs_mem._xmm[15].element[3] = 00000000");
}

// Without signal information the context heading moves up to index 2, and its fields start at
// index 4. The null pointer is still printed, but the block behind it is left out, giving 4 + 5 +
// 23 + 1 + 112 = 145 lines.
TEST(exception_dump, context_without_floating_point_pointer) {
  machine m(SIGINT, SI_USER, 0);
  m.uc.uc_mcontext.fpregs = nullptr;
  const std::vector<std::string> v = lines_of(dump_of(SIGINT, nullptr, &m.uc));
  EXPECT_EQ(v[1], "");
  EXPECT_EQ(v[2], "Dump of ucontext struct:");
  EXPECT_EQ(v.size(), 4u + 5u + 23u + 1u + 112u);  // only the copy inside the context
  EXPECT_EQ(v[4 + 5 + 23], "p_ctx->uc_mcontext.fpregs = 0000000000000000");
  // The embedded copy follows the pointer line directly. It prints 0000 and not 037f because the
  // constructor sets the control word only in fp.
  EXPECT_EQ(v[4 + 5 + 23 + 1], "p_ctx->__fpregs_mem.cwd = 0000");
}

}  // namespace
