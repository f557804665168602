#include "index/index.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/encoding.h"
#include "base/log.h"
#include "crypto/hash.h"
#include "piece/hash.h"

namespace fwk::index {

namespace {

// A scan hashes twice per file; one context per thread spares setting one up
// each time.
crypto::Digest Sha256(ByteView data) {
  thread_local crypto::Sha256Hasher hasher;
  hasher.Update(data);
  return hasher.Final();
}

}  // namespace

std::string FileID(std::string_view share_id, std::string_view rel_path) {
  std::string buf;
  buf.reserve(share_id.size() + 1 + rel_path.size());
  buf.append(share_id).push_back('\0');
  buf.append(rel_path);
  crypto::Digest d = Sha256(AsBytes(buf));
  return Hex(ByteView(d.data(), 12));
}

std::string VersionOf(int64_t size, int64_t mod_time_ns, uint64_t inode) {
  std::array<uint8_t, 24> b;
  auto put = [&](size_t at, uint64_t v) {
    for (size_t k = 0; k < 8; ++k) b[at + k] = uint8_t(v >> (56 - 8 * k));
  };
  put(0, uint64_t(size));
  put(8, uint64_t(mod_time_ns));
  put(16, inode);
  crypto::Digest d = Sha256(b);
  return Hex(ByteView(d.data(), 8));
}

int64_t ModTimeNs(const struct stat& st) {
  return int64_t(uint64_t(st.st_mtim.tv_sec) * 1000000000u + uint64_t(st.st_mtim.tv_nsec));
}

std::string VersionOf(const struct stat& st) {
  return VersionOf(int64_t(st.st_size), ModTimeNs(st), uint64_t(st.st_ino));
}

bool Index::SameShare(const ShareIndex& a, const ShareIndex& b) {
  // Grants are compared as lists rather than as joined text, so that a
  // grant holding a comma can never hide a change.
  return a.share.name == b.share.name && a.share.grants == b.share.grants && a.list == b.list;
}

Result<bool> Index::Set(const team::Share& share) {
  if (share.root.empty()) return Fail(kNoRoot);
  size_t not_utf8 = 0;
  auto files = Scan(share.id, share.root, &not_utf8);
  if (!files) return Fail(std::move(files.error()));
  auto next = std::make_shared<ShareIndex>();
  next->share = share;
  next->not_utf8 = not_utf8;
  next->list = std::move(*files);
  next->files.reserve(next->list.size());
  for (size_t k = 0; k < next->list.size(); ++k) next->files.emplace(next->list[k].id, k);

  std::shared_ptr<const ShareIndex> built = next;
  std::shared_ptr<const ShareIndex> prev;
  {
    std::unique_lock lock(mu_);
    prev = std::exchange(shares_[share.id], std::move(next));
  }
  // Once, not at every rescan.
  if (not_utf8 > 0 && (!prev || prev->not_utf8 != not_utf8)) {
    Log("share " + share.name, "left out " + std::to_string(not_utf8) +
                                   " files or folders whose names are not valid UTF-8, below " + Quote(share.root) +
                                   "; rename them to share them");
  }
  // The old list is compared and freed outside the lock; both are immutable.
  return !prev || !SameShare(*prev, *built);
}

void Index::Remove(std::string_view share_id) {
  std::shared_ptr<const ShareIndex> gone;
  std::unique_lock lock(mu_);
  if (auto it = shares_.find(share_id); it != shares_.end()) {
    gone = std::move(it->second);
    shares_.erase(it);
  }
}

std::optional<ShareFiles> Index::Share(std::string_view share_id) const {
  std::shared_ptr<const ShareIndex> si;
  {
    std::shared_lock lock(mu_);
    auto it = shares_.find(share_id);
    if (it == shares_.end()) return std::nullopt;
    si = it->second;
  }
  return ShareFiles{si->share, si->list};
}

std::vector<std::string> Index::ShareIDs() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> ids;
  ids.reserve(shares_.size());
  for (const auto& [id, si] : shares_) ids.push_back(id);
  return ids;
}

