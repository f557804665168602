#include "cli/format.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

namespace fwk::cli {

namespace {

std::string Presence(bool has_owner, bool online) {
  if (!has_owner) return "";
  return online ? "online" : "offline";
}

int Percent(int64_t done, int64_t total) {
  if (total <= 0 || done >= total) return 100;
  return int(std::max<int64_t>(done, 0) * 100 / total);
}

std::string Rate(int64_t bytes, std::chrono::duration<double> elapsed) {
  return HumanBytes(int64_t(double(bytes) / elapsed.count())) + "/s";
}

// Terminal columns, counted as UTF-8 characters.
int Columns(std::string_view s) {
  return int(std::ranges::count_if(s, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// At most `cols` columns of s, cut at a character boundary and marked "...".
std::string FitColumns(std::string_view s, int cols) {
  if (Columns(s) <= cols) return std::string(s);
  if (cols <= 3) return "";
  int keep = cols - 3;
  size_t end = 0;
  for (int seen = 0; end < s.size(); ++end) {
    if ((static_cast<unsigned char>(s[end]) & 0xC0) != 0x80 && seen++ == keep) break;
  }
  return std::string(s.substr(0, end)) + "...";
}

}  // namespace

std::string HumanBytes(int64_t n) {
  if (n < 1000) return fmt::format("{} B", n);
  static constexpr std::array<const char*, 6> kUnits = {"kB", "MB", "GB", "TB", "PB", "EB"};
  double v = double(n) / 1000;
  size_t unit = 0;
  // Past 999.5 the rounded figure would read 1000 of the smaller unit.
  while (v >= 999.5 && unit + 1 < kUnits.size()) {
    v /= 1000;
    ++unit;
  }
  if (v < 9.95) return fmt::format("{:.1f} {}", v, kUnits[unit]);
  return fmt::format("{:.0f} {}", v, kUnits[unit]);
}

std::string CachedText(const api::Item& item) {
  if (item.dir) return "";
  if (item.local) return "local";
  if (item.cached >= item.size) return "cached";
  if (item.cached <= 0) return "-";
  // Rounded down, so "100%" never shows while bytes are missing, and up
  // from zero, so a started file never reads like an untouched one.
  return fmt::format("{}%", std::max<int64_t>(1, item.cached * 100 / item.size));
}

std::string ItemLine(const api::Item& item) {
  std::string name = item.name + (item.dir ? "/" : "");
  return fmt::format("{:>9}  {:<6}  {:<6}  {:<7}  {}", item.dir ? "" : HumanBytes(item.size), CachedText(item),
                     item.pinned ? "pinned" : "", Presence(!item.owner.empty() && !item.local, item.online), name);
}

std::string TransferLine(const api::Transfer& t) {
  std::string amount = HumanBytes(t.cached) + " of " + HumanBytes(t.size);
  return fmt::format("{:>16}  {:<6}  {:<7}  {:<16}  {}", amount, t.pinned ? "pinned" : "",
                     Presence(true, t.online), t.owner, t.name);
}

std::string GrantsText(const std::vector<std::string>& grants) {
  if (grants.empty()) return "only you";
  return fmt::format("{}", fmt::join(grants, ","));
}

std::string ShareLine(const team::Share& s) {
  return fmt::format("{:<16}  {:<20}  {:<20}  {}", s.id, s.name, GrantsText(s.grants), s.root);
}

std::string ProgressLine(std::string_view name, int64_t done, int64_t total, std::chrono::duration<double> elapsed,
                         int width) {
  int pct = Percent(done, total);
  std::string tail = fmt::format("{:>3}%  {} of {}", pct, HumanBytes(done), HumanBytes(total));
  if (elapsed.count() > 0) tail += "  " + Rate(done, elapsed);
  // Room for the widest tail of this copy, so the bar keeps its length while
  // the figures after it change.
  int tail_room = int(fmt::format("100%  999 MB of {}  999 MB/s", HumanBytes(total)).size());
  constexpr int kMinBar = 10;
  constexpr int kMaxBar = 50;
  // The brackets around the bar and a space on each side of it.
  int name_room = width - tail_room - 4 - kMinBar;
  if (name_room < 0) return FitColumns(tail.substr(tail.find_first_not_of(' ')), width);
  std::string shown = FitColumns(name, name_room);
  int bar = std::min(kMaxBar, width - Columns(shown) - 4 - tail_room);
  int filled = bar * pct / 100;
  return fmt::format("{}{}[{}{}] {}", shown, shown.empty() ? "" : " ", std::string(size_t(filled), '#'),
                     std::string(size_t(bar - filled), '.'), tail);
}

std::string DoneLine(std::string_view name, int64_t total, std::chrono::duration<double> elapsed) {
  std::string line = fmt::format("{}: {} in {:.1f} s", name, HumanBytes(total), elapsed.count());
  if (elapsed.count() > 0) line += " (" + Rate(total, elapsed) + ")";
  return line;
}

}  // namespace fwk::cli
