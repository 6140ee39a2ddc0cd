// The two register dumps of a signal report (Linux x86-64): the exception dump of the handler
// and the context block of a verbose traceback. Both read one table of register names and
// one of floating-point words, and write through text_buf: async-signal-safe throughout.
#include "diag/register_dump.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace diag {

namespace {

// Names of the general registers by their REG_ index; the exception dump adds "REG_".
constexpr const char* greg_names[NGREG] = {
    "R8",  "R9",  "R10", "R11", "R12", "R13", "R14", "R15",    "RDI", "RSI",    "RBP",     "RBX",
    "RDX", "RAX", "RCX", "RSP", "RIP", "EFL", "CSGSFS", "ERR", "TRAPNO", "OLDMASK", "CR2"};
// The exception dump walks gregs from 0 to NGREG - 1 and takes each name by the same index, so the
// table needs one entry per register in REG_ order. With a larger NGREG the missing initialisers
// would become null names; this check stops the build first.
static_assert(NGREG == 23);

// The floating-point control words, as each dump names and widens them.
struct fp_word {
  const char* name;   // exception dump
  // Hex digits matching the field's own size, two per byte: 4 for the 16-bit cwd, 8 for the 32-bit
  // mxcsr, 16 for the 64-bit rip.
  int name_digits;
  const char* label;  // context block
  // Columns for the label, its colon and the padding after it, as put_label counts them.
  int label_width;
  // Differs from name_digits for the 16-bit words: cwd is asked for with 4 digits in the exception
  // dump and 8 in the context block.
  int label_digits;
  // Widens the field to 64 bits, so that one loop can print words of different sizes. The lambdas
  // in the table capture nothing and therefore convert to this plain function pointer.
  std::uint64_t (*get)(const _libc_fpstate&) noexcept;
};

// The order is part of the output: the exception dump lists the words one per line, and the
// context block puts neighbours side by side, CWD with SWD and so on to MXCSR with MXCSR MASK. The
// last pair has width 12 because "MXCSR MASK:" alone takes 11 columns.
constexpr fp_word fp_words[] = {
    {"cwd", 4, "CWD", 9, 8, [](const _libc_fpstate& f) noexcept -> std::uint64_t { return f.cwd; }},
    {"swd", 4, "SWD", 9, 8, [](const _libc_fpstate& f) noexcept -> std::uint64_t { return f.swd; }},
    {"ftw", 4, "FTW", 9, 8, [](const _libc_fpstate& f) noexcept -> std::uint64_t { return f.ftw; }},
    {"fop", 4, "FOP", 9, 8, [](const _libc_fpstate& f) noexcept -> std::uint64_t { return f.fop; }},
    {"rip", 16, "RIP", 9, 16, [](const _libc_fpstate& f) noexcept -> std::uint64_t { return f.rip; }},
    {"rdp", 16, "RDP", 9, 16, [](const _libc_fpstate& f) noexcept -> std::uint64_t { return f.rdp; }},
    {"mxcsr", 8, "MXCSR", 12, 8, [](const _libc_fpstate& f) noexcept -> std::uint64_t { return f.mxcsr; }},
    {"mxcr_mask", 8, "MXCSR MASK", 12, 8,
     [](const _libc_fpstate& f) noexcept -> std::uint64_t { return f.mxcr_mask; }},
};
// put_fp_blocks reads entry i + 1 without a bounds check; an odd count would take it past the end.
static_assert(std::size(fp_words) % 2 == 0, "the context block shows them in pairs");

// --- Exception dump: "prefix" name " = " value, lowercase hex -------------------------------

void put_index(text_buf& b, int i) noexcept {
  b.put('[');
  b.put_decimal(i);
  b.put(']');
}

void put_value_line(text_buf& b, std::uint64_t v, int digits) noexcept {
  b.put(" = ");
  b.put_hex(v, digits, false);
  b.put('\n');
}

// The prefix is the access path to the structure: "p_ctx->" and "uc_flags" give a line starting
// "p_ctx->uc_flags = ".
void put_named(text_buf& b, const char* prefix, const char* name, std::uint64_t v, int digits) noexcept {
  b.put(prefix);
  b.put(name);
  put_value_line(b, v, digits);
}

// Writes 112 lines a call: 8 control words, 8 x87 registers of 5 lines and 16 XMM registers of 4.
// Parts go by ascending array index, so the least significant comes first, the reverse of the
// context block.
void dump_fpstate(text_buf& b, const char* prefix, const _libc_fpstate& fp) noexcept {
  for (const fp_word& w : fp_words) put_named(b, prefix, w.name, w.get(fp), w.name_digits);
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) {
      b.put(prefix);
      b.put("_st");
      put_index(b, i);
      b.put(".significand");
      put_index(b, j);
      put_value_line(b, fp._st[i].significand[j], 4);
    }
    b.put(prefix);
    b.put("_st");
    put_index(b, i);
    b.put(".exponent");
    put_value_line(b, fp._st[i].exponent, 4);
  }
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 4; ++j) {
      b.put(prefix);
      b.put("_xmm");
      put_index(b, i);
      b.put(".element");
      put_index(b, j);
      put_value_line(b, fp._xmm[i].element[j], 8);
    }
}

