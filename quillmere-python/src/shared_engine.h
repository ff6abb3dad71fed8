// SharedEngine: the binding's handle on one open database: a mutex-guarded
// slot holding the Engine from open until close, empty afterwards (never
// filled again). The Quillmere object owns one std::shared_ptr to it and every
// running call takes one more, so the engine outlives the call.
//
// The mutex carries a poison flag: a C++ exception (a broken invariant) that
// unwinds out of an operation while the mutex is held poisons it for the
// life of the holder, and no later operation runs.
//
// Thread-safety: any thread may call with_engine / with_slot; operations
// serialise on the mutex. They must be called WITHOUT the interpreter lock
// (lock order: engine mutex, then interpreter lock). The destructor runs where
// the last reference is dropped and tears down an engine still in the slot.
#pragma once

#include <atomic>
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
  Ran,        // the operation ran (its own result says whether it succeeded)
  Closed,     // the slot was empty (with_engine only)
  Poisoned,   // the mutex was poisoned before the call
  Reentrant,  // this thread already holds the mutex (a callback run by the engine)
  Faulted,    // the operation threw; the mutex is now poisoned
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
  template <class Body>
  SlotAccess locked(Body&& body, SlotFault* fault) {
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

  std::mutex mutex_;
  bool poisoned_ = false;                // guarded by mutex_
  std::unique_ptr<Engine> engine_;       // guarded by mutex_; empty once closed
  std::atomic<std::thread::id> owner_;   // the thread holding mutex_, if any
};

}  // namespace quillmere::py
