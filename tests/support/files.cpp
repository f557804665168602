/*
 * TempDir makes a uniquely named folder with mkdtemp and removes it recursively on destruction,
 * ignoring errors; Pattern, Spit and Mode build and inspect test files.
 */
#include "support/files.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

namespace fwk::support {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp fills in the XXXXXX of `pattern` in place.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern + " failed");
  path = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken its own permissions away.
  fs::permissions(path, fs::perms::owner_all, ec);
  fs::remove_all(path, ec);
}

Bytes Pattern(int64_t size, uint8_t seed) {
  Bytes out(static_cast<size_t>(size));
  // For seed 0, offset 1 gives 7 and offset 4096 gives (28672 + 1) % 251 = 59; % 251 keeps each
  // value below 251.
  for (size_t k = 0; k < out.size(); ++k) out[k] = uint8_t((k * 7 + (k >> 12) + seed) % 251);
  return out;
}

void Spit(const fs::path& p, ByteView bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void Spit(const fs::path& p, std::string_view text) { Spit(p, AsBytes(text)); }

unsigned Mode(const fs::path& p) {
  struct stat st {};
  // 07777 keeps permission plus setuid, setgid and sticky bits.
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace fwk::support
