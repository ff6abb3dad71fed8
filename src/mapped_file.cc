/*
 * Maps a whole file read-only with mmap and owns that mapping, releasing it through reset on
 * destruction or move-assignment. A move hands the pointer and length across and zeroes the
 * source, so one mapping is unmapped by one object only. A zero-length file gives the Empty object
 * without calling mmap.
 */
#include "mapped_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <utility>

#include "file_util.h"

namespace quillmere {

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  // Without this guard, self-move would unmap the mapping and then keep the dangling pointer.
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { reset(); }

void MappedFile::reset() {
  // Empty objects hold size 0 and no mapping, so size_ decides whether munmap runs.
  if (size_ != 0) ::munmap(const_cast<char*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

Result<MappedFile> MappedFile::map(const std::string& path) {
  QM_ASSIGN_OR_RETURN(UniqueFd fd, open_file(path, O_RDONLY));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(EngineError::io(errno));
  if (st.st_size < 0 ||
      static_cast<uint64_t>(st.st_size) > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
      static_cast<uint64_t>(st.st_size) > std::numeric_limits<size_t>::max()) {
    return fail(EngineError::io(EFBIG));
  }
  const size_t size = static_cast<size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file returns Empty here.
  if (size == 0) return MappedFile();
  // The mapping outlives the descriptor, which UniqueFd closes on return.
  void* address = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (address == MAP_FAILED) return fail(EngineError::io(errno));
  return MappedFile(static_cast<const char*>(address), size);
}

Result<MappedFile> MappedFile::map_if_exists(const std::string& path) {
  QM_ASSIGN_OR_RETURN(bool exists, path_exists(path));
  if (!exists) return MappedFile();
  return map(path);
}

}  // namespace quillmere
