// Where the scheduler gets the pieces of remote files from: the peer client
// over the team network in the daemon, a source of their own in tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/encoding.h"
#include "base/rawbytes.h"
#include "base/error.h"
#include "team/records.h"

namespace fwk::sched {

// The owner could not be reached; a source's text may go on with ": " and the
// cause. A source error that is, or wraps, team::kFileChanged means the owner
// has a newer version of the file; the scheduler then tells its OnChanged hook.
inline const ErrorId kOffline{"the owner's computer is offline", ErrorKind::kOffline, "offline"};

struct SourcePiece {
  RawBytes data;
  // The owner's hash of the bytes; empty when none came with them.
  std::string hash;
  // The size of the version as the owner serves it now, larger than the
  // catalog's once the file grew; 0 when not told.
  int64_t size = 0;
};

class Source {
 public:
  virtual ~Source() = default;

  // Piece `index` of the file version, from the owner at `source` (mesh
  // address ":" port). Returns once `ctx` ends, whatever the owner does.
  virtual Result<SourcePiece> Piece(const Context& ctx, std::string_view source, std::string_view share,
                                    std::string_view file, std::string_view version, int64_t index) = 0;
};

}  // namespace fwk::sched
