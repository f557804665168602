// The fetch scheduler: turns reads of remote files into piece fetches from
// their owners. Every piece anybody needs (a read, the MP4 index, readahead,
// a pin's fill) becomes at most one job in one priority queue, served by a
// fixed pool of workers that store verified pieces in the piece cache. A read
// waits only for its own pieces; meanwhile sequential reading grows a
// readahead window, MP4/QuickTime files are fetched ahead by whole GOPs and
// image sequences by whole frames.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>  // std::once_flag
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/slices.h"
#include "base/thread_annotations.h"
#include "base/thread_group.h"
#include "media/mp4.h"
#include "piece/cache.h"
#include "sched/sequence.h"
#include "sched/source.h"

namespace fwk::sched {

inline const ErrorId kClosed{"fetcher closed"};
inline const ErrorId kStale{"stale readahead"};
inline const ErrorId kNoHash{"piece arrived without a hash"};

// A remote file version as the scheduler needs it.
struct FileRef {
  std::string share;
  std::string file;
  std::string version;
  int64_t size = 0;
  // The owner's peer address.
  std::string source;
  // The owner's member slug: with the share, it keeps one owner's pieces
  // from ever standing in for another's.
  std::string owner;
  // Set for a frame of an image sequence: its folder's frames, this one at
  // `frame`. Reading it fetches the next frames ahead.
  std::shared_ptr<const Sequence> sequence{};
  size_t frame = 0;

  piece::Key Key() const { return {owner, share, file, version}; }
};

// Lower values are served first.
enum class Priority : int {
  kBlocking = 0,    // a read waits for the piece
  kIndex = 1,       // the MP4 index boxes, for the layout
  kReadahead = 2,   // ahead of the last read
  kBackground = 3,  // filling a pinned file
};

// "blocking", "index", "readahead", "background".
std::string_view PriorityName(Priority p);

// Zero or negative numbers, and empty functions, take the defaults.
struct Options {
  int workers = 0;              // 8
  int64_t readahead_bytes = 0;  // the largest window; 8 MiB
  int readahead_gops = 0;       // the most GOPs beyond the current one; 2
  // Does the source's error mean the owner is unreachable? Never, by default.
  std::function<bool(const Error&)> is_offline{};
  // A fetch found that the owner has a newer version of the file.
  std::function<void(const FileRef&, const Error&)> on_changed{};
  Clock::duration timeout{};  // for one piece fetch; 30 s
  // After every stored piece, on the worker that stored it.
  std::function<void(const FileRef&, int64_t index, Priority)> on_piece{};
  // Times the five seconds an unreachable owner is left alone; Clock::now.
  std::function<Clock::time_point()> now{};
};

struct Stats {
  int64_t bytes_fetched = 0;
  int64_t pieces_fetched = 0;
  int64_t queued = 0;
  int64_t in_flight = 0;
};

class Fetcher {
 public:
  // Starts the workers.
  static std::shared_ptr<Fetcher> New(std::shared_ptr<Source> source, std::shared_ptr<piece::Cache> cache,
                                      Options options);
  ~Fetcher();
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // The bytes of the range, cut at the end of the file, fetching what is
  // missing; records the read for readahead.
  Result<Bytes> Read(const Context& ctx, const FileRef& ref, int64_t offset, int64_t length);
  // The same into the caller's buffer: min(buf.size(), Size - offset) bytes
  // (none at or past the end), the count read.
  Result<size_t> ReadInto(const Context& ctx, const FileRef& ref, int64_t offset, std::span<uint8_t> buf);
  // The same bytes where they lie once fetched: the least copying answer.
  // Length is cut at the end of the file.
  Result<Slices> Locate(const Context& ctx, const FileRef& ref, int64_t offset, int64_t length);
  // Returns once pieces first..last are all cached, or with the first error.
  // A context that ends leaves the jobs queued.
  Status Ensure(const Context& ctx, const FileRef& ref, int64_t first, int64_t last, Priority pri);
  // Queues the missing pieces of first..last and returns at once.
  void Prefetch(const FileRef& ref, int64_t first, int64_t last, Priority pri);
  // Queues every missing piece of the file in the background.
  void Fill(const FileRef& ref);

  // The file version's layout once parsed; null before, and for files that
  // are not MP4.
  std::shared_ptr<const media::Layout> Layout(const FileRef& ref);

  // Whether the owner counts as down after a failed fetch.
  bool SourceDown(std::string_view source);
  void MarkSourceUp(std::string_view source);

  sched::Stats Stats();

  // Ends every queued job with kClosed, cancels fetches in flight and returns
  // once every thread of the scheduler has ended. Pieces already cached stay
  // readable.
  void Close();