// --- Context block: "LABEL:" padded to a column, uppercase hex ------------------------------

void put_label(text_buf& b, const char* name, int width) noexcept {
  b.put(name);
  b.put(':');
  // The 1 is the colon: "SS_SP" in width 9 gets 3 spaces. A label that fills or exceeds the width
  // gets none, and its value follows directly.
  for (int n = static_cast<int>(std::strlen(name)) + 1; n < width; ++n) b.put(' ');
}

void put_word(text_buf& b, const char* name, int width, std::uint64_t v, int digits) noexcept {
  put_label(b, name, width);
  b.put_hex(v, digits, true);
}

// The parts of a wide register, most significant first, separated by spaces.
template <class Part, std::size_t N>
void put_high_first(text_buf& b, const Part (&parts)[N], int digits) noexcept {
  // The test comes before the decrement, so the body sees N - 1 down to 0. A condition i >= 0
  // would hold forever for an unsigned index.
  for (std::size_t i = N; i-- > 0;) {
    b.put_hex(parts[i], digits, true);
    if (i) b.put(' ');
  }
}

// Writes the control, stack and XMM tables of one floating-point state. The caller passes the
// headings because the block appears twice, for the state behind fpregs and for the one embedded
// in the context.
void put_fp_blocks(text_buf& b, const _libc_fpstate& fp, const char* control, const char* stack,
                   const char* xmm) noexcept {
  b.put(control);
  b.put('\n');
  for (std::size_t i = 0; i < std::size(fp_words); i += 2) {
    const fp_word& l = fp_words[i];
    const fp_word& r = fp_words[i + 1];
    put_word(b, l.label, l.label_width, l.get(fp), l.label_digits);
    b.put("  ");
    put_word(b, r.label, r.label_width, r.get(fp), r.label_digits);
    b.put('\n');
  }
  b.put('\n');

  b.put(stack);
  b.put("\nST  EXPONENT  SIGNIFICAND\n--  --------  -------------------\n");
  for (int i = 0; i < 8; ++i) {
    b.put(' ');
    b.put_decimal(i);
    b.put("  ");
    b.put_hex(fp._st[i].exponent, 4, true);
    // Four exponent digits and these 6 spaces span the 8-column EXPONENT heading and its gap of 2,
    // so the significand starts under its own heading at column 14.
    b.put("      ");
    put_high_first(b, fp._st[i].significand, 4);
    b.put('\n');
  }
  b.put('\n');

  b.put(xmm);
  b.put("\n-------------------------------------------\n");
  for (int i = 0; i < 16; ++i) {
    b.put(" XMM");
    b.put_decimal(i);
    b.put(':');
    if (i < 10) b.put(' ');  // "XMMn:" and "XMMnn:" in a column of 7
    b.put(' ');
    put_high_first(b, fp._xmm[i].element, 8);
    b.put('\n');
  }
  b.put('\n');
}

// The general registers of the context block, in the order it lists them.
constexpr int context_gregs[] = {
    REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14,    REG_R15, REG_RDI, REG_RSI,   REG_RBP,
    REG_RBX, REG_RDX, REG_RCX, REG_RAX, REG_RSP, REG_RIP, REG_EFL, REG_CSGSFS, REG_ERR, REG_TRAPNO,
};

}  // namespace

