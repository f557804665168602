// What the team folder asks of the tree it shows, in one place: the items,
// file bytes, pins and the change signal. The daemon's services answer it
// in-process (daemon_content.h), never through its socket; tests answer it
// from a tree of their own.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/slices.h"
#include "api/records.h"

namespace fwk::folder {

// Called from many threads at once.
class Content {
 public:
  virtual ~Content() = default;

  virtual Result<api::Item> Item(std::string_view id) = 0;
  // Folders first, then by name without regard to case.
  virtual Result<std::vector<api::Item>> Children(std::string_view id) = 0;
  // The child of folder `parent` named exactly `name`.
  virtual Result<api::Item> Child(std::string_view parent, std::string_view name) = 0;
  // Whether every file at or below `id` is pinned; false with no file.
  virtual Result<bool> AllPinned(std::string_view id) = 0;
  // Bytes of the file at `version`, where they lie; remote ones through the
  // fetch scheduler, whose readahead sees every read.
  virtual Result<Slices> Read(const Context& ctx, std::string_view id, std::string_view version, int64_t offset,
                              int64_t length) = 0;
  virtual Result<void> SetPinned(std::string_view id, bool pinned) = 0;

  // Ends when the tree goes away.
  virtual const Context& Lifetime() = 0;

  // Moves whenever any item may have changed; status-only changes leave it.
  virtual uint64_t Revision() = 0;
  virtual uint64_t Generation() = 0;
  // True when the change signal moved past `seen`.
  virtual bool WaitChange(uint64_t seen, const Context& ctx, Clock::duration timeout) = 0;

  // The errno an application gets for an error of the calls above.
  static int Errno(const Error& err);
};

}  // namespace fwk::folder
