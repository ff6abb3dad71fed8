#include "wal_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "failpoint.h"
#include "wal_codec.h"

namespace quillmere {

namespace {

// A framing buffer grown past this by one large batch is released afterwards.
// Batches of ten thousand small records (a megabyte or so) stay below it, so
// a bulk load reuses one buffer instead of faulting in a fresh one per batch.
constexpr size_t kRetainedRecordCapacity = 4 << 20;

Result<uint64_t> file_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(EngineError::io(errno));
  return static_cast<uint64_t>(st.st_size);
}

// Reads the first WAL_HEADER_LEN bytes; a shorter file is Io.
Result<std::string> read_header(int fd) {
  std::string header(WAL_HEADER_LEN, '\0');
  size_t done = 0;
  while (done < header.size()) {
    ssize_t n = ::pread(fd, header.data() + done, header.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(EngineError::io(errno));
    }
    if (n == 0) return fail(EngineError::io_message("failed to fill whole buffer"));
    done += static_cast<size_t>(n);
  }
  return header;
}

bool has_valid_header(int fd) {
  Result<std::string> header = read_header(fd);
  return header && check_wal_header(*header).has_value();
}

// Writes the header over the first bytes of a file opened without O_APPEND.
Status write_header_in_place(int fd) {
  const std::string header = wal_header_bytes();
  size_t done = 0;
  while (done < header.size()) {
    ssize_t n = ::pwrite(fd, header.data() + done, header.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(EngineError::io(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Cuts the log open on `fd` (not O_APPEND) to its header and fsyncs it. The
// header is rewritten first only when it is not valid, so that no failure
// leaves a file without one.
Status cut_to_header(int fd, const WalFileOps& ops) {
  if (!has_valid_header(fd)) QM_RETURN_IF_ERROR(write_header_in_place(fd));
  QM_RETURN_IF_ERROR(ops.truncate(fd, WAL_HEADER_LEN));
  return ops.sync(fd);
}

// Gives a new, empty log its header. A failure cuts the file back to empty so
// that a half-written header does not make every later open fail.
Status write_new_header(int fd, const WalFileOps& ops) {
  Status status = write_all(fd, wal_header_bytes());
  if (status) status = ops.sync(fd);
  if (!status) (void)ops.truncate(fd, 0);
  return status;
}

}  // namespace

Status WalFileOps::truncate_fd(int fd, uint64_t size) {
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return fail(EngineError::io(errno));
  }
  return {};
}

WalWriter::WalWriter(std::string path, UniqueFd fd, uint64_t size, WalFileOps ops)
    : path_(std::move(path)), fd_(std::move(fd)), writer_(fd_.get(), size), ops_(std::move(ops)) {}

Result<WalWriter> WalWriter::open(const std::string& db_dir, uint64_t replay_good_end, WalFileOps ops) {
  std::string path = join_path(db_dir, WAL_FILE_NAME);
  QM_ASSIGN_OR_RETURN(UniqueFd fd, open_file(path, O_RDWR | O_APPEND | O_CREAT, 0666));
  QM_ASSIGN_OR_RETURN(uint64_t size, file_size(fd.get()));
  if (size == 0) {
    QM_RETURN_IF_ERROR(write_new_header(fd.get(), ops));
    size = WAL_HEADER_LEN;
  } else if (size < WAL_HEADER_LEN) {
    return fail(EngineError::corrupt_wal("WAL file too small for header"));
  } else {
    QM_ASSIGN_OR_RETURN(std::string header, read_header(fd.get()));
    QM_RETURN_IF_ERROR(check_wal_header(header));
  }
  WalWriter writer(std::move(path), std::move(fd), size, std::move(ops));
  if (replay_good_end >= WAL_HEADER_LEN && replay_good_end < size) writer.pending_cut_ = replay_good_end;
  return writer;
}

Result<uint64_t> WalWriter::append(const WalOp& op) {
  record_.clear();
  QM_RETURN_IF_ERROR(append_wal_record(op, record_));
  QM_RETURN_IF_ERROR(apply_pending_cut());
  return write_framed(writer_.logical_position(), /*durable=*/false);
}

Result<uint64_t> WalWriter::append_batch(std::span<const WalOp> ops) {
  record_.clear();
  QM_RETURN_IF_ERROR(append_wal_batch(ops, record_));
  QM_RETURN_IF_ERROR(apply_pending_cut());
  if (ops.size() >= 2) QM_FAILPOINT("wal_before_batch_write");
  return write_framed(writer_.logical_position(), /*durable=*/false);
}

Result<uint64_t> WalWriter::append_durable(const WalOp& op) {
  return append_batch_durable(std::span<const WalOp>(&op, 1));
}

Result<uint64_t> WalWriter::append_batch_durable(std::span<const WalOp> ops) {
  record_.clear();
  QM_RETURN_IF_ERROR(append_wal_batch(ops, record_));
  QM_RETURN_IF_ERROR(apply_pending_cut());
  // Bytes left buffered by an earlier failure go first, on their own, so that
  // a failure below concerns this batch's bytes alone.
  QM_RETURN_IF_ERROR(writer_.flush());
  if (ops.size() >= 2) QM_FAILPOINT("wal_before_batch_write");
  return write_framed(writer_.logical_position(), /*durable=*/true);
}

Result<uint64_t> WalWriter::write_framed(uint64_t start, bool durable) {
  Status status = record_.empty() ? Status() : writer_.append(record_);
  if (status && durable) status = sync();
  const uint64_t bytes = record_.size();
  if (record_.capacity() > kRetainedRecordCapacity) record_ = std::string();
  if (!status) {
    roll_back_to(start);
    return fail(std::move(status).error());
  }
  return bytes;
}

void WalWriter::roll_back_to(uint64_t start) {
  if (writer_.written_position() < start) {
    // BufferedWriter::append buffers all of its bytes or none, and durable
    // appends start from an empty buffer, so nothing of the record can sit in
    // the buffer behind older bytes that are still unwritten.
    if (writer_.logical_position() > start) {
      throw BrokenInvariant("WAL rollback behind unwritten bytes");
    }
    return;
  }
  // Every buffered byte lies past `start`: all of it belongs to the record.
  writer_.discard_buffer();
  writer_.set_position(start);
  if (!cut_file(start)) pending_cut_ = start;
}

Status WalWriter::apply_pending_cut() {
  if (!pending_cut_) return {};
  Status status = cut_file(*pending_cut_);
  if (!status) {
    return fail(EngineError::io_message("WAL tail could not be cut back to its last good record: " +
                                        status.error().fmt()));
  }
  return {};
}

Status WalWriter::cut_file(uint64_t size) {
  QM_RETURN_IF_ERROR(ops_.truncate(fd_.get(), size));
  QM_RETURN_IF_ERROR(ops_.sync(fd_.get()));
  writer_.set_position(size);
  pending_cut_.reset();
  return {};
}

Status WalWriter::flush_buffer() { return writer_.flush(); }

Status WalWriter::sync_file() const { return ops_.sync(fd_.get()); }

Status WalWriter::sync() {
  QM_RETURN_IF_ERROR(writer_.flush());
  return sync_file();
}

Status WalWriter::reset() {
  QM_RETURN_IF_ERROR(writer_.flush());
  if (!has_valid_header(fd_.get())) {
    // The writer's own descriptor appends; the header goes in through another.
    QM_ASSIGN_OR_RETURN(UniqueFd fd, open_file(path_, O_WRONLY));
    QM_RETURN_IF_ERROR(write_header_in_place(fd.get()));
  }
  QM_RETURN_IF_ERROR(ops_.truncate(fd_.get(), WAL_HEADER_LEN));
  writer_.set_position(WAL_HEADER_LEN);
  pending_cut_.reset();
  return ops_.sync(fd_.get());
}

Status truncate_wal(const std::string& db_dir) {
  const std::string path = join_path(db_dir, WAL_FILE_NAME);
  QM_ASSIGN_OR_RETURN(bool exists, path_exists(path));
  if (!exists) return {};
  QM_ASSIGN_OR_RETURN(UniqueFd fd, open_file(path, O_RDWR));
  return cut_to_header(fd.get(), WalFileOps{});
}

}  // namespace quillmere
