// An open database across fork() and exec(): a child gives up its copy of
// the directory lock (the parent keeps the lock), never closes that
// descriptor number again, can open the directory once the parent has closed
// it; a close right after a fork frees the directory at once, even while the
// child has not run yet; no child, however its fork falls against another
// thread's acquire, keeps a copy of the description that takes the lock; and
// every descriptor the engine opens is close-on-exec. Children run real
// forks, leave through _exit with the number of the first check that failed
// (0: none) and die of SIGALRM when they hang.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "dir_lock.h"
#include "engine/engine.h"
#include "engine_test_util.h"
#include "failpoint.h"
#include "support/temp_dir.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::quiet_options;
using testing::TempDir;

constexpr unsigned kChildDeadlineS = 10;

// This process's open descriptors below 4096 (probed one by one: a listing of
// /proc/self/fd would count its own).
std::set<int> open_descriptors() {
  std::set<int> found;
  for (int fd = 0; fd < 4096; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) found.insert(fd);
  }
  return found;
}

// Whether descriptor `fd` is open on `path` (a canonical path). Allocates
// nothing, so that a child may ask even when another thread of the parent was
// inside the allocator at the fork.
bool open_on(int fd, const char* path) {
  char link[32];
  char target[PATH_MAX];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, target, sizeof(target) - 1);
  if (length < 0) return false;
  target[length] = '\0';
  return strcmp(target, path) == 0;
}

// The lowest descriptor open on `path`, or -1; allocates nothing.
int descriptor_on(const char* path) {
  for (int fd = 0; fd < 4096; ++fd) {
    if (open_on(fd, path)) return fd;
  }
  return -1;
}

// A fork() child that leaves through _exit(body()). One still running when
// its test ends (a failed check in the parent) is killed.
class Child {
 public:
  template <class Body>
  explicit Child(Body body) : pid_(fork()) {
    if (pid_ == 0) {
      alarm(kChildDeadlineS);
      _exit(body());
    }
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    (void)wait();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  // The exit status; 1000 + the signal when a signal ended it.
  int wait() {
    int status = 0;
    const bool waited = waitpid(std::exchange(pid_, -1), &status, 0) > 0;
    if (!waited) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }

 private:
  pid_t pid_;
};

// A one-way signal between two processes over a pipe.
class Signal {
 public:
  Signal() { EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0); }
  ~Signal() {
    close(fds_[0]);
    close(fds_[1]);
  }
  void send() { (void)!write(fds_[1], "x", 1); }
  // True once the other process sent, false after the deadline.
  bool wait() {
    pollfd ready{fds_[0], POLLIN, 0};
    char byte;
    return poll(&ready, 1, kChildDeadlineS * 1000) == 1 && read(fds_[0], &byte, 1) == 1;
  }

 private:
  int fds_[2] = {-1, -1};
};

DbOptions mode_options(bool group_commit) {
  DbOptions options = quiet_options();
  if (group_commit) options.wal_sync_mode = WalSyncMode::group(GroupCommitOptions{});
  return options;
}

bool refused_as_open(const Result<std::unique_ptr<Engine>>& opened) {
  return !opened && opened.error().fmt().find("database directory is already open") != std::string::npos;
}

// Group commit's sync thread runs in the parent at the fork. Not under the
// sanitizers: their allocator keeps no lock across fork(), so a child of a
// process with another thread inside it can wait forever on its first
// allocation (the Python tests fork such processes without them).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kModes[] = {false};
#else
constexpr bool kModes[] = {false, true};
#endif

TEST(EngineFork, ALivingChildCanOpenTheDirectoryOnceTheParentHasClosedIt) {
  for (bool group_commit : kModes) {
    SCOPED_TRACE(group_commit ? "group commit" : "immediate");
    TempDir tmp;
    const std::string path = tmp.file("db");
    const DbOptions options = mode_options(group_commit);
    auto engine = testing::must(Engine::open(path, options));
    testing::must(engine->upsert_node(7, "parent", {}, 1.0f));
    Signal refused, closed;
    Child child([&] {
      if (!refused_as_open(Engine::open(path, options))) return 1;
      refused.send();
      if (!closed.wait()) return 2;
      auto own = Engine::open(path, options);
      if (!own) return 3;
      auto found = (*own)->get_node_by_key(7, "parent");
      if (!found || !*found) return 4;
      return Engine::close(*own, false) ? 0 : 5;
    });
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(refused.wait());
    ASSERT_TRUE(Engine::close(engine, false));
    auto again = Engine::open(path, options);  // while the child lives
    ASSERT_TRUE(again) << again.error().fmt();
    ASSERT_TRUE(Engine::close(*again, false));
    closed.send();
    EXPECT_EQ(child.wait(), 0);
  }
}

