#include "folder/content.h"

#include <cerrno>

#include "daemon/daemon.h"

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
  switch (err.Kind()) {
    case ErrorKind::kNotFound: return ENOENT;
    case ErrorKind::kChanged: return ESTALE;
    // "Host is down" is what cat, cp and editors print: the owner's computer is.
    case ErrorKind::kOffline: return EHOSTDOWN;
    case ErrorKind::kCanceled: return EINTR;
    case ErrorKind::kInvalid: return EINVAL;
    case ErrorKind::kInternal: break;
  }
  return EIO;
}

}  // namespace fwk::folder
