// File contents for the team folder and the API: own files straight from
// this disk, other members' files through the fetch scheduler and the piece
// cache, or what the cache holds while there is no scheduler.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/slices.h"
#include "daemon/team_tree.h"
#include "piece/cache.h"

namespace fwk::daemon {

class Runtime;

// What a materialization asks for.
struct MaterializeRequest {
  std::string id;
  std::string version;
  int64_t offset = 0;
  int64_t length = 0;  // zero or less: the whole file
  int64_t alignment = 0;
  std::string dir;  // absolute; made when missing
};

// A part file now owned by the caller, holding [offset, offset+length) at
// those offsets.
struct Materialized {
  std::string path;
  int64_t offset = 0;
  int64_t length = 0;
};

class Reader {
 public:
  Reader(TeamTree& tree, piece::Cache& cache, Runtime& runtime);

  // Reads min(buf.size(), size - offset) bytes of the file into `buf`; the
  // count read, short only at the end of the file.
  Result<size_t> ReadInto(const Context& ctx, const FileAt& at, int64_t offset, std::span<uint8_t> buf);
  // The same bytes where they lie, for answers that copy less.
  Result<Slices> Locate(const Context& ctx, const FileAt& at, int64_t offset, int64_t length);
  // Nothing is left behind on failure.
  Result<Materialized> Materialize(const Context& ctx, const MaterializeRequest& req);

 private:
  TeamTree& tree_;
  piece::Cache& cache_;
  Runtime& runtime_;
};

}  // namespace fwk::daemon
