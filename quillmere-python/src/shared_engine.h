// SharedEngine: the binding's handle on one open database: a mutex-guarded
// slot holding the Engine from open until close, empty afterwards (never
// filled again). The Quillmere object owns one std::shared_ptr to it and every
// running call takes one more, so the engine outlives the call.
//
// The mutex carries a poison flag: a C++ exception (a broken invariant) that
// unwinds out of an operation while the mutex is held poisons it for the
// life of the holder, and no later operation runs.
//
// A holder belongs to the process that made it. A fork() child inherits a
// copy of the engine whose threads do not exist there and whose log and files
// it shares with the parent, and of mutexes that threads of the parent may
// have held at the fork. In such a process no operation runs
// (ForeignProcess), nothing is locked, and the destructor leaks the engine
// rather than tear it down. The engine's copy of the directory lock is given
// up at the fork itself (dir_lock.h), so that the child can open the database
// again once the parent has closed it. The fork is noticed through a counter
// that the child of every fork() bumps (watch_forks), so the check costs one
// relaxed load per call rather than a getpid() system call.
//
// Thread-safety: any thread may call with_engine / with_slot; operations
// serialise on the mutex. They must be called WITHOUT the interpreter lock
// (lock order: engine mutex, then interpreter lock). The destructor runs where
// the last reference is dropped and tears down an engine still in the slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>

namespace quillmere {
class Engine;
}

namespace quillmere::py {

// How an operation on the slot ended.
enum class SlotAccess {
  Ran,             // the operation ran (its own result says whether it succeeded)
  Closed,          // the slot was empty (with_engine only)
  Poisoned,        // the mutex was poisoned before the call
  Reentrant,       // this thread already holds the mutex (a callback run by the engine)
  Faulted,         // the operation threw; the mutex is now poisoned
  ForeignProcess,  // this process is a fork() child of the one that made the holder
};

// What a throwing operation left behind, reported once the interpreter lock
// is held again.
struct SlotFault {
  bool out_of_memory = false;
  std::string message;
};

class SharedEngine {
 public:
  explicit SharedEngine(std::unique_ptr<Engine> engine);
  ~SharedEngine();

  SharedEngine(const SharedEngine&) = delete;
  SharedEngine& operator=(const SharedEngine&) = delete;

  // Registers the fork handler that bumps the fork counter in every child,
  // once per process and before the first holder is made. False when it
  // cannot be registered (out of memory).
  static bool watch_forks();

  // Runs fn(Engine&) under the mutex when the slot holds an engine.
  template <class Fn>
  SlotAccess with_engine(Fn&& fn, SlotFault* fault) {
    return locked([&] {
      if (!engine_) return SlotAccess::Closed;
      fn(*engine_);
      return SlotAccess::Ran;
    }, fault);
  }

  // Runs fn(std::unique_ptr<Engine>& slot) under the mutex, full or empty
  // (close takes the engine out of the slot).
  template <class Fn>
  SlotAccess with_slot(Fn&& fn, SlotFault* fault) {
    return locked([&] {
      fn(engine_);
      return SlotAccess::Ran;
    }, fault);
  }

 private:
  // True in a fork() child of the process that made this holder. Checked
  // before the mutex is touched: a thread of the parent may have held it.
  bool in_foreign_process() const { return made_after_forks_ != forks_.load(std::memory_order_relaxed); }

  template <class Body>
  SlotAccess locked(Body&& body, SlotFault* fault) {
    if (in_foreign_process()) return SlotAccess::ForeignProcess;
    const std::thread::id self = std::this_thread::get_id();
    if (owner_.load(std::memory_order_relaxed) == self) return SlotAccess::Reentrant;
    std::lock_guard<std::mutex> lock(mutex_);
    if (poisoned_) return SlotAccess::Poisoned;
    owner_.store(self, std::memory_order_relaxed);
    SlotAccess access;
    try {
      access = body();
    } catch (const std::bad_alloc&) {
      poisoned_ = true;
      fault->out_of_memory = true;
      access = SlotAccess::Faulted;
    } catch (const std::exception& e) {
      poisoned_ = true;
      fault->message = e.what();
      access = SlotAccess::Faulted;
    } catch (...) {
      poisoned_ = true;
      fault->message = "unknown C++ exception";
      access = SlotAccess::Faulted;
    }
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    return access;
  }

  // Forks this process descends from: the child of every fork() adds one.
  static inline std::atomic<uint64_t> forks_{0};

  const uint64_t made_after_forks_ = forks_.load(std::memory_order_relaxed);
  std::mutex mutex_;
  bool poisoned_ = false;                // guarded by mutex_
  std::unique_ptr<Engine> engine_;       // guarded by mutex_; empty once closed
  std::atomic<std::thread::id> owner_;   // the thread holding mutex_, if any
};

}  // namespace quillmere::py