 private:
  struct Job;
  struct JobId {
    piece::Key key;
    int64_t index = 0;
    bool operator==(const JobId&) const = default;
  };
  struct JobIdHash {
    size_t operator()(const JobId& id) const noexcept;
  };
  struct LayoutState {
    bool parsing = false;  // a parse is running or has settled the layout
    std::shared_ptr<const media::Layout> layout;
    int64_t last_end = 0;
    int64_t window = 0;
    int gops = 0;
  };
  // Where a reader is in an image sequence, by the sequence's id.
  struct SequenceState {
    bool read = false;
    size_t last = 0;  // the frame read last
    Clock::time_point last_at{};
    Clock::duration interval{};  // between frames, smoothed
    size_t ahead = 0;            // frames fetched ahead of the last
  };
  // What a read asks to be fetched ahead of it.
  struct Ahead {
    int64_t from = 0;
    int64_t window = 0;
    int gops = 0;
    std::shared_ptr<const media::Layout> layout;
    // In a sequence: the rest of this frame, then these frames whole.
    std::vector<FileRef> frames{};
  };
  using Jobs = std::vector<std::shared_ptr<Job>>;

  Fetcher(std::shared_ptr<Source> source, std::shared_ptr<piece::Cache> cache, Options options);

  // Queues piece i unless cached; the job, new or existing, or null.
  // `gen` is the file version's current generation.
  std::shared_ptr<Job> enqueueLocked(piece::File& file, const FileRef& ref, int64_t i, Priority pri,
                                     uint64_t gen) REQUIRES(mu_);
  // The jobs for the missing pieces of first..last, ascending.
  Result<Jobs> queueRange(const FileRef& ref, int64_t first, int64_t last, Priority pri) EXCLUDES(mu_);
  // Waits for the jobs in order; the piece to start over from when stale
  // readahead left one missing.
  Result<std::optional<int64_t>> await(const Context& ctx, const FileRef& ref, const Jobs& jobs);
  Ahead seek(const FileRef& ref, int64_t offset, int64_t length) EXCLUDES(mu_);
  // The frames to fetch ahead of a read of `ref`, a frame of a sequence.
  std::vector<FileRef> framesAheadLocked(const FileRef& ref) REQUIRES(mu_);
  void readahead(const FileRef& ref, const Ahead& ahead);
  void parseLayout(const FileRef& ref) EXCLUDES(mu_);

  void work() EXCLUDES(mu_);
  Status fetch(const FileRef& ref, int64_t index, Priority pri) EXCLUDES(mu_);
  void evictLoop() EXCLUDES(mu_);
  bool downLocked(std::string_view source, Clock::time_point now) const REQUIRES(mu_);

  // Heap of queued jobs by (pri, seq); each job knows its position.
  bool before(const Job& a, const Job& b) const REQUIRES(mu_);
  void heapSet(size_t pos, std::shared_ptr<Job> job) REQUIRES(mu_);
  void heapUp(size_t pos) REQUIRES(mu_);
  void heapDown(size_t pos) REQUIRES(mu_);
  void heapPush(std::shared_ptr<Job> job) REQUIRES(mu_);
  std::shared_ptr<Job> heapPop() REQUIRES(mu_);

  const std::shared_ptr<Source> source_;
  const std::shared_ptr<piece::Cache> cache_;
  const int workers_;
  const int64_t readahead_bytes_;
  const int readahead_gops_;
  const std::function<bool(const Error&)> is_offline_;
  const std::function<void(const FileRef&, const Error&)> on_changed_;
  const Clock::duration timeout_;
  const std::function<void(const FileRef&, int64_t, Priority)> on_piece_;
  const std::function<Clock::time_point()> now_;
  // Cancelled by Close: fetches in flight and layout parses end with it.
  const Context life_;

  // Guards the queue, the jobs and what the fetcher tracks of readers and
  // owners; never held while a piece is fetched or a job's waiters wake.
  Mutex mu_;
  CondVar cond_;
  std::vector<std::shared_ptr<Job>> q_ GUARDED_BY(mu_);
  std::unordered_map<JobId, std::shared_ptr<Job>, JobIdHash> jobs_ GUARDED_BY(mu_);
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  std::map<piece::Key, uint64_t> gens_ GUARDED_BY(mu_);
  std::map<piece::Key, LayoutState> layouts_ GUARDED_BY(mu_);
  std::map<std::string, SequenceState, std::less<>> sequences_ GUARDED_BY(mu_);
  std::map<std::string, Clock::time_point, std::less<>> down_till_ GUARDED_BY(mu_);
  int64_t inflight_ GUARDED_BY(mu_) = 0;
  // Readahead and fills in flight; they may never take the last workers, so
  // that a read after a seek starts at once.
  int ahead_inflight_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  // Versions whose pieces just made an eviction due, each spared in its turn.
  std::deque<piece::Key> evict_q_ GUARDED_BY(mu_);
  CondVar evict_cond_;

  std::atomic<int64_t> bytes_{0};
  std::atomic<int64_t> pieces_{0};
  std::atomic<int64_t> puts_{0};

  std::once_flag close_once_;
  // The workers, the evicter and the layout parsers.
  ThreadGroup threads_;
};

}  // namespace fwk::sched
