#include "dir_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

#include "failpoint.h"

namespace quillmere {

namespace {

// open(2) read-only and close-on-exec, retried while interrupted; -1 with
// errno set on failure.
int open_directory(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

// Every DirLock of this process that holds a descriptor, in a list linked
// through the locks themselves. Nothing is allocated while the mutex is held:
// a forking thread waits for it with the locks of other libraries' fork
// handlers (an allocator's among them) possibly held.
struct DirLockRegistry {
  std::mutex mu;
  DirLock* head = nullptr;  // guarded by mu
  // Forks begun so far. A fork holds mu from before its child is made until
  // after, so a count read under mu comes before or after a whole fork.
  uint64_t forks = 0;  // guarded by mu

  uint64_t forks_begun() {
    std::lock_guard guard(mu);
    return forks;
  }

  // Lists `lock` as holding `fd`, unless a fork has begun since `forks_before`
  // was read: its child may hold an unlisted copy of `fd`.
  bool list_unless_forked(DirLock* lock, int fd, uint64_t forks_before) {
    std::lock_guard guard(mu);
    if (forks != forks_before) return false;
    lock->fd_ = fd;
    link(lock);
    return true;
  }

  // Opens with the mutex held, so that no fork can fall between the open and
  // the listing; -1 with errno set on failure.
  int open_listed(const std::string& path, DirLock* lock) {
    std::lock_guard guard(mu);
    const int fd = open_directory(path);
    if (fd < 0) return -1;
    lock->fd_ = fd;
    link(lock);
    return fd;
  }

  void link(DirLock* lock) {
    lock->next_ = head;
    if (head != nullptr) head->prev_ = lock;
    head = lock;
  }

  void unlink(DirLock* lock) {
    if (lock->prev_ != nullptr) lock->prev_->next_ = lock->next_;
    if (lock->next_ != nullptr) lock->next_->prev_ = lock->prev_;
    if (head == lock) head = lock->next_;
    lock->prev_ = lock->next_ = nullptr;
  }

  // In a fork child, mu held since the fork: closes the child's copy of every
  // descriptor (the parent keeps its lock) and empties the list, so that no
  // DirLock the child inherited ever closes that number again. Only close(2)
  // and plain stores, as a child handler of a multithreaded process must.
  void give_up_all() {
    for (DirLock* lock = head; lock != nullptr;) {
      DirLock* next = lock->next_;
      ::close(lock->fd_);
      lock->fd_ = -1;
      lock->prev_ = lock->next_ = nullptr;
      lock = next;
    }
    head = nullptr;
  }
};

namespace {

// Constant-initialised and trivially destructible, so that no first use can
// race a fork() or another thread, and it outlives every DirLock.
constinit DirLockRegistry g_registry;

// The mutex is held across fork(), so that no child inherits it held by a
// thread that does not exist there, and no child is made between a listing
// change and the descriptor's close. Registered while the library is loaded,
// before any DirLock exists.
void lock_for_fork() {
  g_registry.mu.lock();
  ++g_registry.forks;
}
void unlock_in_parent() { g_registry.mu.unlock(); }
void give_up_in_child() {
  g_registry.give_up_all();
  g_registry.mu.unlock();
}
const bool g_fork_handlers = pthread_atfork(lock_for_fork, unlock_in_parent, give_up_in_child) == 0;

// Opens the directory outside the mutex this many times at most: each retry
// follows a fork that fell into the open's window, and threads that fork
// without pause could otherwise keep acquire from ever finishing.
constexpr int kOpensOutsideTheMutex = 4;

// The directory opened as a new open file description of which no fork child
// holds a copy, and listed under `lock`; -1 with errno set on failure.
//
// The open runs outside the mutex when it can, so that an open(2) stalled on
// a slow file system does not hold up every fork() of the process. A fork
// between that open and the listing leaves its child an unlisted copy; the
// flock taken on the shared description would then stay with that child
// whenever the owner dies without its release. So such a description is
// dropped before it is ever locked, and the directory opened anew.
int open_unshared(const std::string& path, DirLock* lock) {
  for (int attempt = 0; attempt < kOpensOutsideTheMutex; ++attempt) {
    const uint64_t forks_before = g_registry.forks_begun();
    const int fd = open_directory(path);
    if (fd < 0) return -1;
    QM_FAILPOINT("dir_lock_between_open_and_listing");
    if (g_registry.list_unless_forked(lock, fd, forks_before)) return fd;
    ::close(fd);
  }
  return g_registry.open_listed(path, lock);
}

}  // namespace

Result<std::unique_ptr<DirLock>> DirLock::acquire(const std::string& path) {
  // Without the handlers a child would keep a listed descriptor open.
  if (!g_fork_handlers) return fail(EngineError::io(ENOMEM));
  std::unique_ptr<DirLock> lock(new DirLock());
  const int fd = open_unshared(path, lock.get());
  if (fd < 0) return fail(EngineError::io(errno));
  // A failure here leaves through `lock`'s destructor, which closes `fd`.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return fail(EngineError::invalid_operation("database directory is already open: " + path));
    return fail(EngineError::io(errno));
  }
  return lock;
}

DirLock::~DirLock() {
  std::lock_guard guard(g_registry.mu);
  if (fd_ < 0) return;  // given up in a fork child: the number is no longer ours
  g_registry.unlink(this);
  // Released before the close: a child forked a moment ago closes its copy
  // only once it first runs, and until then that copy would keep the lock of
  // the shared open file description alive. Unlocking a description that
  // never got the lock is harmless.
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

bool DirLock::held() const {
  std::lock_guard guard(g_registry.mu);
  return fd_ >= 0;
}

}  // namespace quillmere
