// WalWriter: the open write-ahead log `data.wal`, appended through an
// IO_BUFFER_SIZE buffered writer. It keeps the log replayable at every step:
//
//  - Every append is all or nothing. A record (or a whole batch) that fails to
//    reach the buffer, the file or the disk is withdrawn: its buffered bytes
//    are dropped and the file is cut back to where the record began, so a torn
//    record never hides later records from replay and a write reported as
//    failed never reappears after a restart. If the cut itself fails, the cut
//    is retried before the next append, and appends fail with Io until it
//    succeeds (or a reset cuts the file anyway).
//  - Opened over a log whose replay stopped before the end of the file (a torn
//    or corrupt tail), the writer cuts the file back to the last good record,
//    and fsyncs the cut, before its first append; it never appends where the
//    next replay cannot reach.
//  - A failed flush or sync keeps every byte of the records already
//    acknowledged, buffered or in the file, so a later sync retries them.
//  - A reset cuts the file back to the header it already has; the file holds a
//    valid header at every moment.
//
// The file descriptor stays the same for the writer's whole life, reset
// included, so sync_file() may run on another thread while the owner appends
// (the group-commit sync thread does so).
//
// Thread-safety: one thread at a time (the engine mutex in immediate mode, the
// group-commit state's mutex in group-commit mode), except sync_file(), which
// may run on another thread concurrently with every method but destruction
// and move assignment.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "error.h"
#include "file_util.h"
#include "records.h"

namespace quillmere {

// The file operations the log's durability rests on. Replaceable so that
// tests can inject failures; the defaults are the real system calls.
struct WalFileOps {
  // Makes the file's written bytes durable (fsync, retried while interrupted).
  std::function<Status(int fd)> sync = fsync_fd;
  // Cuts the file to `size` bytes (ftruncate, retried while interrupted).
  std::function<Status(int fd, uint64_t size)> truncate = truncate_fd;

  static Status truncate_fd(int fd, uint64_t size);
};

class WalWriter {
 public:
  // Opens `db_dir`/data.wal for reading and appending, creating it (mode 0666)
  // with its 8-byte header, flushed and fsynced, when it is absent or empty.
  // An existing file must hold a valid header: 1 to 7 bytes is CorruptWal
  // "WAL file too small for header", a bad magic or version is CorruptWal.
  //
  // `replay_good_end` is the offset where the replay of this file stopped
  // (WalReplay::good_end). When it lies between the header and the end of the
  // file, the bytes after it are cut off (and the cut fsynced) before the
  // first append. Pass 0 when the file was not replayed (absent or empty).
  static Result<WalWriter> open(const std::string& db_dir, uint64_t replay_good_end,
                                WalFileOps ops = {});

  WalWriter(WalWriter&&) = default;
  WalWriter& operator=(WalWriter&&) = default;

  // Appends one framed record to the buffer (it reaches the file when the
  // buffer fills or at the next flush). Returns the record's size, payload
  // length + 8. Nothing is flushed or fsynced. On failure nothing of the
  // record stays: encoding errors are Serialization, write errors Io.
  Result<uint64_t> append(const WalOp& op);
  // Frames every op into one buffer (behind a batch marker when there are two
  // or more, see wal_codec.h) and hands it to the file writer in one write, so
  // a batch lands contiguously and replays whole or not at all. Returns the
  // total bytes, marker included. An encoding failure of any op writes
  // nothing of the batch.
  Result<uint64_t> append_batch(std::span<const WalOp> ops);

  // Immediate durability: append, then flush and fsync before returning. Any
  // failure withdraws the record (or batch) from the buffer and the file. An
  // empty batch appends nothing but still flushes and fsyncs.
  Result<uint64_t> append_durable(const WalOp& op);
  Result<uint64_t> append_batch_durable(std::span<const WalOp> ops);

  // Writes every buffered byte to the file. On failure the bytes not written
  // stay buffered for the next attempt.
  Status flush_buffer();
  // Makes every byte written to the file so far durable. Does not touch the
  // buffer, so it may run without the owner's lock (see above).
  Status sync_file() const;
  // flush_buffer, then sync_file.
  Status sync();

  // Cuts the log back to its header after its records were flushed into a
  // segment: flushes the buffer (a failure changes nothing), then cuts the
  // file to its first 8 bytes and fsyncs it. When those bytes are not a valid
  // header they are rewritten before the cut. Clears a pending cut.
  Status reset();

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // Bytes buffered and not yet written to the file.
  size_t buffered_bytes() const { return writer_.buffered(); }
  // Offset in the file after every appended byte, buffered ones included.
  uint64_t logical_size() const { return writer_.logical_position(); }

 private:
  WalWriter(std::string path, UniqueFd fd, uint64_t size, WalFileOps ops);

  // Cuts off the tail left by an open over a torn log or by a failed rollback.
  Status apply_pending_cut();
  // Hands the framed bytes in record_ to the buffered writer and, when
  // `durable`, flushes and fsyncs; withdraws them on failure.
  Result<uint64_t> write_framed(uint64_t start, bool durable);
  // Withdraws everything appended from `start` on.
  void roll_back_to(uint64_t start);
  Status cut_file(uint64_t size);

  std::string path_;
  UniqueFd fd_;
  BufferedWriter writer_;
  WalFileOps ops_;
  std::string record_;   // framed record(s) of one append, reused
  // Where the file must be cut before the next append, if anywhere.
  std::optional<uint64_t> pending_cut_;
};

// Cuts `db_dir`/data.wal back to its 8-byte header and fsyncs it; an absent
// file is left absent. When the first 8 bytes are not a valid header they are
// rewritten first, so the file never lacks a header.
Status truncate_wal(const std::string& db_dir);

}  // namespace quillmere
