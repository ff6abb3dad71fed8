/*
 * Wraps POSIX file calls in helpers that return Result, turning a failed call's errno into an Io
 * error; the looping calls retry on EINTR. UniqueFd closes the descriptor it holds. BufferedWriter
 * gathers appends in memory and keeps in position_ the file offset after the bytes really written.
 * BufferedFile owns a descriptor and a writer over it, and finish syncs and closes them.
 */
#include "file_util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace quillmere {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  // The old descriptor is closed before the new one is taken, so reset() with no argument just
  // closes it.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<UniqueFd> open_file(const std::string& path, int flags, int mode) {
  int fd;
  do {
    // O_CLOEXEC is always added, so the descriptor is not inherited across exec.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(EngineError::io(errno));
  return UniqueFd(fd);
}

Status fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(EngineError::io(errno));
  }
  return {};
}

Status fsync_dir(const std::string& path) {
  QM_ASSIGN_OR_RETURN(UniqueFd fd, open_file(path, O_RDONLY | O_DIRECTORY));
  return fsync_fd(fd.get());
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // A short write leaves the rest in data for the next round.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(EngineError::io(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

// Reads `fd` from its current offset until the end of the file or `limit`
// bytes, whichever comes first.
Result<std::string> read_up_to(int fd, size_t limit) {
  std::string out;
  char buffer[IO_BUFFER_SIZE];
  while (out.size() < limit) {
    // Each read asks for no more than the buffer holds or what remains of limit.
    const ssize_t n = ::read(fd, buffer, std::min(sizeof(buffer), limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(EngineError::io(errno));
    }
    // A zero-byte read is end of file, so a file shorter than limit yields all its bytes.
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string> read_whole_file(const std::string& path) {
  QM_ASSIGN_OR_RETURN(UniqueFd fd, open_file(path, O_RDONLY));
  // SIZE_MAX acts as no limit.
  return read_up_to(fd.get(), SIZE_MAX);
}

Result<std::string> read_file_prefix(const std::string& path, size_t max_bytes) {
  QM_ASSIGN_OR_RETURN(UniqueFd fd, open_file(path, O_RDONLY));
  return read_up_to(fd.get(), max_bytes);
}

Result<bool> path_exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOTDIR means a component of the path is not a directory, so the path cannot exist either.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail(EngineError::io(errno));
}

Status create_dir_all(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // ec carries the OS error number, which io formats like an errno value.
  if (ec) return fail(EngineError::io(ec.value()));
  return {};
}

Status remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return fail(EngineError::io(ec.value()));
  return {};
}

Result<std::vector<std::string>> list_dir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return fail(EngineError::io(errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure. Only a nonzero errno tells them apart, so
  // errno is cleared first.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Saved before closedir, which may change errno.
  int saved = errno;
  ::closedir(dir);
  if (saved != 0) return fail(EngineError::io(saved));
  return names;
}

Status rename_path(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(EngineError::io(errno));
  return {};
}

Status remove_file_if_exists(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(EngineError::io(errno));
  return {};
}

std::string join_path(const std::string& dir, std::string_view name) {
  std::string out = dir;
  // A separator is added only when dir lacks one, and an empty dir yields the name alone. For
  // example, "db" and "wal" give "db/wal".
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

Status BufferedWriter::append(std::string_view data) {
  // Example: with 8000 bytes buffered, appending 500 passes 8192, so the buffer is flushed first.
  // Data of 8192 bytes or more then goes straight to the file.
  if (buffer_.size() + data.size() > IO_BUFFER_SIZE) {
    QM_RETURN_IF_ERROR(flush());
    if (data.size() >= IO_BUFFER_SIZE) {
      // Written straight to the file; bytes a failed write leaves over stay
      // buffered, like those of a failed flush.
      while (!data.empty()) {
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          const int saved = errno;
          // The flush left the buffer empty, so the unwritten rest becomes the whole buffer.
          buffer_.assign(data);
          return fail(EngineError::io(saved));
        }
        // Advanced per chunk, so written_position stays exact even if a later chunk fails.
        position_ += static_cast<uint64_t>(n);
        data.remove_prefix(static_cast<size_t>(n));
      }
      return {};
    }
  }
  buffer_.append(data);
  return {};
}

Status BufferedWriter::flush() {
  size_t done = 0;
  while (done < buffer_.size()) {
    ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      // Only the bytes already written are dropped, and position_ moves past them, so a retry
      // resumes where the write stopped.
      buffer_.erase(0, done);
      position_ += done;
      return fail(EngineError::io(saved));
    }
    done += static_cast<size_t>(n);
  }
  position_ += done;
  buffer_.clear();
  return {};
}

Status BufferedWriter::sync() {
  QM_RETURN_IF_ERROR(flush());
  // fsync comes only after every buffered byte has reached the file.
  return fsync_fd(fd_);
}

Result<BufferedFile> BufferedFile::create(const std::string& path) {
  // O_TRUNC empties an existing file, matching the writer's start at offset 0.
  QM_ASSIGN_OR_RETURN(UniqueFd fd, open_file(path, O_WRONLY | O_CREAT | O_TRUNC));
  return BufferedFile(std::move(fd));
}

Status BufferedFile::finish() {
  QM_RETURN_IF_ERROR(writer_.sync());
  // The descriptor is closed only after a successful sync. On failure it stays open until the
  // BufferedFile is destroyed.
  fd_.reset();
  return {};
}

}  // namespace quillmere
