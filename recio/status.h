// What a step of the record layer or the free-form reader comes back with: 0 when it did what
// it was asked, else the error number the statement ends with. One int, returned in a
// register like a plain one; [[nodiscard]] so that no failure is dropped unread.
#pragma once

namespace recio {

struct [[nodiscard]] status {
  int error = 0;

  constexpr bool ok() const noexcept { return error == 0; }
};

}  // namespace recio
