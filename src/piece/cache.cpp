#include "piece/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fmt/format.h>
#include <thread>
#include <utility>

#include "base/files.h"

namespace fwk::piece {

namespace fs = std::filesystem;

namespace {

Error PieceError(int64_t i, Error cause) { return Wrap(fmt::format("piece {}", i), std::move(cause)); }

fs::path WithSuffix(const fs::path& dir, std::string_view base, std::string_view suffix) {
  std::string name(base);
  name += suffix;
  return dir / name;
}

Status PWriteAll(int fd, ByteView data, int64_t off, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("write", path, errno));
    }
    data = data.subspan(size_t(n));
    off += n;
  }
  return {};
}

// Writes the bitmap to `tmp`, synced when `durable`. Unsynced, a machine
// crash may leave it torn, which the checks after an unclean stop absorb.
bool WriteBits(const fs::path& tmp, const std::vector<uint8_t>& bits, bool durable) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = PWriteAll(fd, bits, 0, tmp).has_value() && ::fchmod(fd, 0600) == 0 && (!durable || ::fdatasync(fd) == 0);
  if (::close(fd) != 0) ok = false;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

// Makes renames and removals in `dir` durable.
bool SyncDir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

constexpr size_t kHashText = 64;
// Written by Close once every file is synced.
constexpr std::string_view kCleanMark = "clean";

int64_t CountBits(const std::vector<uint8_t>& bits) {
  int64_t n = 0;
  for (uint8_t b : bits) n += std::popcount(b);
  return n;
}

// "<owner>_<share>_<file id>_<version>", each part with every byte but
// letters, digits, "-" and "." written as "%XX": one entry inside the cache
// folder that names its key and no other.
constexpr char kSep = '_';

bool ValidKey(const Key& k) { return !k.owner.empty() && !k.share.empty() && !k.file_id.empty() && !k.version.empty(); }

