/*
 * Provides the coordination server's long-lived Noise private key. It parses the key file when one
 * exists, and otherwise generates a key pair and persists the private half once, exclusively, with
 * mode 0600.
 */
#include "control/keyfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/log.h"
#include "proto/keys.h"

namespace fwk::control {

Result<crypto::PrivateKey> ParseNoiseKeyText(std::string_view text) {
  // Trims C-locale white space at both ends, so a trailing newline added by an editor still
  // parses. Inner white space is left for the key parser to reject.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return proto::ParsePrivateKey(text);
}

Result<crypto::PrivateKey> LoadOrCreateNoiseKey(const std::string& path) {
  auto text = ReadFile(path);
  if (text) {
    auto key = ParseNoiseKeyText(*text);
    // A file that exists but does not parse is an error and is never regenerated, which keeps the
    // identity from changing silently.
    if (!key) return Fail(Wrap("parse " + path, key.error()));
    return key;
  }
  // Only a missing file leads to creation. Other read errors, such as a permission failure, are
  // returned unchanged.
  if (!text.error().Is(kNotExist)) return Fail(text.error());
  if (auto s = MakeDirs(std::filesystem::path(path).parent_path()); !s) return Fail(s.error());
  auto pair = crypto::GenerateKeyPair();
  std::string body = proto::PrivateKeyText(pair.private_key);
  // Exclusive: two starts racing never leave two identities behind.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.Valid()) return Fail(SystemError("create", path, errno));
  // A partial write unlinks the file, so the next start does not find a half-written key and
  // refuse to parse it.
  if (WriteFull(fd.Get(), AsBytes(body)) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return Fail(SystemError("write", path, err));
  }
  // fsync runs before success is reported, and the close result is checked, so a key that was
  // handed out is on disk.
  if (::fsync(fd.Get()) != 0 || fd.Close() != 0) return Fail(SystemError("write", path, errno));
  Log("control", "created a new team identity at " + path);
  return pair.private_key;
}

}  // namespace fwk::control
