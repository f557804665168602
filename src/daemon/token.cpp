/*
 * Returns the stored access token when the file holds at least 32 bytes. Otherwise it writes 24
 * random bytes as 48 hex characters, creating the directory first.
 */
#include "daemon/token.h"

#include "base/encoding.h"
#include "base/files.h"
#include "crypto/random.h"
#include "paths/paths.h"

namespace fwk::daemon {

Result<std::string> LoadOrCreateToken(const std::string& path) {
  // A missing, unreadable or shorter file is replaced; the text is returned as read, without
  // trimming.
  if (auto text = ReadFile(path); text && text->size() >= 32) return *text;
  std::string token = Hex(crypto::RandomBytes(24));
  if (auto s = MakeDirs(paths::Dir(path)); !s) return Fail(s.error());
  if (auto s = WriteFileAtomic(path, token); !s) return Fail(s.error());
  return token;
}

}  // namespace fwk::daemon
