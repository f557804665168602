#include "folder/content.h"

#include <cerrno>

#include "daemon/tree.h"
#include "peer/client.h"
#include "sched/fetcher.h"

namespace fwk::folder {

int Content::Errno(const Error& err) {
  if (err.Is(daemon::kNoSuchItem)) return ENOENT;
  if (err.Is(daemon::kVersionChanged) || peer::FileChanged(err)) return ESTALE;
  // "Host is down" is what cat, cp and editors print: the owner's computer is.
  if (err.Is(peer::kOffline) || err.Is(sched::kOffline) || err.Is(kDeadlineExceeded)) return EHOSTDOWN;
  if (err.Is(kCanceled)) return EINTR;
  return EIO;
}

}  // namespace fwk::folder
