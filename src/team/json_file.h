// One JSON state file and the only copy of its value the program reads from.
// Every access holds the store's own lock, disk writes included; saves go
// through "<path>.tmp" and a rename, so a crash leaves the old file whole.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"

namespace fwk::team {

template <class T>
class JsonFile {
 public:
  // A missing file gives the zero value and creates nothing on disk.
  static Result<std::unique_ptr<JsonFile>> Open(std::filesystem::path path) {
    std::unique_ptr<JsonFile> file(new JsonFile(std::move(path)));
    auto text = ReadFile(file->path_);
    if (!text) {
      if (text.error().Is(kNotExist)) return file;
      return Fail(text.error());
    }
    auto value = json::Decode<T>(*text);
    if (!value) return Fail(Wrap("parse " + file->path_.string(), value.error()));
    file->value_ = std::move(*value);
    return file;
  }

  JsonFile(const JsonFile&) = delete;
  JsonFile& operator=(const JsonFile&) = delete;

  const std::filesystem::path& Path() const { return path_; }

  // A deep copy: the caller may keep and change it freely.
  T Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  // Runs fn on the value itself and saves. An error from fn is returned
  // without saving; fn must check before it changes anything. A failed save
  // keeps the change in memory and the previous file on disk.
  Status Update(const std::function<Status(T&)>& fn) {
    std::lock_guard lock(mu_);
    if (Status s = fn(value_); !s) return s;
    return SaveLocked();
  }

  // Runs fn on the value under the lock without saving or copying.
  template <class Fn>
  auto Read(Fn&& fn) const {
    std::lock_guard lock(mu_);
    return std::forward<Fn>(fn)(std::as_const(value_));
  }

 private:
  explicit JsonFile(std::filesystem::path path) : path_(std::move(path)) {}

  // Written as it is encoded: a big catalog never sits in memory as text.
  Status SaveLocked() {
    if (path_.has_parent_path()) {
      if (Status s = MakeDirs(path_.parent_path()); !s) return s;
    }
    return WriteFileAtomic(path_, [&](const WriteFn& write) { return json::EncodeTo(value_, 2, write); });
  }

  mutable std::mutex mu_;
  const std::filesystem::path path_;
  T value_{};
};

}  // namespace fwk::team
