/*
 * Tests the command line's text formatting: byte counts in decimal units, the cache column, the
 * fixed-column lines for items, transfers and shares, and the progress and done lines.
 * ProgressLine is checked at set widths, then swept over widths 1 to 200 with a name containing
 * multi-byte characters. Columns counts characters rather than bytes for that sweep.
 */
#include "cli/format.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/encoding.h"

namespace fwk::cli {
namespace {

using namespace std::chrono_literals;

TEST(Format, HumanBytes) {
  struct Case {
    int64_t n;
    std::string want;
  };
  // Units are powers of 1000, with one decimal place below 10 and whole numbers from 10 up.
  // Rounding carries into the next unit: 9950 becomes 10 kB, and 999500 would round to 1000 kB, so
  // it is shown as 1.0 MB.
  for (const Case& c : std::vector<Case>{{0, "0 B"},
                                         {999, "999 B"},
                                         {1000, "1.0 kB"},
                                         {1500, "1.5 kB"},
                                         {9949, "9.9 kB"},
                                         {9950, "10 kB"},
                                         {999499, "999 kB"},
                                         {999500, "1.0 MB"},  // never "1000 kB"
                                         {2'700'000'000, "2.7 GB"},
                                         {INT64_MAX, "9.2 EB"}}) {
    EXPECT_EQ(HumanBytes(c.n), c.want) << c.n;
  }
}

api::Item File(std::string name, int64_t size, int64_t cached) {
  api::Item item;
  item.name = std::move(name);
  item.size = size;
  item.cached = cached;
  return item;
}

TEST(Format, CachedText) {
  struct Case {
    int64_t size, cached;
    bool dir, local;
    std::string want;
  };
  // Folders show nothing and local files show "local". A file is cached once cached reaches size,
  // zero-size files included. Otherwise nothing cached gives "-", and anything else gives a
  // percentage rounded down but at least 1%.
  for (const Case& c : std::vector<Case>{
           {0, 0, true, false, ""},
           {100, 0, false, true, "local"},
           {100, 100, false, false, "cached"},
           {0, 0, false, false, "cached"},
           {100, 0, false, false, "-"},
           {100'000, 1, false, false, "1%"},  // started, however little
           {1000, 999, false, false, "99%"},  // not yet whole
           {1000, 500, false, false, "50%"},
       }) {
    api::Item item = File("x", c.size, c.cached);
    item.dir = c.dir;
    item.local = c.local;
    EXPECT_EQ(CachedText(item), c.want) << c.size << "/" << c.cached;
  }
}

TEST(Format, ListLines) {
  api::Item folder = File("Day 1", 0, 0);
  folder.dir = true;
  folder.owner = "ana-k";
  folder.online = true;
  // A folder line leaves the size and cache columns blank, shows online, and adds a slash after
  // the name.
  EXPECT_EQ(ItemLine(folder), "                           online   Day 1/");

  api::Item clip = File("A001.mov", 2'700'000'000, 1'350'000'000);
  clip.owner = "ana-k";
  clip.pinned = true;
  // Half cached shows 50%, and an owner that is not online shows as offline.
  EXPECT_EQ(ItemLine(clip), "   2.7 GB  50%     pinned  offline  A001.mov");

  // Own files: always there, and their owner is this computer.
  api::Item own = File("B001.mov", 12, 0);
  own.owner = "me";
  own.online = true;
  own.local = true;
  EXPECT_EQ(ItemLine(own), "     12 B  local                    B001.mov");

  api::Transfer t;
  t.name = "A001.mov";
  t.owner = "ana-k";
  t.size = 2'700'000'000;
  t.cached = 1'000'000;
  t.pinned = true;
  t.online = true;
  // Cached and total sizes come first, then pin, status, the padded owner and the name.
  EXPECT_EQ(TransferLine(t), "1.0 MB of 2.7 GB  pinned  online   ana-k             A001.mov");

  team::Share share;
  share.id = "0a1b2c3d4e5f6789";
  share.name = "Rushes";
  share.root = "/Volumes/Edit/Rushes";
  share.grants = {"ana-k", "ben"};
  EXPECT_EQ(ShareLine(share), "0a1b2c3d4e5f6789  Rushes                ana-k,ben             /Volumes/Edit/Rushes");
  // An empty grant list reads as "only you".
  EXPECT_EQ(GrantsText({}), "only you");
}

int Columns(const std::string& s) {
  // Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), the unit in which the width
  // is measured.
  return int(std::ranges::count_if(s, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

TEST(Format, ProgressLine) {
  struct Case {
    std::string name;
    int64_t done, total;
    std::chrono::duration<double> elapsed;
    int width;
    std::string want;
  };
  // The bar shrinks with the width, and a long name is cut with ... on a character boundary. At
  // width 47 the name is dropped, and at 15 the bar goes too, leaving the figures cut short. A
  // rate appears only after time has passed: 1 MB in 2 s is 500 kB/s. A zero total counts as 100%.
  for (const Case& c : std::vector<Case>{
           {"A001.mov", 0, 2'000'000, 0s, 60, "A001.mov [................]   0%  0 B of 2.0 MB"},
           {"A001.mov", 1'000'000, 2'000'000, 2s, 60, "A001.mov [########........]  50%  1.0 MB of 2.0 MB  500 kB/s"},
           {"A001.mov", 0, 0, 0s, 60, "A001.mov [###################] 100%  0 B of 0 B"},
           {"A001.mov", 5, 10, 0s, 200, "A001.mov [#########################.........................]  50%  5 B of 10 B"},
           {"A_very_long_clip_name.mov", 5, 10, 0s, 60, "A_very_long_c... [#####.....]  50%  5 B of 10 B"},
           {"Día_de_rodaje_1.mov", 5, 10, 0s, 49, "Dí... [#####.....]  50%  5 B of 10 B"},
           {"Día_de_rodaje_1.mov", 5, 10, 0s, 47, "[######.......]  50%  5 B of 10 B"},
           {"A001.mov", 5, 10, 0s, 15, "50%  5 B of ..."},  // no room for a bar
       }) {
    EXPECT_EQ(ProgressLine(c.name, c.done, c.total, c.elapsed, c.width), c.want) << c.name << " " << c.width;
  }
  // Whatever the width, the line never wraps and never splits a character,
  // and the bar keeps its length while the figures after it change.
  for (int width = 1; width <= 200; ++width) {
    std::string first;
    for (auto [done, elapsed] : std::vector<std::pair<int64_t, std::chrono::duration<double>>>{
             {0, 0s}, {512, 0.01s}, {123'456'789, 3.5s}, {987'654'321, 1.5s}}) {
      std::string line = ProgressLine("Día_de_rodaje_1_cámara_B.mov", done, 987'654'321, elapsed, width);
      EXPECT_LE(Columns(line), width) << line;
      EXPECT_TRUE(ValidUtf8(line)) << line;
      if (first.empty()) first = line;
      EXPECT_EQ(line.find(']'), first.find(']')) << first << "\n" << line;
    }
  }
}

TEST(Format, DoneLine) {
  // 2.7 GB in 31.2 s is about 86.5 MB/s, shown as 87. With no elapsed time no rate is shown.
  EXPECT_EQ(DoneLine("A001.mov", 2'700'000'000, 31.2s), "A001.mov: 2.7 GB in 31.2 s (87 MB/s)");
  EXPECT_EQ(DoneLine("empty.txt", 0, 0s), "empty.txt: 0 B in 0.0 s");
}

}  // namespace
}  // namespace fwk::cli