void AppendEscaped(std::string& out, std::string_view part) {
  for (unsigned char c : part) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.') {
      out.push_back(char(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
}

std::string Base(const Key& k) {
  std::string out;
  for (const std::string* part : {&k.owner, &k.share, &k.file_id, &k.version}) {
    if (!out.empty()) out.push_back(kSep);
    AppendEscaped(out, *part);
  }
  return out;
}

// The key a base name stands for; none for a name that Base never gives.
std::optional<Key> ParseBase(std::string_view base) {
  std::string parts[4];
  int n = 0;
  for (size_t i = 0; i < base.size(); ++i) {
    char c = base[i];
    if (c == kSep) {
      if (++n == 4) return std::nullopt;
    } else if (c == '%') {
      if (i + 2 >= base.size()) return std::nullopt;
      auto nibble = [](char h) { return h >= '0' && h <= '9' ? h - '0' : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1; };
      int hi = nibble(base[i + 1]), lo = nibble(base[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      parts[n].push_back(char(hi * 16 + lo));
      i += 2;
    } else {
      parts[n].push_back(c);
    }
  }
  Key k{std::move(parts[0]), std::move(parts[1]), std::move(parts[2]), std::move(parts[3])};
  // Only the one spelling Base gives counts, so that no two names share a key.
  if (n != 3 || !ValidKey(k) || Base(k) != base) return std::nullopt;
  return k;
}

}  // namespace

// The thread that writes stored pieces into their data files behind the
// readers, and the bound on how far it may fall behind.
class Writer {
 public:
  Writer() : thread_([this] { Run(); }) {}
  ~Writer() { Stop(); }

  // Counts `bytes` pending for `file` and wakes the thread; waits first
  // while the thread is too far behind.
  void Add(std::shared_ptr<File> file, int64_t bytes) {
    std::unique_lock lk(mu_);
    room_.wait(lk, [&] { return stopped_ || pending_ < kPendingLimit; });
    // Stopped by Close: the file is closed too and drops what it holds.
    if (stopped_) return;
    pending_ += bytes;
    queue_.push_back(std::move(file));
    work_.notify_one();
  }
  // Bytes that left the pending set, written or dropped.
  void Done(int64_t bytes) {
    if (bytes == 0) return;
    {
      std::lock_guard lk(mu_);
      pending_ -= bytes;
    }
    room_.notify_all();
  }
  void Stop() {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    work_.notify_all();
    room_.notify_all();
    thread_.join();
    // Files hold the writer: no references back may outlive it.
    std::lock_guard lk(mu_);
    queue_.clear();
  }

 private:
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      work_.wait(lk, [&] { return stopped_ || !queue_.empty(); });
      if (stopped_) return;
      std::shared_ptr<File> file = std::move(queue_.front());
      queue_.pop_front();
      // The same file queued again meanwhile is drained by this turn.
      std::erase(queue_, file);
      lk.unlock();
      file->Drain(false);
      file.reset();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable room_;
  std::deque<std::shared_ptr<File>> queue_;
  int64_t pending_ = 0;
  bool stopped_ = false;
  std::thread thread_;
};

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
  std::lock_guard lk(mu_);
  return HasLocked(i);
}

std::vector<int64_t> File::Missing(int64_t from, int64_t to) const {
  std::vector<int64_t> out;
  int64_t last = std::min(to, n_ - 1);
  std::lock_guard lk(mu_);
  for (int64_t i = std::max<int64_t>(from, 0); i <= last; ++i) {
    if (!HasLocked(i)) out.push_back(i);
  }
  return out;
}

namespace {

// Bytes of `present` pieces of a file of `size`, the last piece among them
// or not.
Presence Tally(int64_t present, bool has_last, int64_t size) {
  int64_t bytes = present * kPieceSize;
  if (has_last) bytes -= PieceCount(size) * kPieceSize - size;
  return {present, bytes};
}

}  // namespace

Presence File::PresentLocked() const { return Tally(present_, n_ > 0 && HasLocked(n_ - 1), size_); }

Presence File::Present() const {
  std::lock_guard lk(mu_);
  return PresentLocked();
}

File::Usage File::Snapshot() const {
  std::lock_guard lk(mu_);
  return {PresentLocked().bytes, last_used_, pinned_};
}

void File::SetPinned(bool pinned) {
  std::lock_guard lk(mu_);
  pinned_ = pinned;
}

bool File::Pinned() const {
  std::lock_guard lk(mu_);
  return pinned_;
}

Status File::Put(int64_t i, ByteView data, std::string_view hash) { return Put(i, RawBytes(data.begin(), data.end()), hash); }

Status File::Put(int64_t i, RawBytes&& data, std::string_view hash) {
  if (i < 0 || i >= n_) return Fail(fmt::format("piece {} out of range", i));
  int64_t want = PieceLength(size_, i);
  if (int64_t(data.size()) != want) {
    return Fail(fmt::format("piece {}: got {} bytes, want {}", i, data.size(), want));
  }
  std::string sum = Hash(data);
  if (!hash.empty() && sum != hash) return Fail(PieceError(i, kHashMismatch));
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(kEvicted);
    if (HasLocked(i)) return {};
    if (broken_) return Fail(PieceError(i, *broken_));
    unwritten_.erase(i);
    pending_[i] = Pending{std::make_shared<const RawBytes>(std::move(data)), std::move(sum)};
    bits_[size_t(i / 8)] |= uint8_t(1u << (i % 8));
    ++present_;
    ++put_gen_;
    last_used_ = Clock::now();
  }
  writer_->Add(shared_from_this(), want);
  return {};
}

Status File::Flush() {
  uint64_t gen;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(kEvicted);
    gen = put_gen_;
  }
  Drain(true);
  std::lock_guard lk(mu_);
  if (broken_) return Fail(*broken_);
  if (synced_gen_ < gen) return Fail("save piece bitmap " + bits_path_.string() + ": failed");
  return {};
}

