// The traceback: header and row formats, the frames left out, verbose blocks, the overflow
// cut, an abandoned walk, image names and the context dump of a signal report.
// The executable's name is longer than 17 characters on purpose: rows cut it.
#include <gtest/gtest.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "run_program.h"
#include "diag/diag.h"
#include "diag/diag_impl.h"

namespace {

using testsupport::child_result;
using testsupport::note;
using testsupport::run_child;
using testsupport::split_lines;

// Columns start at offsets 0, 19, 37, 56 and 68. In a row the line column is right-justified in
// ten places, so its "Unknown" starts at 59 and not under the heading's first letter.
const std::string header =
    "Image              PC                Routine            Line        Source             \n";
const std::string verbose_header = "\n\nTraceback symbolic or hex stack dump follows:\n\n";
// The leading newline ends the row that was cut, so the notice always stands on its own line.
const std::string overflow_notice = "\nStack trace buffer overflow; further frames not shown.\n";
// Here the newline follows a finished row, which leaves an empty line before the notice.
const std::string abandoned_notice = "\nStack trace terminated abnormally.\n";

// Whether text fits a pattern of the same length: '#' an upper-case hexadecimal digit, '%' a
// lower-case one, '&' a decimal digit, '?' any character; others stand for themselves.
bool fits(const std::string& text, const std::string& pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    // The four class characters cannot be asked for literally, so text with a '#' of its own, such
    // as the frame heading, is compared directly instead.
    switch (pattern[i]) {
      case '#': if (!digit && !(c >= 'A' && c <= 'F')) return false; break;
      case '%': if (!digit && !(c >= 'a' && c <= 'f')) return false; break;
      case '&': if (!digit) return false; break;
      case '?': break;
      default: if (c != pattern[i]) return false;
    }
  }
  return true;
}

// The parts add up to 75 characters: 17 for the image, blanks included, the address at offset 19,
// then the fixed names. As fits compares lengths first, a row cut short is not taken for a row.
const std::string row_pattern = std::string(17, '?') + "  " + std::string(16, '#') + "  Unknown" +
                                std::string(15, ' ') + "Unknown  Unknown";
bool is_row(const std::string& line) { return fits(line, row_pattern); }

// Plain rows show addresses in upper case and verbose blocks in lower case, so callers choose the
// form they compare with.
std::string hex(std::uintptr_t v, bool upper) {
  char s[20];
  std::snprintf(s, sizeof s, upper ? "%016" PRIXPTR : "%016" PRIxPTR, v);
  return s;
}

// The tests read these lines back as the child's side output, one address each, in the order of
// the calls.
void note_address(const void* p) { note(hex(reinterpret_cast<std::uintptr_t>(p), true) + "\n"); }

// The link leads to the real file, so the name does not depend on how the program was started.
std::string own_image() {
  return std::filesystem::read_symlink("/proc/self/exe").filename().string();
}

// Plays the routine that completes a failed statement: it calls report_error, so the
// traceback starts at its caller.
[[gnu::noinline]] void completing_routine(int number) {
  // The function must not be inlined, or this address would belong to another frame and no longer
  // match the first row.
  note_address(__builtin_return_address(0));  // inside statement_routine
  diag::report_error(number, 0);
  // If the call became a jump, this frame would vanish from the stack and the rows would start one
  // caller further out.
  asm volatile("" ::: "memory");  // no tail call
}

// Plays the statement routine that failed.
[[gnu::noinline]] void statement_routine(int number) {
  // This runs before completing_routine notes its own address, so the outer address comes first in
  // the notes while the rows list the inner one first.
  note_address(__builtin_return_address(0));  // inside its caller
  completing_routine(number);
  asm volatile("" ::: "memory");
}

// Each level has to keep its frame, which is why the addition and the barrier follow the call. A
// depth of 400 gives 401 frames of this function, and the innermost one makes the report.
[[gnu::noinline]] int recurse(int depth, int number) {
  if (depth == 0) {
    diag::report_error(number, 0);
    return 0;
  }
  const int r = recurse(depth - 1, number);
  asm volatile("" ::: "memory");
  return r + 1;
}

