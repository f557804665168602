/*
 * Looks up a share by exact ID first, then by its folder made absolute against cwd.
 */
#include "cli/shares.h"

#include "base/encoding.h"

namespace fwk::cli {

namespace fs = std::filesystem;

std::string AbsolutePath(std::string_view path, const fs::path& cwd) {
  std::string out = (cwd / path).lexically_normal().string();
  while (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return out;
}

Result<team::Share> FindShare(const std::vector<team::Share>& shares, std::string_view id_or_path,
                              const fs::path& cwd) {
  for (const auto& s : shares) {
    if (s.id == id_or_path) return s;
  }
  std::string root = AbsolutePath(id_or_path, cwd);
  for (const auto& s : shares) {
    if (s.root == root) return s;
  }
  return Fail("no share with the ID or folder " + Quote(id_or_path) + " (see fwk shares)");
}

}  // namespace fwk::cli