TEST(DirLock, AForkChildGivesUpItsCopyAndNeverClosesTheNumberAgain) {
  TempDir tmp;
  const std::string dir = fs::canonical(tmp.path());
  auto lock = testing::must(DirLock::acquire(dir));
  const int held = descriptor_on(dir.c_str());
  ASSERT_GE(held, 0);
  Child child([&] {
    if (lock->held() || descriptor_on(dir.c_str()) >= 0) return 1;
    // The number is the child's to reuse; the inherited lock must leave it be.
    const int reused = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (reused < 0 || dup2(reused, held) != held) return 2;
    lock.reset();
    if (!open_on(held, "/dev/null")) return 3;
    auto again = DirLock::acquire(dir);  // the parent still holds it
    return !again && again.error().fmt().find("already open") != std::string::npos ? 0 : 4;
  });
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.wait(), 0);
  EXPECT_TRUE(lock->held());
  EXPECT_EQ(descriptor_on(dir.c_str()), held);
  EXPECT_FALSE(DirLock::acquire(dir));
  lock.reset();
  EXPECT_TRUE(DirLock::acquire(dir));
}

// A fork while another thread locks and unlocks never leaves the child a
// listed descriptor, nor the registry's mutex held (which held() takes).
TEST(DirLock, AForkWhileAnotherThreadLocksAndUnlocksLeavesTheChildNoListedCopy) {
  TempDir tmp;
  const std::string dir = fs::canonical(tmp.path());
  fs::create_directory(tmp.file("standing"));
  const std::string standing_dir = fs::canonical(tmp.file("standing"));
  auto standing = testing::must(DirLock::acquire(standing_dir));
  std::atomic<bool> stop = false;
  std::thread churn([&] {
    while (!stop.load(std::memory_order_relaxed)) (void)DirLock::acquire(dir);
  });
  int failed_child = -1;
  int status = 0;
  for (int fork_number = 0; fork_number < 200 && failed_child < 0; ++fork_number) {
    Child child([&] {
      if (standing->held()) return 1;
      return descriptor_on(standing_dir.c_str()) >= 0 ? 2 : 0;
    });
    status = child.started() ? child.wait() : -1;
    if (status != 0) failed_child = fork_number;
  }
  stop = true;
  churn.join();
  EXPECT_EQ(failed_child, -1) << "status " << status;
  EXPECT_TRUE(DirLock::acquire(dir));  // no copy in any child kept it locked
}

// Whether the open file description behind `fd` holds a flock(2) lock: the
// kernel's fdinfo lists only the locks of that very description, so a copy of
// another description of the same file shows none. Allocates nothing.
bool description_holds_flock(int fd) {
  char name[48];
  snprintf(name, sizeof(name), "/proc/self/fdinfo/%d", fd);
  const int info = open(name, O_RDONLY | O_CLOEXEC);
  if (info < 0) return false;
  char text[4096];
  const ssize_t length = read(info, text, sizeof(text) - 1);
  close(info);
  if (length <= 0) return false;
  text[length] = '\0';
  return strstr(text, " FLOCK ") != nullptr;
}

// A `T` in a shared anonymous mapping, so that fork children and the parent
// see each other's later stores. `T` must be made of lock-free atomics.
template <class T>
class SharedPage {
 public:
  SharedPage() {
    void* page = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) throw std::bad_alloc();
    value_ = new (page) T();
  }
  ~SharedPage() { munmap(value_, sizeof(T)); }
  SharedPage(const SharedPage&) = delete;
  SharedPage& operator=(const SharedPage&) = delete;

  T* operator->() const { return value_; }

 private:
  T* value_;
};

// What a fork child inherited of the locked directory, as its exit status.
enum InheritedCopy : int { kNoCopy = 0, kCopyWithoutTheLock = 1, kCopyHoldingTheLock = 2 };