void File::DropLocked(int64_t i) {
  uint8_t mask = uint8_t(~(1u << (i % 8)));
  if (HasLocked(i)) --present_;
  bits_[size_t(i / 8)] &= mask;
  disk_bits_[size_t(i / 8)] &= mask;
  unverified_[size_t(i / 8)] &= mask;
  ++unsaved_;
}

int64_t File::Drain(bool durable) {
  std::lock_guard draining(drain_mu_);
  std::vector<std::pair<int64_t, Pending>> work;
  std::shared_ptr<SharedFd> fd, hash_fd;
  uint64_t gen;
  {
    std::lock_guard lk(mu_);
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
    if (w) w = PWriteAll(fd->fd, *p.data, i * kPieceSize, data_path_);
    written.push_back({i, w.has_value()});
    if (!w) failures.emplace_back(i, w.error());
    bytes += int64_t(p.data->size());
  }
  std::vector<uint8_t> snapshot;
  bool save = false;
  {
    std::lock_guard lk(mu_);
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
    durable = durable || (pinned_ && !durable_ && present_ == n_ && pending_.empty());
    save = !broken_ && (durable || unsaved_ >= kSaveBatch || (unsaved_ > 0 && pending_.empty()));
    snapshot = disk_bits_;
  }
  writer_->Done(bytes);
  if (!save) return bytes;
  // Every piece in the snapshot is in the data file; synced first when the
  // bitmap must survive the machine's crash too.
  if (durable && (::fdatasync(fd->fd) != 0 || ::fdatasync(hash_fd->fd) != 0)) {
    Error err = SystemError("sync", data_path_, errno);
    std::lock_guard lk(mu_);
    broken_ = std::move(err);
    return bytes;
  }
  if (!WriteBits(tmp_path_, snapshot, durable)) return bytes;
  std::lock_guard lk(mu_);
  // Once closed, the files may be deleted or owned by a newer File.
  if (closed_ || ::rename(tmp_path_.c_str(), bits_path_.c_str()) != 0 ||
      (durable && !SyncDir(bits_path_.parent_path()))) {
    ::unlink(tmp_path_.c_str());
    return bytes;
  }
  if (snapshot == disk_bits_) unsaved_ = 0;
  if (durable) {
    synced_gen_ = std::max(synced_gen_, gen);
    if (present_ == n_ && snapshot == bits_) durable_ = true;
  }
  return bytes;
}

bool File::Verify(int64_t i) {
  std::lock_guard verifying(verify_mu_);
  std::shared_ptr<SharedFd> fd, hash_fd;
  {
    std::lock_guard lk(mu_);
    if (closed_ || !HasLocked(i) || !Bit(unverified_, i)) return HasLocked(i);
    fd = fd_;
    hash_fd = hash_fd_;
  }
  std::unique_ptr<uint8_t[]> buf(new uint8_t[size_t(PieceLength(size_, i))]);
  std::string want(kHashText, '\0');
  std::span<uint8_t> bytes(buf.get(), size_t(PieceLength(size_, i)));
  bool ok = PReadAll(*fd, bytes, i * kPieceSize).has_value() &&
            PReadAll(*hash_fd, std::span(reinterpret_cast<uint8_t*>(want.data()), want.size()),
                     i * int64_t(kHashText))
                .has_value() &&
            Hash(bytes) == want;
  std::lock_guard lk(mu_);
  if (closed_) return false;
  if (ok) unverified_[size_t(i / 8)] &= uint8_t(~(1u << (i % 8)));
  else DropLocked(i);
  return ok;
}

