#include "base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "support/files.h"

namespace fwk {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.Reset(fds[0]);
    write.Reset(fds[1]);
  }
  UniqueFd read, write;
};

TEST(UniqueFdTest, ClosesItsDescriptorOnceWhoeverEndsUpHoldingIt) {
  Pipe p;
  int r = p.read.Get(), w = p.write.Get();
  {
    UniqueFd moved = std::move(p.read);
    EXPECT_FALSE(p.read.Valid());
    EXPECT_EQ(moved.Get(), r);
    // Taking another descriptor closes the one held before.
    moved = std::move(p.write);
    EXPECT_FALSE(IsOpen(r));
    EXPECT_TRUE(IsOpen(w));
  }
  EXPECT_FALSE(IsOpen(w));

  Pipe q;
  int kept = q.read.Release();
  q.read.Reset();
  EXPECT_TRUE(IsOpen(kept)) << "a released descriptor is the caller's";
  ::close(kept);
  EXPECT_EQ(q.write.Close(), 0);
  EXPECT_FALSE(q.write.Valid());
  EXPECT_EQ(q.write.Close(), 0) << "closing twice must not close someone else's descriptor";
}

// Cuts into the constructing thread's blocked read or write with a signal
// that has no SA_RESTART, so that the call fails with EINTR (or returns
// short) and the loop under test must carry on. It waits until the kernel
// shows the thread blocked in the call, so the signal never lands before or
// after it.
class Interrupter {
 public:
  Interrupter() : target_(::pthread_self()), tid_(::gettid()) {
    usable_ = std::ifstream(SyscallFile()).good();
    struct sigaction sa {};
    sa.sa_handler = [](int) { ++handled; };
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGUSR1, &sa, &old_);
  }
  ~Interrupter() { ::sigaction(SIGUSR1, &old_, nullptr); }

  // Whether the kernel shows which call a thread is in.
  bool Usable() const { return usable_; }

  // Interrupts `times` times, then runs `after` on its own thread. The
  // interrupted thread calls Returned() once out of the call under test: a
  // loop that gave up early must fail the test, not hang it.
  std::thread Start(int times, std::function<void()> after) {
    return std::thread([this, times, after = std::move(after)] {
      for (int i = 0; i < times && !returned_; ++i) {
        while (!Blocked() && !returned_) std::this_thread::yield();
        if (returned_) break;
        int before = handled;
        ::pthread_kill(target_, SIGUSR1);
        while (handled == before) std::this_thread::yield();
      }
      after();
    });
  }
  void Returned() { returned_ = true; }

 private:
  static inline std::atomic<int> handled = 0;

  std::string SyscallFile() const { return "/proc/self/task/" + std::to_string(tid_) + "/syscall"; }
  bool Blocked() const {
    std::ifstream f(SyscallFile());
    long nr = -1;
    f >> nr;
    return nr == SYS_read || nr == SYS_write;
  }

  pthread_t target_;
  pid_t tid_;
  bool usable_ = false;
  std::atomic<bool> returned_ = false;
  struct sigaction old_ {};
};

TEST(FdLoopsTest, ReadToEndCarriesOnThroughSignals) {
  Pipe p;
  Interrupter signals;
  if (!signals.Usable()) GTEST_SKIP() << "no /proc/self/task/<tid>/syscall here";
  std::thread writer = signals.Start(3, [&] {
    EXPECT_EQ(WriteFull(p.write.Get(), AsBytes(std::string_view("every byte"))), 0);
    p.write.Reset();
  });
  std::string out = "kept:";
  int rc = ReadToEnd(p.read.Get(), out);
  signals.Returned();
  writer.join();
  EXPECT_EQ(rc, 0) << std::strerror(errno);
  EXPECT_EQ(out, "kept:every byte");
}

TEST(FdLoopsTest, WriteFullFinishesShortAndInterruptedWrites) {
  Pipe p;
  // More than the pipe holds: the write blocks, is cut short and resumes.
  const Bytes data = support::Pattern(int64_t(::fcntl(p.write.Get(), F_GETPIPE_SZ)) * 3);
  Interrupter signals;
  if (!signals.Usable()) GTEST_SKIP() << "no /proc/self/task/<tid>/syscall here";
  std::string got;
  std::thread reader = signals.Start(2, [&] { EXPECT_EQ(ReadToEnd(p.read.Get(), got), 0); });
  int rc = WriteFull(p.write.Get(), data);
  int err = errno;
  signals.Returned();
  p.write.Reset();
  reader.join();
  EXPECT_EQ(rc, 0) << std::strerror(err);
  EXPECT_TRUE(got == AsText(data)) << "got " << got.size() << " of " << data.size() << " bytes";
}

TEST(FdLoopsTest, ReadsStopWhereTheFileOrTheLimitDoes) {
  support::TempDir tmp("fwk-fd");
  support::Spit(tmp.path / "f", "0123456789");
  UniqueFd f(::open((tmp.path / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(f.Valid());

  uint8_t buf[8];
  EXPECT_EQ(ReadFull(f.Get(), buf, 6), 4) << "a file that ends first reads short, not failed";
  EXPECT_EQ(AsText(ByteView(buf, 4)), "6789");
  EXPECT_EQ(ReadFull(f.Get(), buf, 0), 8);
  EXPECT_EQ(ReadFull(-1, buf, 0), -1);
  EXPECT_EQ(errno, EBADF);

  const Bytes big = support::Pattern(1 << 20);
  support::Spit(tmp.path / "big", big);
  UniqueFd g(::open((tmp.path / "big").c_str(), O_RDONLY | O_CLOEXEC));
  std::string some;
  ASSERT_EQ(ReadToEnd(g.Get(), some, 3), 0);
  EXPECT_GT(some.size(), 3u) << "past the limit, so the caller can tell";
  EXPECT_LT(some.size(), big.size()) << "an oversized file is not read whole";
  EXPECT_TRUE(AsText(big).starts_with(some));
}

TEST(FdLoopsTest, WriteFullAtWritesAtItsOffsetAndLeavesTheRest) {
  support::TempDir tmp("fwk-fd");
  support::Spit(tmp.path / "f", "0123456789");
  UniqueFd f(::open((tmp.path / "f").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(f.Valid());
  ASSERT_EQ(WriteFullAt(f.Get(), AsBytes(std::string_view("ab")), 4), 0);
  ASSERT_EQ(WriteFullAt(f.Get(), AsBytes(std::string_view("yz")), 12), 0) << "past the end grows the file";
  uint8_t buf[16];
  ASSERT_EQ(ReadFull(f.Get(), buf, 0), 14);
  EXPECT_EQ(AsText(ByteView(buf, 14)), std::string("0123ab6789\0\0yz", 14));
  EXPECT_EQ(WriteFullAt(-1, AsBytes(std::string_view("x")), 0), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace fwk
