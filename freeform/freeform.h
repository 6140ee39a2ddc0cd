// freeform: list-directed (free-form) reading of single-precision values from the
// standard-input unit. The decimal-to-single conversion is a fixed double-then-single sequence:
// the same bits on every machine, but not correctly rounded within a few double units of a
// point half-way between two singles.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "recio/status.h"

namespace freeform {

using recio::status;

// One read statement on the unit (-4): serves each item with a value, a null value or a slash.
// Items not served by a value keep their contents. Failures end the process through diag.
void free_form_read(int unit_number, std::span<float* const> items);

// The same statement on the text of the regular file `fd`, read from its current offset as
// standard input holding that text is read, but with the default buffer sizes whatever the
// environment says. Takes `fd` over: closes it on return, whatever the outcome (unless it is
// 0, 1 or 2). Returns 0 or the error number and never ends the process: for callers that
// report failures their own way (the Python package).
status free_form_read_file(int fd, std::span<float* const> items) noexcept;

// Converts one numeric token (the text of a value, as the scanner delimits it).
// error is 0 on success or 64 (overflow, a bad word, bytes left after the exponent).
// Gives the same bits whatever the floating-point control state.
struct conversion {
  int error = 0;
  float value = 0.0f;
};
conversion decimal_to_float(std::string_view token) noexcept;

}  // namespace freeform
