// ChunkedFile: the segment writers' output file. A BufferedFile fed in large
// chunks: appends gather in memory and reach the file CHUNK_SIZE bytes at a
// time, so that a segment of hundreds of MB costs a few hundred write calls
// rather than one per 8192 bytes. Same bytes, same order; finish() writes the
// rest, then fsyncs and closes like BufferedFile.
//
// Thread-safety: one file belongs to one thread at a time.
#pragma once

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
      return file_.append(data);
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

  explicit ChunkedFile(BufferedFile file) : file_(std::move(file)) {}

  Status drain() {
    if (buffer_.empty()) return {};
    Status written = file_.append(buffer_);
    buffer_.clear();
    return written;
  }

  BufferedFile file_;
  PageString buffer_;  // pages of its own: a writer thread's heap keeps nothing
};

}  // namespace quillmere
