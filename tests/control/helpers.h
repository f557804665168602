// Temporary folders and a capture of the process log for the control tests.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fwk::control::testing {

struct ScopedDir {
  std::filesystem::path path;
  explicit ScopedDir(std::string pattern = "/tmp/fwk-control-XXXXXX") { path = ::mkdtemp(pattern.data()); }
  ~ScopedDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Everything written to standard error while it lives.
class CaptureLog {
 public:
  CaptureLog() {
    ::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CaptureLog() { Restore(); }
  std::string Text() {
    Restore();
    std::ifstream in(file_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  ScopedDir dir_;
  std::string file_ = (dir_.path / "log").string();
  int saved_ = -1;
};

inline std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline unsigned Mode(const std::filesystem::path& p) {
  return unsigned(std::filesystem::status(p).permissions()) & 0777;
}

}  // namespace fwk::control::testing
