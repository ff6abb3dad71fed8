// File helpers shared by the WAL, the manifest and the segment files: an owned
// file descriptor, an 8192-byte buffered writer, fsync with EINTR retry,
// directory fsync, whole-file reads and existence checks that tell "absent"
// from a real I/O failure.
//
// Thread-safety: a UniqueFd or BufferedWriter belongs to one thread at a time;
// the free functions are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace quillmere {

constexpr size_t IO_BUFFER_SIZE = 8192;

// Owns one file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { int fd = fd_; fd_ = -1; return fd; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// open(2) with EINTR retry; failure is Io.
Result<UniqueFd> open_file(const std::string& path, int flags, int mode = 0666);
// fsync(2), retried while interrupted.
Status fsync_fd(int fd);
// Opens a directory read-only and fsyncs it, making renames in it durable.
Status fsync_dir(const std::string& path);
// write(2) of all of `data`, retrying short writes and EINTR.
Status write_all(int fd, std::string_view data);
// Reads the whole file; an absent file is Io like any other failure.
Result<std::string> read_whole_file(const std::string& path);
// Reads the first `max_bytes` of the file, fewer when it is shorter.
Result<std::string> read_file_prefix(const std::string& path, size_t max_bytes);
// True if `path` exists. Only ENOENT and ENOTDIR mean absent; every other
// stat failure is Io (a permission error must not look like a missing file).
Result<bool> path_exists(const std::string& path);
// mkdir -p with mode 0777.
Status create_dir_all(const std::string& path);
// rm -rf; an absent path is success.
Status remove_tree(const std::string& path);
// The names in a directory, without "." and "..".
Result<std::vector<std::string>> list_dir(const std::string& path);
Status rename_path(const std::string& from, const std::string& to);
// unlink(2); an absent file is success.
Status remove_file_if_exists(const std::string& path);
std::string join_path(const std::string& dir, std::string_view name);

// Buffers writes to a file descriptor in IO_BUFFER_SIZE bytes. A failed write
// keeps the bytes it could not write buffered and returns the error; it never
// drops them silently, so a later flush retries them or reports the failure.
// The owner decides whether to discard them (discard_buffer).
class BufferedWriter {
 public:
  BufferedWriter() = default;
  // Does not own `fd`. `position` is the file offset where the next byte lands.
  BufferedWriter(int fd, uint64_t position) : fd_(fd), position_(position) {}

  Status append(std::string_view data);
  // Writes every buffered byte to the file.
  Status flush();
  // flush, then fsync.
  Status sync();
  // Forgets the buffered bytes (after a failed write the owner rolls back).
  void discard_buffer() { buffer_.clear(); }
  size_t buffered() const { return buffer_.size(); }
  // Offset in the file after every appended byte, buffered ones included.
  uint64_t logical_position() const { return position_ + buffer_.size(); }
  // Offset in the file after the bytes actually written.
  uint64_t written_position() const { return position_; }
  void set_position(uint64_t position) { position_ = position; }

 private:
  int fd_ = -1;
  uint64_t position_ = 0;
  std::string buffer_;
};

// A file written through a BufferedWriter: create (truncating), append,
// then finish() flushes, fsyncs and closes. Used for segment and manifest files.
class BufferedFile {
 public:
  static Result<BufferedFile> create(const std::string& path);
  Status append(std::string_view data) { return writer_.append(data); }
  uint64_t size() const { return writer_.logical_position(); }
  // For hints to the kernel about the file (sync_file_range), not for I/O.
  int fd() const { return fd_.get(); }
  Status finish();

 private:
  BufferedFile(UniqueFd fd) : fd_(std::move(fd)), writer_(fd_.get(), 0) {}
  UniqueFd fd_;
  BufferedWriter writer_;
};

}  // namespace quillmere
