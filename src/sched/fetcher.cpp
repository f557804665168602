#include "sched/fetcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "piece/hash.h"

namespace fwk::sched {

namespace {

constexpr int64_t kPiece = piece::kPieceSize;
constexpr int64_t kMinWindow = 2 * kPiece;
constexpr auto kDownFor = std::chrono::seconds(5);
// Workers that readahead and fills leave free for reads.
constexpr int kReservedForReads = 2;
constexpr int kEvictEvery = 32;
// Frames fetched ahead in a sequence cover at most this much of the reader's
// pace, at most this many frames, and at most 16 readahead windows of bytes.
constexpr auto kSequenceAhead = std::chrono::seconds(1);
constexpr size_t kMaxFramesAhead = 64;
constexpr int64_t kSequenceWindows = 16;

}  // namespace

struct Fetcher::Job {
  JobId id;
  FileRef ref;
  // Under mu_.
  Priority pri = Priority::kBackground;
  uint64_t seq = 0;
  uint64_t gen = 0;
  ptrdiff_t pos = -1;  // in q_; -1 once popped
  std::optional<Error> err;  // read only after done

  // The one-shot completion signal; any number of callers wait on it.
  Mutex done_mu;
  CondVar done_cv;
  bool done GUARDED_BY(done_mu) = false;

  void Fire() EXCLUDES(done_mu) {
    {
      MutexLock lk(done_mu);
      done = true;
    }
    done_cv.notify_all();
  }

