// Lock annotations checked by clang's -Wthread-safety (and ignored by other
// compilers), with the mutex and scoped lock they need: libstdc++'s own
// mutex carries no annotations, so a member GUARDED_BY(mu_) needs mu_ to be
// a fwk::Mutex. Wait on a CondVar with the MutexLock held.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define FWK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define FWK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) FWK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY FWK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) FWK_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) FWK_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) FWK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) FWK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) FWK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) FWK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) FWK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) FWK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) FWK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) FWK_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) FWK_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS FWK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace fwk {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // For CondVar only: a wait releases and retakes the lock inside, and the
  // lock is held again when it returns, as far as the analysis can tell.
  void lock() NO_THREAD_SAFETY_ANALYSIS { mu_.lock(); }
  void unlock() NO_THREAD_SAFETY_ANALYSIS { mu_.unlock(); }

 private:
  Mutex& mu_;
};

using CondVar = std::condition_variable_any;

}  // namespace fwk