// A fork that falls inside another thread's acquire must never leave the
// child a copy of the description that then takes the lock: were the owner to
// die without its release (SIGKILL, _exit), that copy would keep the
// directory locked for as long as the child lives.
//
// One thread acquires and releases in a loop while this one forks without
// waiting for each child. A child that finds an inherited descriptor on the
// directory waits until the acquire its fork overlapped has locked, then asks
// the kernel whether its copy holds the lock. The locking thread keeps each
// lock until every child forked before that acquire finished has looked, so
// a child always looks while the lock is held.
TEST(DirLock, NoForkChildHoldsACopyOfTheDescriptionThatTakesTheLock) {
  // A fork costs several times as much under the sanitizers, which also
  // widen the window the forks aim at.
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kForks = 600;
#else
  constexpr int kForks = 3000;
#endif
  // Reaping each child before the next fork would leave the forks far apart.
  constexpr int kChildrenInFlight = 8;
  constexpr uint64_t kNotLooking = std::numeric_limits<uint64_t>::max();
  struct Progress {
    std::atomic<uint64_t> locks_taken{0};
    // Per child in flight: `locks_taken` at its fork until it has looked.
    std::atomic<uint64_t> looking[kChildrenInFlight];
  };
  static_assert(std::atomic<uint64_t>::is_always_lock_free);

  TempDir tmp;
  const std::string dir = fs::canonical(tmp.path());
  struct stat dir_stat{};
  ASSERT_EQ(stat(dir.c_str(), &dir_stat), 0);
  // The locker's descriptors are numbered just above the highest one open now.
  const int scan_limit = *open_descriptors().rbegin() + 16;
  SharedPage<Progress> progress;
  for (auto& slot : progress->looking) slot = kNotLooking;
  // Whether a child forked before the `taken`th lock was counted has yet to look.
  auto child_yet_to_look = [&](uint64_t taken) {
    for (const auto& slot : progress->looking) {
      if (slot.load() < taken) return true;
    }
    return false;
  };

  // Orders the count of a new lock against the fork of a child: each child's
  // slot names either the lock it may hold a copy of, or an earlier one.
  std::mutex count_mu;
  std::atomic<bool> stop = false;
  std::atomic<int> failed_acquires = 0;
  std::thread locker([&] {
    while (!stop.load()) {
      auto lock = DirLock::acquire(dir);
      if (!lock) ++failed_acquires;
      uint64_t taken;
      {
        std::lock_guard guard(count_mu);
        taken = ++progress->locks_taken;  // also after a failure: no child waits forever
      }
      while (!stop.load() && child_yet_to_look(taken)) sched_yield();
    }
  });

  // The copy a child may hold comes from the acquire in progress at its fork,
  // the first counted after `saw`; that lock stays held until it has looked.
  auto inherited_copy = [&](uint64_t saw) {
    int copies[16];
    int copy_count = 0;
    for (int fd = 0; fd < scan_limit && copy_count < 16; ++fd) {
      struct stat found;
      if (fstat(fd, &found) == 0 && found.st_dev == dir_stat.st_dev && found.st_ino == dir_stat.st_ino) {
        copies[copy_count++] = fd;
      }
    }
    if (copy_count == 0) return kNoCopy;
    while (progress->locks_taken.load() <= saw) sched_yield();
    for (int i = 0; i < copy_count; ++i) {
      if (description_holds_flock(copies[i])) return kCopyHoldingTheLock;
    }
    return kCopyWithoutTheLock;
  };

  int by_status[3] = {};
  int other_status = 0;
  int last_other = 0;
  auto tally = [&](int status) {
    if (status >= kNoCopy && status <= kCopyHoldingTheLock) {
      ++by_status[status];
    } else {
      ++other_status;
      last_other = status;
    }
  };
  std::optional<Child> in_flight[kChildrenInFlight];
  for (int fork_number = 0; fork_number < kForks + kChildrenInFlight; ++fork_number) {
    const int slot = fork_number % kChildrenInFlight;
    if (in_flight[slot]) {
      tally(in_flight[slot]->wait());
      in_flight[slot].reset();
      progress->looking[slot] = kNotLooking;  // also for a child that died before it looked
    }
    if (fork_number >= kForks) continue;
    uint64_t saw;
    {
      std::lock_guard guard(count_mu);
      saw = progress->locks_taken.load();
      progress->looking[slot] = saw;
    }
    in_flight[slot].emplace([&, slot, saw] {
      const InheritedCopy copy = inherited_copy(saw);
      progress->looking[slot] = kNotLooking;
      return copy;
    });
    if (!in_flight[slot]->started()) {
      in_flight[slot].reset();
      progress->looking[slot] = kNotLooking;
      tally(-1);
    }
  }
  stop = true;
  locker.join();
  EXPECT_EQ(by_status[kCopyHoldingTheLock], 0)
      << "of " << kForks << " children; " << by_status[kCopyWithoutTheLock] << " held a copy without the lock";
  EXPECT_EQ(other_status, 0) << "last status " << last_other;
  EXPECT_EQ(failed_acquires, 0);
}

// The failpoint hook of the test below: forks, at every point between an
// open of the directory and its listing, a child that keeps what it inherited
// until the read end of `g_linger` reports end of file. At most
// kMostForksInTheWindow times, so that an acquire that never stops opening
// outside the mutex ends (and fails the test) rather than forking on.
constexpr int kMostForksInTheWindow = 64;
int g_linger[2] = {-1, -1};
int g_forks_in_the_window = 0;
void fork_a_lingering_child(const char* name) {
  if (strcmp(name, "dir_lock_between_open_and_listing") != 0) return;
  if (g_forks_in_the_window == kMostForksInTheWindow) return;
  ++g_forks_in_the_window;
  if (fork() != 0) return;
  alarm(kChildDeadlineS);
  close(g_linger[1]);
  char byte;
  (void)!read(g_linger[0], &byte, 1);
  _exit(0);
}

