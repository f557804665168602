// The bytes of a read where they already lie, in memory or in an open file,
// so that whoever answers the read copies them once, or hands the file's
// pages on without copying them at all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/encoding.h"
#include "base/rawbytes.h"
#include "base/error.h"

namespace fwk {

// An open file shared by its readers; closed with the last of them.
struct SharedFd {
  int fd;
  std::filesystem::path path;
  SharedFd(int f, std::filesystem::path p) : fd(f), path(std::move(p)) {}
  SharedFd(const SharedFd&) = delete;
  SharedFd& operator=(const SharedFd&) = delete;
  ~SharedFd();
};

struct Slice {
  // In memory: `bytes` from `offset`.
  std::shared_ptr<const RawBytes> bytes;
  // Otherwise in `file` at `offset`.
  std::shared_ptr<const SharedFd> file;
  int64_t offset = 0;
  size_t size = 0;
};

class Slices {
 public:
  void AddMemory(std::shared_ptr<const RawBytes> bytes, size_t offset, size_t size);
  // Joins the previous slice when it ends where this one starts.
  void AddFile(const std::shared_ptr<const SharedFd>& file, int64_t offset, size_t size);

  const std::vector<Slice>& Parts() const { return parts_; }
  size_t Size() const { return size_; }
  // Copies the bytes into the start of `buf`, which holds at least Size().
  Status CopyTo(std::span<uint8_t> buf) const;
  // Hands the bytes to `take` in order: memory where it lies, file bytes
  // read into `scratch` (as long as the longest file slice) first.
  Status Each(std::span<uint8_t> scratch, const std::function<Status(ByteView)>& take) const;

 private:
  std::vector<Slice> parts_;
  size_t size_ = 0;
};

// The located bytes copied into the start of `buf` (which holds them all),
// or the locating's error; the count copied.
Result<size_t> CopyInto(Result<Slices> located, std::span<uint8_t> buf);

// Reads exactly buf.size() bytes at `offset`; a file that ends first fails.
Status PReadAll(const SharedFd& file, std::span<uint8_t> buf, int64_t offset);

}  // namespace fwk
