// The daemon's replies as this client reads them. A required member that is
// missing or of the wrong type fails the decode; optional ones may be absent
// or null; unknown members are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "extclient/json.h"

namespace fwk::extclient {

// One node of the team folder's tree.
struct Item {
  std::string id;
  std::string parent;  // empty for the root
  std::string name;
  bool dir = false;
  int64_t size = 0;
  int64_t mtime = 0;  // nanoseconds since the epoch
  std::string version;
  std::optional<std::string> owner;
  bool online = false;
  std::optional<bool> pinned;
  int64_t cached = 0;  // bytes held on this computer
  std::optional<bool> local;
  std::optional<std::string> share;

  bool operator==(const Item&) const = default;
};

// Every item but the root, with the tree's change counter.
struct WorkingSet {
  uint64_t anchor = 0;
  std::vector<Item> items;
};

// The file the daemon wrote and the range of the shared file it holds.
struct FetchResult {
  std::string path;
  int64_t offset = 0;
  int64_t length = 0;
};

// What the extension needs of the daemon's status: where the team folder is
// mounted, if it is.
struct FolderStatus {
  std::optional<std::string> folder;
};

// Replies read only for their shape: the events' {"anchor": n}, the pin's
// object of strings, and the share's object of anything.
using Counters = std::map<std::string, uint64_t>;
using Texts = std::map<std::string, std::string>;
struct AnyObject {};

// Each fills the record from the value, or says what was wrong.
std::optional<std::string> FromJson(const Json& v, Item& out);
std::optional<std::string> FromJson(const Json& v, std::vector<Item>& out);
std::optional<std::string> FromJson(const Json& v, WorkingSet& out);
std::optional<std::string> FromJson(const Json& v, FetchResult& out);
std::optional<std::string> FromJson(const Json& v, FolderStatus& out);
std::optional<std::string> FromJson(const Json& v, Counters& out);
std::optional<std::string> FromJson(const Json& v, Texts& out);
std::optional<std::string> FromJson(const Json& v, AnyObject& out);

}  // namespace fwk::extclient
