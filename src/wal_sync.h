// GroupCommitState: the group-commit write-ahead log, shared (through a
// shared_ptr) by the engine and the WAL sync thread. Writers append to one
// buffered WalWriter and return at once; the sync thread flushes and fsyncs
// every interval, or sooner once the pending bytes reach the soft trigger;
// writers stall while the pending bytes are at or above the hard cap. After
// WAL_SYNC_MAX_FAILURES consecutive failed syncs the thread records a standing
// error and ends; from then on every append and sync fails with WalSyncFailed.
//
// Who calls what:
//  - The engine, holding the engine mutex: append / append_batch (write path),
//    sync (Engine::sync and the durable step of flush), reset (the WAL reset
//    after a flush), shutdown (close and teardown), and the accessors (stats).
//  - The sync thread: wal_sync_loop, started by start_wal_sync_thread.
//
// Locking: one mutex guards every field below, and one condition variable
// goes with it. Lock order: the engine mutex first, then this mutex; the sync
// thread takes only this mutex. The sync thread writes the buffer to the file
// under the mutex but runs the fsync itself without it, so writers are held
// up only for the buffer's write, never for the disk. (sync() keeps the mutex
// across its fsync: its caller holds the engine mutex, so no writer could run
// meanwhile anyway.) Every wake is a wake-all.
//
// Acknowledged bytes are never dropped: a failed sync keeps them buffered or
// in the file, still pending, and the next sync retries them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "error.h"
#include "records.h"
#include "wal_writer.h"

namespace quillmere {

constexpr uint32_t WAL_SYNC_MAX_FAILURES = 5;

class GroupCommitState {
 public:
  // `hard_cap_bytes` must be greater than `soft_trigger_bytes`, both > 0 (the
  // engine validates the options before building the state).
  GroupCommitState(WalWriter wal, uint64_t soft_trigger_bytes, uint64_t hard_cap_bytes);

  GroupCommitState(const GroupCommitState&) = delete;
  GroupCommitState& operator=(const GroupCommitState&) = delete;

  // Logs `op` (or every op of the batch, contiguously and behind a batch
  // marker when there are two or more) in the shared writer.
  // Fails with WalSyncFailed once the standing error is set. Waits, without a
  // time limit, while the pending bytes are at or above the hard cap; only a
  // sync (the thread's, or sync()) or the standing error ends the wait, so a
  // running sync thread is required. Wakes the sync thread when the pending
  // bytes reach the soft trigger. A write failure is returned (Io or
  // Serialization) with nothing of the op logged and the pending bytes
  // unchanged. An empty batch logs nothing but passes the same checks.
  // Returns the bytes logged (framing and batch marker included).
  Result<uint64_t> append(const WalOp& op);
  Result<uint64_t> append_batch(std::span<const WalOp> ops);

  // Makes every acknowledged append durable now. WalSyncFailed when the
  // standing error is set; success at once when nothing is pending. A failed
  // flush or fsync is Io and changes neither the pending bytes nor the failure
  // count; success clears both and wakes every waiter.
  Status sync();

  // Cuts the log back to its header (WalWriter::reset) after a flush; the
  // pending bytes drop to 0 and every waiter is woken.
  Status reset();

  // Stops the sync thread: sets the shutdown flag, wakes the thread and joins
  // it (the thread makes a last sync of what is pending before it ends), then
  // flushes and fsyncs whatever is still pending. Returns that last sync's
  // outcome (Io on failure, the pending bytes staying pending); the standing
  // error is not consulted. Writes "WAL sync thread panicked during shutdown"
  // to standard error when the thread died by an exception. `sync_thread` may
  // be already finished or not joinable.
  Status shutdown(std::thread& sync_thread);

  // Bytes of acknowledged appends not yet known durable (framing included).
  uint64_t pending_bytes() const;
  uint32_t consecutive_failures() const;
  // The standing error's message, if set.
  std::optional<std::string> standing_error() const;

 private:
  friend void wal_sync_loop(GroupCommitState& state, uint64_t interval_ms);

  enum class SyncOutcome { Synced, Failed, GiveUp };

  // Waits at the hard cap, then appends what `write` logs.
  template <class WriteFn>
  Result<uint64_t> append_with(WriteFn&& write);
  uint64_t pending_locked() const { return appended_bytes_ - synced_bytes_; }
  Status standing_error_status_locked() const;
  // Flushes and fsyncs the pending bytes with the mutex held; true when
  // anything was pending. A failure is Io and leaves them pending.
  Result<bool> sync_pending_locked();
  void run_sync_loop(std::chrono::milliseconds interval);
  // One sync attempt by the thread; the fsync runs with `lock` released.
  SyncOutcome thread_sync_locked(std::unique_lock<std::mutex>& lock);
  SyncOutcome record_thread_failure_locked(const EngineError& error);
  void record_thread_death(const char* what);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  WalWriter wal_;
  const uint64_t soft_trigger_bytes_;
  const uint64_t hard_cap_bytes_;
  // Running totals; their difference is the pending byte count. Totals rather
  // than one counter let a sync that ran without the mutex credit exactly the
  // bytes it covered, whatever appends, syncs or resets happened meanwhile.
  uint64_t appended_bytes_ = 0;
  uint64_t synced_bytes_ = 0;
  uint32_t consecutive_failures_ = 0;
  std::optional<std::string> sticky_error_;  // never cleared once set
  bool shutdown_ = false;
  bool thread_died_ = false;
  bool thread_death_reported_ = false;
};

// The sync thread's body: waits for `interval_ms` (monotonic clock; taken
// within 1 ms to one day), the soft trigger or shutdown, and
// syncs whenever bytes are pending, until shutdown (after a last sync) or the
// standing error. A failed sync is retried after the next full interval, not
// at once. Never throws: an exception sets the standing error and wakes every
// waiter before the thread ends.
void wal_sync_loop(GroupCommitState& state, uint64_t interval_ms);

// Starts the sync thread over `state` (unnamed, default stack size); the
// thread keeps `state` alive. A failure of the system to start it is a
// BrokenInvariant.
std::thread start_wal_sync_thread(std::shared_ptr<GroupCommitState> state, uint64_t interval_ms);

}  // namespace quillmere
