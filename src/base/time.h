// Wall-clock times as the records store them: RFC 3339 text with up to
// nanosecond precision. The default-constructed Time is the zero time, which
// is written as year 1 ("0001-01-01T00:00:00Z") and reads back as Time{}.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace fwk {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

inline Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }
inline bool IsZero(Time t) { return t == Time{}; }

// UTC with "Z"; fraction trimmed of trailing zeros, left out when zero.
std::string FormatTime(Time t);
// Accepts "Z" or a numeric offset and a fraction of up to nine digits.
Result<Time> ParseTime(std::string_view text);

}  // namespace fwk
