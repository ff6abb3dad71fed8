// An open database across fork() and exec(): a child gives up its copy of
// the directory lock (the parent keeps the lock), never closes that
// descriptor number again, can open the directory once the parent has closed
// it; a close right after a fork frees the directory at once, even while the
// child has not run yet; and every descriptor the engine opens is
// close-on-exec. Children run real forks, leave through _exit with the number
// of the first check that failed (0: none) and die of SIGALRM when they hang.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "dir_lock.h"
#include "engine/engine.h"
#include "engine_test_util.h"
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