// images and pcs run in parallel: the same index in both belongs to one row.
struct parsed_rows {
  std::vector<std::string> images, pcs;
  std::vector<std::string> other;  // lines that are not rows
};

// Lines that do not fit are kept rather than dropped, so a test can demand that there are none and
// show the first one.
parsed_rows parse_rows(const std::vector<std::string>& lines) {
  parsed_rows p;
  for (const auto& l : lines) {
    if (is_row(l)) {
      // The padding blanks stay in the name, so a comparison needs all 17 characters.
      p.images.push_back(l.substr(0, 17));
      p.pcs.push_back(l.substr(19, 16));
    } else {
      p.other.push_back(l);
    }
  }
  return p;
}

TEST(traceback, header_and_rows_start_at_the_caller_of_the_reporting_routine) {
  // The number selects the message; no signal is raised, so this is a report from ordinary code.
  const child_result r = run_child({}, [] { statement_routine(diag::err::sigint); });
  ASSERT_EQ(r.exit_status, 0);
  const auto noted = split_lines(r.side);  // [0]: in the caller of statement_routine, [1]: in it
  ASSERT_EQ(noted.size(), 2u);

  const std::string line = "forrtl: error (69): process interrupted (SIGINT)\n";
  // This has to be an ASSERT: the substr below throws if the output is shorter than the prefix.
  ASSERT_EQ(r.err.substr(0, line.size() + header.size()), line + header);
  EXPECT_EQ(header.size(), 88u);
  const auto lines = split_lines(r.err.substr(line.size() + header.size()));
  const parsed_rows rows = parse_rows(lines);
  // The message is built when the check fails, so other[0] is not touched while the vector is
  // empty.
  EXPECT_TRUE(rows.other.empty()) << "not a row: " << rows.other[0];
  ASSERT_GE(rows.pcs.size(), 4u);
  // The rows must carry the exact return addresses, innermost first, hence the crossed indexes.
  EXPECT_EQ(rows.pcs[0], noted[1]);
  EXPECT_EQ(rows.pcs[1], noted[0]);

  const std::string image = own_image();
  // With a name of 17 characters or fewer the next check could not show that rows cut it.
  ASSERT_GT(image.size(), 17u);
  EXPECT_EQ(rows.images[0], image.substr(0, 17));
  bool libc = false;
  for (const auto& i : rows.images) libc = libc || i == "libc.so.6        ";
  EXPECT_TRUE(libc) << "the start-up frames of the C library are listed";
}

TEST(traceback, verbose_blocks) {
  // Either variable must be enough alone, so each run sets one of them.
  for (const char* var : {"FOR_ENABLE_VERBOSE_STACK_TRACE", "TBK_ENABLE_VERBOSE_STACK_TRACE"}) {
    const child_result r = run_child({{var, "1"}}, [] { statement_routine(diag::err::sigint); });
    const auto noted = split_lines(r.side);
    ASSERT_EQ(noted.size(), 2u);
    const std::string line = "forrtl: error (69): process interrupted (SIGINT)\n";
    ASSERT_EQ(r.err.substr(0, line.size() + verbose_header.size()), line + verbose_header) << var;
    EXPECT_EQ(r.err.find("Hex Dump"), std::string::npos);  // no signal: no context dump

    // Each block rebuilt from its image and address must be the text found there.
    std::string rest = r.err.substr(line.size() + verbose_header.size());
    std::vector<std::string> images, pcs;
    // Each round reads the image and address, rebuilds the whole block from them and strips it
    // from rest. A mismatch leaves the loop with rest not empty, so the check after the loop fails
    // and shows the text that did not match.
    for (int index = 0; !rest.empty(); ++index) {
      const std::string head = "--------- Frame # " + std::to_string(index) +
                               " ---------------------------------------\n\nImage:         ";
      if (rest.compare(0, head.size(), head) != 0) break;
      const std::size_t image_end = rest.find('\n', head.size());
      const std::string image = rest.substr(head.size(), image_end - head.size());
      // The 18 skips the newline and the 17 characters of the "PC:" label, its blanks and "0x".
      const std::string pc = rest.substr(image_end + 18, 16);
      const std::string block = head + image + "\nPC:            0x" + pc +
                                "\nRoutine name:  Unknown\nSource file:   Unknown\nLine number:   Unknown\n\n";
      if (!fits(pc, std::string(16, '%')) || rest.compare(0, block.size(), block) != 0) break;
      // The 159 counts the fixed text and the 16 address digits; 3 * 7 is the three "Unknown"
      // fields. Frame 0 of an image with an 18-character name gives 159 + 1 + 18 + 21 = 199.
      EXPECT_EQ(block.size(), 159 + std::to_string(index).size() + image.size() + 3 * 7);
      images.push_back(image);
      pcs.push_back(pc);
      rest = rest.substr(block.size());
    }
    EXPECT_EQ(rest, "") << var << ": not a block";
    ASSERT_GE(pcs.size(), 2u);
    // The noted address is in upper case, so it goes through a number to get the lower-case form
    // of the blocks.
    EXPECT_EQ(pcs[0], hex(std::stoull(noted[1], nullptr, 16), false));
    EXPECT_EQ(pcs[1], hex(std::stoull(noted[0], nullptr, 16), false));
    EXPECT_EQ(images[0], own_image());  // whole, not cut to 17
  }
}