  // Waits until done or until ctx ends; the context's error in that case.
  Status Wait(const Context& ctx) EXCLUDES(done_mu) {
    {
      MutexLock lk(done_mu);
      if (done) return {};
    }
    bool woken = false;  // under done_mu
    // Registered before locking: a context that has already ended runs the
    // callback right here.
    Context::Registration reg = ctx.OnDone([&] {
      {
        MutexLock lk(done_mu);
        woken = true;
      }
      done_cv.notify_all();
    });
    {
      MutexLock lk(done_mu);
      while (!done && !woken) done_cv.wait(lk);
      if (done) return {};
    }
    return Fail(ctx.Err().value_or(Error(kCanceled)));
  }
};

std::string_view PriorityName(Priority p) {
  switch (p) {
    case Priority::kBlocking:
      return "blocking";
    case Priority::kIndex:
      return "index";
    case Priority::kReadahead:
      return "readahead";
    case Priority::kBackground:
      return "background";
  }
  return "unknown";
}

size_t Fetcher::JobIdHash::operator()(const JobId& id) const noexcept {
  size_t h = 0;
  for (const std::string* part : {&id.key.owner, &id.key.share, &id.key.file_id, &id.key.version}) {
    h ^= std::hash<std::string_view>{}(*part) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  }
  h ^= std::hash<int64_t>{}(id.index) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

std::shared_ptr<Fetcher> Fetcher::New(std::shared_ptr<Source> source, std::shared_ptr<piece::Cache> cache,
                                      Options options) {
  std::shared_ptr<Fetcher> f(new Fetcher(std::move(source), std::move(cache), std::move(options)));
  for (int i = 0; i < f->workers_; ++i) f->threads_.Spawn([p = f.get()] { p->work(); });
  f->threads_.Spawn([p = f.get()] { p->evictLoop(); });
  return f;
}

Fetcher::Fetcher(std::shared_ptr<Source> source, std::shared_ptr<piece::Cache> cache, Options o)
    : source_(std::move(source)),
      cache_(std::move(cache)),
      workers_(o.workers > 0 ? o.workers : 8),
      // At most 1 TiB, which keeps offset + 4 x window far from overflowing.
      readahead_bytes_(o.readahead_bytes > 0 ? std::min(o.readahead_bytes, int64_t(1) << 40) : 8 * kPiece),
      readahead_gops_(o.readahead_gops > 0 ? o.readahead_gops : 2),
      is_offline_(o.is_offline ? std::move(o.is_offline) : [](const Error&) { return false; }),
      on_changed_(std::move(o.on_changed)),
      timeout_(o.timeout > Clock::duration::zero() ? o.timeout : std::chrono::seconds(30)),
      on_piece_(std::move(o.on_piece)),
      now_(o.now ? std::move(o.now) : [] { return Clock::now(); }),
      life_(Context::Background().WithCancel()) {}

Fetcher::~Fetcher() { Close(); }

// ---- the queue

bool Fetcher::before(const Job& a, const Job& b) const {
  if (a.pri != b.pri) return int(a.pri) < int(b.pri);
  return a.seq < b.seq;
}

void Fetcher::heapSet(size_t pos, std::shared_ptr<Job> job) {
  job->pos = ptrdiff_t(pos);
  q_[pos] = std::move(job);
}

void Fetcher::heapUp(size_t pos) {
  std::shared_ptr<Job> job = std::move(q_[pos]);
  while (pos > 0) {
    size_t parent = (pos - 1) / 2;
    if (!before(*job, *q_[parent])) break;
    heapSet(pos, std::move(q_[parent]));
    pos = parent;
  }
  heapSet(pos, std::move(job));
}

void Fetcher::heapDown(size_t pos) {
  std::shared_ptr<Job> job = std::move(q_[pos]);
  size_t n = q_.size();
  for (;;) {
    size_t child = 2 * pos + 1;
    if (child >= n) break;
    if (child + 1 < n && before(*q_[child + 1], *q_[child])) ++child;
    if (!before(*q_[child], *job)) break;
    heapSet(pos, std::move(q_[child]));
    pos = child;
  }
  heapSet(pos, std::move(job));
}

void Fetcher::heapPush(std::shared_ptr<Job> job) {
  q_.push_back(std::move(job));
  heapUp(q_.size() - 1);
}

std::shared_ptr<Fetcher::Job> Fetcher::heapPop() {
  std::shared_ptr<Job> top = std::move(q_.front());
  std::shared_ptr<Job> last = std::move(q_.back());
  q_.pop_back();
  if (!q_.empty()) {
    q_[0] = std::move(last);
    heapDown(0);
  }
  top->pos = -1;
  return top;
}

std::shared_ptr<Fetcher::Job> Fetcher::enqueueLocked(piece::File& file, const FileRef& ref, int64_t i,
                                                     Priority pri, uint64_t gen) {
  if (file.Has(i)) return nullptr;
  JobId id{ref.Key(), i};
  if (auto it = jobs_.find(id); it != jobs_.end()) {
    Job& job = *it->second;
    if (int(pri) < int(job.pri)) {
      // Behind whatever already waits at the new priority.
      job.pri = pri;
      job.seq = ++seq_;
      if (job.pos >= 0) heapUp(size_t(job.pos));
    }
    if (pri == Priority::kReadahead) job.gen = gen;
    return it->second;
  }
  auto job = std::make_shared<Job>();
  job->id = std::move(id);
  job->ref = ref;
  job->pri = pri;
  job->seq = ++seq_;
  job->gen = gen;
  jobs_.emplace(job->id, job);
  heapPush(job);
  cond_.notify_one();
  return job;
}

bool Fetcher::downLocked(std::string_view source, Clock::time_point now) const {
  auto it = down_till_.find(source);
  return it != down_till_.end() && now < it->second;
}

// ---- workers

void Fetcher::work() {
  const int ahead_limit = std::max(1, workers_ - kReservedForReads);
  mu_.lock();
  for (;;) {
    while (!closed_ &&
           (q_.empty() || (int(q_.front()->pri) > int(Priority::kIndex) && ahead_inflight_ >= ahead_limit))) {
      cond_.wait(mu_);
    }
    if (closed_) break;
    std::shared_ptr<Job> job = heapPop();
    bool ahead = int(job->pri) > int(Priority::kIndex);
    std::optional<Error> err;
    if (job->pri == Priority::kReadahead && job->gen < gens_[job->ref.Key()]) {
      // The reader has moved on; the piece would only cost bandwidth.
      err = Error(kStale);
    } else if (downLocked(job->ref.source, now_())) {
      err = Error(kOffline);
    } else {
      Priority pri = job->pri;
      ++inflight_;
      if (ahead) ++ahead_inflight_;
      mu_.unlock();
      Status got = fetch(job->ref, job->id.index, pri);
      mu_.lock();
      --inflight_;
      if (ahead) {
        --ahead_inflight_;
        cond_.notify_one();  // a held-back readahead may run now
      }
      if (!got) {
        if (is_offline_(got.error())) down_till_[job->ref.source] = now_() + kDownFor;
        // Close cancelled the fetch.
        err = closed_ ? Error(kClosed) : got.error();
      }
    }
    jobs_.erase(job->id);
    job->err = std::move(err);
    mu_.unlock();
    job->Fire();
    mu_.lock();
  }
  mu_.unlock();
}

Status Fetcher::fetch(const FileRef& ref, int64_t index, Priority pri) {
  auto file = cache_->File(ref.Key(), ref.size);
  if (!file) return Fail(file.error());
  // Bound to no caller: a reader that gives up leaves the piece to others.
  Context ctx = life_.WithTimeout(timeout_);
  auto got = source_->Piece(ctx, ref.source, ref.share, ref.file, ref.version, index);
  if (!got) {
    const Error& err = got.error();
    if (on_changed_ && !is_offline_(err) && err.Is(team::kFileChanged)) on_changed_(ref, err);
    return Fail(err);
  }
  if (got->hash.empty()) return Fail(kNoHash);
  // The file grew on the owner's computer: so does the version here, and the
  // old last piece comes longer.
  if (got->size > (*file)->Size()) file = cache_->File(ref.Key(), got->size);
  if (!file) return Fail(file.error());
  const int64_t length = int64_t(got->data.size());
  Status put = (*file)->Put(index, std::move(got->data), got->hash);
  if (!put && put.error().Is(piece::kEvicted)) {
    // Evicted since we looked it up: the version opens again, empty.
    file = cache_->File(ref.Key(), std::max(ref.size, got->size));
    put = file ? (*file)->Put(index, std::move(got->data), got->hash) : Status(Fail(file.error()));
  }
  if (!put) return put;
  bytes_ += length;
  pieces_ += 1;
  if ((puts_.fetch_add(1) + 1) % kEvictEvery == 0) {
    MutexLock lk(mu_);
    if (!closed_) {
      evict_q_.push_back(ref.Key());
      evict_cond_.notify_one();
    }
  }
  if (on_piece_) on_piece_(ref, index, pri);
  return {};
}

void Fetcher::evictLoop() {
  for (;;) {
    piece::Key spare;
    {
      MutexLock lk(mu_);
      while (!closed_ && evict_q_.empty()) evict_cond_.wait(lk);
      if (closed_) return;
      spare = std::move(evict_q_.front());
      evict_q_.pop_front();
    }
    cache_->Evict(spare);
  }
}

// ---- callers

Result<Fetcher::Jobs> Fetcher::queueRange(const FileRef& ref, int64_t first, int64_t last, Priority pri) {
  if (last < first) return Jobs{};
  auto file = cache_->File(ref.Key(), ref.size);
  if (!file) return Fail(file.error());
  std::vector<int64_t> missing = (*file)->Missing(first, last);
  if (missing.empty()) return Jobs{};
  MutexLock lk(mu_);
  if (closed_) return Fail(kClosed);
  if ((pri == Priority::kBlocking || pri == Priority::kIndex) && downLocked(ref.source, now_())) {
    return Fail(kOffline);
  }
  uint64_t gen = gens_[ref.Key()];
  Jobs jobs;
  jobs.reserve(missing.size());
  for (int64_t i : missing) {
    if (auto job = enqueueLocked(**file, ref, i, pri, gen)) jobs.push_back(std::move(job));
  }
  return jobs;
}

Result<std::optional<int64_t>> Fetcher::await(const Context& ctx, const FileRef& ref, const Jobs& jobs) {
  for (const auto& job : jobs) {
    if (Status s = job->Wait(ctx); !s) return Fail(s.error());
    if (!job->err) continue;
    if (!job->err->Is(kStale)) return Fail(*job->err);
    // A newer read dropped it; maybe someone else fetched it meanwhile.
    auto file = cache_->File(ref.Key(), ref.size);
    if (!file) return Fail(file.error());
    if (!(*file)->Has(job->id.index)) return std::optional<int64_t>(job->id.index);
  }
  return std::optional<int64_t>();
}

Status Fetcher::Ensure(const Context& ctx, const FileRef& ref, int64_t first, int64_t last, Priority pri) {
  for (;;) {
    auto jobs = queueRange(ref, first, last, pri);
    if (!jobs) return Fail(jobs.error());
    if (jobs->empty()) return {};
    auto again = await(ctx, ref, *jobs);
    if (!again) return Fail(again.error());
    if (!*again) return {};
    first = **again;
  }
}

void Fetcher::Prefetch(const FileRef& ref, int64_t first, int64_t last, Priority pri) {
  if (last < first) return;
  auto file = cache_->File(ref.Key(), ref.size);
  if (!file) return;
  std::vector<int64_t> missing = (*file)->Missing(first, last);
  if (missing.empty()) return;
  MutexLock lk(mu_);
  if (closed_ || downLocked(ref.source, now_())) return;
  uint64_t gen = gens_[ref.Key()];
  for (int64_t i : missing) enqueueLocked(**file, ref, i, pri, gen);
}

void Fetcher::Fill(const FileRef& ref) {
  Prefetch(ref, 0, piece::PieceCount(ref.size) - 1, Priority::kBackground);
}

Result<Bytes> Fetcher::Read(const Context& ctx, const FileRef& ref, int64_t offset, int64_t length) {
  if (offset < 0) return Fail(fmt::format("read at negative offset {}", offset));
  if (offset >= ref.size || length <= 0) return Bytes{};
  Bytes buf(static_cast<size_t>(std::min(length, ref.size - offset)));
  auto n = ReadInto(ctx, ref, offset, buf);
  if (!n) return Fail(n.error());
  buf.resize(*n);
  return buf;
}

Result<size_t> Fetcher::ReadInto(const Context& ctx, const FileRef& ref, int64_t offset, std::span<uint8_t> buf) {
  return CopyInto(Locate(ctx, ref, offset, int64_t(buf.size())), buf);
}

Result<Slices> Fetcher::Locate(const Context& ctx, const FileRef& ref, int64_t offset, int64_t length) {
  if (offset < 0) return Fail(fmt::format("read at negative offset {}", offset));
  if (offset >= ref.size || length <= 0) return Slices();
  length = std::min(length, ref.size - offset);
  const int64_t first = offset / kPiece, last = (offset + length - 1) / kPiece;

  Ahead ahead = seek(ref, offset, length);
  // The read's own pieces are queued before its readahead, so that a free
  // worker takes them first.
  auto jobs = queueRange(ref, first, last, Priority::kBlocking);
  readahead(ref, ahead);
  if (!jobs) return Fail(jobs.error());
  if (!jobs->empty()) {
    auto again = await(ctx, ref, *jobs);
    if (!again) return Fail(again.error());
    if (*again) {
      if (Status s = Ensure(ctx, ref, **again, last, Priority::kBlocking); !s) return Fail(s.error());
    }
  }
  for (int attempt = 0;; ++attempt) {
    auto file = cache_->File(ref.Key(), ref.size);
    if (!file) return Fail(file.error());
    auto slices = (*file)->Locate(offset, length);
    if (slices) return slices;
    // Eviction may drop a version between its fetch and this read, and a
    // piece that fails its check after an unclean stop is fetched again.
    bool gone = slices.error().Is(piece::kNotCached) || slices.error().Is(piece::kEvicted);
    if (!gone || attempt == 2) return Fail(slices.error());
    if (Status s = Ensure(ctx, ref, first, last, Priority::kBlocking); !s) return Fail(s.error());
  }
}

// ---- readahead

Fetcher::Ahead Fetcher::seek(const FileRef& ref, int64_t offset, int64_t length) {
  Ahead ahead;
  {
    MutexLock lk(mu_);
    piece::Key key = ref.Key();
    // Older readahead of this version goes stale unless renewed below. A
    // frame of a sequence is fetched whole, so none of its own is stale:
    // dropped between here and its renewal, it would be queued again behind
    // the frames after it.
    if (!ref.sequence) ++gens_[key];
    LayoutState& ls = layouts_[key];
    bool sequential =
        ls.last_end > 0 && offset >= ls.last_end - kPiece && offset <= ls.last_end + 2 * kPiece;
    if (sequential) {
      ls.window = std::min(std::max(2 * ls.window, kMinWindow), readahead_bytes_);
      ls.gops = std::min(ls.gops + 1, readahead_gops_);
    } else {
      // Never above the largest window, even when that is set below 2 MiB.
      ls.window = std::min(kMinWindow, readahead_bytes_);
      ls.gops = 0;
    }
    ls.last_end = offset + length;
    ahead = {ls.last_end, ls.window, ls.gops, ls.layout};
    if (ref.sequence) ahead.frames = framesAheadLocked(ref);
    if (!ls.parsing && !closed_) {
      try {
        ls.parsing = threads_.Spawn([this, ref] { parseLayout(ref); });
      } catch (const std::system_error&) {
        // Out of threads: no layout this time, a later read tries again.
      }
    }
  }
  return ahead;
}

std::vector<FileRef> Fetcher::framesAheadLocked(const FileRef& ref) {
  const std::vector<FileRef>& frames = ref.sequence->frames;
  const size_t i = ref.frame;
  SequenceState& st = sequences_[ref.sequence->id];
  // Another read of the same frame: what lies ahead is queued already.
  if (st.read && i == st.last) return {};
  const Clock::time_point now = now_();
  if (st.read && i > st.last && i <= st.last + 2) {
    // Playing on, maybe skipping a frame: the next frames are wanted sooner,
    // and more of them.
    Clock::duration step = (now - st.last_at) / int64_t(i - st.last);
    st.interval = st.interval == Clock::duration::zero() ? step : (3 * st.interval + step) / 4;
    st.ahead = std::max<size_t>(1, 2 * st.ahead);
  } else {
    // A jump: what was queued ahead of the old place is not wanted.
    if (st.read) {
      for (size_t k = st.last + 1; k <= std::min(st.last + st.ahead, frames.size() - 1); ++k) {
        ++gens_[frames[k].Key()];
      }
    }
    st.ahead = 1;
  }
  st.read = true;
  st.last = i;
  st.last_at = now;
  size_t n = std::min({st.ahead, kMaxFramesAhead, frames.size() - 1 - std::min(i, frames.size() - 1)});
  if (st.interval > Clock::duration::zero()) {
    n = std::min<size_t>(n, size_t(std::max<int64_t>(1, kSequenceAhead / st.interval)));
  }
  std::vector<FileRef> out;
  int64_t bytes = 0;
  for (size_t k = i + 1; k <= i + n; ++k) {
    bytes += frames[k].size;
    if (!out.empty() && bytes > kSequenceWindows * readahead_bytes_) break;
    out.push_back(frames[k]);
  }
  st.ahead = std::max<size_t>(1, out.size());
  return out;
}

void Fetcher::readahead(const FileRef& ref, const Ahead& a) {
  // In a sequence the rest of the frame is wanted whole, with the frames after
  // it, in order.
  if (ref.sequence) {
    Prefetch(ref, (a.from + kPiece - 1) / kPiece, piece::PieceCount(ref.size) - 1, Priority::kReadahead);
    for (const FileRef& frame : a.frames) {
      Prefetch(frame, 0, piece::PieceCount(frame.size) - 1, Priority::kReadahead);
    }
    return;
  }
  int64_t end = std::min(ref.size, a.from + a.window);
  if (a.layout && !a.layout->gops.empty()) {
    const std::vector<media::Range>& gops = a.layout->gops;
    // The GOP holding `from`, as GOPAt finds it.
    auto it = std::upper_bound(gops.begin(), gops.end(), a.from,
                               [](int64_t off, const media::Range& g) { return off < g.End(); });
    if (it != gops.end() && it->off <= a.from) {
      int64_t gop_end = it->End();
      // The GOPs that follow in order: with interleaved audio they need not
      // start where the previous one ended.
      for (int k = 0; k < a.gops && ++it != gops.end(); ++k) gop_end = std::max(gop_end, it->End());
      end = std::min(gop_end, a.from + 4 * readahead_bytes_);
    }
  }
  end = std::min(end, ref.size);
  if (a.from >= end) return;
  // The piece holding `from` is the read's own when the read ends inside it;
  // queued already at "blocking", and maybe failed: not asked for again.
  Prefetch(ref, (a.from + kPiece - 1) / kPiece, (end - 1) / kPiece, Priority::kReadahead);
}

void Fetcher::parseLayout(const FileRef& ref) {
  Context ctx = life_.WithTimeout(2 * timeout_);
  bool fetch_failed = false;
  media::ReadAt reader = [&](int64_t off, int64_t len) -> Result<Bytes> {
    if (off >= ref.size || len <= 0) return Bytes{};
    int64_t n = std::min(len, ref.size - off);
    if (Status s = Ensure(ctx, ref, off / kPiece, (off + n - 1) / kPiece, Priority::kIndex); !s) {
      fetch_failed = true;
      return Fail(s.error());
    }
    auto file = cache_->File(ref.Key(), ref.size);
    if (!file) {
      fetch_failed = true;
      return Fail(file.error());
    }
    Bytes buf(static_cast<size_t>(n));
    auto got = (*file)->ReadAt(buf, off);
    if (!got) {
      fetch_failed = true;
      return Fail(got.error());
    }
    buf.resize(*got);
    return buf;
  };
  auto layout = media::ParseMP4(reader, ref.size);

  bool closing;
  {
    MutexLock lk(mu_);
    LayoutState& ls = layouts_[ref.Key()];
    if (layout) {
      ls.layout = std::make_shared<const media::Layout>(std::move(*layout));
      return;
    }
    // A fetch that failed says nothing about the file: a later read tries
    // again. Its reader sees the failure itself, so it is not logged here.
    if (fetch_failed) {
      ls.parsing = false;
      return;
    }
    closing = closed_;
  }
  if (closing || layout.error().Is(media::kNotMP4)) return;
  Log("sched", fmt::format("layout {}: {}", ref.file, layout.error().Text()));
}

// ---- the rest

std::shared_ptr<const media::Layout> Fetcher::Layout(const FileRef& ref) {
  MutexLock lk(mu_);
  auto it = layouts_.find(ref.Key());
  return it == layouts_.end() ? nullptr : it->second.layout;
}

bool Fetcher::SourceDown(std::string_view source) {
  MutexLock lk(mu_);
  return downLocked(source, now_());
}

void Fetcher::MarkSourceUp(std::string_view source) {
  MutexLock lk(mu_);
  if (auto it = down_till_.find(source); it != down_till_.end()) down_till_.erase(it);
}

Stats Fetcher::Stats() {
  sched::Stats s;
  s.bytes_fetched = bytes_.load();
  s.pieces_fetched = pieces_.load();
  MutexLock lk(mu_);
  s.queued = int64_t(q_.size());
  s.in_flight = inflight_;
  return s;
}

void Fetcher::Close() {
  std::call_once(close_once_, [this] {
    Jobs ended;
    {
      MutexLock lk(mu_);
      closed_ = true;
      for (auto& job : q_) {
        job->pos = -1;
        job->err = Error(kClosed);
        jobs_.erase(job->id);
        ended.push_back(std::move(job));
      }
      q_.clear();
      evict_q_.clear();
    }
    cond_.notify_all();
    evict_cond_.notify_all();
    for (auto& job : ended) job->Fire();
    // Fetches in flight and layout parses end now rather than at their time limits.
    life_.Cancel();
    threads_.JoinAll();
  });
}

}  // namespace fwk::sched
