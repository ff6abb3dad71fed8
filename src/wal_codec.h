// The write-ahead log's byte format: the file header, the framing of one
// record (length, CRC-32, payload), the payload codec of one WalOp, and replay
// of a whole log file into the operations it holds.
//
// File layout: "QLME", u32 version 1, then records
//   u32 payload length | u32 crc32(payload) | payload
// all little-endian. A payload is u8 tag (WalOp index + 1) then its fields.
//
// Batches: the records of a batch of two or more operations follow a marker
// record whose payload is exactly the tag byte 5 and the u32 count of records
// that follow. Replay takes a marked batch whole or not at all, so a batch
// torn by a crash (its records reach the disk in pieces) never comes back in
// part. Logs without markers replay as they always did.
//
// Thread-safety: pure functions over caller-owned buffers; any thread may call
// them. replay_wal reads the file and must not race a writer of the same log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "records.h"

namespace quillmere {

inline constexpr const char* WAL_FILE_NAME = "data.wal";
inline constexpr char WAL_MAGIC[4] = {'Q', 'L', 'M', 'E'};
constexpr uint8_t WAL_VERSION = 1;
constexpr size_t WAL_HEADER_LEN = 8;
constexpr size_t WAL_RECORD_HEADER_LEN = 8;
constexpr uint64_t MAX_KEY_LEN = 65535;
constexpr uint64_t MAX_PROPS_LEN = 67108864;
constexpr uint64_t MAX_WAL_RECORD_LEN = 67108864;
constexpr uint8_t WAL_BATCH_MARKER_TAG = 5;
constexpr size_t WAL_BATCH_MARKER_LEN = 5;  // the marker's whole payload

// The 8 bytes that open every log file.
std::string wal_header_bytes();

// CRC-32 (IEEE, as zlib computes it) of `bytes`.
uint32_t wal_crc32(std::string_view bytes);

// Clears `buffer` and writes the payload of `op` into it. Serialization when a
// key, the property map or the whole payload exceeds its limit (a payload over
// MAX_WAL_RECORD_LEN would be dropped by replay), when a property value is
// nested too deeply, or when the key or a property text is not UTF-8; the
// buffer's bytes are then meaningless.
Status encode_wal_op(const WalOp& op, std::string& buffer);

// Appends one framed record (length, crc32, payload) for `op` to `out`; the
// payload is encoded in place. On failure `out` is unchanged.
Status append_wal_record(const WalOp& op, std::string& out);

// Appends the framed marker record that announces `count` batch records.
void append_wal_batch_marker(uint32_t count, std::string& out);

// Appends the framed records of `ops` as one unit: behind a marker when there
// are two or more, alone for one, nothing for none. Serialization as
// encode_wal_op does, or for more operations than a marker can count. On
// failure `out` is unchanged.
Status append_wal_batch(std::span<const WalOp> ops, std::string& out);

// Checks the first 8 bytes of a log file: CorruptWal on a bad magic or an
// unsupported version.
Status check_wal_header(std::string_view header8);

// A read position inside one payload. Each reader advances `pos` past what it
// read; on failure (CorruptRecord) it moves `pos` to the end of the data.
struct WalCursor {
  std::string_view data;
  size_t pos = 0;
};

Result<uint64_t> read_wal_u64(WalCursor& cursor);
Result<uint32_t> read_wal_u32(WalCursor& cursor);
Result<int64_t> read_wal_i64(WalCursor& cursor);
Result<float> read_wal_f32(WalCursor& cursor);
// u16 length + UTF-8 text.
Result<std::string> read_wal_string(WalCursor& cursor);
// u32 length + raw bytes; a view into cursor.data.
Result<std::string_view> read_wal_bytes(WalCursor& cursor);

// Decodes one payload back into the operation. A marker payload is no
// operation: CorruptRecord "unknown op tag: 5".
Result<WalOp> decode_wal_op(std::string_view payload);

// The count of a batch marker payload (exactly WAL_BATCH_MARKER_LEN bytes
// starting with WAL_BATCH_MARKER_TAG), or nullopt for any other payload.
std::optional<uint32_t> decode_wal_batch_marker(std::string_view payload);

// The outcome of reading a log from its start.
struct WalReplay {
  std::vector<WalOp> ops;
  // File offset just after the last good record: WAL_HEADER_LEN for a log
  // without records, 0 when the file is absent or empty.
  uint64_t good_end = 0;
  bool file_existed = false;
  uint64_t file_size = 0;
};

// Reads `db_dir`/data.wal: every record up to the first torn or damaged one
// (end of file inside a record, a length of 0 or above MAX_WAL_RECORD_LEN, a
// CRC mismatch, an undecodable payload); replay stops there quietly and leaves
// the file unchanged. A marked batch counts as one record: replay stops at
// its marker unless every counted record follows, valid and decodable (a
// marker among them, or a count below 2, stops it too). An absent file (ENOENT, ENOTDIR) or an empty one yields
// no ops. A file of 1 to 7 bytes or a bad header is CorruptWal; any failing
// stat, open or read is Io.
Result<WalReplay> replay_wal(const std::string& db_dir);

}  // namespace quillmere
