// Naming this computer's shares on the command line.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "team/records.h"

namespace fwk::cli {

// `path` absolute against `cwd` and cleaned the way the daemon stores a
// share's folder: no ".", "..", or final "/". The daemon's own working
// folder is not the caller's, so it must never see a relative path.
std::string AbsolutePath(std::string_view path, const std::filesystem::path& cwd);

// The share with this ID, or else the one of this folder; an unknown one is
// an error here because the daemon quietly removes nothing.
Result<team::Share> FindShare(const std::vector<team::Share>& shares, std::string_view id_or_path,
                              const std::filesystem::path& cwd);

}  // namespace fwk::cli
