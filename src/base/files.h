// Files as the daemon keeps them: directories 0700, files 0600, whole-file
// writes that a crash can never leave half-done, advisory whole-file locks.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/fd.h"

namespace fwk {

inline const ErrorId kNotExist{"file does not exist"};
inline const ErrorId kLocked{"file is locked"};

// Creates the directory and its missing parents with mode 0700.
Status MakeDirs(const std::filesystem::path& dir);

// Writes data to "<path>.tmp" (0600), syncs it and renames it over path, so
// readers see the old or the new file whole.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data);
// The same with the data handed over a part at a time by `produce`, which
// calls `write` for each part and returns write's first failure.
using WriteFn = std::function<Status(std::string_view part)>;
Status WriteFileAtomic(const std::filesystem::path& path, const std::function<Status(const WriteFn& write)>& produce);

// The whole file; the error has kNotExist identity when it is missing.
Result<std::string> ReadFile(const std::filesystem::path& path);

// The error text of errno, after `what` and the path, as system calls fail.
Error SystemError(std::string_view what, const std::filesystem::path& path, int err);

// An exclusive advisory lock on a whole file, held until destroyed.
class FileLock {
 public:
  // Creates the file (0600) if needed; kLocked when another holder has it.
  static Result<FileLock> TryLock(const std::filesystem::path& path);

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace fwk
