/*
 * Converts Time to and from RFC 3339 text. FormatTime splits a time at its day into a calendar
 * date and a time of day. ParseTime checks a fixed-width prefix with Digits, then an optional
 * fraction and a zone, and subtracts the offset to reach UTC. Year-1 midnight maps to and from the
 * zero Time.
 */
#include "base/time.h"

#include "base/encoding.h"

#include <fmt/format.h>


namespace fwk {

namespace {

constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";

// Sets out on every path, so a caller may read it whatever the answer.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  out = 0;
  if (pos + n > s.size()) return false;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string FormatTime(Time t) {
  if (IsZero(t)) return std::string(kZeroText);
  using namespace std::chrono;
  // floor rounds down, unlike a truncating cast, so a time before 1970 still lands on its own day
  // and t - days stays within one day.
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd{days};
  hh_mm_ss hms{t - days};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  if (auto ns = hms.subseconds().count(); ns != 0) {
    std::string frac = fmt::format("{:09}", ns);
    // Trailing zeros are cut after nine-digit padding: 500000000 ns prints as "500000000", is
    // trimmed to "5", and gives ".5".
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  return out + "Z";
}

Result<Time> ParseTime(std::string_view s) {
  auto bad = [&] { return Fail("bad time " + Quote(s)); };
  int year, month, day, hour, minute, second;
  // s.size() < 20 is checked before any direct s[i] read: 19 characters of date and time plus at
  // least one for a fraction or zone.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, hour) || s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' ||
      !Digits(s, 17, 2, second)) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return bad();
    int frac;
    // The loop above already confirmed these n digits, and n ≤ 9 keeps them within int; ".25"
    // reads 25, which the scaling below turns into 250000000 ns.
    Digits(s, start, n, frac);
    nanos = frac;
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  int offset_minutes = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) return bad();
    // "-05:30" gives -330 minutes, so 10:00-05:30 becomes 15:30 UTC when the offset is subtracted
    // below.
    offset_minutes = (s[pos] == '-' ? -1 : 1) * (oh * 60 + om);
  } else {
    return bad();
  }
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(month)),
                     std::chrono::day(unsigned(day))};
  // A second of 60 is accepted, and the sum below carries it into the next minute.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return bad();
  if (year == 1 && month == 1 && day == 1 && hour == 0 && minute == 0 && second == 0 &&
      nanos == 0 && offset_minutes == 0) {
    return Time{};
  }
  // Nanoseconds since 1970 in 64 bits reach from 1678 to 2262.
  if (year < 1678 || year > 2261) return Fail("time " + Quote(s) + " out of range");
  auto local = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) + nanoseconds(nanos);
  return Time(local - minutes(offset_minutes));
}

}  // namespace fwk