// An owner killed right after its acquire leaves the directory free while the
// children it forked in the middle of that acquire live on; and the acquire
// finishes even when a fork overtakes every open made outside the mutex.
TEST(DirLock, AKilledOwnerLeavesTheDirectoryFreeWhileChildrenForkedInItsAcquireLive) {
#ifndef QM_FAILPOINTS
  GTEST_SKIP() << "needs the failpoint hooks";
#endif
  TempDir tmp;
  const std::string dir = fs::canonical(tmp.path());
  ASSERT_EQ(pipe2(g_linger, O_CLOEXEC), 0);
  Signal acquired;
  std::optional<Child> owner;
  owner.emplace([&] {
    set_failpoint_hook(fork_a_lingering_child);
    auto lock = DirLock::acquire(dir);
    if (!lock) return 1;
    if (g_forks_in_the_window == 0) return 2;  // the test proved nothing
    if (g_forks_in_the_window == kMostForksInTheWindow) return 3;
    acquired.send();
    pause();  // until SIGKILL: the lock is never released
    return 4;
  });
  const bool locked = owner->started() && acquired.wait();
  const int owner_status = locked ? 0 : owner->wait();
  owner.reset();  // SIGKILL
  auto again = DirLock::acquire(dir);
  close(g_linger[1]);  // the lingering children leave
  close(g_linger[0]);
  ASSERT_TRUE(locked) << "owner status " << owner_status;
  EXPECT_TRUE(again) << again.error().fmt();
}

// A child that has not run yet still holds a copy of every descriptor: a raw
// clone(2), which runs no fork handler, stands for one the kernel has not
// scheduled. Its copy must not keep the lock past the owner's release.
TEST(DirLock, AChildThatHasNotRunYetDoesNotKeepTheLock) {
  TempDir tmp;
  const std::string dir = fs::canonical(tmp.path());
  auto lock = testing::must(DirLock::acquire(dir));
  int release[2];
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  const pid_t pid = static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
  if (pid == 0) {  // only system calls here: the child skipped libc's fork
    char byte;
    (void)!read(release[0], &byte, 1);
    syscall(SYS_exit_group, descriptor_on(dir.c_str()) >= 0 ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  lock.reset();
  auto again = DirLock::acquire(dir);
  EXPECT_TRUE(again) << again.error().fmt();
  (void)!write(release[1], "x", 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child held no copy: the test proved nothing";
  close(release[0]);
  close(release[1]);
}

// Close and reopen at once after a fork, again and again, while the child
// lives: the child's copy never makes the reopen fail.
TEST(EngineFork, ACloseRightAfterAForkLeavesTheDirectoryFree) {
  constexpr int kTries = 150;
  for (bool group_commit : kModes) {
    SCOPED_TRACE(group_commit ? "group commit" : "immediate");
    TempDir tmp;
    const std::string path = tmp.file("db");
    const DbOptions options = mode_options(group_commit);
    auto engine = testing::must(Engine::open(path, options));
    int refused = 0;
    for (int attempt = 0; attempt < kTries; ++attempt) {
      Signal leave;
      Child child([&] { return leave.wait() ? 0 : 1; });
      ASSERT_TRUE(child.started());
      ASSERT_TRUE(Engine::close(engine, false));
      auto again = Engine::open(path, options);
      if (!again) {
        ++refused;
        leave.send();
        (void)child.wait();
        ASSERT_TRUE(refused_as_open(again)) << again.error().fmt();
        again = Engine::open(path, options);  // once the child has gone
        ASSERT_TRUE(again) << again.error().fmt();
      }
      engine = std::move(*again);
      leave.send();
      EXPECT_EQ(child.wait(), 0);
    }
    EXPECT_EQ(refused, 0) << "of " << kTries << " reopens";
    ASSERT_TRUE(Engine::close(engine, false));
  }
}

TEST(EngineFork, EveryDescriptorTheEngineOpensIsCloseOnExec) {
  TempDir tmp;
  const std::set<int> before = open_descriptors();
  DbOptions options = mode_options(true);
  options.compact_after_n_flushes = 2;
  auto engine = testing::must(Engine::open(tmp.file("db"), options));
  for (int flush = 0; flush < 3; ++flush) {
    testing::must(engine->upsert_node(7, "n" + std::to_string(flush), {}, 1.0f));
    testing::must(engine->flush());
  }
  int checked = 0;
  for (int fd : open_descriptors()) {
    if (before.contains(fd)) continue;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
    ++checked;
  }
  EXPECT_GE(checked, 2);  // the directory's lock and the log at least
  ASSERT_TRUE(Engine::close(engine, false));
}

}  // namespace
}  // namespace quillmere
