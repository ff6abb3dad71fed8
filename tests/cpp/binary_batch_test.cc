// Packed batch buffers: every field decoded, every truncation point reported
// at the field it cuts, key and props faults, trailing bytes, counts and
// lengths larger than the buffer (no allocation sized by them), and seeded
// random mutations that must decode or fail with one of the known messages.

#include "binary_batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <iterator>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "coding.h"
#include "support/bytes.h"
#include "utf8.h"

// The largest single allocation this test binary asks for, to show that no
// count or length read from a buffer sizes one.
namespace {
// Reset to zero by the huge-length test just before it decodes, then read after. Relaxed ordering
// is enough because only the maximum value matters, not its order against other memory.
std::atomic<size_t> g_largest_allocation{0};
}

// Replacing both halves pairs malloc with free; the compiler cannot tell.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  // On failure compare_exchange_weak reloads `seen` with the stored value. The loop then rechecks
  // `size > seen` and stops once this size is stored or a larger one already is.
  size_t seen = g_largest_allocation.load(std::memory_order_relaxed);
  while (size > seen && !g_largest_allocation.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
  // malloc(0) may return null, but operator new must return a usable pointer even for zero bytes,
  // so at least 1 byte is asked for. A real failure throws bad_alloc, as the replaced operator is
  // required to.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Both the unsized and the sized delete are replaced so every deallocation goes to free, pairing
// with the malloc above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace quillmere {
namespace {

using testing::hex;

// ---- Building buffers, remembering where each field lies ------------------------

struct NodeSpec {
  uint32_t type_id = 1;
  float weight = 1.0f;
  std::string key;
  std::string props;  // JSON text; empty: props_len 0
};

// Fields are in the order edge() writes them. A valid_from or valid_to of 0 decodes as not given,
// as the edge decoding test checks, so the defaults describe an edge with no times.
struct EdgeSpec {
  uint64_t from_id = 1;
  uint64_t to_id = 2;
  uint32_t type_id = 1;
  float weight = 1.0f;
  int64_t valid_from = 0;
  int64_t valid_to = 0;
  std::string props;
};

// Where one field lies in the built buffer. expect_every_truncation_named uses it to predict the
// truncation error for each prefix. A zero-size field (empty key or props text) never cuts a
// prefix and is skipped there.
struct Field {
  size_t offset;
  size_t size;
};

class BufferBuilder {
 public:
  // The count is written as given and never checked against the records added later. Tests build
  // mismatched counts on purpose.
  explicit BufferBuilder(uint32_t count) { u32(count); }

  BufferBuilder& node(const NodeSpec& n) {
    u32(n.type_id);
    f32(n.weight);
    // There is no u16 helper, so the key_len field is recorded here and its two bytes are written
    // directly on the next line.
    field(2);
    put_u16(bytes_, static_cast<uint16_t>(n.key.size()));
    text(n.key);
    props(n.props);
    return *this;
  }
  BufferBuilder& edge(const EdgeSpec& e) {
    u64(e.from_id);
    u64(e.to_id);
    u32(e.type_id);
    f32(e.weight);
    // Casting to uint64_t keeps the bit pattern, so negative times such as -7 and INT64_MIN
    // survive and are expected back as int64.
    u64(static_cast<uint64_t>(e.valid_from));
    u64(static_cast<uint64_t>(e.valid_to));
    props(e.props);
    return *this;
  }
  // Raw bytes are not recorded in fields(), so a builder with raw tails must not be given to
  // expect_every_truncation_named.
  BufferBuilder& raw(std::string_view bytes) {
    bytes_ += bytes;
    return *this;
  }

  const std::string& bytes() const { return bytes_; }
  const std::vector<Field>& fields() const { return fields_; }

 private:
  // The offset is taken before the bytes are appended, so it is where the field starts.
  void field(size_t size) { fields_.push_back({bytes_.size(), size}); }
  void u32(uint32_t v) { field(4); put_u32(bytes_, v); }
  void u64(uint64_t v) { field(8); put_u64(bytes_, v); }
  void f32(float v) { field(4); put_f32(bytes_, v); }
  // An empty string still records a field, of size 0, at the offset where the next field begins.
  void text(std::string_view s) {
    field(s.size());
    bytes_ += s;
  }
  // An empty JSON text gives props_len 0 and no text bytes. The decoder returns that as empty
  // props.
  void props(std::string_view json) {
    u32(static_cast<uint32_t>(json.size()));
    text(json);
  }

  std::string bytes_;
  std::vector<Field> fields_;
};

// Success becomes the string "(decoded)", so a test compares one string whether the decode worked
// or failed.
std::string node_error(std::string_view buffer) {
  auto nodes = decode_node_batch(buffer);
  return nodes ? "(decoded)" : nodes.error().message;
}
std::string edge_error(std::string_view buffer) {
  auto edges = decode_edge_batch(buffer);
  return edges ? "(decoded)" : edges.error().message;
}

// `offset` is where the field that does not fit starts, `need` is its size, and `have` is the
// bytes left from that offset. For example, an empty buffer gives (0, 4, 0) for the count.
std::string truncated(size_t offset, size_t need, size_t have) {
  return "Binary buffer truncated at offset " + std::to_string(offset) + " (need " + std::to_string(need) +
         " bytes, have " + std::to_string(have) + ")";
}

// ---- Decoding -------------------------------------------------------------------

TEST(BinaryBatch, NodeRecordsDecodeEveryField) {
  const BufferBuilder buffer = BufferBuilder(3)
                                   .node({7, 0.1f, "k\xc3\xa9y", R"({"b": [1, 2.5], "a": "x"})"})
                                   .node({UINT32_MAX, -0.0f, "", ""})
                                   .node({0, 3.5f, "empty", " {} "});
  auto nodes = decode_node_batch(buffer.bytes());
  ASSERT_TRUE(nodes.has_value()) << nodes.error().message;
  ASSERT_EQ(nodes->size(), 3u);
  const NodeInput& a = (*nodes)[0];
  EXPECT_EQ(a.type_id, 7u);
  // Weights are compared by bit pattern so that -0.0f is told apart from +0.0f, which EXPECT_EQ on
  // floats treats as equal.
  EXPECT_EQ(std::bit_cast<uint32_t>(a.weight), std::bit_cast<uint32_t>(0.1f));
  EXPECT_EQ(a.key, "k\xc3\xa9y");
  EXPECT_TRUE(props_eq(a.props, make_props({{"a", PropValue::make_string("x")},
                                            {"b", PropValue(PropArray{PropValue::make_int(1),
                                                                      PropValue::make_float(2.5)})}})));
  const NodeInput& b = (*nodes)[1];
  EXPECT_EQ(b.type_id, UINT32_MAX);
  EXPECT_EQ(std::bit_cast<uint32_t>(b.weight), std::bit_cast<uint32_t>(-0.0f));
  EXPECT_EQ(b.key, "");
  EXPECT_TRUE(b.props.empty());
  EXPECT_TRUE((*nodes)[2].props.empty());
}

TEST(BinaryBatch, EdgeRecordsDecodeEveryFieldAndZeroTimesAreNotGiven) {
  const BufferBuilder buffer = BufferBuilder(3)
                                   .edge({UINT64_MAX, 5, 9, 0.25f, -7, INT64_MAX, R"({"w": -0})"})
                                   .edge({1, 2, 3, 1.0f, 0, 0, ""})
                                   .edge({4, 4, 0, 2.0f, INT64_MIN, 0, "{}"});
  auto edges = decode_edge_batch(buffer.bytes());
  ASSERT_TRUE(edges.has_value()) << edges.error().message;
  ASSERT_EQ(edges->size(), 3u);
  const EdgeInput& a = (*edges)[0];
  EXPECT_EQ(a.from_id, UINT64_MAX);
  EXPECT_EQ(a.to_id, 5u);
  EXPECT_EQ(a.type_id, 9u);
  // A plain float comparison works here because 0.25 is exact in binary.
  EXPECT_EQ(a.weight, 0.25f);
  EXPECT_EQ(a.valid_from, std::optional<int64_t>(-7));
  EXPECT_EQ(a.valid_to, std::optional<int64_t>(INT64_MAX));
  ASSERT_EQ(a.props.size(), 1u);
  // The JSON number -0 is expected to decode as a Float, not an Int.
  EXPECT_EQ(a.props[0].value.kind(), PropKind::Float);
  const EdgeInput& b = (*edges)[1];
  EXPECT_EQ(b.valid_from, std::nullopt);
  EXPECT_EQ(b.valid_to, std::nullopt);
  EXPECT_TRUE(b.props.empty());
  EXPECT_EQ((*edges)[2].valid_from, std::optional<int64_t>(INT64_MIN));
  EXPECT_EQ((*edges)[2].valid_to, std::nullopt);
}

TEST(BinaryBatch, EmptyBatchesAndMissingCountsOrRecords) {
  EXPECT_TRUE(decode_node_batch(BufferBuilder(0).bytes())->empty());
  EXPECT_TRUE(decode_edge_batch(BufferBuilder(0).bytes())->empty());
  EXPECT_EQ(node_error(""), truncated(0, 4, 0));
  EXPECT_EQ(edge_error(std::string_view("\x01\x00", 2)), truncated(0, 4, 2));
  // A count with no records fails at the first node field, type_id at offset 4, with no bytes
  // left.
  EXPECT_EQ(node_error(BufferBuilder(1).bytes()), truncated(4, 4, 0));
}

// Every prefix of a buffer fails at the first field that does not fit in it,
// naming that field's offset and size and the bytes left.
void expect_every_truncation_named(const BufferBuilder& buffer, std::string (*error)(std::string_view)) {
  const std::string& full = buffer.bytes();
  ASSERT_EQ(error(full), "(decoded)");
  for (size_t len = 0; len < full.size(); ++len) {
    // The first non-empty field that ends past `len` is the one the prefix cuts. For example,
    // `len` 5 cuts type_id at offset 4, giving (4, 4, 1).
    const auto cut = std::find_if(buffer.fields().begin(), buffer.fields().end(),
                                  [&](const Field& f) { return f.size > 0 && f.offset + f.size > len; });
    // The recorded fields cover the whole buffer, so every shorter prefix cuts one of them.
    ASSERT_NE(cut, buffer.fields().end());
    EXPECT_EQ(error(std::string_view(full).substr(0, len)), truncated(cut->offset, cut->size, len - cut->offset))
        << "prefix of " << len << " bytes";
  }
}

TEST(BinaryBatch, EveryTruncationPointNamesTheFieldItCuts) {
  const BufferBuilder nodes =
      BufferBuilder(3).node({1, 1.0f, "abc", R"({"x": 1})"}).node({2, 2.0f, "", ""}).node({3, 3.0f, "d", "{}"});
  expect_every_truncation_named(nodes, node_error);
  const BufferBuilder edges = BufferBuilder(2).edge({1, 2, 3, 1.0f, 5, 6, R"({"x": [true]})"}).edge({});
  expect_every_truncation_named(edges, edge_error);
}

TEST(BinaryBatch, FaultsAreReportedWithTheirMessages) {
  struct Case {
    std::string name;
    std::string error;
    std::string expected;
  };
  // Node offsets: count 0-3, type_id 4-7, weight 8-11, key_len 12-13, key from 14. An edge record
  // with empty props is 44 bytes, hence 44 trailing bytes and a missing second record at 48.
  const Case cases[] = {
      {"key_len 3 with 2 key bytes", node_error(BufferBuilder(1).node({1, 1.0f, "abc", ""}).bytes().substr(0, 16)),
       truncated(14, 3, 2)},
      {"key 0xFF", node_error(BufferBuilder(1).node({1, 1.0f, "\xff", ""}).bytes()),
       "Invalid UTF-8 in node key: invalid utf-8 sequence of 1 bytes from index 0"},
      {"key ending inside a sequence", node_error(BufferBuilder(1).node({1, 1.0f, "ab\xe2\x82", ""}).bytes()),
       "Invalid UTF-8 in node key: incomplete utf-8 byte sequence from index 2"},
      // The key is checked as soon as it is read, before props_len.
      {"bad key, props_len missing", node_error(BufferBuilder(1).node({1, 1.0f, "\xc3(", ""}).bytes().substr(0, 16)),
       "Invalid UTF-8 in node key: invalid utf-8 sequence of 1 bytes from index 0"},
      {"node props [1]", node_error(BufferBuilder(1).node({1, 1.0f, "k", "[1]"}).bytes()),
       "Node props must be a JSON object"},
      {"edge props 7", edge_error(BufferBuilder(1).edge({.props = "7"}).bytes()), "Edge props must be a JSON object"},
      {"node props not JSON", node_error(BufferBuilder(1).node({1, 1.0f, "k", "{\"a\" 1}"}).bytes()),
       "Invalid JSON in node props: syntax error while parsing object separator - unexpected number literal; "
       "expected ':' at line 1 column 6"},
      {"edge props with a lone surrogate", edge_error(BufferBuilder(1).edge({.props = R"({"a":"\udfff"})"}).bytes()),
       "Invalid JSON in edge props: syntax error while parsing value - invalid string: surrogate U+DC00..U+DFFF "
       "must follow U+D800..U+DBFF; last read: '\"\\udfff' at line 1 column 12"},
      // Props are parsed as soon as they are read, before the next record.
      {"bad props, next record cut",
       node_error(BufferBuilder(2).node({1, 1.0f, "k", "{"}).bytes()),
       "Invalid JSON in node props: syntax error while parsing object key - unexpected end of input; expected "
       "string literal at line 1 column 2"},
      {"one spare byte", node_error(BufferBuilder(1).node({1, 1.0f, "k", ""}).raw("x").bytes()),
       "Binary buffer has 1 trailing bytes after decoding 1 nodes"},
      {"count smaller than the records", edge_error(BufferBuilder(1).edge({}).edge({}).bytes()),
       "Binary buffer has 44 trailing bytes after decoding 1 edges"},
      {"count larger than the records", edge_error(BufferBuilder(2).edge({}).bytes()), truncated(48, 8, 0)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error, c.expected) << c.name;
}

// Counts and lengths read from a short buffer fail at the field they name
// without any allocation sized by them.
TEST(BinaryBatch, HugeCountsAndLengthsFailWithoutAllocatingForThem) {
  // The count promises far more records than exist. The decode must fail at the end of the buffer
  // rather than reserve room for UINT32_MAX inputs.
  const std::string huge_count = BufferBuilder(UINT32_MAX).node({1, 1.0f, "k", "{}"}).bytes();
  const std::string huge_edge_count = BufferBuilder(UINT32_MAX).edge({}).bytes();
  std::string huge_key = BufferBuilder(1).node({1, 1.0f, "", ""}).bytes();
  // key_len lies at offsets 12 and 13. Setting both bytes to 0xff gives 65535 whatever the byte
  // order.
  huge_key[12] = huge_key[13] = '\xff';  // key_len 65535
  std::string huge_props = BufferBuilder(1).node({1, 1.0f, "k", ""}).bytes();
  // With key "k" and empty props, the last 4 bytes are props_len (offsets 15-18). The "{}" leaves
  // 2 bytes from offset 19.
  huge_props.replace(huge_props.size() - 4, 4, "\xff\xff\xff\xff");  // props_len 2^32 - 1
  huge_props += "{}";
  // Reset after the buffers are built, so only allocations made while decoding are measured.
  g_largest_allocation = 0;
  const std::string errors[] = {node_error(huge_count), edge_error(huge_edge_count), node_error(huge_key),
                                node_error(huge_props)};
  EXPECT_LT(g_largest_allocation.load(), size_t{4096});
  EXPECT_EQ(errors[0], truncated(huge_count.size(), 4, 0));
  EXPECT_EQ(errors[1], truncated(huge_edge_count.size(), 8, 0));
  EXPECT_EQ(errors[2], truncated(14, 65535, 4));
  EXPECT_EQ(errors[3], truncated(19, 4294967295, 2));
}

// ---- Seeded random mutations ------------------------------------------------------

const char* const KNOWN_PREFIXES[] = {
    "Binary buffer truncated at offset ", "Invalid UTF-8 in node key: ",   "Invalid JSON in node props: ",
    "Invalid JSON in edge props: ",       "Node props must be a JSON object", "Edge props must be a JSON object",
    "Binary buffer has ",
};

// A decoded batch holds only what can be stored and read back; a failure
// carries one of the known messages, as text.
template <class Inputs>
void check_outcome(const std::expected<Inputs, BinaryBatchError>& outcome, std::string_view buffer) {
  // A failure must start with a known prefix and be valid UTF-8. Messages can quote input text, as
  // the JSON ones do after "last read", so mutated bytes must not carry invalid UTF-8 into them.
  if (!outcome) {
    const std::string& message = outcome.error().message;
    EXPECT_TRUE(std::any_of(std::begin(KNOWN_PREFIXES), std::end(KNOWN_PREFIXES),
                            [&](const char* prefix) { return message.starts_with(prefix); }))
        << message << "\n" << hex(buffer);
    EXPECT_TRUE(is_valid_utf8(message)) << hex(message);
    return;
  }
  for (const auto& input : *outcome) {
    // The requires-expression holds only for input types with a key member, so one template serves
    // node and edge batches.
    if constexpr (requires { input.key; }) {
      EXPECT_TRUE(is_valid_utf8(input.key)) << hex(buffer);
    }
    std::string encoded;
    // Re-encoding the props shows that a decoded batch can be stored.
    EXPECT_TRUE(encode_props(input.props, encoded).has_value()) << hex(buffer);
  }
}

// Applies 1 to 4 edits: flip one bit, overwrite or insert a chosen byte, erase 1 to 4 bytes,
// truncate, or copy up to 8 bytes from elsewhere. Positions are drawn only from non-empty strings,
// which avoids a modulo by zero. erase and substr clamp counts that run past the end.
void mutate(std::string& bytes, std::mt19937_64& rng) {
  // UTF-8 lead and continuation bytes, NUL, and JSON punctuation, escape and number characters, so
  // that edits reach the key and props checks. sizeof gives the element count because the elements
  // are char.
  static constexpr char INTERESTING[] = {'\0', '\xff', '\x80', '\xc3', '\xed', '{', '}', '[', ']', '"', '\\',
                                         ':',  ',',    'u',    '0',    '-',    'e', ' ', '\n'};
  const int changes = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < changes; ++i) {
    const size_t at = bytes.empty() ? 0 : rng() % bytes.size();
    switch (rng() % 6) {
      case 0:
        if (!bytes.empty()) bytes[at] = static_cast<char>(bytes[at] ^ (1 << (rng() % 8)));
        break;
      case 1:
        if (!bytes.empty()) bytes[at] = INTERESTING[rng() % sizeof(INTERESTING)];
        break;
      case 2:
        bytes.insert(at, 1, INTERESTING[rng() % sizeof(INTERESTING)]);
        break;
      case 3:
        if (!bytes.empty()) bytes.erase(at, 1 + rng() % 4);
        break;
      case 4:
        bytes.resize(at);
        break;
      default:
        if (!bytes.empty()) bytes.insert(at, bytes.substr(rng() % bytes.size(), 1 + rng() % 8));
    }
  }
}

// The seeds cover escapes, a surrogate pair, -0, a 64-bit maximum integer, an exponent, deep
// nesting and duplicate keys, so mutations start near the parser's edge cases.
const std::string JSON_SEEDS[] = {
    R"({"a": [1, -2, 3.5e-3, "x\u00e9\n", null, true], "b": {"c": false, "d": {}}})",
    R"({"s": "\ud83d\ude00 caf\u00e9", "n": -0, "big": 18446744073709551615, "e": 1E+2})",
    R"({"deep": [[[[[[{"k": [[]]}]]]]]], "dup": 1, "dup": "last"})",
};

TEST(BinaryBatchFuzz, MutatedBuffersDecodeOrFailWithAKnownMessage) {
  // A fixed seed makes a failure reproducible. The hex of the buffer is printed with it.
  std::mt19937_64 rng(0xb1a7c4);
  BufferBuilder nodes(3);
  BufferBuilder edges(3);
  for (int i = 0; i < 3; ++i) {
    // Node 1's key holds a two-byte UTF-8 character, so mutations can split or corrupt a
    // multi-byte sequence. Edge 0's valid_from of 0 is the not-given case.
    nodes.node({static_cast<uint32_t>(i), 0.5f, i == 1 ? "cl\xc3\xa9" : "k", JSON_SEEDS[i]});
    edges.edge({.from_id = 1, .to_id = 2, .valid_from = i, .props = JSON_SEEDS[i]});
  }
  for (int round = 0; round < 12000; ++round) {
    std::string bytes = round % 2 ? nodes.bytes() : edges.bytes();
    mutate(bytes, rng);
    // Each mutated buffer goes to both decoders, so node-shaped bytes also exercise edge decoding
    // and the reverse.
    check_outcome(decode_node_batch(bytes), bytes);
    check_outcome(decode_edge_batch(bytes), bytes);
  }
}

// Mutations confined to the props text, framed by a correct props_len, so
// that they reach the JSON parser rather than the framing.
TEST(BinaryBatchFuzz, MutatedPropsTextParsesOrFailsAsInvalidJson) {
  std::mt19937_64 rng(0x15e7);
  int decoded = 0;
  for (int round = 0; round < 12000; ++round) {
    std::string text = JSON_SEEDS[round % std::size(JSON_SEEDS)];
    mutate(text, rng);
    // The builder computes props_len from the mutated text, so the framing stays correct and only
    // the JSON parser sees the damage.
    const std::string bytes = BufferBuilder(1).node({1, 1.0f, "k", text}).bytes();
    auto outcome = decode_node_batch(bytes);
    check_outcome(outcome, bytes);
    if (outcome) {
      ++decoded;
    } else if (!text.empty()) {
      // With correct framing and a valid key, a failure can only come from the props text.
      const std::string& message = outcome.error().message;
      EXPECT_TRUE(message.starts_with("Invalid JSON in node props: ") ||
                  message == "Node props must be a JSON object")
          << message;
    }
  }
  // This lower bound shows the success path was exercised and not only the error paths.
  EXPECT_GT(decoded, 100);  // the mutations leave many texts valid
}

}  // namespace
}  // namespace quillmere
