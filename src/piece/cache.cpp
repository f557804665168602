#include "piece/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <optional>
#include <utility>

#include "base/files.h"
#include "piece/disk.h"
#include "piece/writer.h"

namespace fwk::piece {

namespace fs = std::filesystem;

namespace {

// Written by Close once every file is synced.
constexpr std::string_view kCleanMark = "clean";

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

  // A version grows when its file grew on the owner's computer, and never
  // shrinks: a caller that knows it shorter reads a prefix of it.
  std::shared_ptr<piece::File> shorter;
  // Versions of this file left by an earlier run are superseded: nobody asks
  // for an old version once the catalog has moved on.
  std::vector<std::string> stale;
  {
    MutexLock lk(mu_);
    while (busy_.contains(base)) busy_done_.wait(lk);
    if (closed_) {
      // Used again after Close: the mark of a clean close no longer holds.
      const fs::path clean = dir_ / kCleanMark;
      if (::unlink(clean.c_str()) == 0) SyncDir(dir_);
      closed_ = false;
    }
    if (auto it = files_.find(base); it != files_.end()) {
      if (it->second->Size() >= size) return it->second;
      shorter = std::move(it->second);
      files_.erase(it);
    }
    // Open outside the lock; busy_ keeps a second File of the key from forming.
    busy_.insert(base);
    leftovers_.erase(base);
    // Only the version follows, and it holds no separator.
    const std::string prefix = Base(piece::Key{key.owner, key.share, key.file_id, ""});
    for (auto it = leftovers_.lower_bound(prefix); it != leftovers_.end() && it->first.starts_with(prefix);) {
      stale.push_back(it->first);
      busy_.insert(it->first);
      it = leftovers_.erase(it);
    }
  }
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

  MutexLock lk(mu_);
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
    Leftover left{st.st_size, p,
                  steady_now - std::chrono::duration_cast<piece::File::Clock::duration>(std::max(age, decltype(age){})),
                  PinnedFile{key->share, key->file_id}};
    MutexLock lk(mu_);
    leftovers_[base] = std::move(left);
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
  MutexLock lk(mu_);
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
  std::shared_ptr<piece::File> f;
  {
    MutexLock lk(mu_);
    while (busy_.contains(base)) busy_done_.wait(lk);
    if (auto it = files_.find(base); it != files_.end()) {
      f = it->second;
    } else {
      // Not open: counted when the cache opened; nothing else writes it.
      if (auto it = leftovers_.find(base); it != leftovers_.end() && it->second.size == size) return it->second.present;
      return {};
    }
  }
  return f->Size() >= size ? f->Present() : Presence{};
}

void Cache::UnpinOthers(const piece::Key& keep) {
  MutexLock lk(mu_);  // the cache lock before file locks
  for (const auto& [base, f] : files_) {
    const piece::Key& k = f->Key();
    if (k.owner == keep.owner && k.share == keep.share && k.file_id == keep.file_id && k.version != keep.version) {
      f->SetPinned(false);
    }
  }
}

void Cache::SetPinnedFiles(std::set<PinnedFile> files) {
  MutexLock lk(mu_);
  pinned_files_ = std::move(files);
}

int64_t Cache::Usage() {
  std::vector<std::shared_ptr<piece::File>> open;
  {
    MutexLock lk(mu_);
    for (const auto& [base, f] : files_) open.push_back(f);
  }
  int64_t total = 0;
  {
    MutexLock lk(mu_);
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
    MutexLock lk(mu_);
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
    MutexLock lk(mu_);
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
    MutexLock lk(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [base, f] : files_) {
      all.push_back(f);
      busy_.insert(base);
    }
    files_.clear();
  }
  Retire(all, false);
  bool synced = std::all_of(all.begin(), all.end(), [](const auto& f) { return f->Synced(); });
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
  MutexLock lk(mu_);
  for (const auto& f : files) busy_.erase(f->base_);
  busy_done_.notify_all();
}

}  // namespace fwk::piece
