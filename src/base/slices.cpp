/*
 * Builds a read's list of slices from memory buffers and file ranges, keeping their total size,
 * then either copies them into one buffer or hands them out one at a time. File slices are read
 * through PReadAll, and CopyInto turns a located list into a byte count.
 */
#include "base/slices.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/files.h"

namespace fwk {

SharedFd::~SharedFd() { ::close(fd); }

void Slices::AddMemory(std::shared_ptr<const RawBytes> bytes, size_t offset, size_t size) {
  // Empty slices are dropped, so Parts() never holds a zero-sized entry.
  if (size == 0) return;
  parts_.push_back({.bytes = std::move(bytes), .file = nullptr, .offset = int64_t(offset), .size = size});
  size_ += size;
}

void Slices::AddFile(const std::shared_ptr<const SharedFd>& file, int64_t offset, size_t size) {
  if (size == 0) return;
  size_ += size;
  if (!parts_.empty()) {
    Slice& last = parts_.back();
    // For example, a slice at offset 0 of size 4096 followed by one at offset 4096 of the same
    // file becomes one slice of 8192, so a single read covers both.
    if (last.file == file && last.offset + int64_t(last.size) == offset) {
      last.size += size;
      return;
    }
  }
  parts_.push_back({.bytes = nullptr, .file = file, .offset = offset, .size = size});
}

Status Slices::CopyTo(std::span<uint8_t> buf) const {
  for (const Slice& s : parts_) {
    if (s.bytes) {
      std::memcpy(buf.data(), s.bytes->data() + s.offset, s.size);
    } else if (Status st = PReadAll(*s.file, buf.first(s.size), s.offset); !st) {
      return st;
    }
    // buf advances past each slice, so the slices land back to back in order.
    buf = buf.subspan(s.size);
  }
  return {};
}

Status Slices::Each(std::span<uint8_t> scratch, const std::function<Status(ByteView)>& take) const {
  for (const Slice& s : parts_) {
    ByteView bytes;
    if (s.bytes) {
      bytes = ByteView(s.bytes->data() + s.offset, s.size);
    } else if (Status st = PReadAll(*s.file, scratch.first(s.size), s.offset); !st) {
      return st;
    } else {
      bytes = scratch.first(s.size);
    }
    if (Status st = take(bytes); !st) return st;
  }
  return {};
}

Result<size_t> CopyInto(Result<Slices> located, std::span<uint8_t> buf) {
  if (!located) return Fail(located.error());
  if (Status s = located->CopyTo(buf); !s) return Fail(s.error());
  return located->Size();
}

Status PReadAll(const SharedFd& file, std::span<uint8_t> buf, int64_t offset) {
  ssize_t n = ReadFull(file.fd, buf, offset);
  if (n < 0) return Fail(SystemError("read", file.path, errno));
  if (size_t(n) < buf.size()) return Fail("read " + file.path.string() + ": unexpected end of file");
  return {};
}

}  // namespace fwk
