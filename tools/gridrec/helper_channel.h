// What a helper program tells the gridrec that started it, on a pipe that gridrec reads while
// it waits: the temporary files it creates (removed by gridrec if the helper dies by a fault
// or a time-out) and the line to print if a library brings the helper down. A helper run by
// hand has no channel, and every call is then a no-op.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gridrec {
struct parsed_args;  // cli.h
}

namespace gridrec::channel {

// Messages on the pipe: a kind byte, the text, a NUL.
inline constexpr char temporary_kind = 'T';  // a temporary file this helper created
inline constexpr char fault_kind = 'F';      // status digit, then the line for a fault

// Takes "--report-fd=N" from the front of a helper's arguments; true when it was there.
bool take_report_fd(int& argc, char**& argv);

// A temporary file was created: gridrec removes it if this process ends by a fault.
// Async-signal-safe.
void report_temporary(const char* name) noexcept;

// The line gridrec prints, with the fault's name after it, if the helper ends by a signal it
// does not handle (a library's crash or abort), and the exit status gridrec then gives.
void report_fault_line(int status, const std::string& line);

// --timeout SECONDS of export and import (1 to 86400, default 60) into `seconds`; a bad value
// is reported as a usage error, whose status comes back.
std::optional<int> timeout_option(std::string_view cmd, const parsed_args& a, unsigned& seconds);

// Ends the helper with `status` and the line report_fault_line gave, with " (no progress in
// N s)" after it, when `seconds` pass without a call of progress(). Runs in a SIGALRM handler,
// so an endless loop inside a library ends too.
void start_watchdog(unsigned seconds);
// Work went on: the watchdog's time starts again.
void progress() noexcept;
// The library is done with for now: no time runs until start_watchdog is called again.
void stop_watchdog() noexcept;

}  // namespace gridrec::channel
