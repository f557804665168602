/*
 * Turns menu commands into blocking daemon requests: one share POST per folder, a status read then
 * a working-set read, and one pin POST per indexed item. Each loop stops at its first failure.
 */
#include "nautilus/actions.h"

#include "extclient/client.h"

namespace fwk::nautilus {

using extclient::Error;
using extclient::Result;

namespace {

// Transport errors and decode errors both come back as the Result's error.
template <typename T>
Result<T> Post(std::string_view path, const std::string& body) {
  auto reply = extclient::request("POST", path, body);
  if (!reply) return std::unexpected(reply.error());
  return extclient::decode<T>(*reply);
}

}  // namespace

std::optional<std::string> ShareWithTeam(const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    auto shared =
        Post<extclient::AnyObject>("/v1/shares", "{\"path\":" + extclient::Quote(folder) + ",\"grants\":[\"team\"]}");
    // Only the folder comes back, not why its share failed.
    if (!shared) return folder;
  }
  return std::nullopt;
}

Result<Team> LoadTeam(std::chrono::seconds limit) {
  auto status = extclient::request("GET", "/v1/status", std::nullopt, limit);
  if (!status) return std::unexpected(status.error());
  auto folder = extclient::decode<extclient::FolderStatus>(*status);
  if (!folder) return std::unexpected(folder.error());
  auto reply = extclient::request("GET", "/v1/fp/all", std::nullopt, limit);
  if (!reply) return std::unexpected(reply.error());
  auto set = extclient::decode<extclient::WorkingSet>(*reply);
  if (!set) return std::unexpected(set.error());
  // No folder gives the empty mount; trailing slashes are trimmed, except a lone "/", so
  // "/mnt/team//" becomes "/mnt/team".
  std::string mount = folder->folder.value_or("");
  while (mount.size() > 1 && mount.back() == '/') mount.pop_back();
  return Team{std::move(mount), TeamIndex(set->items)};
}

Result<void> SetKept(const TeamIndex& index, const std::vector<std::string>& paths, bool kept) {
  for (const std::string& path : paths) {
    const extclient::Item* item = index.Find(path);
    // An unindexed path fails with a locally made 404; pins posted before it stay as they are.
    if (item == nullptr) return std::unexpected(Error{404, "no-such-item", "no such item"});
    auto pinned = Post<extclient::Texts>(
        "/v1/fp/pin", "{\"id\":" + extclient::Quote(item->id) + ",\"pinned\":" + (kept ? "true" : "false") + "}");
    if (!pinned) return std::unexpected(pinned.error());
  }
  return {};
}

}  // namespace fwk::nautilus
