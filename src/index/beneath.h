// Opening a path below a folder so that nothing outside the folder can be
// reached: no symbolic link anywhere along the path, no "..", no absolute
// path. This is what stands between other members and the rest of the
// owner's disk.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace fwk::index {

// Whether `rel` is a plain relative path: "/"-separated names, none of them
// empty, "." or "..", and no NUL byte.
bool IsCleanRelative(std::string_view rel);

enum class Resolve {
  kKernel,      // openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS when the kernel has it
  kComponents,  // one openat with O_NOFOLLOW per component
};

// Opens `rel` below the directory `dir` with `flags` (O_NOFOLLOW and
// O_CLOEXEC are always added). Fails when `rel` is not clean or any
// component is a symbolic link. kKernel falls back to kComponents where
// openat2 is missing or refused.
Result<UniqueFd> OpenBeneath(int dir, std::string_view rel, int flags, Resolve how = Resolve::kKernel);

}  // namespace fwk::index