Result<Opened> Index::Open(std::string_view member, std::string_view share_id, std::string_view file_id,
                           std::string_view version) const {
  std::shared_ptr<const ShareIndex> si;
  {
    std::shared_lock lock(mu_);
    auto it = shares_.find(share_id);
    if (it != shares_.end()) si = it->second;
  }
  if (!si) return Fail(kNoSuchShare);
  // Before the file lookup: without access, an unknown file ID and a known
  // one must look the same.
  if (!si->share.Allows(member)) return Fail(kNotShared);
  auto it = si->files.find(std::string(file_id));
  if (it == si->files.end()) return Fail(kNoSuchFile);
  const team::FileEntry& indexed = si->list[it->second];

  int rfd = ::open(si->share.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rfd < 0) return Fail(kNoSuchFile);
  File root(rfd);
  // O_NONBLOCK so that a file swapped for a named pipe cannot stall us in
  // open; the type check below then turns it away.
  auto file = OpenBeneath(root.Fd(), indexed.path, O_RDONLY | O_NONBLOCK);
  if (!file) return Fail(kNoSuchFile);
  struct stat st;
  if (::fstat(file->Fd(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(kNoSuchFile);

  team::FileEntry current{.id = indexed.id,
                          .path = indexed.path,
                          .size = int64_t(st.st_size),
                          .mod_time = ModTimeNs(st),
                          .version = VersionOf(st)};
  if (version.empty() || version != current.version) {
    std::string text = "file changed; current version " + current.version;
    return Fail(Error(kVersionChanged, std::move(text)).WithPayload(VersionError{std::move(current)}));
  }
  return Opened{.file = std::move(*file), .entry = std::move(current)};
}

Result<Piece> Index::ReadPiece(const File& file, const team::FileEntry& entry, int64_t i, std::span<uint8_t> buf) {
  if (i < 0 || i >= piece::PieceCount(entry.size))
    return Fail(Error(kOutOfRange, fmt::format("piece {} out of range", i)));
  const int64_t off = i * piece::kPieceSize;
  const size_t len = size_t(piece::PieceLength(entry.size, i));
  if (buf.size() < len) return Fail(fmt::format("read piece {}: buffer of {} bytes is too small", i, buf.size()));

  size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(file.Fd(), buf.data() + got, len - got, off + off_t(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("read piece {}: {}", i, std::strerror(errno)));
    }
    if (n == 0) return Fail(fmt::format("read piece {}: file ended early", i));
    got += size_t(n);
  }
  // Same length is not same content: a file rewritten since Open would hand
  // out bytes of another version under this one's name.
  struct stat st;
  if (::fstat(file.Fd(), &st) != 0) return Fail(fmt::format("read piece {}: {}", i, std::strerror(errno)));
  if (VersionOf(st) != entry.version) return Fail(fmt::format("read piece {}: file changed during the read", i));

  std::span<const uint8_t> bytes(buf.data(), len);
  std::string hash = piece::Hash(bytes);
  RememberHash(entry, i, hash);
  return Piece{.bytes = bytes, .hash = std::move(hash)};
}

void Index::RememberHash(const team::FileEntry& entry, int64_t i, const std::string& hash) {
  std::string key = entry.id + "@" + entry.version;
  std::lock_guard lock(hmu_);
  auto [it, fresh] = hashes_.try_emplace(std::move(key));
  if (fresh) it->second.resize(size_t(piece::PieceCount(entry.size)));
  if (i >= 0 && size_t(i) < it->second.size()) it->second[size_t(i)] = hash;
}

std::vector<std::string> Index::Manifest(const team::FileEntry& entry) const {
  std::vector<std::string> out(size_t(piece::PieceCount(entry.size)));
  std::string key = entry.id + "@" + entry.version;
  std::lock_guard lock(hmu_);
  if (auto it = hashes_.find(key); it != hashes_.end()) {
    std::copy_n(it->second.begin(), std::min(out.size(), it->second.size()), out.begin());
  }
  return out;
}

}  // namespace fwk::index
