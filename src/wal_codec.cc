#include "wal_codec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>

#include "coding.h"
#include "file_util.h"
#include "utf8.h"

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

// Fixed-width fields gathered on the stack and appended at once: one
// append per run of fields instead of one per field. N bounds the run.
template <size_t N>
class FieldRun {
 public:
  FieldRun& u8(uint8_t v) {
    buf_[len_++] = static_cast<char>(v);
    return *this;
  }
  FieldRun& u16(uint16_t v) { return put(&encode_fixed16, v, 2); }
  FieldRun& u32(uint32_t v) { return put(&encode_fixed32, v, 4); }
  FieldRun& u64(uint64_t v) { return put(&encode_fixed64, v, 8); }
  FieldRun& i64(int64_t v) { return u64(static_cast<uint64_t>(v)); }
  FieldRun& f32(float v) { return u32(std::bit_cast<uint32_t>(v)); }
  void append_to(std::string& out) const { out.append(buf_, len_); }

 private:
  template <class Encode, class T>
  FieldRun& put(Encode encode, T v, size_t n) {
    encode(buf_ + len_, v);
    len_ += n;
    return *this;
  }

  char buf_[N];
  size_t len_ = 0;
};

// The props map goes straight into the payload after the u32 length the
// caller has already written at `length_at` (as 0), which is then patched.
Status put_props_at(std::string& buffer, size_t length_at, const Props& props) {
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

Status check_key(const std::string& key) {
  if (key.size() > MAX_KEY_LEN) {
    return fail(EngineError::serialization("string too long: " + std::to_string(key.size()) + " bytes (max " +
                                           std::to_string(MAX_KEY_LEN) + ")"));
  }
  // Replay refuses a key that is not UTF-8; such a key must never be logged.
  if (!is_valid_utf8(key)) return fail(EngineError::serialization("invalid UTF-8 in string"));
  return {};
}

// tag | id | type_id | key (u16 length + bytes) | created_at | updated_at |
// weight | props (u32 length + map)
Status encode_upsert_node(const NodeRecord& node, std::string& buffer) {
  QM_RETURN_IF_ERROR(check_key(node.key));
  buffer.reserve(buffer.size() + UPSERT_NODE_FIXED_LEN + node.key.size() + 64);
  FieldRun<1 + 8 + 4 + 2>()
      .u8(TAG_UPSERT_NODE)
      .u64(node.id)
      .u32(node.type_id)
      .u16(static_cast<uint16_t>(node.key.size()))
      .append_to(buffer);
  buffer.append(node.key);
  FieldRun<8 + 8 + 4 + 4>().i64(node.created_at).i64(node.updated_at).f32(node.weight).u32(0).append_to(buffer);
  return put_props_at(buffer, buffer.size() - 4, node.props);
}

// tag | id | from_id | to_id | type_id | created_at | updated_at | weight |
// props (u32 length + map) | valid_from | valid_to
Status encode_upsert_edge(const EdgeRecord& edge, std::string& buffer) {
  buffer.reserve(buffer.size() + UPSERT_EDGE_FIXED_LEN + 64);
  FieldRun<1 + 8 + 8 + 8 + 4 + 8 + 8 + 4 + 4>()
      .u8(TAG_UPSERT_EDGE)
      .u64(edge.id)
      .u64(edge.from_id)
      .u64(edge.to_id)
      .u32(edge.type_id)
      .i64(edge.created_at)
      .i64(edge.updated_at)
      .f32(edge.weight)
      .u32(0)
      .append_to(buffer);
  QM_RETURN_IF_ERROR(put_props_at(buffer, buffer.size() - 4, edge.props));
  FieldRun<8 + 8>().i64(edge.valid_from).i64(edge.valid_to).append_to(buffer);
  return {};
}

void encode_delete(uint8_t tag, uint64_t id, int64_t timestamp, std::string& buffer) {
  FieldRun<DELETE_LEN>().u8(tag).u64(id).i64(timestamp).append_to(buffer);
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

// What reading one record gave: a decoded operation, a batch marker, or the
// reason to stop.
enum class RecordOutcome { Op, Marker, Stop };

// One record read at `offset` in the file: its outcome, the operation (Op) or
// the marker's count (Marker), and its size with framing.
struct RecordRead {
  RecordOutcome outcome = RecordOutcome::Stop;
  uint32_t marker_count = 0;
  uint64_t size = 0;
};

// Reads the record at `reader`'s position (file offset `offset`). Io only for
// a failing read; every torn or damaged record is Stop.
Result<RecordRead> read_record(WalFileReader& reader, uint64_t offset, uint64_t file_size, std::string& payload,
                               WalOp& op) {
  RecordRead read;
  char header[WAL_RECORD_HEADER_LEN];
  QM_ASSIGN_OR_RETURN(size_t got, reader.read(header, 4));
  if (got < 4) return read;
  const uint32_t length = decode_fixed32(header);
  if (length == 0 || length > MAX_WAL_RECORD_LEN) return read;
  QM_ASSIGN_OR_RETURN(got, reader.read(header + 4, 4));
  if (got < 4) return read;
  // A length running past the end of the file is a torn record: stop before
  // allocating for it.
  if (offset + WAL_RECORD_HEADER_LEN + length > file_size) return read;
  payload.resize(length);
  QM_ASSIGN_OR_RETURN(got, reader.read(payload.data(), length));
  if (got < length) return read;
  if (wal_crc32(payload) != decode_fixed32(header + 4)) return read;
  read.size = WAL_RECORD_HEADER_LEN + length;
  if (std::optional<uint32_t> count = decode_wal_batch_marker(payload)) {
    read.outcome = RecordOutcome::Marker;
    read.marker_count = *count;
    return read;
  }
  auto decoded = decode_wal_op(payload);
  if (!decoded) return read;
  op = std::move(*decoded);
  read.outcome = RecordOutcome::Op;
  return read;
}

// Reads the `count` records of a batch whose marker ended at file offset
// `offset`. Returns the offset after the batch with its operations appended
// to `ops`, or nullopt (nothing appended) when the batch is not whole: a
// count below 2, a torn or damaged record, or a marker among its records.
Result<std::optional<uint64_t>> read_batch(WalFileReader& reader, uint64_t offset, uint64_t file_size,
                                           uint32_t count, std::string& payload, std::vector<WalOp>& ops) {
  if (count < 2) return std::nullopt;
  std::vector<WalOp> batch;
  WalOp op;
  for (uint32_t i = 0; i < count; ++i) {
    QM_ASSIGN_OR_RETURN(RecordRead read, read_record(reader, offset, file_size, payload, op));
    if (read.outcome != RecordOutcome::Op) return std::nullopt;
    batch.push_back(std::move(op));
    offset += read.size;
  }
  if (ops.empty()) {
    ops = std::move(batch);
  } else {
    ops.insert(ops.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
  }
  return offset;
}

}  // namespace

std::string wal_header_bytes() {
  std::string header(WAL_MAGIC, sizeof(WAL_MAGIC));
  put_u32(header, WAL_VERSION);
  return header;
}

uint32_t wal_crc32(std::string_view bytes) {
  // 0 is zlib's initial CRC value (what crc32_z(0, Z_NULL, 0) returns).
  return static_cast<uint32_t>(crc32_z(0L, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

namespace {

// Appends the payload of `op` to `buffer`; the payload is what lies past
// `start`. Fails as encode_wal_op does, leaving a partial payload behind.
Status append_payload(const WalOp& op, std::string& buffer, size_t start) {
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
  const size_t length = buffer.size() - start;
  if (length > MAX_WAL_RECORD_LEN) {
    return fail(EngineError::from_wal_encode_error(too_large_message("record payload", length, MAX_WAL_RECORD_LEN)));
  }
  return {};
}

}  // namespace

Status encode_wal_op(const WalOp& op, std::string& buffer) {
  buffer.clear();
  return append_payload(op, buffer, 0);
}

// The payload is encoded straight into `out` behind a header left blank, then
// the header is filled in: no second buffer, no copy, one CRC pass over the
// payload in place. `scratch` is no longer needed.
Status append_wal_record(const WalOp& op, std::string& out) {
  const size_t header_at = out.size();
  out.append(WAL_RECORD_HEADER_LEN, '\0');
  const size_t payload_at = out.size();
  if (Status encoded = append_payload(op, out, payload_at); !encoded) {
    out.resize(header_at);
    return encoded;
  }
  const std::string_view payload(out.data() + payload_at, out.size() - payload_at);
  encode_fixed32(out.data() + header_at, static_cast<uint32_t>(payload.size()));
  encode_fixed32(out.data() + header_at + 4, wal_crc32(payload));
  return {};
}

void append_wal_batch_marker(uint32_t count, std::string& out) {
  char record[WAL_RECORD_HEADER_LEN + WAL_BATCH_MARKER_LEN];
  char* payload = record + WAL_RECORD_HEADER_LEN;
  payload[0] = static_cast<char>(WAL_BATCH_MARKER_TAG);
  encode_fixed32(payload + 1, count);
  encode_fixed32(record, static_cast<uint32_t>(WAL_BATCH_MARKER_LEN));
  encode_fixed32(record + 4, wal_crc32(std::string_view(payload, WAL_BATCH_MARKER_LEN)));
  out.append(record, sizeof(record));
}

Status append_wal_batch(std::span<const WalOp> ops, std::string& out) {
  if (ops.size() > std::numeric_limits<uint32_t>::max()) {
    return fail(EngineError::serialization("batch too large: " + std::to_string(ops.size()) + " operations (max " +
                                           std::to_string(std::numeric_limits<uint32_t>::max()) + ")"));
  }
  const size_t start = out.size();
  if (ops.size() >= 2) append_wal_batch_marker(static_cast<uint32_t>(ops.size()), out);
  for (const WalOp& op : ops) {
    if (Status appended = append_wal_record(op, out); !appended) {
      out.resize(start);
      return appended;
    }
  }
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

std::optional<uint32_t> decode_wal_batch_marker(std::string_view payload) {
  if (payload.size() != WAL_BATCH_MARKER_LEN || static_cast<uint8_t>(payload[0]) != WAL_BATCH_MARKER_TAG) {
    return std::nullopt;
  }
  return decode_fixed32(payload.data() + 1);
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
    QM_ASSIGN_OR_RETURN(RecordRead read, read_record(reader, replay.good_end, replay.file_size, payload, op));
    if (read.outcome == RecordOutcome::Stop) break;
    if (read.outcome == RecordOutcome::Op) {
      replay.ops.push_back(std::move(op));
      replay.good_end += read.size;
      continue;
    }
    // A batch that is not whole ends replay at its marker, as a torn tail
    // does, so the writer's cut removes all of it.
    QM_ASSIGN_OR_RETURN(std::optional<uint64_t> batch_end,
                        read_batch(reader, replay.good_end + read.size, replay.file_size, read.marker_count,
                                   payload, replay.ops));
    if (!batch_end) break;
    replay.good_end = *batch_end;
  }
  return replay;
}

}  // namespace quillmere
