#include "binary_batch.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <utility>

#include "coding.h"
#include "json_props.h"
#include "utf8.h"

namespace quillmere {
namespace {

// The smallest record of each kind (empty key and props): what bounds the
// room reserved for a count read from the buffer.
constexpr size_t MIN_NODE_RECORD = 14;
constexpr size_t MIN_EDGE_RECORD = 44;

// A read position over the buffer. Each read first compares the field's size
// with the bytes left and, when they are too few, records the truncation
// error and answers false; the bytes are then decoded in place.
class Decoder {
 public:
  explicit Decoder(std::string_view buffer) : buffer_(buffer) {}

  bool read(uint16_t* out) { return fixed(2, [&](const char* p) { *out = decode_fixed16(p); }); }
  bool read(uint32_t* out) { return fixed(4, [&](const char* p) { *out = decode_fixed32(p); }); }
  bool read(uint64_t* out) { return fixed(8, [&](const char* p) { *out = decode_fixed64(p); }); }
  bool read(int64_t* out) {
    return fixed(8, [&](const char* p) { *out = static_cast<int64_t>(decode_fixed64(p)); });
  }
  bool read(float* out) { return fixed(4, [&](const char* p) { *out = std::bit_cast<float>(decode_fixed32(p)); }); }
  // A view of the next `len` bytes.
  bool read_bytes(uint64_t len, std::string_view* out) {
    if (!has(len)) return false;
    *out = buffer_.substr(pos_, len);
    pos_ += len;
    return true;
  }

  // Records `message` as the error; answers false for the caller to return.
  bool fail(std::string message) {
    error_.message = std::move(message);
    return false;
  }
  BinaryBatchError take_error() { return std::move(error_); }
  size_t left() const { return buffer_.size() - pos_; }

 private:
  bool has(uint64_t size) {
    if (size <= left()) return true;
    return fail("Binary buffer truncated at offset " + std::to_string(pos_) + " (need " + std::to_string(size) +
                " bytes, have " + std::to_string(left()) + ")");
  }

  template <class Decode>
  bool fixed(size_t size, Decode&& decode) {
    if (!has(size)) return false;
    decode(buffer_.data() + pos_);
    pos_ += size;
    return true;
  }

  std::string_view buffer_;
  size_t pos_ = 0;
  BinaryBatchError error_;
};

// The kind of record, as named in the messages.
struct RecordKind {
  const char* lower;    // "node": "Invalid JSON in node props: ..."
  const char* capital;  // "Node": "Node props must be a JSON object"
  const char* plural;   // "nodes": "... after decoding 3 nodes"
};
constexpr RecordKind NODE{"node", "Node", "nodes"};
constexpr RecordKind EDGE{"edge", "Edge", "edges"};

// props_len and the props text; empty props when the length is 0.
bool read_props(Decoder& d, const RecordKind& kind, Props* out) {
  uint32_t len;
  std::string_view text;
  if (!d.read(&len) || !d.read_bytes(len, &text)) return false;
  if (len == 0) return true;
  std::expected<Props, JsonPropsError> parsed = parse_json_props(text);
  if (parsed) {
    *out = std::move(*parsed);
    return true;
  }
  if (parsed.error().kind == JsonPropsError::Kind::NotObject) {
    return d.fail(std::string(kind.capital) + " props must be a JSON object");
  }
  return d.fail(std::string("Invalid JSON in ") + kind.lower + " props: " + parsed.error().message);
}

bool read_node(Decoder& d, NodeInput* node) {
  uint16_t key_len;
  std::string_view key;
  if (!d.read(&node->type_id) || !d.read(&node->weight) || !d.read(&key_len) || !d.read_bytes(key_len, &key)) {
    return false;
  }
  if (const std::optional<Utf8Error> bad = find_utf8_error(key)) {
    return d.fail("Invalid UTF-8 in node key: " + bad->message());
  }
  node->key.assign(key);
  return read_props(d, NODE, &node->props);
}

// 0 stands for "not given".
std::optional<int64_t> given_time(int64_t ms) {
  if (ms == 0) return std::nullopt;
  return ms;
}

bool read_edge(Decoder& d, EdgeInput* edge) {
  int64_t valid_from, valid_to;
  if (!d.read(&edge->from_id) || !d.read(&edge->to_id) || !d.read(&edge->type_id) || !d.read(&edge->weight) ||
      !d.read(&valid_from) || !d.read(&valid_to)) {
    return false;
  }
  edge->valid_from = given_time(valid_from);
  edge->valid_to = given_time(valid_to);
  return read_props(d, EDGE, &edge->props);
}

// The count, then `count` records read by read_record, then nothing.
template <class Input, class ReadRecord>
std::expected<std::vector<Input>, BinaryBatchError> decode_batch(std::string_view buffer, const RecordKind& kind,
                                                                 size_t min_record, ReadRecord read_record) {
  Decoder d(buffer);
  uint32_t count;
  if (!d.read(&count)) return std::unexpected(d.take_error());
  std::vector<Input> records;
  records.reserve(std::min<size_t>(count, d.left() / min_record));
  for (uint32_t i = 0; i < count; ++i) {
    if (!read_record(d, &records.emplace_back())) return std::unexpected(d.take_error());
  }
  if (d.left() != 0) {
    return std::unexpected(BinaryBatchError{"Binary buffer has " + std::to_string(d.left()) +
                                            " trailing bytes after decoding " + std::to_string(count) + " " +
                                            kind.plural});
  }
  return records;
}

}  // namespace

std::expected<std::vector<NodeInput>, BinaryBatchError> decode_node_batch(std::string_view buffer) {
  return decode_batch<NodeInput>(buffer, NODE, MIN_NODE_RECORD, read_node);
}

std::expected<std::vector<EdgeInput>, BinaryBatchError> decode_edge_batch(std::string_view buffer) {
  return decode_batch<EdgeInput>(buffer, EDGE, MIN_EDGE_RECORD, read_edge);
}

}  // namespace quillmere
