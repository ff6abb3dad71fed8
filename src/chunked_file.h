// ChunkedFile: the segment writers' output file. A BufferedFile fed in large
// chunks: appends gather in memory and reach the file CHUNK_SIZE bytes at a
// time, so that a segment of hundreds of MB costs a few hundred write calls
// rather than one per 8192 bytes. Same bytes, same order; finish() writes the
// rest, then fsyncs and closes like BufferedFile.
//
// Every WRITEBACK_STEP bytes the kernel is asked to start writing the new
// bytes to disk, without waiting for it: the fsync in finish() then has
// little left to wait for, and a large segment never piles up as dirty pages
// that another file's fsync (a flush beside a compaction) must wait behind.
//
// Thread-safety: one file belongs to one thread at a time.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "coding.h"
#include "error.h"
#include "file_util.h"
#include "page_allocator.h"

namespace quillmere {

class ChunkedFile {
 public:
  static Result<ChunkedFile> create(const std::string& path) {
    QM_ASSIGN_OR_RETURN(BufferedFile file, BufferedFile::create(path));
    return ChunkedFile(std::move(file));
  }

  Status append(std::string_view data) {
    // A span at least a chunk long (a run of records copied from a mapped
    // segment) goes to the file without passing through the buffer.
    if (data.size() >= CHUNK_SIZE) {
      QM_RETURN_IF_ERROR(drain());
      QM_RETURN_IF_ERROR(file_.append(data));
      start_writeback();
      return {};
    }
    buffer_.append(data);
    return buffer_.size() >= CHUNK_SIZE ? drain() : Status{};
  }

  Status append_u64(uint64_t v) {
    char b[8];
    encode_fixed64(b, v);
    return append({b, 8});
  }

  Status finish() {
    QM_RETURN_IF_ERROR(drain());
    return file_.finish();
  }

 private:
  static constexpr size_t CHUNK_SIZE = size_t{1} << 20;
  static constexpr uint64_t WRITEBACK_STEP = uint64_t{8} << 20;

  explicit ChunkedFile(BufferedFile file) : file_(std::move(file)) {}

  Status drain() {
    if (buffer_.empty()) return {};
    Status written = file_.append(buffer_);
    buffer_.clear();
    start_writeback();
    return written;
  }

  // A hint only: a failure here surfaces, if it is real, in finish()'s fsync.
  void start_writeback() {
#if defined(SYNC_FILE_RANGE_WRITE)
    const uint64_t end = file_.size();
    if (end - written_back_ < WRITEBACK_STEP) return;
    (void)::sync_file_range(file_.fd(), static_cast<off_t>(written_back_), static_cast<off_t>(end - written_back_),
                            SYNC_FILE_RANGE_WRITE);
    written_back_ = end;
#endif
  }

  BufferedFile file_;
  uint64_t written_back_ = 0;  // bytes before this offset were handed to writeback
  PageString buffer_;  // pages of its own: a writer thread's heap keeps nothing
};

}  // namespace quillmere