TEST(traceback, deep_stack_is_cut_with_the_overflow_notice) {
  // Both layouts must end at the same total size, though their entries differ greatly in length.
  for (const bool verbose : {false, true}) {
    testsupport::child_result r;
    if (verbose) r = run_child({{"FOR_ENABLE_VERBOSE_STACK_TRACE", "1"}}, [] { recurse(400, diag::err::sigint); });
    else r = run_child({}, [] { recurse(400, diag::err::sigint); });
    // The listing fills the buffer up to the room kept for the notice: the report takes
    // 16383 bytes, the NUL of the 16384-byte buffer aside.
    EXPECT_EQ(r.err.size(), diag::report_buffer_size - 1) << verbose;
    // Without this, the subtraction below would wrap around for a short output.
    ASSERT_GE(r.err.size(), overflow_notice.size());
    EXPECT_EQ(r.err.substr(r.err.size() - overflow_notice.size()), overflow_notice) << verbose;
    if (!verbose) {
      auto lines = split_lines(r.err);
      ASSERT_GE(lines.size(), 4u);
      lines.pop_back();  // the notice
      const std::string cut_row = lines.back();
      lines.pop_back();
      // The first two lines are the message and the column header; the notice and the cut row have
      // already been taken off the end.
      const parsed_rows rows = parse_rows({lines.begin() + 2, lines.end()});
      EXPECT_TRUE(rows.other.empty()) << rows.other[0];
      // A row takes 76 bytes with its newline, so 16383 bytes hold at most 215, while the 401
      // frames of recurse alone would need 30476.
      EXPECT_GT(rows.pcs.size(), 150u);
      EXPECT_LT(cut_row.size(), 76u);  // a row written only as far as it fits
    }
  }
  // A shallow stack ends without the notice.
  const child_result shallow = run_child({}, [] { recurse(3, diag::err::sigint); });
  EXPECT_EQ(shallow.err.find("overflow"), std::string::npos);
}

