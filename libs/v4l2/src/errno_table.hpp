/*
 * Declares the table of errno numbers, names and descriptions that errno_text searches row by row.
 */
#pragma once

#include <cstddef>

namespace v4l2::detail {

struct ErrnoRow {
  int number;
  const char* name;
  const char* description;
};

extern const ErrnoRow kErrnoRows[];
extern const std::size_t kErrnoRowCount;

}  // namespace v4l2::detail
