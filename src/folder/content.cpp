#include "folder/content.h"

#include <cerrno>

namespace fwk::folder {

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
