// What the commands print: sizes, list lines and the progress of a copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/records.h"
#include "team/records.h"

namespace fwk::cli {

// Decimal units, as Finder shows sizes: "0 B", "999 B", "1.5 kB", "2.7 GB".
std::string HumanBytes(int64_t n);

// How much of a file is on this computer: "cached", a percentage, "-" for
// nothing, "local" for a file of this computer's own shares; empty for a folder.
std::string CachedText(const api::Item& item);

// One entry of `ls`: size, cached state, pin, owner's presence, name; a
// folder's name ends in "/".
std::string ItemLine(const api::Item& item);
// One entry of `transfers`: cached of size, pin, presence, owner, name.
std::string TransferLine(const api::Transfer& t);
// One entry of `shares`: ID, name, grants, folder.
std::string ShareLine(const team::Share& s);
// "team", or the member slugs, comma-separated; "only you" when none.
std::string GrantsText(const std::vector<std::string>& grants);

// One line at most `width` columns wide: the name, a bar, the percentage,
// bytes copied of the total and the rate once time has passed.
std::string ProgressLine(std::string_view name, int64_t done, int64_t total, std::chrono::duration<double> elapsed,
                         int width);
// The line left after a copy: "A001.mov: 2.7 GB in 31.2 s (87 MB/s)".
std::string DoneLine(std::string_view name, int64_t total, std::chrono::duration<double> elapsed);

}  // namespace fwk::cli
