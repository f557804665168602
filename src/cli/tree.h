// Paths in the team folder: the names the tree shows, walked from the top.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/error.h"

namespace fwk::cli {

// The two lookups of the virtual tree that a walk needs.
struct TreeSource {
  std::function<Result<api::Item>(std::string_view id)> item;
  std::function<Result<std::vector<api::Item>>(std::string_view id)> children;
};

// The item at a path of names ("Shared with me/Ana K/Rushes/A001.mov"); an
// empty path or "/" is the root. A first component that is an item ID ("s:…",
// "d:…", "f:…") starts the walk there: two items may share a name, their IDs
// never. A name with no exact match may match regardless of ASCII case, as
// Finder's folders do.
Result<api::Item> Resolve(const TreeSource& tree, std::string_view path);

}  // namespace fwk::cli
