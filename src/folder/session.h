// One mount of the team folder: the FUSE session, its worker threads, the
// inode numbers handed to the kernel and what the kernel was told about
// each, so a signal invalidates exactly what changed.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "folder/content.h"

namespace fwk::folder {

class Session {
 public:
  // Mounts at `path`, which must be an empty folder, and starts serving
  // `content`, which must outlive the session.
  static Result<std::unique_ptr<Session>> Start(Content& content, const std::string& path);
  // Stops.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Tells the kernel to forget the entries, attributes and pages of items
  // that changed since it learnt them.
  void Invalidate();
  // Unmounts (lazily, and logged, when a file keeps it busy) and stops the
  // workers; requests in flight end first. Once.
  void Stop();

  struct Impl;

 private:
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fwk::folder
