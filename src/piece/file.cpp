/*
 * Stores the pieces of one file version. Put keeps a new piece in pending_ and marks it present at
 * once, then hands the file to the writer. Drain writes each pending piece's hash and bytes at
 * fixed offsets, records them in disk_bits_, and saves disk_bits_ as the bitmap through a
 * temporary file and a rename. Locate serves reads from memory for pending pieces and from the
 * data file otherwise; after an unclean stop it first checks each loaded piece against its stored
 * hash. A failed write or check drops the piece so it is fetched again, a failed sync marks the
 * file broken, and Retire closes the file for good.
 */
#include "piece/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <utility>

#include "base/files.h"
#include "piece/disk.h"
#include "piece/writer.h"

namespace fwk::piece {

namespace fs = std::filesystem;

namespace {

// Each piece's hash takes a fixed-width slot in the hashes file: piece i's slot starts at i * 64.
constexpr size_t kHashText = 64;

Error PieceError(int64_t i, Error cause) { return Wrap(fmt::format("piece {}", i), std::move(cause)); }

}  // namespace

// disk_bits_ starts equal to bits_ because every loaded piece is already in the data file.
// unverified_ is all zero when the bitmap is trusted; otherwise it copies bits_, so each loaded
// piece is checked on its first read.
File::File(piece::Key key, std::string base, int64_t size, const fs::path& dir, int fd, int hash_fd,
           std::vector<uint8_t> bits, bool verified, std::shared_ptr<Writer> writer)
    : key_(std::move(key)),
      base_(std::move(base)),
      size_(size),
      n_(PieceCount(size)),
      data_path_(WithSuffix(dir, base_, ".data")),
      bits_path_(WithSuffix(dir, base_, ".bits")),
      tmp_path_(WithSuffix(dir, base_, ".bits.tmp")),
      hash_path_(WithSuffix(dir, base_, ".hashes")),
      writer_(std::move(writer)),
      fd_(std::make_shared<SharedFd>(fd, data_path_)),
      hash_fd_(std::make_shared<SharedFd>(hash_fd, hash_path_)),
      bits_(std::move(bits)),
      present_(CountBits(bits_)),
      disk_bits_(bits_),
      unverified_(verified ? std::vector<uint8_t>(bits_.size(), 0) : bits_),
      last_used_(Clock::now()) {}

bool File::Has(int64_t i) const {
  if (i < 0 || i >= n_) return false;
  MutexLock lk(mu_);
  return HasLocked(i);
}

std::vector<int64_t> File::Missing(int64_t from, int64_t to) const {
  std::vector<int64_t> out;
  // Clamped to the last piece, so an empty file, or `to` below `from`, yields nothing.
  int64_t last = std::min(to, n_ - 1);
  MutexLock lk(mu_);
  for (int64_t i = std::max<int64_t>(from, 0); i <= last; ++i) {
    if (!HasLocked(i)) out.push_back(i);
  }
  return out;
}

// The n_ > 0 guard keeps an empty file from testing piece -1.
Presence File::PresentLocked() const { return Tally(present_, n_ > 0 && HasLocked(n_ - 1), size_); }

Presence File::Present() const {
  MutexLock lk(mu_);
  return PresentLocked();
}

File::Usage File::Snapshot() const {
  MutexLock lk(mu_);
  return {PresentLocked().bytes, last_used_, pinned_};
}

bool File::Synced() const {
  MutexLock lk(mu_);
  return !broken_ && synced_gen_ == put_gen_;
}

void File::SetPinned(bool pinned) {
  MutexLock lk(mu_);
  pinned_ = pinned;
}

bool File::Pinned() const {
  MutexLock lk(mu_);
  return pinned_;
}

Status File::Put(int64_t i, ByteView data, std::string_view hash) { return Put(i, RawBytes(data.begin(), data.end()), hash); }

Status File::Put(int64_t i, RawBytes&& data, std::string_view hash) {
  if (i < 0 || i >= n_) return Fail(fmt::format("piece {} out of range", i));
  int64_t want = PieceLength(size_, i);
  if (int64_t(data.size()) != want) {
    return Fail(fmt::format("piece {}: got {} bytes, want {}", i, data.size(), want));
  }
  // The hash is computed even when none is given, because Drain stores it beside the piece for
  // later checks; hashing happens before mu_ is taken.
  std::string sum = Hash(data);
  if (!hash.empty() && sum != hash) return Fail(PieceError(i, kHashMismatch));
  {
    MutexLock lk(mu_);
    if (closed_) return Fail(kEvicted);
    // A duplicate is accepted without being stored; its data is discarded.
    if (HasLocked(i)) return {};
    if (broken_) return Fail(PieceError(i, *broken_));
    // Storing the piece again clears an earlier write failure, so readers no longer see that
    // error.
    unwritten_.erase(i);
    pending_[i] = Pending{std::make_shared<const RawBytes>(std::move(data)), std::move(sum)};
    bits_[size_t(i / 8)] |= uint8_t(1u << (i % 8));
    ++present_;
    // Flush compares put_gen_ against synced_gen_ to know whether its sync covered every piece
    // stored before it.
    ++put_gen_;
    last_used_ = Clock::now();
  }
  writer_->Add(shared_from_this(), want);
  return {};
}

Status File::Flush() {
  uint64_t gen;
  {
    MutexLock lk(mu_);
    if (closed_) return Fail(kEvicted);
    // The generation is taken before draining, so pieces stored during the Flush are not required
    // to be synced by it.
    gen = put_gen_;
  }
  Drain(true);
  MutexLock lk(mu_);
  if (broken_) return Fail(*broken_);
  // This happens when saving or renaming the bitmap failed, so synced_gen_ never reached gen.
  if (synced_gen_ < gen) return Fail("save piece bitmap " + bits_path_.string() + ": failed");
  return {};
}

// Clears the piece from all three bitmaps. present_ drops only if the piece was present, so
// dropping it twice is harmless. Counting the change as unsaved makes the next save write the
// cleared bit.
void File::DropLocked(int64_t i) {
  uint8_t mask = uint8_t(~(1u << (i % 8)));
  if (HasLocked(i)) --present_;
  bits_[size_t(i / 8)] &= mask;
  disk_bits_[size_t(i / 8)] &= mask;
  unverified_[size_t(i / 8)] &= mask;
  ++unsaved_;
}

// drain_mu_ lets only one drain write pieces and save a bitmap at a time. Pieces stay in pending_
// while they are written, so readers keep finding them in memory until the lock below removes
// them.
int64_t File::Drain(bool durable) {
  MutexLock draining(drain_mu_);
  std::vector<std::pair<int64_t, Pending>> work;
  std::shared_ptr<SharedFd> fd, hash_fd;
  uint64_t gen;
  {
    MutexLock lk(mu_);
    if (closed_) return 0;
    gen = put_gen_;
    work.assign(pending_.begin(), pending_.end());
    fd = fd_;
    hash_fd = hash_fd_;
  }
  int64_t bytes = 0;
  std::vector<std::pair<int64_t, bool>> written;
  std::vector<std::pair<int64_t, Error>> failures;
  for (const auto& [i, p] : work) {
    // The hash first: a bitmap never claims a piece without one.
    Status w = PWriteAll(hash_fd->fd, AsBytes(p.hash), i * int64_t(kHashText), hash_path_);
    // The data is written only after its hash, so a failed hash write leaves the piece unwritten.
    if (w) w = PWriteAll(fd->fd, *p.data, i * kPieceSize, data_path_);
    written.push_back({i, w.has_value()});
    if (!w) failures.emplace_back(i, w.error());
    // Failed pieces count too: each leaves pending_ either way, so Done covers all the work taken.
    bytes += int64_t(p.data->size());
  }
  std::vector<uint8_t> snapshot;
  bool save = false;
  {
    MutexLock lk(mu_);
    for (auto [i, ok] : written) {
      pending_.erase(i);
      if (ok) {
        disk_bits_[size_t(i / 8)] |= uint8_t(1u << (i % 8));
        ++unsaved_;
      } else {
        DropLocked(i);
      }
    }
    for (auto& [i, err] : failures) unwritten_.insert_or_assign(i, std::move(err));
    last_used_ = Clock::now();
    // A pinned file that has just become complete, with nothing pending, forces a single durable
    // save; durable_ then prevents repeats.
    durable = durable || (pinned_ && !durable_ && present_ == n_ && pending_.empty());
    // A broken file never saves again. Otherwise a save happens when asked, after kSaveBatch
    // changes, or once the writer has caught up.
    save = !broken_ && (durable || unsaved_ >= kSaveBatch || (unsaved_ > 0 && pending_.empty()));
    // The snapshot is disk_bits_, not bits_, so the saved bitmap never claims a piece that is
    // still only in memory.
    snapshot = disk_bits_;
  }
  writer_->Done(bytes);
  if (!save) return bytes;
  // Every piece in the snapshot is in the data file; synced first when the
  // bitmap must survive the machine's crash too.
  if (durable && (::fdatasync(fd->fd) != 0 || ::fdatasync(hash_fd->fd) != 0)) {
    Error err = SystemError("sync", data_path_, errno);
    MutexLock lk(mu_);
    broken_ = std::move(err);
    return bytes;
  }
  // On failure unsaved_ is left as it is, so the next drain tries the save again.
  if (!WriteBits(tmp_path_, snapshot, durable)) return bytes;
  MutexLock lk(mu_);
  // Once closed, the files may be deleted or owned by a newer File.
  if (closed_ || ::rename(tmp_path_.c_str(), bits_path_.c_str()) != 0 ||
      (durable && !SyncDir(bits_path_.parent_path()))) {
    ::unlink(tmp_path_.c_str());
    return bytes;
  }
  // Verify may have dropped pieces since the snapshot. In that case unsaved_ stays nonzero and a
  // later save records the cleared bits.
  if (snapshot == disk_bits_) unsaved_ = 0;
  if (durable) {
    synced_gen_ = std::max(synced_gen_, gen);
    // durable_ is set only when the saved bitmap covers every piece of the file.
    if (present_ == n_ && snapshot == bits_) durable_ = true;
  }
  return bytes;
}

// verify_mu_ makes a second reader of the same piece wait, then see its bit cleared and return
// without reading. When no check is needed, the result is simply whether the piece is present.
bool File::Verify(int64_t i) {
  MutexLock verifying(verify_mu_);
  std::shared_ptr<SharedFd> fd, hash_fd;
  {
    MutexLock lk(mu_);
    if (closed_ || !HasLocked(i) || !Bit(unverified_, i)) return HasLocked(i);
    fd = fd_;
    hash_fd = hash_fd_;
  }
  // The piece and its stored hash are read outside mu_; `want` is sized to receive one hash slot.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[size_t(PieceLength(size_, i))]);
  std::string want(kHashText, '\0');
  std::span<uint8_t> bytes(buf.get(), size_t(PieceLength(size_, i)));
  bool ok = PReadAll(*fd, bytes, i * kPieceSize).has_value() &&
            PReadAll(*hash_fd, std::span(reinterpret_cast<uint8_t*>(want.data()), want.size()),
                     i * int64_t(kHashText))
                .has_value() &&
            Hash(bytes) == want;
  MutexLock lk(mu_);
  if (closed_) return false;
  // A read error or a hash mismatch drops the piece, so it reads as absent and is fetched again.
  if (ok) unverified_[size_t(i / 8)] &= uint8_t(~(1u << (i % 8)));
  else DropLocked(i);
  return ok;
}

Result<Slices> File::Locate(int64_t off, int64_t length) {
  if (off < 0) return Fail(fmt::format("read at negative offset {}", off));
  Slices out;
  // Clipped at the end of the file: for a size of 100, an offset of 90 and a length of 50, m is
  // 10.
  const int64_t m = std::min(size_ - off, length);
  if (m <= 0) return out;
  const int64_t first = off / kPieceSize, last = (off + m - 1) / kPieceSize;
  std::shared_ptr<const SharedFd> fd;
  // Pieces still in memory, by index; the rest lie in the data file.
  std::vector<std::shared_ptr<const RawBytes>> mem(size_t(last - first + 1));
  std::vector<int64_t> check;
  {
    MutexLock lk(mu_);
    if (closed_) return Fail(kEvicted);
    for (int64_t i = first; i <= last; ++i) {
      if (!HasLocked(i)) {
        // An absent piece whose write failed reports that failure rather than kNotCached.
        if (auto u = unwritten_.find(i); u != unwritten_.end()) return Fail(u->second);
        return Fail(PieceError(i, kNotCached));
      }
      // The shared_ptr keeps a pending piece's bytes alive even if Drain removes it from pending_
      // in the meantime.
      if (auto p = pending_.find(i); p != pending_.end()) mem[size_t(i - first)] = p->second.data;
      else if (Bit(unverified_, i)) check.push_back(i);
    }
    last_used_ = Clock::now();
    fd = fd_;
  }
  // The checks run after mu_ is released, because Verify takes verify_mu_, which comes before mu_
  // in the lock order.
  for (int64_t i : check) {
    if (!Verify(i)) return Fail(PieceError(i, kNotCached));
  }
  // Present pieces never change, so their bytes need no lock.
  for (int64_t i = first; i <= last; ++i) {
    // For pieces of P bytes, an offset of P-10 and m of 20: piece 0 gives [P-10, P), and piece 1
    // gives [P, P+10) at offset 0 in its own bytes.
    int64_t from = std::max(off, i * kPieceSize), to = std::min(off + m, (i + 1) * kPieceSize);
    if (auto& data = mem[size_t(i - first)]) {
      out.AddMemory(std::move(data), size_t(from - i * kPieceSize), size_t(to - from));
    } else {
      out.AddFile(fd, from, size_t(to - from));
    }
  }
  return out;
}

Result<size_t> File::ReadAt(std::span<uint8_t> buf, int64_t off) {
  return CopyInto(Locate(off, int64_t(buf.size())), buf);
}

// Unless removing, the file is drained durably first. Taking drain_mu_ and verify_mu_ waits for
// any drain or check still in progress before the file is marked closed.
void File::Retire(bool remove) {
  if (!remove) Drain(true);
  MutexLock draining(drain_mu_);
  MutexLock verifying(verify_mu_);
  int64_t dropped = 0;
  {
    MutexLock lk(mu_);
    closed_ = true;
    // Slices from Locate keep their own reference to the descriptor, so they stay readable after
    // the reset.
    fd_.reset();
    hash_fd_.reset();
    // Pieces that were still pending are never written; their bytes are reported to the writer as
    // done. Pieces stored after the first drain can also still be pending here.
    for (const auto& [i, p] : pending_) dropped += int64_t(p.data->size());
    pending_.clear();
  }
  writer_->Done(dropped);
  if (remove) {
    // The bitmap first: a data file without one holds nothing.
    ::unlink(bits_path_.c_str());
    ::unlink(tmp_path_.c_str());
    ::unlink(hash_path_.c_str());
    ::unlink(data_path_.c_str());
  }
}

}  // namespace fwk::piece
