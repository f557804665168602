#include "index/index.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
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

Stamp StampOf(const struct stat& st) {
  return Stamp{.dev = uint64_t(st.st_dev), .ino = uint64_t(st.st_ino), .size = int64_t(st.st_size), .mod_time = ModTimeNs(st)};
}

namespace {

bool SameInode(const Stamp& a, const Stamp& b) { return a.dev == b.dev && a.ino == b.ino; }

Result<void> ReadPieceBytes(int fd, std::span<uint8_t> buf, int64_t off, int64_t i) {
  ssize_t n = ReadFull(fd, buf, off);
  if (n < 0) return Fail(fmt::format("read piece {}: {}", i, std::strerror(errno)));
  if (size_t(n) < buf.size()) return Fail(fmt::format("read piece {}: file ended early", i));
  return {};
}

}  // namespace

int64_t Index::NowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool Index::SameRecord(const team::Share& a, const team::Share& b) {
  // Grants are compared as lists rather than as joined text, so that a
  // grant holding a comma can never hide a change.
  return a.name == b.name && a.grants == b.grants;
}

Result<bool> Index::Set(const team::Share& share) {
  if (share.root.empty()) return Fail(kNoRoot);
  size_t not_utf8 = 0;
  std::shared_ptr<const ShareIndex> before;
  {
    std::shared_lock lock(mu_);
    if (auto it = shares_.find(share.id); it != shares_.end()) before = it->second;
  }
  auto next = std::make_shared<ShareIndex>();
  Known known;
  if (before && before->share.root == share.root) known = Known{.files = before->list, .stamps = before->stamps};
  auto files = Scan(share.id, share.root, &not_utf8, &next->stamps, known);
  if (!files) return Fail(std::move(files.error()));
  next->share = share;
  next->not_utf8 = not_utf8;
  next->list = std::move(*files);
  // Held until the next rescan: no room to grow.
  next->list.shrink_to_fit();
  next->stamps.shrink_to_fit();
  if (before) KeepGrown(*before, *next);
  const bool same_files = before && before->list == next->list;
  if (same_files) {
    next->by_id = before->by_id;
  } else {
    // Places fit 32 bits: a share of four billion files would hold
    // hundreds of gigabytes here first.
    next->by_id.resize(next->list.size());
    for (size_t k = 0; k < next->list.size(); ++k) next->by_id[k] = uint32_t(k);
    std::ranges::sort(next->by_id, {}, [&](uint32_t k) -> std::string_view { return next->list[k].id; });
  }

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
  if (!prev) return true;
  // Compared and freed outside the lock; both are immutable. Another Set
  // may have come between: then against what it left.
  if (prev == before) return !(same_files && SameRecord(prev->share, built->share));
  return !(SameRecord(prev->share, built->share) && prev->list == built->list);
}

std::optional<size_t> Index::ShareIndex::Find(std::string_view file_id) const {
  auto it = std::ranges::lower_bound(by_id, file_id, {}, [&](uint32_t k) -> std::string_view { return list[k].id; });
  if (it == by_id.end() || list[*it].id != file_id) return std::nullopt;
  return *it;
}