TEST(traceback, a_signal_during_the_walk_abandons_it_and_restores_the_actions) {
  const child_result r = run_child({}, [] {
    // Variables shared with the handler and the probe are static, because a lambda that becomes a
    // plain function pointer cannot capture.
    static volatile sig_atomic_t own_ran = 0;
    struct sigaction own {};
    // This action must be in place before the report, so that the test can tell whether the walk
    // put it back and whether it ran.
    own.sa_handler = [](int) { own_ran = 1; };
    sigaction(SIGUSR1, &own, nullptr);
    static int frames = 0;
    diag::traceback_frame_probe = [] {
      // The signal comes at the third frame, which is why two finished rows are expected in the
      // first report.
      if (++frames == 3) raise(SIGUSR1);
    };
    diag::report_error(diag::err::sigint, 0);
    diag::traceback_frame_probe = nullptr;

    struct sigaction now {};
    // A null new action makes this a query that changes nothing; the null set in the mask call
    // below does the same.
    sigaction(SIGUSR1, nullptr, &now);
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    note(now.sa_handler == own.sa_handler ? "restored\n" : "not restored\n");
    // A signal is normally blocked while its handler runs, so a walk left from inside a handler
    // must also restore the mask, or SIGUSR1 would stay blocked.
    note(sigismember(&mask, SIGUSR1) ? "blocked\n" : "unblocked\n");
    note(own_ran ? "own handler ran\n" : "walk handler took it\n");
    diag::report_error(diag::err::sigint, 0);  // the next traceback is whole again
  });
  EXPECT_EQ(r.side, "restored\nunblocked\nwalk handler took it\n");
  const std::string line = "forrtl: error (69): process interrupted (SIGINT)\n";
  // Searching from offset 1 passes over the first report's own message at offset 0.
  const std::size_t second = r.err.find(line, 1);
  ASSERT_NE(second, std::string::npos);
  const std::string first = r.err.substr(0, second);
  ASSERT_EQ(first.rfind(line + header, 0), 0u);
  const auto lines = split_lines(first.substr(line.size() + header.size()));
  ASSERT_EQ(lines.size(), 4u) << first;  // two rows, the empty line and the notice
  EXPECT_TRUE(is_row(lines[0])) << lines[0];
  EXPECT_TRUE(is_row(lines[1])) << lines[1];
  EXPECT_EQ(first.substr(first.size() - abandoned_notice.size()), abandoned_notice);
  EXPECT_EQ(r.err.find("terminated", second), std::string::npos);
  // More than five lines means the message, the header and at least four further lines.
  EXPECT_GT(split_lines(r.err.substr(second)).size(), 5u);
}

TEST(traceback, a_report_during_a_traceback_gets_none) {
  const child_result r = run_child({{"FOR_FORCE_STACK_TRACE", "1"}}, [] {
    static int frames = 0;
    diag::traceback_frame_probe = [] {
      // The equality fires once, in the middle of the outer walk, so exactly one nested report is
      // made.
      if (++frames == 2) diag::report_error(diag::err::bad_endian_setting, 0);
    };
    diag::report_error(diag::err::sigint, 0);
  });
  const std::string nested = "forrtl: warning (96): F_UFMTENDIAN environment variable was ignored:erroneous syntax\n";
  const std::string outer = "forrtl: error (69): process interrupted (SIGINT)\n";
  // The nested report goes out first, alone; the outer one keeps its whole traceback.
  ASSERT_EQ(r.err.rfind(nested + outer + header, 0), 0u) << r.err;
  // The first copy lies at offset 0, so nothing found from offset 1 on means the warning was
  // printed once.
  EXPECT_EQ(r.err.find(nested, 1), std::string::npos);
  EXPECT_EQ(r.err.find("terminated"), std::string::npos);
}

