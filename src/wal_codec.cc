#include "wal_codec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "coding.h"
#include "file_util.h"

namespace quillmere {

namespace {

constexpr uint8_t TAG_UPSERT_NODE = 1;
constexpr uint8_t TAG_UPSERT_EDGE = 2;
constexpr uint8_t TAG_DELETE_NODE = 3;
constexpr uint8_t TAG_DELETE_EDGE = 4;

// Fixed bytes of each payload besides key and props.
constexpr size_t UPSERT_NODE_FIXED_LEN = 1 + 8 + 4 + 2 + 8 + 8 + 4 + 4;
constexpr size_t UPSERT_EDGE_FIXED_LEN = 1 + 8 + 8 + 8 + 4 + 8 + 8 + 4 + 4 + 8 + 8;
constexpr size_t DELETE_LEN = 1 + 8 + 8;

std::string too_large_message(const char* what, uint64_t len, uint64_t max) {
  return std::string(what) + " too large: " + std::to_string(len) + " bytes (max " + std::to_string(max) + ")";
}

std::string byte_list(std::string_view bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(static_cast<uint8_t>(bytes[i]));
  }
  return out + "]";
}

// Writes a u32 length, then the props map, then patches the length: the map
// is encoded straight into the payload, with no second buffer.
Status put_props(std::string& buffer, const Props& props) {
  const size_t length_at = buffer.size();
  put_u32(buffer, 0);
  const size_t start = buffer.size();
  auto encoded = encode_props(props, buffer);
  if (!encoded) return fail(EngineError::from_wal_encode_error(encoded.error().message()));
  const size_t length = buffer.size() - start;
  if (length > MAX_PROPS_LEN) {
    return fail(EngineError::from_wal_encode_error(too_large_message("bytes payload", length, MAX_PROPS_LEN)));
  }
  encode_fixed32(buffer.data() + length_at, static_cast<uint32_t>(length));
  return {};
}

Status put_key(std::string& buffer, const std::string& key) {
  if (key.size() > MAX_KEY_LEN) {
    return fail(EngineError::serialization("string too long: " + std::to_string(key.size()) + " bytes (max " +
                                           std::to_string(MAX_KEY_LEN) + ")"));
  }
  // Replay refuses a key that is not UTF-8; such a key must never be logged.
  if (!is_valid_utf8(key)) return fail(EngineError::serialization("invalid UTF-8 in string"));
  put_u16(buffer, static_cast<uint16_t>(key.size()));
  buffer.append(key);
  return {};
}

Status encode_upsert_node(const NodeRecord& node, std::string& buffer) {
  buffer.reserve(UPSERT_NODE_FIXED_LEN + node.key.size() + 64);
  put_u8(buffer, TAG_UPSERT_NODE);
  put_u64(buffer, node.id);
  put_u32(buffer, node.type_id);
  QM_RETURN_IF_ERROR(put_key(buffer, node.key));
  put_i64(buffer, node.created_at);
  put_i64(buffer, node.updated_at);
  put_f32(buffer, node.weight);
  return put_props(buffer, node.props);
}

Status encode_upsert_edge(const EdgeRecord& edge, std::string& buffer) {
  buffer.reserve(UPSERT_EDGE_FIXED_LEN + 64);
  put_u8(buffer, TAG_UPSERT_EDGE);
  put_u64(buffer, edge.id);
  put_u64(buffer, edge.from_id);
  put_u64(buffer, edge.to_id);
  put_u32(buffer, edge.type_id);
  put_i64(buffer, edge.created_at);
  put_i64(buffer, edge.updated_at);
  put_f32(buffer, edge.weight);
  QM_RETURN_IF_ERROR(put_props(buffer, edge.props));
  put_i64(buffer, edge.valid_from);
  put_i64(buffer, edge.valid_to);
  return {};
}

void encode_delete(uint8_t tag, uint64_t id, int64_t timestamp, std::string& buffer) {
  put_u8(buffer, tag);
  put_u64(buffer, id);
  put_i64(buffer, timestamp);
}

// A failed reader leaves the cursor at the end of the payload.
std::unexpected<EngineError> eof(WalCursor& cursor, const char* what) {
  cursor.pos = cursor.data.size();
  return fail(EngineError::corrupt_record(std::string("unexpected EOF reading ") + what));
}

bool has(const WalCursor& cursor, size_t n) {
  return cursor.pos <= cursor.data.size() && cursor.data.size() - cursor.pos >= n;
}

Result<Props> read_props(WalCursor& cursor) {
  QM_ASSIGN_OR_RETURN(std::string_view bytes, read_wal_bytes(cursor));
  return decode_props(bytes);
}

Result<WalOp> decode_upsert_node(WalCursor& c) {
  NodeRecord node;
  QM_ASSIGN_OR_RETURN(node.id, read_wal_u64(c));
  QM_ASSIGN_OR_RETURN(node.type_id, read_wal_u32(c));
  QM_ASSIGN_OR_RETURN(node.key, read_wal_string(c));
  QM_ASSIGN_OR_RETURN(node.created_at, read_wal_i64(c));
  QM_ASSIGN_OR_RETURN(node.updated_at, read_wal_i64(c));
  QM_ASSIGN_OR_RETURN(node.weight, read_wal_f32(c));
  QM_ASSIGN_OR_RETURN(node.props, read_props(c));
  return WalOp(UpsertNodeOp{std::move(node)});
}

Result<WalOp> decode_upsert_edge(WalCursor& c) {
  EdgeRecord edge;
  QM_ASSIGN_OR_RETURN(edge.id, read_wal_u64(c));
  QM_ASSIGN_OR_RETURN(edge.from_id, read_wal_u64(c));
  QM_ASSIGN_OR_RETURN(edge.to_id, read_wal_u64(c));
  QM_ASSIGN_OR_RETURN(edge.type_id, read_wal_u32(c));
  QM_ASSIGN_OR_RETURN(edge.created_at, read_wal_i64(c));
  QM_ASSIGN_OR_RETURN(edge.updated_at, read_wal_i64(c));
  QM_ASSIGN_OR_RETURN(edge.weight, read_wal_f32(c));
  QM_ASSIGN_OR_RETURN(edge.props, read_props(c));
  QM_ASSIGN_OR_RETURN(edge.valid_from, read_wal_i64(c));
  QM_ASSIGN_OR_RETURN(edge.valid_to, read_wal_i64(c));
  return WalOp(UpsertEdgeOp{std::move(edge)});
}

// ---- Replay --------------------------------------------------------------------

// Sequential reads of the log through an IO_BUFFER_SIZE buffer. A read that
// meets the end of the file returns fewer bytes than asked for; only a
// failing read(2) is an error.
class WalFileReader {
 public:
  explicit WalFileReader(int fd) : fd_(fd) {}