Result<Slices> File::Locate(int64_t off, int64_t length) {
  if (off < 0) return Fail(fmt::format("read at negative offset {}", off));
  Slices out;
  const int64_t m = std::min(size_ - off, length);
  if (m <= 0) return out;
  const int64_t first = off / kPieceSize, last = (off + m - 1) / kPieceSize;
  std::shared_ptr<const SharedFd> fd;
  // Pieces still in memory, by index; the rest lie in the data file.
  std::vector<std::shared_ptr<const RawBytes>> mem(size_t(last - first + 1));
  std::vector<int64_t> check;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(kEvicted);
    for (int64_t i = first; i <= last; ++i) {
      if (!HasLocked(i)) {
        if (auto u = unwritten_.find(i); u != unwritten_.end()) return Fail(u->second);
        return Fail(PieceError(i, kNotCached));
      }
      if (auto p = pending_.find(i); p != pending_.end()) mem[size_t(i - first)] = p->second.data;
      else if (Bit(unverified_, i)) check.push_back(i);
    }
    last_used_ = Clock::now();
    fd = fd_;
  }
  for (int64_t i : check) {
    if (!Verify(i)) return Fail(PieceError(i, kNotCached));
  }
  // Present pieces never change, so their bytes need no lock.
  for (int64_t i = first; i <= last; ++i) {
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

void File::Retire(bool remove) {
  if (!remove) Drain(true);
  std::lock_guard draining(drain_mu_);
  std::lock_guard verifying(verify_mu_);
  int64_t dropped = 0;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    fd_.reset();
    hash_fd_.reset();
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

Cache::Cache(fs::path dir, int64_t capacity)
    : dir_(std::move(dir)), cap_(capacity), writer_(std::make_shared<Writer>()) {}

Result<std::shared_ptr<Cache>> Cache::Open(const fs::path& dir, int64_t capacity) {
  if (Status s = MakeDirs(dir); !s) return Fail(s.error());
  std::shared_ptr<Cache> cache(new Cache(dir, capacity));
  // The mark of a clean close is gone for good before anything is written:
  // a crash of this run must not leave it claiming so.
  const fs::path clean = dir / kCleanMark;
  cache->trusted_ = ::unlink(clean.c_str()) == 0 && SyncDir(dir);
  cache->TakeLeftovers();
  return cache;
}

namespace {

// The saved bitmap when it fits a file of `size`; a bitmap of the wrong
// length is stale and leaves `bits` empty of pieces.
void LoadBits(const fs::path& bits_path, int64_t size, std::vector<uint8_t>& bits) {
  if (auto saved = ReadFile(bits_path); saved && saved->size() == bits.size()) {
    std::copy(saved->begin(), saved->end(), bits.begin());
    if (int64_t n = PieceCount(size); n % 8 != 0) bits.back() &= uint8_t((1u << (n % 8)) - 1);
  }
}

// Makes the data file of a version that grew from `from` bytes, as the
// cache left it, `size` bytes long, keeping its pieces but the old last one
// when it was short: that piece is longer now. The bitmap is replaced
// before the data file grows, so that no crash pairs the short piece's bit
// with the longer piece.
Result<void> Grow(int fd, const fs::path& data, const fs::path& bits_path, const fs::path& tmp, int64_t from,
                  int64_t size, std::vector<uint8_t>& bits) {
  std::vector<uint8_t> kept(size_t((PieceCount(from) + 7) / 8), 0);
  LoadBits(bits_path, from, kept);
  if (int64_t last = PieceCount(from) - 1; from % kPieceSize != 0) kept[size_t(last / 8)] &= uint8_t(~(1u << (last % 8)));
  std::copy(kept.begin(), kept.end(), bits.begin());
  if (!WriteBits(tmp, bits, true) || ::rename(tmp.c_str(), bits_path.c_str()) != 0) {
    // Without a bitmap to match, nothing is kept.
    std::fill(bits.begin(), bits.end(), 0);
    if (::unlink(bits_path.c_str()) != 0 && errno != ENOENT) return Fail(SystemError("remove", bits_path, errno));
  }
  if (::ftruncate(fd, size) != 0) return Fail(SystemError("truncate", data, errno));
  return {};
}

// Opens the data file and the bitmap that is valid for it. `grown_from` is
// the size this run last had the version at, when it grew since.
Result<int> OpenData(const fs::path& dir, const std::string& base, int64_t size, int64_t grown_from,
                     std::vector<uint8_t>& bits) {
  const fs::path data = WithSuffix(dir, base, ".data");
  const fs::path bits_path = WithSuffix(dir, base, ".bits");
  int fd = ::open(data.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SystemError("open", data, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    Error err = SystemError("stat", data, errno);
    ::close(fd);
    return Fail(std::move(err));
  }
  if (st.st_size == size) {
    // A stale bitmap stays until a Put replaces it.
    LoadBits(bits_path, size, bits);
    return fd;
  }
  if (grown_from >= 0 && st.st_size == grown_from && grown_from < size) {
    if (auto grown = Grow(fd, data, bits_path, WithSuffix(dir, base, ".bits.tmp"), grown_from, size, bits); !grown) {
      ::close(fd);
      return Fail(grown.error());
    }
    return fd;
  }
  // The bitmap goes before the resize, so that a crash in between can never
  // pair it with a data file of the new length.
  if (::unlink(bits_path.c_str()) != 0 && errno != ENOENT) {
    Error err = SystemError("remove", bits_path, errno);
    ::close(fd);
    return Fail(std::move(err));
  }
  if (::ftruncate(fd, size) != 0) {
    Error err = SystemError("truncate", data, errno);
    ::close(fd);
    return Fail(std::move(err));
  }
  return fd;
}

}  // namespace

Result<std::shared_ptr<File>> Cache::File(const piece::Key& key, int64_t size) {
  if (!ValidKey(key)) return Fail(fmt::format("bad cache key {}", Quote(key.Text())));
  if (size < 0) return Fail(fmt::format("cache {}: bad size {}", key.Text(), size));
  std::string base = Base(key);

  std::unique_lock lk(mu_);
  busy_done_.wait(lk, [&] { return !busy_.contains(base); });
  if (closed_) {
    // Used again after Close: the mark of a clean close no longer holds.
    const fs::path clean = dir_ / kCleanMark;
    if (::unlink(clean.c_str()) == 0) SyncDir(dir_);
    closed_ = false;
  }
  // A version grows when its file grew on the owner's computer, and never
  // shrinks: a caller that knows it shorter reads a prefix of it.
  std::shared_ptr<piece::File> shorter;
  if (auto it = files_.find(base); it != files_.end()) {
    if (it->second->Size() >= size) return it->second;
    shorter = std::move(it->second);
    files_.erase(it);
  }
  // Open outside the lock; busy_ keeps a second File of the key from forming.
  busy_.insert(base);
  leftovers_.erase(base);
  // Versions of this file left by an earlier run are superseded: nobody asks
  // for an old version once the catalog has moved on.
  std::vector<std::string> stale;
  // Only the version follows, and it holds no separator.
  const std::string prefix = Base(piece::Key{key.owner, key.share, key.file_id, ""});
  for (auto it = leftovers_.lower_bound(prefix); it != leftovers_.end() && it->first.starts_with(prefix);) {
    stale.push_back(it->first);
    busy_.insert(it->first);
    it = leftovers_.erase(it);
  }
  lk.unlock();
  RemoveFiles(stale);
  // Its pieces on disk and its bitmap saved, the shorter file makes way;
  // readers holding it look the version up again.
  if (shorter) shorter->Retire(false);

  std::vector<uint8_t> bits(size_t((PieceCount(size) + 7) / 8), 0);
  auto fd = OpenData(dir_, base, size, shorter ? shorter->Size() : -1, bits);
  std::shared_ptr<piece::File> f;
  if (fd) {
    fs::path hashes = WithSuffix(dir_, base, ".hashes");
    int hash_fd = ::open(hashes.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (hash_fd < 0) {
      fd = Fail(SystemError("open", hashes, errno));
    } else {
      f.reset(new piece::File(key, base, size, dir_, *fd, hash_fd, std::move(bits), trusted_, writer_));
    }
  }

  lk.lock();
  busy_.erase(base);
  busy_done_.notify_all();
  if (!fd) return Fail(fd.error());
  if (pinned_files_.contains(PinnedFile{key.share, key.file_id}) || (shorter && shorter->Pinned())) f->SetPinned(true);
  files_.emplace(base, f);
  return f;
}

void Cache::TakeLeftovers() {
  std::error_code ec;
  const auto steady_now = piece::File::Clock::now();
  const auto wall_now = fs::file_time_type::clock::now();
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    const fs::path& path = entry.path();
    if (path.extension() != ".data") continue;
    std::string base = path.stem().string();
    auto key = ParseBase(base);
    if (!key) {
      // Kept under names of an older layout, which nothing asks for again.
      for (const char* suffix : {".bits", ".bits.tmp", ".data"}) ::unlink(WithSuffix(dir_, base, suffix).c_str());
      continue;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) continue;
    std::vector<uint8_t> bits(size_t((PieceCount(st.st_size) + 7) / 8), 0);
    LoadBits(WithSuffix(dir_, base, ".bits"), st.st_size, bits);
    int64_t n = PieceCount(st.st_size);
    Presence p = Tally(CountBits(bits), n > 0 && ((bits[size_t((n - 1) / 8)] >> ((n - 1) % 8)) & 1), st.st_size);
    // Last used when last written: older than anything this run touches.
    auto age = wall_now - fs::last_write_time(path, ec);
    if (ec) age = {};
    leftovers_[base] = Leftover{
        st.st_size, p,
        steady_now - std::chrono::duration_cast<piece::File::Clock::duration>(std::max(age, decltype(age){})),
        PinnedFile{key->share, key->file_id}};
  }
}

void Cache::RemoveFiles(const std::vector<std::string>& bases) {
  if (bases.empty()) return;
  for (const std::string& base : bases) {
    // The bitmap first: a data file without one holds nothing.
    ::unlink(WithSuffix(dir_, base, ".bits").c_str());
    ::unlink(WithSuffix(dir_, base, ".bits.tmp").c_str());
    ::unlink(WithSuffix(dir_, base, ".hashes").c_str());
    ::unlink(WithSuffix(dir_, base, ".data").c_str());
  }
  std::lock_guard lk(mu_);
  for (const std::string& base : bases) busy_.erase(base);
  busy_done_.notify_all();
}

Cache::~Cache() {
  Close();
  writer_->Stop();
}

Presence Cache::Present(const piece::Key& key, int64_t size) {
  if (!ValidKey(key) || size < 0) return {};
  std::string base = Base(key);
  {
    std::unique_lock lk(mu_);
    busy_done_.wait(lk, [&] { return !busy_.contains(base); });
    if (auto it = files_.find(base); it != files_.end()) {
      auto f = it->second;
      lk.unlock();
      return f->Size() >= size ? f->Present() : Presence{};
    }
    // Not open: counted when the cache opened; nothing else writes it.
    if (auto it = leftovers_.find(base); it != leftovers_.end() && it->second.size == size) return it->second.present;
  }
  return {};
}

void Cache::UnpinOthers(const piece::Key& keep) {
  std::lock_guard lk(mu_);  // the cache lock before file locks
  for (const auto& [base, f] : files_) {
    const piece::Key& k = f->Key();
    if (k.owner == keep.owner && k.share == keep.share && k.file_id == keep.file_id && k.version != keep.version) {
      f->SetPinned(false);
    }
  }
}

void Cache::SetPinnedFiles(std::set<PinnedFile> files) {
  std::lock_guard lk(mu_);
  pinned_files_ = std::move(files);
}

int64_t Cache::Usage() {
  std::vector<std::shared_ptr<piece::File>> open;
  {
    std::lock_guard lk(mu_);
    for (const auto& [base, f] : files_) open.push_back(f);
  }
  int64_t total = 0;
  {
    std::lock_guard lk(mu_);
    for (const auto& [base, l] : leftovers_) total += l.present.bytes;
  }
  for (const auto& f : open) total += f->Present().bytes;
  return total;
}

void Cache::Evict(const piece::Key& spare) {
  if (cap_ <= 0) return;
  struct Candidate {
    piece::File::Clock::time_point last_used;
    int64_t bytes;
    std::string base;
  };
  std::vector<std::shared_ptr<piece::File>> victims;
  std::vector<std::string> left_victims;
  {
    std::lock_guard lk(mu_);
    int64_t total = 0;
    std::vector<Candidate> candidates;
    for (const auto& [base, f] : files_) {
      auto u = f->Snapshot();
      total += u.bytes;
      if (u.pinned || f->key_ == spare) continue;
      candidates.push_back({u.last_used, u.bytes, base});
    }
    for (const auto& [base, l] : leftovers_) {
      total += l.present.bytes;
      if (pinned_files_.contains(l.file)) continue;
      candidates.push_back({l.last_used, l.present.bytes, base});
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.last_used < b.last_used; });
    for (const auto& c : candidates) {
      if (total <= cap_) break;
      if (auto it = files_.find(c.base); it != files_.end()) {
        victims.push_back(it->second);
        files_.erase(it);
      } else {
        leftovers_.erase(c.base);
        left_victims.push_back(c.base);
      }
      busy_.insert(c.base);
      total -= c.bytes;
    }
  }
  Retire(victims, true);
  RemoveFiles(left_victims);
}

int64_t Cache::Drop(const piece::Key& key) {
  std::vector<std::shared_ptr<piece::File>> victims;
  std::vector<std::string> left_victims;
  int64_t freed = 0;
  const PinnedFile file{key.share, key.file_id};
  {
    std::lock_guard lk(mu_);
    if (pinned_files_.contains(file)) return 0;
    for (auto it = files_.begin(); it != files_.end();) {
      const piece::Key& k = it->second->Key();
      auto u = it->second->Snapshot();
      if (k.owner != key.owner || k.share != key.share || k.file_id != key.file_id || u.pinned) {
        ++it;
        continue;
      }
      freed += u.bytes;
      busy_.insert(it->first);
      victims.push_back(it->second);
      it = files_.erase(it);
    }
    for (auto it = leftovers_.begin(); it != leftovers_.end();) {
      if (it->second.file != file) {
        ++it;
        continue;
      }
      freed += it->second.present.bytes;
      busy_.insert(it->first);
      left_victims.push_back(it->first);
      it = leftovers_.erase(it);
    }
  }
  Retire(victims, true);
  RemoveFiles(left_victims);
  return freed;
}

void Cache::Close() {
  std::vector<std::shared_ptr<piece::File>> all;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [base, f] : files_) {
      all.push_back(f);
      busy_.insert(base);
    }
    files_.clear();
  }
  Retire(all, false);
  bool synced = true;
  for (const auto& f : all) {
    std::lock_guard lk(f->mu_);
    synced = synced && !f->broken_ && f->synced_gen_ == f->put_gen_;
  }
  // Every bitmap now marks only synced pieces: the next run may trust them.
  if (!synced) return;
  const fs::path clean = dir_ / kCleanMark;
  int fd = ::open(clean.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  if (ok) SyncDir(dir_);
}

void Cache::Retire(const std::vector<std::shared_ptr<piece::File>>& files, bool remove) {
  if (files.empty()) return;
  for (const auto& f : files) f->Retire(remove);
  std::lock_guard lk(mu_);
  for (const auto& f : files) busy_.erase(f->base_);
  busy_done_.notify_all();
}

}  // namespace fwk::piece