TEST(traceback, image_names) {
  // Entry 0x1000 and size 0x500 cover the addresses 0x1000 to 0x14FF; the rows below probe both
  // ends and their outer neighbours.
  diag::exe_facts exe;
  exe.path_read = true;
  exe.path = "/opt/run/gridblend";
  exe.entry = 0x1000;
  exe.size = 0x500;
  diag::exe_facts unreadable = exe;
  unreadable.path_read = false;
  struct image_case {
    std::uintptr_t addr;
    const char* loader_name;
    int read_errno;  // 0: the executable's path was read
    const char* expected;
  };
  // Two rules are checked. With a loader name, the part after the last slash is the image, unless
  // reading the executable's path failed with EACCES. Without one, the address decides, and it can
  // name the executable only if the path was read.
  const image_case cases[] = {
      // address  loader's name                            path errno  image
      {0x1100, "/usr/lib/x86_64-linux-gnu/libc.so.6", 0, "libc.so.6"},
      {0x1100, "./gridblend", 0, "gridblend"},
      {0x1100, "gridblend", 0, "gridblend"},
      {0x1100, "/lib/libm.so.6", EACCES, "Unknown"},  // found, but the executable unreadable
      {0x1100, "/lib/libm.so.6", EINVAL, "libm.so.6"},
      {0x1100, "/lib/libm.so.6", ENOENT, "libm.so.6"},
      {0x1000, nullptr, 0, "gridblend"},  // not found by the loader: inside the executable
      {0x14FF, nullptr, 0, "gridblend"},
      {0x1500, nullptr, 0, "Unknown"},  // one past entry + size
      {0x0FFF, nullptr, 0, "Unknown"},
      {0x1100, nullptr, ENOENT, "Unknown"},
  };
  for (const auto& c : cases) {
    // Each row changes its own copy, so its errno and null path do not reach the next one.
    diag::exe_facts e = c.read_errno ? unreadable : exe;
    e.read_errno = c.read_errno;
    if (c.read_errno) e.path = nullptr;
    // Streaming a null char pointer is not allowed, hence the substitute text for rows without a
    // loader name.
    EXPECT_STREQ(diag::choose_image(c.addr, c.loader_name, e), c.expected)
        << std::hex << c.addr << " " << (c.loader_name ? c.loader_name : "(none)") << " " << c.read_errno;
  }
}

// --- Reports made from a signal handler --------------------------------------------------

void report_from_handler(int, siginfo_t* info, void* uc) {
  // The context must be set before report_error and cleared after it, so that it covers just the
  // report made for this signal.
  diag::set_signal_context(info, uc, 0);
  const auto* u = static_cast<const ucontext_t*>(uc);
  // The tests rely on this order of notes: the interrupted instruction first, the MXCSR value
  // second.
  note(hex(static_cast<std::uintptr_t>(u->uc_mcontext.gregs[REG_RIP]), true) + "\n");
  char mxcsr[16];
  std::snprintf(mxcsr, sizeof mxcsr, "%08X\n", u->uc_mcontext.fpregs ? u->uc_mcontext.fpregs->mxcsr : 0u);
  note(mxcsr);
  diag::report_error(diag::err::floating_exception, 0);
  diag::clear_signal_context();
}

child_result signal_report(const std::vector<std::pair<std::string, std::string>>& env) {
  return run_child(env, [] {
    // The record is created in ordinary code, before a signal can reach the handler that sets the
    // context.
    diag::create_signal_context_record();
    struct sigaction sa {};
    sa.sa_sigaction = report_from_handler;
    // Without this flag the handler would not be given the siginfo and context arguments it uses.
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGUSR1, &sa, nullptr);
    // raise returns after the handler has run, so the report is complete when the child's function
    // ends.
    raise(SIGUSR1);
  });
}

TEST(traceback, signal_report_lists_every_frame_down_to_the_interrupted_one) {
  const child_result r = signal_report({});
  const auto noted = split_lines(r.side);
  ASSERT_EQ(noted.size(), 2u);
  const std::string line = "forrtl: error (75): floating point exception\n";
  ASSERT_EQ(r.err.rfind(line + header, 0), 0u) << r.err;
  const parsed_rows rows = parse_rows(split_lines(r.err.substr(line.size() + header.size())));
  EXPECT_TRUE(rows.other.empty());
  // The search finds the row holding the interrupted instruction. Unlike a report from ordinary
  // code, this one also lists the frames of the reporting path, so that row is not the first.
  std::size_t at = 0;
  while (at < rows.pcs.size() && rows.pcs[at] != noted[0]) ++at;
  ASSERT_LT(at, rows.pcs.size()) << "the interrupted instruction is a row";
  EXPECT_GE(at, 3u) << "the reporting path and the handler come first";
}