  // Reads up to `n` bytes into `dst`; fewer only at end of file.
  Result<size_t> read(char* dst, size_t n) {
    size_t done = 0;
    while (done < n) {
      if (start_ == end_) {
        if (n - done >= IO_BUFFER_SIZE) {  // large reads bypass the buffer
          QM_ASSIGN_OR_RETURN(size_t got, read_some(dst + done, n - done));
          if (got == 0) break;
          done += got;
          continue;
        }
        QM_ASSIGN_OR_RETURN(size_t got, read_some(buffer_, IO_BUFFER_SIZE));
        if (got == 0) break;
        start_ = 0;
        end_ = got;
      }
      const size_t take = std::min(n - done, end_ - start_);
      std::memcpy(dst + done, buffer_ + start_, take);
      start_ += take;
      done += take;
    }
    return done;
  }

 private:
  Result<size_t> read_some(char* dst, size_t n) {
    for (;;) {
      const ssize_t got = ::read(fd_, dst, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return fail(EngineError::io(errno));
    }
  }

  int fd_;
  char buffer_[IO_BUFFER_SIZE];
  size_t start_ = 0;
  size_t end_ = 0;
};

// What reading one record gave: a decoded operation, or the reason to stop.
enum class RecordOutcome { Op, Stop };

// Reads the record at `reader`'s position (file offset `offset`). Io only for
// a failing read; every torn or damaged record is Stop.
Result<RecordOutcome> read_record(WalFileReader& reader, uint64_t offset, uint64_t file_size, std::string& payload,
                                  WalOp& op) {
  char header[WAL_RECORD_HEADER_LEN];
  QM_ASSIGN_OR_RETURN(size_t got, reader.read(header, 4));
  if (got < 4) return RecordOutcome::Stop;
  const uint32_t length = decode_fixed32(header);
  if (length == 0 || length > MAX_WAL_RECORD_LEN) return RecordOutcome::Stop;
  QM_ASSIGN_OR_RETURN(got, reader.read(header + 4, 4));
  if (got < 4) return RecordOutcome::Stop;
  // A length running past the end of the file is a torn record: stop before
  // allocating for it.
  if (offset + WAL_RECORD_HEADER_LEN + length > file_size) return RecordOutcome::Stop;
  payload.resize(length);
  QM_ASSIGN_OR_RETURN(got, reader.read(payload.data(), length));
  if (got < length) return RecordOutcome::Stop;
  if (wal_crc32(payload) != decode_fixed32(header + 4)) return RecordOutcome::Stop;
  auto decoded = decode_wal_op(payload);
  if (!decoded) return RecordOutcome::Stop;
  op = std::move(*decoded);
  return RecordOutcome::Op;
}

}  // namespace

std::string wal_header_bytes() {
  std::string header(WAL_MAGIC, sizeof(WAL_MAGIC));
  put_u32(header, WAL_VERSION);
  return header;
}

uint32_t wal_crc32(std::string_view bytes) {
  return static_cast<uint32_t>(
      crc32_z(crc32_z(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

Status encode_wal_op(const WalOp& op, std::string& buffer) {
  buffer.clear();
  switch (op.index()) {
    case 0: QM_RETURN_IF_ERROR(encode_upsert_node(std::get<UpsertNodeOp>(op).node, buffer)); break;
    case 1: QM_RETURN_IF_ERROR(encode_upsert_edge(std::get<UpsertEdgeOp>(op).edge, buffer)); break;
    case 2: {
      const auto& del = std::get<DeleteNodeOp>(op);
      encode_delete(TAG_DELETE_NODE, del.id, del.timestamp, buffer);
      break;
    }
    case 3: {
      const auto& del = std::get<DeleteEdgeOp>(op);
      encode_delete(TAG_DELETE_EDGE, del.id, del.timestamp, buffer);
      break;
    }
  }
  // Replay refuses a whole payload above the record limit, and would drop it
  // with every record after it; such a payload is never logged.
  if (buffer.size() > MAX_WAL_RECORD_LEN) {
    return fail(EngineError::from_wal_encode_error(
        too_large_message("record payload", buffer.size(), MAX_WAL_RECORD_LEN)));
  }
  return {};
}

Status append_wal_record(const WalOp& op, std::string& out, std::string& scratch) {
  QM_RETURN_IF_ERROR(encode_wal_op(op, scratch));
  put_u32(out, static_cast<uint32_t>(scratch.size()));
  put_u32(out, wal_crc32(scratch));
  out.append(scratch);
  return {};
}

Status check_wal_header(std::string_view header8) {
  if (header8.size() < WAL_HEADER_LEN) return fail(EngineError::corrupt_wal("WAL file too small for header"));
  const std::string_view magic = header8.substr(0, sizeof(WAL_MAGIC));
  const std::string_view expected(WAL_MAGIC, sizeof(WAL_MAGIC));
  if (magic != expected) {
    return fail(EngineError::corrupt_wal("invalid WAL magic: expected " + byte_list(expected) + ", got " +
                                         byte_list(magic)));
  }
  const uint32_t version = decode_fixed32(header8.data() + 4);
  if (version != WAL_VERSION) {
    return fail(EngineError::corrupt_wal("unsupported WAL version: expected " + std::to_string(WAL_VERSION) +
                                         ", got " + std::to_string(version)));
  }
  return {};
}

Result<uint64_t> read_wal_u64(WalCursor& cursor) {
  if (!has(cursor, 8)) return eof(cursor, "u64");
  const uint64_t v = decode_fixed64(cursor.data.data() + cursor.pos);
  cursor.pos += 8;
  return v;
}

Result<uint32_t> read_wal_u32(WalCursor& cursor) {
  if (!has(cursor, 4)) return eof(cursor, "u32");
  const uint32_t v = decode_fixed32(cursor.data.data() + cursor.pos);
  cursor.pos += 4;
  return v;
}

Result<int64_t> read_wal_i64(WalCursor& cursor) {
  if (!has(cursor, 8)) return eof(cursor, "i64");
  const int64_t v = static_cast<int64_t>(decode_fixed64(cursor.data.data() + cursor.pos));
  cursor.pos += 8;
  return v;
}

Result<float> read_wal_f32(WalCursor& cursor) {
  if (!has(cursor, 4)) return eof(cursor, "f32");
  const float v = std::bit_cast<float>(decode_fixed32(cursor.data.data() + cursor.pos));
  cursor.pos += 4;
  return v;
}

Result<std::string> read_wal_string(WalCursor& cursor) {
  if (!has(cursor, 2)) return eof(cursor, "u16");
  const uint16_t length = decode_fixed16(cursor.data.data() + cursor.pos);
  cursor.pos += 2;
  if (!has(cursor, length)) return eof(cursor, "string");
  const std::string_view text = cursor.data.substr(cursor.pos, length);
  if (!is_valid_utf8(text)) {
    cursor.pos = cursor.data.size();
    return fail(EngineError::corrupt_record("invalid UTF-8 in string"));
  }
  cursor.pos += length;
  return std::string(text);
}

Result<std::string_view> read_wal_bytes(WalCursor& cursor) {
  QM_ASSIGN_OR_RETURN(uint32_t length, read_wal_u32(cursor));
  if (length > MAX_PROPS_LEN) {
    cursor.pos = cursor.data.size();
    return fail(EngineError::corrupt_record("bytes payload too large: " + std::to_string(length) + " (max " +
                                            std::to_string(MAX_PROPS_LEN) + ")"));
  }
  if (!has(cursor, length)) return eof(cursor, "bytes");
  const std::string_view bytes = cursor.data.substr(cursor.pos, length);
  cursor.pos += length;
  return bytes;
}

Result<WalOp> decode_wal_op(std::string_view payload) {
  WalCursor cursor{payload, 0};
  if (payload.empty()) return eof(cursor, "u8");
  const uint8_t tag = static_cast<uint8_t>(payload[0]);
  cursor.pos = 1;
  switch (tag) {
    case TAG_UPSERT_NODE: return decode_upsert_node(cursor);
    case TAG_UPSERT_EDGE: return decode_upsert_edge(cursor);
    case TAG_DELETE_NODE:
    case TAG_DELETE_EDGE: {
      QM_ASSIGN_OR_RETURN(uint64_t id, read_wal_u64(cursor));
      QM_ASSIGN_OR_RETURN(int64_t timestamp, read_wal_i64(cursor));
      if (tag == TAG_DELETE_NODE) return WalOp(DeleteNodeOp{id, timestamp});
      return WalOp(DeleteEdgeOp{id, timestamp});
    }
    default:
      return fail(EngineError::corrupt_record("unknown op tag: " + std::to_string(tag)));
  }
}

Result<WalReplay> replay_wal(const std::string& db_dir) {
  const std::string path = join_path(db_dir, WAL_FILE_NAME);
  WalReplay replay;
  QM_ASSIGN_OR_RETURN(bool exists, path_exists(path));
  if (!exists) return replay;
  replay.file_existed = true;

  QM_ASSIGN_OR_RETURN(UniqueFd fd, open_file(path, O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(EngineError::io(errno));
  replay.file_size = static_cast<uint64_t>(st.st_size);
  if (replay.file_size == 0) return replay;
  if (replay.file_size < WAL_HEADER_LEN) return fail(EngineError::corrupt_wal("WAL file too small for header"));

  WalFileReader reader(fd.get());
  char header[WAL_HEADER_LEN];
  QM_ASSIGN_OR_RETURN(size_t got, reader.read(header, WAL_HEADER_LEN));
  if (got < WAL_HEADER_LEN) return fail(EngineError::io_message("failed to fill whole buffer"));
  QM_RETURN_IF_ERROR(check_wal_header(std::string_view(header, WAL_HEADER_LEN)));
  replay.good_end = WAL_HEADER_LEN;

  std::string payload;
  WalOp op;
  for (;;) {
    QM_ASSIGN_OR_RETURN(RecordOutcome outcome, read_record(reader, replay.good_end, replay.file_size, payload, op));
    if (outcome == RecordOutcome::Stop) break;
    replay.ops.push_back(std::move(op));
    replay.good_end += WAL_RECORD_HEADER_LEN + payload.size();
  }
  return replay;
}

}  // namespace quillmere
