// What the team folder asks of the daemon, in one place: the tree's items,
// file bytes, pins and the change signal. The daemon is called in-process,
// never through its socket.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/slices.h"

namespace fwk::daemon {
class Daemon;
}

namespace fwk::folder {

class Content {
 public:
  explicit Content(daemon::Daemon& d) : d_(d) {}

  Result<api::Item> Item(std::string_view id);
  Result<std::vector<api::Item>> Children(std::string_view id);
  // Every item but the root.
  std::vector<api::Item> All();
  // Bytes of the file at `version`, where they lie; remote ones through the
  // fetch scheduler, whose readahead sees every read.
  Result<Slices> Read(const Context& ctx, std::string_view id, std::string_view version, int64_t offset,
                      int64_t length);
  Result<void> SetPinned(std::string_view id, bool pinned);

  // Ends when the daemon closes.
  const Context& Lifetime();

  uint64_t Generation();
  // True when the change signal moved past `seen`.
  bool WaitChange(uint64_t seen, const Context& ctx, Clock::duration timeout);

  // The errno an application gets for an error of the calls above.
  static int Errno(const Error& err);

 private:
  daemon::Daemon& d_;
};

}  // namespace fwk::folder
