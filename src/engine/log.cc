// Logging operations: every mutation is appended to the WAL, then applied to
// the memtable.

#include "engine/engine.h"

namespace quillmere {

// The op is applied only after the log accepts it, so a failed append returns with the memtable
// and the id counters untouched.
Status Engine::append_and_apply(WalOp op) {
  uint64_t logged;
  if (wal_sync_mode_.is_immediate()) {
    if (!wal_writer_) throw BrokenInvariant("immediate WAL writer");
    QM_ASSIGN_OR_RETURN(logged, wal_writer_->append_durable(op));
  } else {
    if (!group_commit_) throw BrokenInvariant("group commit WAL state");
    QM_ASSIGN_OR_RETURN(logged, group_commit_->append(op));
  }
  // This byte count feeds reached_flush_limit, which flushes when the log grows past the limit
  // even if the memtable's estimate stays flat.
  wal_bytes_since_flush_ += logged;
  raise_id_counters(op);
  memtable_.apply(std::move(op));
  return {};
}

Status Engine::append_and_apply_batch(std::vector<WalOp> ops) {
  uint64_t logged;
  if (wal_sync_mode_.is_immediate()) {
    if (!wal_writer_) throw BrokenInvariant("immediate WAL writer");
    QM_ASSIGN_OR_RETURN(logged, wal_writer_->append_batch_durable(ops));
  } else {
    if (!group_commit_) throw BrokenInvariant("group commit WAL state");
    QM_ASSIGN_OR_RETURN(logged, group_commit_->append_batch(ops));
  }
  wal_bytes_since_flush_ += logged;
  // The counters are raised while ops is still intact, because apply_batch then takes ops by move.
  for (const WalOp& op : ops) raise_id_counters(op);
  memtable_.apply_batch(std::move(ops));
  return {};
}

Status Engine::sync() {
  // Otherwise group-commit appends may not be durable yet, so they are synced here.
  if (wal_sync_mode_.is_immediate()) return {};  // every append was fsynced already
  if (!group_commit_) throw BrokenInvariant("group commit WAL state");
  return group_commit_->sync();
}

}  // namespace quillmere