void Index::KeepGrown(const ShareIndex& prev, ShareIndex& next) const {
  UniqueFd root;
  // Both lists are sorted by path and a file keeps its ID only under its
  // path, so one walk along both pairs them.
  size_t p = 0;
  for (size_t k = 0; k < next.list.size(); ++k) {
    while (p < prev.list.size() && prev.list[p].path < next.list[k].path) ++p;
    if (p == prev.list.size()) break;
    if (prev.list[p].path != next.list[k].path) continue;
    const team::FileEntry& before = prev.list[p];
    const Stamp& was = prev.stamps[p];
    const Stamp& is = next.stamps[k];
    // Unchanged since the last scan: the scan took what it was published
    // as, without a read.
    if (is == was) continue;
    if (!SameInode(is, was) || is.size <= before.size || !MayGrow(before)) continue;
    if (!root.Valid()) {
      root.Reset(::open(next.share.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!root.Valid()) return;
    }
    if (Grew(root.Get(), before, was)) next.list[k].version = before.version;
  }
}

bool Index::Grew(int root, const team::FileEntry& before, const Stamp& was) const {
  Served served;
  {
    std::lock_guard lock(hmu_);
    if (auto it = hashes_.find(before.id + "@" + before.version); it != hashes_.end()) served = it->second;
  }
  if (std::ranges::all_of(served.hashes, &std::string::empty)) return true;
  auto file = OpenBeneath(root, before.path, O_RDONLY | O_NONBLOCK);
  if (!file) return false;
  struct stat st;
  if (::fstat(file->Get(), &st) != 0 || !S_ISREG(st.st_mode) || !SameInode(StampOf(st), was)) return false;
  // Only pieces someone was served can differ from what a member holds;
  // each is hashed again over the length it had then.
  std::unique_ptr<uint8_t[]> buf;
  for (size_t i = 0; i < served.hashes.size(); ++i) {
    if (served.hashes[i].empty()) continue;
    if (!buf) buf.reset(new uint8_t[size_t(piece::kPieceSize)]);
    std::span<uint8_t> bytes(buf.get(), size_t(piece::PieceLength(served.size, int64_t(i))));
    if (!ReadPieceBytes(file->Get(), bytes, int64_t(i) * piece::kPieceSize, int64_t(i))) return false;
    if (piece::Hash(bytes) != served.hashes[i]) return false;
  }
  return true;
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
  std::optional<size_t> at = si->Find(file_id);
  if (!at) return Fail(kNoSuchFile);
  const team::FileEntry& indexed = si->list[*at];

  UniqueFd root(::open(si->share.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.Valid()) return Fail(kNoSuchFile);
  // O_NONBLOCK so that a file swapped for a named pipe cannot stall us in
  // open; the type check below then turns it away.
  auto file = OpenBeneath(root.Get(), indexed.path, O_RDONLY | O_NONBLOCK);
  if (!file) return Fail(kNoSuchFile);
  struct stat st;
  if (::fstat(file->Get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(kNoSuchFile);

  Stamp now = StampOf(st);
  const Stamp& scanned = si->stamps[*at];
  // Grown since the scan: still the version members know, at the size they
  // know, until the next scan tells whether it only grew (and only for a
  // version the next scan can keep).
  const bool grown = SameInode(now, scanned) && now.size > indexed.size && MayGrow(indexed);
  team::FileEntry current =
      now == scanned || grown
          ? indexed
          : team::FileEntry{.id = indexed.id,
                            .path = indexed.path,
                            .size = now.size,
                            .mod_time = ModTimeNs(st),
                            .version = VersionOf(st)};
  if (version.empty() || version != current.version) {
    std::string text = "file changed; current version " + current.version;
    return Fail(Error(team::kFileChanged, std::move(text)).WithPayload(team::ChangedFile{std::move(current)}));
  }
  return Opened{.file = std::move(*file), .entry = std::move(current), .stamp = std::move(now)};
}

Result<Piece> Index::ReadPiece(const Opened& opened, int64_t i, std::span<uint8_t> buf) {
  const team::FileEntry& entry = opened.entry;
  if (i < 0 || i >= piece::PieceCount(entry.size))
    return Fail(Error(kOutOfRange, fmt::format("piece {} out of range", i)));
  const size_t len = size_t(piece::PieceLength(entry.size, i));
  if (buf.size() < len) return Fail(fmt::format("read piece {}: buffer of {} bytes is too small", i, buf.size()));
  std::span<uint8_t> bytes(buf.data(), len);
  if (auto r = ReadPieceBytes(opened.file.Get(), bytes, i * piece::kPieceSize, i); !r) return Fail(r.error());

  // Same length is not same content: a file rewritten since Open would hand
  // out bytes of another version under this one's name. Growing is fine;
  // what was there before must have stayed, which the hashes tell.
  struct stat st;
  if (::fstat(opened.file.Get(), &st) != 0) return Fail(fmt::format("read piece {}: {}", i, std::strerror(errno)));
  Stamp now = StampOf(st);
  if (now != opened.stamp &&
      !(SameInode(now, opened.stamp) && now.size > opened.stamp.size && MayGrow(opened.entry)))
    return Fail(fmt::format("read piece {}: file changed during the read", i));

  std::string hash = piece::Hash(bytes);
  if (!RememberHash(entry, i, hash)) return Fail(fmt::format("read piece {}: file changed since it was served", i));
  return Piece{.bytes = bytes, .hash = std::move(hash)};
}

namespace {

// Piece i of a version that grew to `size`: the old last piece, if it was
// short, is a longer piece now and its hash goes.
void GrowTo(std::vector<std::string>& hashes, int64_t& was, int64_t size) {
  if (was % piece::kPieceSize != 0 && !hashes.empty()) hashes.back().clear();
  hashes.resize(size_t(piece::PieceCount(size)));
  was = size;
}

}  // namespace

bool Index::RememberHash(const team::FileEntry& entry, int64_t i, const std::string& hash) {
  std::string key = entry.id + "@" + entry.version;
  std::lock_guard lock(hmu_);
  Served& s = hashes_[std::move(key)];
  if (entry.size > s.size) GrowTo(s.hashes, s.size, entry.size);
  // Read for a member who knows the size before it grew: that piece is a
  // prefix of the one served now, and neither is checked against the other.
  if (piece::PieceLength(s.size, i) != piece::PieceLength(entry.size, i)) return true;
  std::string& slot = s.hashes[size_t(i)];
  if (slot.empty()) slot = hash;
  return slot == hash;
}

std::vector<std::string> Index::Manifest(const team::FileEntry& entry) const {
  std::vector<std::string> out(size_t(piece::PieceCount(entry.size)));
  std::string key = entry.id + "@" + entry.version;
  std::lock_guard lock(hmu_);
  if (auto it = hashes_.find(key); it != hashes_.end()) {
    const Served& s = it->second;
    for (size_t i = 0; i < std::min(out.size(), s.hashes.size()); ++i) {
      if (piece::PieceLength(s.size, int64_t(i)) == piece::PieceLength(entry.size, int64_t(i))) out[i] = s.hashes[i];
    }
  }
  return out;
}

}  // namespace fwk::index
