#include "nautilus/actions.h"

#include <fcntl.h>
#include <unistd.h>

#include "extclient/client.h"

namespace fwk::nautilus {

using extclient::Error;
using extclient::Result;

namespace {

template <typename T>
Result<T> Post(std::string_view path, const std::string& body) {
  auto reply = extclient::request("POST", path, body);
  if (!reply) return std::unexpected(reply.error());
  return extclient::decode<T>(*reply);
}

// Pages of a freed file that the kernel still caches would keep serving
// reads as if it were here; failures are of no consequence.
void DropPages(const std::string& mount, const TeamIndex& index, const std::string& path) {
  for (const auto& file : index.RemoteFilesAt(path)) {
    int fd = ::open((mount + "/" + *file.path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

}  // namespace

std::optional<std::string> ShareWithTeam(const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    auto shared =
        Post<extclient::AnyObject>("/v1/shares", "{\"path\":" + extclient::Quote(folder) + ",\"grants\":[\"team\"]}");
    if (!shared) return folder;
  }
  return std::nullopt;
}

Result<TeamIndex> LoadIndex() {
  auto reply = extclient::request("GET", "/v1/fp/all", std::nullopt);
  if (!reply) return std::unexpected(reply.error());
  auto set = extclient::decode<extclient::WorkingSet>(*reply);
  if (!set) return std::unexpected(set.error());
  return TeamIndex(set->items);
}

Result<void> SetKept(const std::string& mount, const TeamIndex& index, const std::vector<std::string>& paths,
                     bool kept) {
  for (const std::string& path : paths) {
    const extclient::Item* item = index.Find(path);
    if (item == nullptr) return std::unexpected(Error{404, "no-such-item", "no such item"});
    auto pinned = Post<extclient::Texts>(
        "/v1/fp/pin", "{\"id\":" + extclient::Quote(item->id) + ",\"pinned\":" + (kept ? "true" : "false") + "}");
    if (!pinned) return std::unexpected(pinned.error());
  }
  if (!kept) {
    for (const std::string& path : paths) DropPages(mount, index, path);
  }
  return {};
}

}  // namespace fwk::nautilus