void write_exception_dump(int fd, int sig, const siginfo_t* info, const void* ucv) noexcept {
  const auto* uc = static_cast<const ucontext_t*>(ucv);
  char buf[1024];
  text_buf b{buf, sizeof buf};
  // Set before the first put: the dump is far longer than buf and has to drain to fd as it goes.
  b.flush_fd = fd;
  b.put("signum = ");
  b.put_decimal(sig);
  b.put(", p_siginfo = ");
  b.put_hex(reinterpret_cast<std::uintptr_t>(info), 16, false);
  b.put(", p_ctx = ");
  b.put_hex(reinterpret_cast<std::uintptr_t>(uc), 16, false);
  b.put(".\n");
  // Either pointer may be null: the header line still shows its value, and only the section that
  // would read through it is left out.
  if (info) {
    b.put("\nDump of siginfo struct:\n\n");
    b.put("p_siginfo->si_signo = ");
    b.put_decimal(info->si_signo);
    b.put("\np_siginfo->si_errno = ");
    b.put_decimal(info->si_errno);
    b.put("\np_siginfo->si_code  = ");
    b.put_decimal(info->si_code);
    b.put('\n');
    // Printed for every signal, though si_addr shares a union with the fields of other kinds: for
    // a signal sent by kill the value is not an address.
    put_named(b, "p_siginfo->", "_sifields._sigfault.si_addr", reinterpret_cast<std::uintptr_t>(info->si_addr), 16);
  }
  if (uc) {
    b.put("\nDump of ucontext struct:\n\n");
    const char* ctx = "p_ctx->";
    put_named(b, ctx, "uc_flags", uc->uc_flags, 16);
    put_named(b, ctx, "uc_link", reinterpret_cast<std::uintptr_t>(uc->uc_link), 16);
    put_named(b, ctx, "uc_stack.ss_sp", reinterpret_cast<std::uintptr_t>(uc->uc_stack.ss_sp), 16);
    // ss_flags is a signed int; going through 32 bits first keeps a set top bit from being
    // extended into the upper half.
    put_named(b, ctx, "uc_stack.ss_flags", static_cast<std::uint32_t>(uc->uc_stack.ss_flags), 8);
    put_named(b, ctx, "uc_stack.ss_size", uc->uc_stack.ss_size, 16);
    for (int r = 0; r < NGREG; ++r) {
      b.put(ctx);
      b.put("uc_mcontext.gregs[REG_");
      b.put(greg_names[r]);
      b.put(']');
      put_value_line(b, static_cast<std::uint64_t>(uc->uc_mcontext.gregs[r]), 16);
    }
    put_named(b, ctx, "uc_mcontext.fpregs", reinterpret_cast<std::uintptr_t>(uc->uc_mcontext.fpregs), 16);
    if (uc->uc_mcontext.fpregs) dump_fpstate(b, "p_ctx->uc_mcontext.fpregs->", *uc->uc_mcontext.fpregs);
    // This state is a member of the context, not a pointer, so it is dumped even when fpregs is
    // null.
    dump_fpstate(b, "p_ctx->__fpregs_mem.", uc->__fpregs_mem);
  }
  b.flush();  // the dump is best effort: write errors are ignored
}

// Appends to the caller's buffer and leaves flushing to the caller.
void put_context_dump(text_buf& b, const ucontext_t& uc) noexcept {
  b.put("\nHex Dump of User Context at Exception:\n\n");
  b.put("Alternate Signal Stack Content:\n");
  put_word(b, "SS_SP", 9, reinterpret_cast<std::uintptr_t>(uc.uc_stack.ss_sp), 16);
  b.put("  ");
  put_word(b, "SS_FLAGS", 11, static_cast<std::uint32_t>(uc.uc_stack.ss_flags), 8);
  b.put("  ");
  put_word(b, "SS_SIZE", 9, uc.uc_stack.ss_size, 16);
  b.put('\n');

  b.put("\nGeneral Registers From Machine Context:\n");
  constexpr std::size_t n = std::size(context_gregs);
  for (std::size_t i = 0; i < n; i += 2) {
    put_word(b, greg_names[context_gregs[i]], 9,
             static_cast<std::uint64_t>(uc.uc_mcontext.gregs[context_gregs[i]]), 16);
    // The list has 21 registers, so the last row holds TRAPNO alone; without this test the loop
    // would read past the end. OLDMASK and CR2 appear only in the exception dump.
    if (i + 1 < n) {
      b.put("  ");
      put_word(b, greg_names[context_gregs[i + 1]], 9,
               static_cast<std::uint64_t>(uc.uc_mcontext.gregs[context_gregs[i + 1]]), 16);
    }
    b.put('\n');
  }
  b.put('\n');

  // Unlike in the exception dump, a null fpregs drops both blocks, the in-memory one too.
  if (uc.uc_mcontext.fpregs) {
    put_fp_blocks(b, *uc.uc_mcontext.fpregs, "Floating Point Control Registers From Machine Context:",
                  "Floating Point Register Stack From Machine Context:",
                  "Floating Point XMM Registers From Machine Context:");
    put_fp_blocks(b, uc.__fpregs_mem, "In-Memory Floating Point Control Registers:",
                  "In-Memory Floating Point Register Stack:", "In-Memory Floating Point XMM Registers:");
  }

  b.put("\nAdditional User Context:\n");
  put_word(b, "UC_FLAGS", 11, uc.uc_flags, 16);
  b.put('\n');
  put_word(b, "UC_LINK", 9, reinterpret_cast<std::uintptr_t>(uc.uc_link), 16);
  b.put('\n');
}

}  // namespace diag
