// Copying a file of the team folder out of the daemon: chunked reads that
// must add up to the file's size, into a file that appears only when whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "base/fd.h"
#include "client/client.h"

namespace fwk::cli {

// Reads `length` bytes at `offset`, handing them to the sink as they arrive.
using ReadFn = std::function<Status(int64_t offset, int64_t length, const client::ByteSink& sink)>;

struct CopyOptions {
  // Small, so the first bytes reach a pipe soon; then doubling, so a large
  // file costs few requests.
  int64_t first_chunk = int64_t(1) << 20;
  int64_t max_chunk = int64_t(16) << 20;
  // Called with the bytes copied so far after each piece handed to the sink.
  std::function<void(int64_t copied)> progress{};
  // Whether a failed read is worth trying again. A copy under way rides out
  // its owner's brief absence (a relay restarting) for up to `retry_for`,
  // resuming where it stopped; one that has not started fails at once.
  std::function<bool(const Error&)> transient{};
  Clock::duration retry_for = std::chrono::seconds(30);
  Clock::duration retry_wait = std::chrono::seconds(2);
};

// Copies `size` bytes, failing when a read brings fewer or more bytes than
// asked; errors of the read and the sink come back unchanged.
Status CopyChunks(int64_t size, const ReadFn& read, const client::ByteSink& sink, const CopyOptions& options = {});

// A hidden file beside `dest`, renamed over it by Commit; dropped uncommitted
// it is removed, so a failed copy leaves `dest` as it was.
class PartFile {
 public:
  static Result<PartFile> Create(const std::filesystem::path& dest);
  PartFile(PartFile&& o) noexcept;
  PartFile& operator=(PartFile&&) = delete;
  PartFile(const PartFile&) = delete;
  ~PartFile();

  const std::filesystem::path& Path() const { return part_; }
  Status Write(ByteView data);
  // Syncs, closes and renames into place.
  Status Commit();

 private:
  PartFile(std::filesystem::path dest, std::filesystem::path part, UniqueFd fd)
      : dest_(std::move(dest)), part_(std::move(part)), fd_(std::move(fd)) {}
  std::filesystem::path dest_;
  std::filesystem::path part_;
  UniqueFd fd_;
  bool committed_ = false;
};

// Where `get` writes: `dest` itself, or `name` inside it when it is a
// folder (or written as one, with a final "/"); `name` here when empty.
std::filesystem::path Destination(std::string_view dest, std::string_view name, bool dest_is_dir);

}  // namespace fwk::cli
