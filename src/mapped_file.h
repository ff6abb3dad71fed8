// MappedFile: a read-only, shared memory map of one whole file, unmapped when
// the object is destroyed. A file of length 0, or an optional file that is
// absent, is Empty: its bytes() view has length 0 and every checked read of it
// fails. The file descriptor is closed as soon as the mapping exists.
//
// Thread-safety: immutable after creation; any thread may read the bytes
// while the object lives. Views handed out die with the object (moving the
// object keeps them valid: the mapping itself does not move).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "error.h"

namespace quillmere {

class MappedFile {
 public:
  MappedFile() = default;  // Empty
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // Maps the whole file. Io if it cannot be opened, measured or mapped
  // (an absent file is Io too).
  static Result<MappedFile> map(const std::string& path);
  // As map, but an absent file (ENOENT / ENOTDIR) gives Empty; any other
  // failure to look at the path is Io.
  static Result<MappedFile> map_if_exists(const std::string& path);

  std::string_view bytes() const { return {data_, size_}; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  MappedFile(const char* data, size_t size) : data_(data), size_(size) {}
  void reset();

  const char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace quillmere
