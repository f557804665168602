#include "folder/content.h"

#include <cerrno>

#include "daemon/daemon.h"
#include "daemon/tree.h"
#include "peer/client.h"
#include "sched/fetcher.h"

namespace fwk::folder {

Result<api::Item> Content::Item(std::string_view id) { return d_.Item(id); }

Result<std::vector<api::Item>> Content::Children(std::string_view id) { return d_.Children(id); }

std::vector<api::Item> Content::All() { return d_.AllItems(); }

Result<Slices> Content::Read(const Context& ctx, std::string_view id, std::string_view version, int64_t offset,
                             int64_t length) {
  auto at = d_.Lookup(id, version);
  if (!at) return std::unexpected(at.error());
  return d_.Locate(ctx, *at, offset, length);
}

Result<void> Content::SetPinned(std::string_view id, bool pinned) { return d_.SetPinned(id, pinned); }

const Context& Content::Lifetime() { return d_.Lifetime(); }

uint64_t Content::Generation() { return d_.Changes().Generation(); }

bool Content::WaitChange(uint64_t seen, const Context& ctx, Clock::duration timeout) {
  return d_.Changes().Wait(seen, ctx, timeout);
}

int Content::Errno(const Error& err) {
  if (err.Is(daemon::kNoSuchItem)) return ENOENT;
  if (err.Is(daemon::kVersionChanged) || peer::FileChanged(err)) return ESTALE;
  // "Host is down" is what cat, cp and editors print: the owner's computer is.
  if (err.Is(peer::kOffline) || err.Is(sched::kOffline) || err.Is(kDeadlineExceeded)) return EHOSTDOWN;
  if (err.Is(kCanceled)) return EINTR;
  return EIO;
}

}  // namespace fwk::folder
