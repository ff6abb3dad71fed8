// DirLock: the exclusive lock that keeps a database directory to one open
// engine at a time, in this process or any other.
//
// The lock is a flock(2) on a descriptor of the directory. Such a lock belongs
// to the open file description, which fork() shares between parent and child,
// so a child's copy of the descriptor would keep the directory locked after
// the parent merely closed its own. The owner therefore releases the lock
// explicitly (LOCK_UN frees it whoever else holds a copy) before it closes the
// descriptor: the lock ends with the owner's release, at once, whether or not
// a child forked a moment before has run yet. A fork child never unlocks.
//
// For tidiness, every descriptor a DirLock holds is listed in a process-wide
// registry, and a fork child handler closes the child's copy of each of them.
// A DirLock the child inherited is empty from then on and never touches that
// descriptor number again (the child may have reused it for a file of its
// own).
//
// A fork child holds a copy of the locked description only from the fork
// until its child handler has run. So an owner that dies without its release
// (SIGKILL, a crash, _exit) leaves the directory free however many children
// outlive it, unless it dies inside that moment: then the directory stays
// locked, and other opens are refused, until the child's handler has closed
// the copy (killing the owner right after its fork, 18 of 600 rounds saw a
// refusal, each gone within 0.04 s). A child made by a raw clone(2) runs no
// atfork handler, so it keeps its copy, and the lock with it once the owner
// is gone, until it execs (the descriptor is close-on-exec) or exits.
//
// The directory is opened outside the registry's mutex, so that a stalled
// open(2) does not hold up fork() in other threads; when a fork falls between
// that open and the listing, the child holds an unlisted copy, and acquire
// drops that description unlocked and opens the directory anew.
//
// Every descriptor is opened close-on-exec, so no program exec'd by the
// process holds one either.
//
// Thread-safety: acquire, held and the destructor may run on any thread,
// also while another thread forks; a DirLock belongs to one owner.
#pragma once

#include <memory>
#include <string>

#include "error.h"

namespace quillmere {

class DirLock {
 public:
  // Locks the directory `path`. Io when it cannot be opened;
  // InvalidOperation "database directory is already open: PATH" while another
  // DirLock, in this process or another, holds it.
  static Result<std::unique_ptr<DirLock>> acquire(const std::string& path);

  // Releases the lock (unlocks, then closes the descriptor), unless this
  // process is a fork child that gave it up.
  ~DirLock();

  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

  // True while this object holds its descriptor: from acquire until
  // destruction in the process that acquired it, never in a fork child.
  bool held() const;

 private:
  DirLock() = default;

  // Guarded by the registry's mutex: the directory's descriptor (-1 once a
  // fork child gave it up) and the neighbours in the registry's list.
  int fd_ = -1;
  DirLock* prev_ = nullptr;
  DirLock* next_ = nullptr;

  friend struct DirLockRegistry;
};

}  // namespace quillmere