TEST(traceback, verbose_signal_report_dumps_the_context_first) {
  const child_result r = signal_report({{"FOR_ENABLE_VERBOSE_STACK_TRACE", "1"}});
  const auto noted = split_lines(r.side);
  ASSERT_EQ(noted.size(), 2u);
  const std::string line = "forrtl: error (75): floating point exception\n";
  ASSERT_EQ(r.err.rfind(line + "\nHex Dump of User Context at Exception:\n\nAlternate Signal Stack Content:\n", 0), 0u)
      << r.err;
  const auto lines = split_lines(r.err);
  std::size_t i = 5;
  // The checks below step i forward without testing it again, so this has to cover all of those
  // steps.
  ASSERT_GT(lines.size(), i + 60);
  EXPECT_TRUE(fits(lines[i], "SS_SP:   ################  SS_FLAGS:  ########  SS_SIZE: ################"))
      << lines[i];
  EXPECT_EQ(lines[++i], "");
  EXPECT_EQ(lines[++i], "General Registers From Machine Context:");
  // Each pair shares one line; the last register stands alone, marked by the null.
  const char* pairs[][2] = {{"R8:", "R9:"},   {"R10:", "R11:"}, {"R12:", "R13:"},    {"R14:", "R15:"},
                            {"RDI:", "RSI:"}, {"RBP:", "RBX:"}, {"RDX:", "RCX:"},    {"RAX:", "RSP:"},
                            {"RIP:", "EFL:"}, {"CSGSFS:", "ERR:"}, {"TRAPNO:", nullptr}};
  for (const auto& p : pairs) {
    char first[16], second[16];
    // Names are padded to nine characters, so the first value starts at offset 9, where the RIP
    // check reads it.
    std::snprintf(first, sizeof first, "%-9s", p[0]);
    std::string pattern = std::string(first) + std::string(16, '#');
    if (p[1]) {
      std::snprintf(second, sizeof second, "%-9s", p[1]);
      pattern += "  " + std::string(second) + std::string(16, '#');
    }
    EXPECT_TRUE(fits(lines[++i], pattern)) << lines[i];
    if (std::string(p[0]) == "RIP:") {
      EXPECT_EQ(lines[i].substr(9, 16), noted[0]);
    }
  }
  EXPECT_EQ(lines[++i], "");

  const std::string dump = r.err;
  // This shows that each heading is present, not in which order they come.
  for (const char* heading :
       {"Floating Point Control Registers From Machine Context:\n", "Floating Point Register Stack From Machine Context:\n",
        "Floating Point XMM Registers From Machine Context:\n", "In-Memory Floating Point Control Registers:\n",
        "In-Memory Floating Point Register Stack:\n", "In-Memory Floating Point XMM Registers:\n"})
    EXPECT_NE(dump.find(heading), std::string::npos) << heading;
  EXPECT_NE(dump.find("\nMXCSR:      " + noted[1] + "  MXCSR MASK: "), std::string::npos) << dump;
  EXPECT_NE(dump.find("\nST  EXPONENT  SIGNIFICAND\n"), std::string::npos);
  // Both dumps, machine context and in-memory, list 8 ST and 16 XMM registers, hence 16 and 32.
  // One-digit XMM numbers have an extra blank after the colon, so two patterns are needed.
  int st = 0, xmm = 0;
  for (const auto& l : lines) {
    st += fits(l, " &  ####      #### #### #### ####");
    xmm += fits(l, " XMM&:  ######## ######## ######## ########") ||
           fits(l, " XMM&&: ######## ######## ######## ########");
  }
  EXPECT_EQ(st, 16);
  EXPECT_EQ(xmm, 32);
  const std::size_t extra = dump.find("\nAdditional User Context:\n");
  ASSERT_NE(extra, std::string::npos);
  // Ending the pattern with verbose_header proves that the traceback follows the context dump
  // directly. That text contains none of the characters fits treats as classes.
  const std::string tail = "\nAdditional User Context:\nUC_FLAGS:  " + std::string(16, '#') + "\nUC_LINK: " +
                           std::string(16, '#') + "\n" + verbose_header;
  EXPECT_TRUE(fits(dump.substr(extra, tail.size()), tail)) << dump.substr(extra, tail.size());
  const std::string rip_block = "PC:            0x" + hex(std::stoull(noted[0], nullptr, 16), false) + "\n";
  EXPECT_NE(dump.find(rip_block), std::string::npos);
}

}  // namespace
