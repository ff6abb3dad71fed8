/*
 * Runs the group-commit log: writers append under one mutex and return, while a background thread
 * flushes and fsyncs, and sync, reset and shutdown let the engine force durability or clear the
 * log. Pending bytes are the difference of two running totals, appended_bytes_ minus
 * synced_bytes_; appends block at the hard cap and wake the thread at the soft trigger. Thread
 * failures count up until the limit sets sticky_error_, which later appends and syncs return.
 * Blocked appenders need the thread running, and shutdown joins it before its own final sync.
 */
#include "wal_sync.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

namespace quillmere {

namespace {

// wal_sync_loop clamps the requested interval into 1 ms up to this bound.
constexpr std::chrono::milliseconds kLongestInterval = std::chrono::hours(24);

// The newline goes into the same buffer so the line leaves in one fwrite; the flush makes it
// visible at once.
void write_stderr_line(const std::string& line) {
  std::string out = line;
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

// Sync failures always surface as Io, whatever kind the writer returned, keeping its message.
EngineError as_io(const EngineError& error) {
  if (error.kind() == ErrorKind::Io) return error;
  return EngineError::io_message(error.message());
}

}  // namespace

GroupCommitState::GroupCommitState(WalWriter wal, uint64_t soft_trigger_bytes, uint64_t hard_cap_bytes)
    : wal_(std::move(wal)), soft_trigger_bytes_(soft_trigger_bytes), hard_cap_bytes_(hard_cap_bytes) {}

Status GroupCommitState::standing_error_status_locked() const {
  if (sticky_error_) return fail(EngineError::wal_sync_failed(*sticky_error_));
  return {};
}

template <class WriteFn>
Result<uint64_t> GroupCommitState::append_with(WriteFn&& write) {
  bool wake_sync_thread;
  uint64_t bytes;
  {
    std::unique_lock lock(mu_);
    QM_RETURN_IF_ERROR(standing_error_status_locked());
    // Rechecked after every wake-all, since one sync may not bring pending below the cap; the
    // standing error is rechecked because the thread giving up also wakes waiters, which would
    // otherwise wait forever.
    while (pending_locked() >= hard_cap_bytes_) {
      cv_.wait(lock);
      QM_RETURN_IF_ERROR(standing_error_status_locked());
    }
    // The total grows only on success, so a failed write leaves the pending count unchanged.
    QM_ASSIGN_OR_RETURN(bytes, write(wal_));
    appended_bytes_ += bytes;
    // Example: soft trigger 1 MiB, pending 0.9 MiB, a 0.2 MiB append makes 1.1 MiB, so the thread
    // is woken.
    wake_sync_thread = pending_locked() >= soft_trigger_bytes_;
  }
  // Notifying after unlocking spares the woken thread an immediate block on mu_.
  if (wake_sync_thread) cv_.notify_all();
  return bytes;
}

Result<uint64_t> GroupCommitState::append(const WalOp& op) {
  return append_with([&op](WalWriter& wal) { return wal.append(op); });
}

Result<uint64_t> GroupCommitState::append_batch(std::span<const WalOp> ops) {
  return append_with([ops](WalWriter& wal) { return wal.append_batch(ops); });
}

Result<bool> GroupCommitState::sync_pending_locked() {
  if (pending_locked() == 0) return false;
  Status status = wal_.sync();
  if (!status) return fail(as_io(status.error()));
  // Exact, because the mutex is held across the whole flush and fsync.
  synced_bytes_ = appended_bytes_;
  return true;
}

Status GroupCommitState::sync() {
  std::lock_guard lock(mu_);
  QM_RETURN_IF_ERROR(standing_error_status_locked());
  QM_ASSIGN_OR_RETURN(bool synced, sync_pending_locked());
  // The failure count resets only when bytes were actually synced.
  if (synced) {
    consecutive_failures_ = 0;
    cv_.notify_all();
  }
  return {};
}

Status GroupCommitState::reset() {
  std::lock_guard lock(mu_);
  QM_RETURN_IF_ERROR(wal_.reset());
  // The file now holds no records, so everything appended counts as settled and pending becomes 0.
  synced_bytes_ = appended_bytes_;
  cv_.notify_all();
  return {};
}

Status GroupCommitState::shutdown(std::thread& sync_thread) {
  {
    std::lock_guard lock(mu_);
    // Set under the mutex so the thread's predicate cannot miss it between its test and its wait.
    shutdown_ = true;
  }
  cv_.notify_all();
  if (sync_thread.joinable()) sync_thread.join();

  std::lock_guard lock(mu_);
  // The flag keeps a repeated shutdown from writing the message twice.
  if (thread_died_ && !thread_death_reported_) {
    write_stderr_line("WAL sync thread panicked during shutdown");
    thread_death_reported_ = true;
  }
  // Runs even after the thread gave up, giving pending bytes one more attempt.
  return to_status(sync_pending_locked());
}

uint64_t GroupCommitState::pending_bytes() const {
  std::lock_guard lock(mu_);
  return pending_locked();
}

uint32_t GroupCommitState::consecutive_failures() const {
  std::lock_guard lock(mu_);
  return consecutive_failures_;
}

std::optional<std::string> GroupCommitState::standing_error() const {
  std::lock_guard lock(mu_);
  return sticky_error_;
}

void GroupCommitState::run_sync_loop(std::chrono::milliseconds interval) {
  std::unique_lock lock(mu_);
  bool last_sync_failed = false;
  for (;;) {
    // The predicate is tested before waiting, so a trigger or shutdown that
    // came while the thread was syncing is not lost. After a failure the
    // retry waits for the full interval.
    cv_.wait_until(lock, std::chrono::steady_clock::now() + interval, [&] {
      return shutdown_ || (!last_sync_failed && pending_locked() >= soft_trigger_bytes_);
    });
    // A timeout with nothing pending just waits again.
    if (pending_locked() == 0) {
      if (shutdown_) return;
      continue;
    }
    SyncOutcome outcome = thread_sync_locked(lock);
    // After any attempt during shutdown the thread ends; shutdown() then syncs whatever arrived
    // since.
    if (outcome == SyncOutcome::GiveUp || shutdown_) return;
    last_sync_failed = outcome == SyncOutcome::Failed;
  }
}

GroupCommitState::SyncOutcome GroupCommitState::thread_sync_locked(std::unique_lock<std::mutex>& lock) {
  // Writing the buffer out is quick and needs the writer; the fsync needs
  // neither, and may overlap with appends that go past what it covers.
  Status status = wal_.flush_buffer();
  // Snapshot before unlocking: appends during the fsync are not covered by it. The max guards
  // against a sync() that ran meanwhile: covered 100, then an append and sync() set synced 150;
  // keeping 150 avoids falsely re-pending 50 bytes.
  const uint64_t covered = appended_bytes_;
  if (status) {
    lock.unlock();
    status = wal_.sync_file();
    lock.lock();
  }
  if (!status) return record_thread_failure_locked(as_io(status.error()));
  synced_bytes_ = std::max(synced_bytes_, covered);
  consecutive_failures_ = 0;
  cv_.notify_all();
  return SyncOutcome::Synced;
}

GroupCommitState::SyncOutcome GroupCommitState::record_thread_failure_locked(const EngineError& error) {
  ++consecutive_failures_;
  const std::string count = std::to_string(consecutive_failures_);
  write_stderr_line("WAL sync error (" + count + "/" + std::to_string(WAL_SYNC_MAX_FAILURES) +
                    "): " + error.fmt());
  // Failures 1 to 4 retry; the fifth sets the standing error.
  if (consecutive_failures_ < WAL_SYNC_MAX_FAILURES) return SyncOutcome::Failed;
  sticky_error_ = "WAL sync failed " + count + " consecutive times, last error: " + error.fmt();
  cv_.notify_all();
  return SyncOutcome::GiveUp;
}

void GroupCommitState::record_thread_death(const char* what) {
  {
    std::lock_guard lock(mu_);
    thread_died_ = true;
    // An earlier standing error, such as the give-up message, is kept.
    if (!sticky_error_) sticky_error_ = std::string("WAL sync thread stopped: ") + what;
  }
  cv_.notify_all();
}

void wal_sync_loop(GroupCommitState& state, uint64_t interval_ms) {
  const uint64_t longest = static_cast<uint64_t>(kLongestInterval.count());
  // Example: 0 becomes 1 ms; 10^12 becomes 86,400,000 ms.
  const auto interval = std::chrono::milliseconds(std::clamp<uint64_t>(interval_ms, 1, longest));
  try {
    // The outer catch covers record_thread_death itself throwing, since an exception escaping the
    // thread function would call std::terminate.
    try {
      state.run_sync_loop(interval);
    } catch (const std::exception& e) {
      state.record_thread_death(e.what());
    } catch (...) {
      state.record_thread_death("unknown exception");
    }
  } catch (...) {
    // Nothing is left to report through; the thread must still end cleanly.
  }
}

std::thread start_wal_sync_thread(std::shared_ptr<GroupCommitState> state, uint64_t interval_ms) {
  try {
    // The moved-in shared_ptr keeps the state alive as long as the thread runs.
    return std::thread([state = std::move(state), interval_ms] { wal_sync_loop(*state, interval_ms); });
  } catch (const std::system_error& e) {
    throw BrokenInvariant(std::string("failed to start the WAL sync thread: ") + e.what());
  }
}

}  // namespace quillmere
