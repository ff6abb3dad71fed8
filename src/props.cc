#include "props.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <exception>
#include <limits>

#include <msgpack/pack.hpp>
#include <msgpack/unpack.hpp>

#include "byte_array_coding.h"
#include "utf8.h"

namespace quillmere {

namespace {

constexpr std::string_view VARIANT_NAMES[] = {"Null",   "Bool",  "Int",   "UInt", "Float",
                                              "String", "Bytes", "Array", "Map"};
constexpr int VARIANT_COUNT = 9;
constexpr int NULL_VARIANT = 0;

constexpr const char* DEPTH_LIMIT_MESSAGE = "depth limit exceeded";

// The bytes that open a value of each variant, written in one piece: a
// one-entry map (0x81) and the variant's name as a fixstr; Null is the bare
// name. Exactly what packing the map header and the name would write.
struct VariantTag {
  char bytes[8];
  size_t size;
};

constexpr std::array<VariantTag, VARIANT_COUNT> make_variant_tags() {
  std::array<VariantTag, VARIANT_COUNT> tags{};
  for (int i = 0; i < VARIANT_COUNT; ++i) {
    VariantTag& tag = tags[i];
    size_t n = 0;
    if (i != NULL_VARIANT) tag.bytes[n++] = static_cast<char>(0x81);
    tag.bytes[n++] = static_cast<char>(0xa0 | VARIANT_NAMES[i].size());
    for (char c : VARIANT_NAMES[i]) tag.bytes[n++] = c;
    tag.size = n;
  }
  return tags;
}

constexpr std::array<VariantTag, VARIANT_COUNT> VARIANT_TAGS = make_variant_tags();
static_assert(VARIANT_TAGS[5].size == 8, "the longest tag fills its buffer");

// The fnv1a64 state after each tag: hashing a value's encoding starts from
// its tag's state and goes on with the bytes that follow the tag.
constexpr std::array<uint64_t, VARIANT_COUNT> make_tag_hashes() {
  std::array<uint64_t, VARIANT_COUNT> hashes{};
  for (int i = 0; i < VARIANT_COUNT; ++i) {
    uint64_t hash = FNV64_OFFSET_BASIS;
    for (size_t j = 0; j < VARIANT_TAGS[i].size; ++j) {
      hash ^= static_cast<uint8_t>(VARIANT_TAGS[i].bytes[j]);
      hash *= FNV64_PRIME;
    }
    hashes[i] = hash;
  }
  return hashes;
}

constexpr std::array<uint64_t, VARIANT_COUNT> TAG_HASHES = make_tag_hashes();

void sort_entries(PropMap& entries);

// The unsigned integer forms the decoder reads: a positive fixint below
// FIXINT_END, then UINT8_MARKER (cc) to cf for 1 to 8 big-endian bytes.
constexpr uint8_t UINT8_MARKER = 0xcc;
constexpr uint8_t FIXINT_END = 0x80;

// ---- Sinks: the packer writes through `write(const char*, size_t)` ----------

// The packer writes a byte or a few at a time; they are gathered in a local
// buffer and appended to the string in large chunks. flush() must run before
// the string is read.
class StringSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  StringSink(const StringSink&) = delete;
  StringSink& operator=(const StringSink&) = delete;

  void write(const char* data, size_t len) {
    if (len > sizeof(buf_) - used_) {
      flush();
      if (len > sizeof(buf_)) {
        out_.append(data, len);
        return;
      }
    }
    if (len <= SHORT_WRITE) {
      for (size_t i = 0; i < len; ++i) buf_[used_ + i] = data[i];
    } else {
      std::memcpy(buf_ + used_, data, len);
    }
    used_ += len;
  }

  void flush() {
    out_.append(buf_, used_);
    used_ = 0;
  }

  // The array elements of Bytes, written straight into the string. `data`
  // may be null when `n` is 0.
  void write_byte_elements(const uint8_t* data, size_t n) {
    if (n == 0) return;
    flush();
    const size_t size = byte_elements_size(data, n);
    const size_t old_size = out_.size();
    out_.resize_and_overwrite(old_size + size + 1, [&](char* buf, size_t) {
      if (size == n) {
        std::memcpy(buf + old_size, data, n);
        return old_size + n;
      }
      return old_size + encode_byte_elements(data, n, buf + old_size);
    });
  }

 private:
  // Copied byte by byte rather than through a memcpy call.
  static constexpr size_t SHORT_WRITE = 8;

  std::string& out_;
  char buf_[256];
  size_t used_ = 0;
};

class CountingSink {
 public:
  void write(const char*, size_t len) { count_ += len; }
  void write_byte_elements(const uint8_t* data, size_t n) { count_ += byte_elements_size(data, n); }
  uint64_t count() const { return count_; }

 private:
  uint64_t count_ = 0;
};

class FnvSink {
 public:
  FnvSink() = default;
  explicit FnvSink(uint64_t state) : hash_(state) {}

  void write(const char* data, size_t len) {
    for (size_t i = 0; i < len; ++i) {
      hash_ ^= static_cast<uint8_t>(data[i]);
      hash_ *= FNV64_PRIME;
    }
  }
  void write_byte_elements(const uint8_t* data, size_t n) { hash_ = hash_byte_elements(hash_, data, n); }
  uint64_t hash() const { return hash_; }

 private:
  uint64_t hash_ = FNV64_OFFSET_BASIS;
};

// ---- Encoder -------------------------------------------------------------------

// Writes values in the stored form. Depth counts PropValues from the root (the
// root value is depth 1; a Props map is depth 1 and its values depth 2); a
// value deeper than MSGPACK_DEPTH_LIMIT stops the encoder before it is
// descended into, so recursion is bounded by the limit.
//
// Text that the decoder would refuse (invalid UTF-8 in a name or String) is
// refused here too when `check_utf8` is set, so every stored encoding decodes;
// hashing skips the check, it stores nothing.
template <class Sink>
class ValueEncoder {
 public:
  ValueEncoder(Sink& sink, bool check_utf8) : sink_(sink), packer_(sink), check_utf8_(check_utf8) {}

  // On false, error() says why; the sink then holds a partial encoding.
  bool encode_props(const Props& props) {
    if (!pack_length(props.size(), &msgpack::packer<Sink>::pack_map)) return false;
    for (const PropEntry& entry : props) {
      if (!encode_entry(entry)) return false;
    }
    return true;
  }

  // One entry of a Props map: its name, then its value.
  bool encode_entry(const PropEntry& entry) { return pack_text(entry.name) && encode_value(entry.value, 2); }

  bool encode_value(const PropValue& value, uint32_t depth) {
    if (depth > MSGPACK_DEPTH_LIMIT) return failed(DEPTH_LIMIT_MESSAGE);
    const VariantTag& tag = VARIANT_TAGS[value.v.index()];
    sink_.write(tag.bytes, tag.size);
    return encode_payload(value, depth);
  }

  // What encode_value writes after the variant tag; `depth` is the value's.
  bool encode_payload(const PropValue& value, uint32_t depth) {
    if (value.v.index() == NULL_VARIANT) return true;
    return std::visit([&](const auto& payload) { return pack_payload(payload, depth); }, value.v);
  }

  const char* error() const { return error_; }

 private:
  bool pack_payload(const Null&, uint32_t) { return true; }
  bool pack_payload(bool b, uint32_t) {
    b ? packer_.pack_true() : packer_.pack_false();
    return true;
  }
  bool pack_payload(int64_t x, uint32_t) {
    packer_.pack_int64(x);  // non-negative values take the unsigned forms
    return true;
  }
  bool pack_payload(uint64_t x, uint32_t) {
    packer_.pack_uint64(x);
    return true;
  }
  // The packer writes integral doubles as integers; the stored form is
  // always cb and the 8 big-endian bytes.
  bool pack_payload(double x, uint32_t) {
    char buf[9];
    buf[0] = static_cast<char>(0xcb);
    const uint64_t big_endian = __builtin_bswap64(std::bit_cast<uint64_t>(x));
    std::memcpy(buf + 1, &big_endian, 8);
    sink_.write(buf, sizeof(buf));
    return true;
  }
  bool pack_payload(const std::string& s, uint32_t) { return pack_text(s); }
  bool pack_payload(const Bytes& bytes, uint32_t) {
    if (!pack_length(bytes.size(), &msgpack::packer<Sink>::pack_array)) return false;
    sink_.write_byte_elements(bytes.data(), bytes.size());
    return true;
  }
  bool pack_payload(const PropArray& items, uint32_t depth) {
    if (!pack_length(items.size(), &msgpack::packer<Sink>::pack_array)) return false;
    for (const PropValue& item : items) {
      if (!encode_value(item, depth + 1)) return false;
    }
    return true;
  }
  bool pack_payload(const PropMap& map, uint32_t depth) {
    if (!pack_length(map.size(), &msgpack::packer<Sink>::pack_map)) return false;
    for (const PropEntry& entry : map) {
      if (!pack_text(entry.name) || !encode_value(entry.value, depth + 1)) return false;
    }
    return true;
  }

  bool pack_text(std::string_view s) {
    if (check_utf8_ && !is_valid_utf8(s)) return failed("invalid UTF-8 in string");
    return pack_string(s);
  }
  bool pack_string(std::string_view s) {
    if (!pack_length(s.size(), &msgpack::packer<Sink>::pack_str)) return false;
    packer_.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
    return true;
  }
  bool pack_length(size_t n, msgpack::packer<Sink>& (msgpack::packer<Sink>::*pack_header)(uint32_t)) {
    if (n > std::numeric_limits<uint32_t>::max()) return failed("length exceeds the MessagePack limit");
    (packer_.*pack_header)(static_cast<uint32_t>(n));
    return true;
  }
  bool failed(const char* message) {
    error_ = message;
    return false;
  }

  Sink& sink_;
  msgpack::packer<Sink> packer_;
  const bool check_utf8_;
  const char* error_ = nullptr;
};

// ---- Decoder -------------------------------------------------------------------

// A msgpack visitor that builds the PropValue tree in place. Its own frame
// stack replaces recursion, so a value nested to the limit needs no deep call
// stack; depth is counted per PropValue exactly as ValueEncoder counts it.
//
// Pointers held in frames stay valid: only the innermost open container grows,
// and every ancestor element it lives in is left untouched until it closes.
class PropDecoder {
 public:
  static PropDecoder for_props(Props* out) { return PropDecoder(FrameKind::RootProps, out); }
  static PropDecoder for_value(PropValue* out) { return PropDecoder(FrameKind::RootValue, out); }

  Status run(std::string_view bytes) {
    size_t offset = 0;
    bool ok = false;
    try {
      ok = msgpack::parse(bytes.data(), bytes.size(), offset, *this);
    } catch (const std::exception& e) {
      return fail(EngineError::from_decode_error(e.what()));
    }
    if (!ok) return fail(EngineError::from_decode_error(error_.empty() ? "parse error" : error_));
    return {};
  }

  // ---- msgpack visitor interface ----
  bool visit_nil() {
    const Slot slot = current_slot();
    if (!check_depth(slot)) return false;
    if (slot.kind == SlotKind::Payload && slot.variant == NULL_VARIANT) {
      slot.value->v.emplace<Null>();
      return true;
    }
    return type_error("nil", slot);
  }
  bool visit_boolean(bool b) {
    const Slot slot = current_slot();
    if (!check_depth(slot)) return false;
    if (slot.kind == SlotKind::Payload && slot.variant == 1) {
      slot.value->v.emplace<bool>(b);
      return true;
    }
    return type_error("boolean", slot);
  }
  bool visit_positive_integer(uint64_t x) {
    const Slot slot = current_slot();
    if (!check_depth(slot)) return false;
    switch (slot.kind) {
      case SlotKind::Tagged:
        return unit_variant(x < VARIANT_COUNT ? static_cast<int>(x) : -1, slot);
      case SlotKind::VariantId:
        if (x >= VARIANT_COUNT) return error("unknown variant index " + std::to_string(x) + ", expected 0 to 8");
        top().variant = static_cast<int8_t>(x);
        return true;
      case SlotKind::Payload:
        if (slot.variant == 2) {
          if (x > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return error("integer " + std::to_string(x) + " out of range for Int");
          }
          slot.value->v.emplace<int64_t>(static_cast<int64_t>(x));
          return true;
        }
        if (slot.variant == 3) {
          slot.value->v.emplace<uint64_t>(x);
          return true;
        }
        break;
      case SlotKind::Byte:
        if (x > 0xff) return error("integer " + std::to_string(x) + " out of range for a byte");
        slot.bytes->push_back(static_cast<uint8_t>(x));
        return true;
      default:
        break;
    }
    return type_error("integer", slot);
  }
  bool visit_negative_integer(int64_t x) {
    const Slot slot = current_slot();
    if (!check_depth(slot)) return false;
    if (slot.kind == SlotKind::Payload && slot.variant == 2) {
      slot.value->v.emplace<int64_t>(x);
      return true;
    }
    return type_error("negative integer", slot);
  }
  bool visit_float32(float x) { return visit_float64(x); }
  bool visit_float64(double x) {
    const Slot slot = current_slot();
    if (!check_depth(slot)) return false;
    if (slot.kind == SlotKind::Payload && slot.variant == 4) {
      slot.value->v.emplace<double>(x);
      return true;
    }
    return type_error("float", slot);
  }
  bool visit_str(const char* data, uint32_t size) {
    const Slot slot = current_slot();
    if (!check_depth(slot)) return false;
    const std::string_view s(data, size);
    switch (slot.kind) {
      case SlotKind::Tagged:
        return unit_variant(variant_by_name(s), slot);
      case SlotKind::VariantId: {
        const int variant = variant_by_name(s);
        if (variant < 0) return error("unknown variant name");
        top().variant = static_cast<int8_t>(variant);
        return true;
      }
      case SlotKind::MapKey:
        if (!is_valid_utf8(s)) return error("invalid UTF-8 in map key");
        slot.name->assign(s);
        return true;
      case SlotKind::Payload:
        if (slot.variant != 5) break;
        if (!is_valid_utf8(s)) return error("invalid UTF-8 in String");
        slot.value->v.emplace<std::string>(s);
        return true;
      default:
        break;
    }
    return type_error("string", slot);
  }
  bool visit_bin(const char* data, uint32_t size) {
    const Slot slot = current_slot();
    if (!check_depth(slot)) return false;
    if (slot.kind == SlotKind::Payload && slot.variant == 6) {
      const auto* p = reinterpret_cast<const uint8_t*>(data);
      slot.value->v.emplace<Bytes>(p, p + size);
      return true;
    }
    return type_error("bin", slot);
  }
  bool visit_ext(const char*, uint32_t) { return type_error("ext", current_slot()); }

  bool start_array(uint32_t count) {
    const Slot slot = current_slot();
    if (!check_depth(slot)) return false;
    if (slot.kind == SlotKind::Payload && slot.variant == 6) {
      Bytes& bytes = slot.value->v.emplace<Bytes>();
      bytes.reserve(std::min<uint32_t>(count, MAX_RESERVE_BYTES));
      frames_.push_back(Frame{FrameKind::Bytes, slot.depth, &bytes});
      return true;
    }
    if (slot.kind == SlotKind::Payload && slot.variant == 7) {
      PropArray& items = slot.value->v.emplace<PropArray>();
      items.reserve(std::min<uint32_t>(count, MAX_RESERVE_ITEMS));
      frames_.push_back(Frame{FrameKind::Array, slot.depth, &items});
      return true;
    }
    return type_error("array", slot);
  }
  bool start_array_item() {
    if (top().kind == FrameKind::Array) static_cast<PropArray*>(top().target)->emplace_back();
    return true;
  }
  bool end_array_item() { return true; }
  bool end_array() {
    frames_.pop_back();
    return true;
  }

  bool start_map(uint32_t count) {
    const Slot slot = current_slot();
    if (!check_depth(slot)) return false;
    switch (slot.kind) {
      case SlotKind::PropsRoot:
        slot.map->reserve(std::min<uint32_t>(count, MAX_RESERVE_ITEMS));
        frames_.push_back(Frame{FrameKind::Map, 1, slot.map});
        return true;
      case SlotKind::Tagged:
        if (count != 1) {
          return error("invalid length " + std::to_string(count) + ", expected a map of one variant");
        }
        frames_.push_back(Frame{FrameKind::TagMap, slot.depth, slot.value});
        return true;
      case SlotKind::Payload:
        if (slot.variant != 8) break;
        {
          PropMap& map = slot.value->v.emplace<PropMap>();
          map.reserve(std::min<uint32_t>(count, MAX_RESERVE_ITEMS));
          frames_.push_back(Frame{FrameKind::Map, slot.depth, &map});
        }
        return true;
      default:
        break;
    }
    return type_error("map", slot);
  }
  bool start_map_key() {
    Frame& frame = top();
    frame.at_value = false;
    if (frame.kind == FrameKind::Map) static_cast<PropMap*>(frame.target)->emplace_back();
    return true;
  }
  bool end_map_key() { return true; }
  bool start_map_value() {
    top().at_value = true;
    return true;
  }
  bool end_map_value() { return true; }
  bool end_map() {
    if (top().kind == FrameKind::Map) sort_entries(*static_cast<PropMap*>(top().target));
    frames_.pop_back();
    return true;
  }

  void parse_error(size_t, size_t) { set_error("parse error"); }
  void insufficient_bytes(size_t, size_t) { set_error("insufficient bytes"); }
  bool referenced() const { return false; }
  void set_referenced(bool) {}

 private:
  // Bounds on reservations taken from untrusted element counts.
  static constexpr uint32_t MAX_RESERVE_BYTES = 4096;
  static constexpr uint32_t MAX_RESERVE_ITEMS = 64;

  enum class FrameKind : uint8_t { RootValue, RootProps, TagMap, Array, Map, Bytes };
  struct Frame {
    FrameKind kind;
    uint32_t depth;  // depth of the PropValue this frame builds (a Props map: 1)
    void* target;    // PropValue* (RootValue, TagMap), Props*, PropArray*, PropMap*, Bytes*
    bool at_value = false;  // TagMap, Map: between a key and its value
    int8_t variant = -1;    // TagMap: the variant once its identifier is read
  };

  // What the next msgpack item is read as.
  enum class SlotKind : uint8_t { Tagged, PropsRoot, VariantId, Payload, MapKey, Byte };
  struct Slot {
    SlotKind kind;
    uint32_t depth = 0;          // Tagged, Payload
    int variant = -1;            // Payload
    PropValue* value = nullptr;  // Tagged, Payload
    PropMap* map = nullptr;      // PropsRoot
    std::string* name = nullptr;  // MapKey
    Bytes* bytes = nullptr;       // Byte
  };

  PropDecoder(FrameKind root, void* target) {
    frames_.reserve(64);
    frames_.push_back(Frame{root, 1, target});
  }

  Frame& top() { return frames_.back(); }

  Slot current_slot() {
    Frame& f = frames_.back();
    switch (f.kind) {
      case FrameKind::RootValue:
        return Slot{.kind = SlotKind::Tagged, .depth = 1, .value = static_cast<PropValue*>(f.target)};
      case FrameKind::RootProps:
        return Slot{.kind = SlotKind::PropsRoot, .map = static_cast<PropMap*>(f.target)};
      case FrameKind::TagMap:
        if (!f.at_value) return Slot{.kind = SlotKind::VariantId};
        return Slot{.kind = SlotKind::Payload, .depth = f.depth, .variant = f.variant,
                    .value = static_cast<PropValue*>(f.target)};
      case FrameKind::Array:
        return Slot{.kind = SlotKind::Tagged, .depth = f.depth + 1,
                    .value = &static_cast<PropArray*>(f.target)->back()};
      case FrameKind::Map: {
        PropEntry& entry = static_cast<PropMap*>(f.target)->back();
        if (!f.at_value) return Slot{.kind = SlotKind::MapKey, .name = &entry.name};
        return Slot{.kind = SlotKind::Tagged, .depth = f.depth + 1, .value = &entry.value};
      }
      case FrameKind::Bytes:
        return Slot{.kind = SlotKind::Byte, .bytes = static_cast<Bytes*>(f.target)};
    }
    return Slot{.kind = SlotKind::Byte};  // unreachable
  }

  // A value sits at its slot's depth; one deeper than the limit is refused
  // before anything of it is built.
  bool check_depth(const Slot& slot) {
    if (slot.kind == SlotKind::Tagged && slot.depth > MSGPACK_DEPTH_LIMIT) return error(DEPTH_LIMIT_MESSAGE);
    return true;
  }

  // A bare variant identifier: only Null has no payload.
  bool unit_variant(int variant, const Slot& slot) {
    if (variant == NULL_VARIANT) {
      slot.value->v.emplace<Null>();
      return true;
    }
    if (variant < 0) return error("unknown variant");
    return error("variant " + std::string(VARIANT_NAMES[variant]) + " requires a value");
  }

  static int variant_by_name(std::string_view name) {
    for (int i = 0; i < VARIANT_COUNT; ++i) {
      if (VARIANT_NAMES[i] == name) return i;
    }
    return -1;
  }

  bool type_error(const char* found, const Slot& slot) {
    std::string expected;
    switch (slot.kind) {
      case SlotKind::Tagged: expected = "a variant name or a map of one variant"; break;
      case SlotKind::PropsRoot: expected = "a map"; break;
      case SlotKind::VariantId: expected = "a variant name or index"; break;
      case SlotKind::MapKey: expected = "a string key"; break;
      case SlotKind::Byte: expected = "a byte"; break;
      case SlotKind::Payload:
        expected = "the value of variant " + std::string(VARIANT_NAMES[slot.variant]);
        break;
    }
    return error("invalid type: " + std::string(found) + ", expected " + expected);
  }

  bool error(std::string message) {
    set_error(std::move(message));
    return false;
  }
  void set_error(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }

  std::vector<Frame> frames_;
  std::string error_;
};

// Decodes the form the encoder writes straight from the input, without the
// general parser's call per item: Bytes arrays in one loop over the raw
// bytes, text without a copy until it is stored. It accepts a subset of what
// PropDecoder accepts and builds the same value from it; on anything else
// (another form of a variant name or a byte, an integer form a payload does
// not take as it is, bin, invalid UTF-8, a nil outside Null, truncated input,
// nesting deeper than DEPTH_LIMIT) it gives up, and the caller decodes the
// input again with PropDecoder, which reports what it always has. Every read
// is checked against the end of the input. Recursion is bounded by
// DEPTH_LIMIT.
class StoredFormDecoder {
 public:
  explicit StoredFormDecoder(std::string_view bytes)
      : p_(reinterpret_cast<const uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

  // False: given up; `out` then holds a partial value, to be discarded.
  bool props(Props& out) { return map_body(out, 1); }
  bool value(PropValue& out) { return tagged(out, 1); }

 private:
  // Deeper values are left to PropDecoder, which needs no call stack for them.
  static constexpr uint32_t DEPTH_LIMIT = 64;
  static constexpr size_t MAX_RESERVE_ITEMS = 64;

  size_t remaining() const { return static_cast<size_t>(end_ - p_); }

  bool byte(uint8_t& b) {
    if (p_ == end_) return false;
    b = *p_++;
    return true;
  }

  // A big-endian unsigned integer of `width` bytes (1, 2, 4 or 8).
  bool big_endian(size_t width, uint64_t& x) {
    if (remaining() < width) return false;
    x = 0;
    for (size_t i = 0; i < width; ++i) x = (x << 8) | p_[i];
    p_ += width;
    return true;
  }

  // A str item of any width, pointing into the input.
  bool text(std::string_view& s) {
    uint8_t b;
    if (!byte(b)) return false;
    uint64_t len;
    if ((b & 0xe0) == 0xa0) {
      len = b & 0x1f;
    } else if (b >= 0xd9 && b <= 0xdb) {
      if (!big_endian(size_t{1} << (b - 0xd9), len)) return false;
    } else {
      return false;
    }
    if (remaining() < len) return false;
    s = std::string_view(reinterpret_cast<const char*>(p_), len);
    p_ += len;
    return true;
  }

  bool valid_text(std::string_view& s) { return text(s) && is_valid_utf8(s); }

  // An array or map header of any width; `fix` is the fixarray or fixmap
  // marker (0x90, 0x80), `wide` the 16-bit form's (0xdc, 0xde).
  bool length(uint8_t fix, uint8_t wide, uint32_t& n) {
    uint8_t b;
    if (!byte(b)) return false;
    if ((b & 0xf0) == fix) {
      n = b & 0x0f;
      return true;
    }
    uint64_t x;
    if (b == wide) {
      if (!big_endian(2, x)) return false;
    } else if (b == wide + 1) {
      if (!big_endian(4, x)) return false;
    } else {
      return false;
    }
    n = static_cast<uint32_t>(x);
    return true;
  }

  // A value in its tagged form: the bare name "Null", or a one-entry map from
  // a variant name to its payload.
  bool tagged(PropValue& out, uint32_t depth) {
    if (depth > DEPTH_LIMIT) return false;
    uint8_t b;
    if (!byte(b)) return false;
    if (b != 0x81) {
      --p_;
      std::string_view name;
      if (!text(name) || name != VARIANT_NAMES[NULL_VARIANT]) return false;
      out.v.emplace<Null>();
      return true;
    }
    std::string_view name;
    if (!text(name)) return false;
    for (int variant = 0; variant < VARIANT_COUNT; ++variant) {
      if (VARIANT_NAMES[variant] == name) return payload(variant, out, depth);
    }
    return false;
  }

  bool payload(int variant, PropValue& out, uint32_t depth) {
    switch (static_cast<PropKind>(variant)) {
      case PropKind::Null: {
        uint8_t b;
        if (!byte(b) || b != 0xc0) return false;
        out.v.emplace<Null>();
        return true;
      }
      case PropKind::Bool: {
        uint8_t b;
        if (!byte(b) || (b != 0xc2 && b != 0xc3)) return false;
        out.v.emplace<bool>(b == 0xc3);
        return true;
      }
      case PropKind::Int: return int_payload(out);
      case PropKind::UInt: {
        uint64_t x;
        if (!unsigned_int(x)) return false;
        out.v.emplace<uint64_t>(x);
        return true;
      }
      case PropKind::Float: return float_payload(out);
      case PropKind::String: {
        std::string_view s;
        if (!valid_text(s)) return false;
        out.v.emplace<std::string>(s);
        return true;
      }
      case PropKind::Bytes: return bytes_payload(out.v.emplace<Bytes>());
      case PropKind::Array: return array_payload(out.v.emplace<PropArray>(), depth);
      case PropKind::Map: return map_body(out.v.emplace<PropMap>(), depth);
    }
    return false;
  }

  // A positive fixint or cc, cd, ce, cf.
  bool unsigned_int(uint64_t& x) {
    uint8_t b;
    if (!byte(b)) return false;
    if (b < FIXINT_END) {
      x = b;
      return true;
    }
    if (b < UINT8_MARKER || b > 0xcf) return false;
    return big_endian(size_t{1} << (b - UINT8_MARKER), x);
  }

  // The unsigned forms up to the Int range, a negative fixint, or d0 to d3
  // (the general parser reads every signed form as a negative integer, which
  // Int takes as it is, whatever its sign).
  bool int_payload(PropValue& out) {
    if (p_ == end_) return false;
    const uint8_t b = *p_;
    if (b >= 0xe0) {
      ++p_;
      out.v.emplace<int64_t>(static_cast<int8_t>(b));
      return true;
    }
    if (b >= 0xd0 && b <= 0xd3) {
      ++p_;
      const size_t width = size_t{1} << (b - 0xd0);
      uint64_t x;
      if (!big_endian(width, x)) return false;
      const unsigned shift = static_cast<unsigned>(64 - 8 * width);
      out.v.emplace<int64_t>(static_cast<int64_t>(x << shift) >> shift);  // sign-extended
      return true;
    }
    uint64_t x;
    if (!unsigned_int(x) || x > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out.v.emplace<int64_t>(static_cast<int64_t>(x));
    return true;
  }

  // cb and a double, or ca and a float.
  bool float_payload(PropValue& out) {
    uint8_t b;
    if (!byte(b)) return false;
    uint64_t x;
    if (b == 0xcb) {
      if (!big_endian(8, x)) return false;
      out.v.emplace<double>(std::bit_cast<double>(x));
      return true;
    }
    if (b == 0xca) {
      if (!big_endian(4, x)) return false;
      out.v.emplace<double>(std::bit_cast<float>(static_cast<uint32_t>(x)));
      return true;
    }
    return false;
  }

  // An array of elements each a positive fixint or cc and a byte, in the
  // encoder's form (decode_byte_elements refuses any other, which is left to
  // the general decoder). Every element takes at least one input byte, which
  // bounds the allocation.
  bool bytes_payload(Bytes& out) {
    uint32_t count;
    if (!length(0x90, 0xdc, count) || count > remaining()) return false;
    out.resize(count);
    return decode_byte_elements(p_, end_, out.data(), count);
  }

  bool array_payload(PropArray& items, uint32_t depth) {
    uint32_t count;
    if (!length(0x90, 0xdc, count)) return false;
    items.reserve(std::min<size_t>({count, remaining(), MAX_RESERVE_ITEMS}));
    for (uint32_t i = 0; i < count; ++i) {
      if (!tagged(items.emplace_back(), depth + 1)) return false;
    }
    return true;
  }

  // A map of names to tagged values at depth + 1, sorted as the general
  // decoder sorts it; the Props root is depth 1.
  bool map_body(PropMap& map, uint32_t depth) {
    uint32_t count;
    if (!length(0x80, 0xde, count)) return false;
    map.reserve(std::min<size_t>({count, remaining(), MAX_RESERVE_ITEMS}));
    for (uint32_t i = 0; i < count; ++i) {
      PropEntry& entry = map.emplace_back();
      std::string_view name;
      if (!valid_text(name)) return false;
      entry.name.assign(name);
      if (!tagged(entry.value, depth + 1)) return false;
    }
    sort_entries(map);
    return true;
  }

  const uint8_t* p_;
  const uint8_t* const end_;
};

// Maps up to this size are sorted in place; std::stable_sort would allocate
// a scratch buffer for them.
constexpr size_t SMALL_MAP_SIZE = 16;

// Stable: an entry moves only past entries whose names are greater.
void insertion_sort_by_name(PropMap& entries) {
  for (size_t i = 1; i < entries.size(); ++i) {
    if (!(entries[i].name < entries[i - 1].name)) continue;
    PropEntry moving = std::move(entries[i]);
    size_t j = i;
    do {
      entries[j] = std::move(entries[j - 1]);
      --j;
    } while (j > 0 && moving.name < entries[j - 1].name);
    entries[j] = std::move(moving);
  }
}

// Sorts entries by name, byte-wise; of repeated names the last one stays.
void sort_entries(PropMap& entries) {
  const auto by_name = [](const PropEntry& a, const PropEntry& b) { return a.name < b.name; };
  if (std::adjacent_find(entries.begin(), entries.end(), [](const PropEntry& a, const PropEntry& b) {
        return !(a.name < b.name);
      }) == entries.end()) {
    return;
  }
  if (entries.size() <= SMALL_MAP_SIZE) {
    insertion_sort_by_name(entries);
  } else {
    std::stable_sort(entries.begin(), entries.end(), by_name);
  }
  size_t kept = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].name == entries[i].name) continue;
    if (kept != i) entries[kept] = std::move(entries[i]);
    ++kept;
  }
  entries.resize(kept);
}

}  // namespace

// ---- Equality ------------------------------------------------------------------

bool PropValue::eq(const PropValue& other) const {
  if (v.index() != other.v.index()) return false;
  switch (kind()) {
    case PropKind::Null: return true;
    case PropKind::Bool: return std::get<bool>(v) == std::get<bool>(other.v);
    case PropKind::Int: return std::get<int64_t>(v) == std::get<int64_t>(other.v);
    case PropKind::UInt: return std::get<uint64_t>(v) == std::get<uint64_t>(other.v);
    case PropKind::Float: return std::get<double>(v) == std::get<double>(other.v);
    case PropKind::String: return std::get<std::string>(v) == std::get<std::string>(other.v);
    case PropKind::Bytes: return std::get<Bytes>(v) == std::get<Bytes>(other.v);
    case PropKind::Array: return prop_values_eq(std::get<PropArray>(v), std::get<PropArray>(other.v));
    case PropKind::Map: return props_eq(std::get<PropMap>(v), std::get<PropMap>(other.v));
  }
  return false;
}

bool prop_values_eq(const PropArray& a, const PropArray& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a[i].eq(b[i])) return false;
  }
  return true;
}

bool props_eq(const Props& a, const Props& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || !a[i].value.eq(b[i].value)) return false;
  }
  return true;
}

// ---- Maps ----------------------------------------------------------------------

Props make_props(std::vector<PropEntry> entries) {
  sort_entries(entries);
  return entries;
}

void props_set(Props& props, std::string name, PropValue value) {
  auto it = std::lower_bound(props.begin(), props.end(), name,
                             [](const PropEntry& e, const std::string& n) { return e.name < n; });
  if (it != props.end() && it->name == name) {
    it->value = std::move(value);
    return;
  }
  props.insert(it, PropEntry{std::move(name), std::move(value)});
}

const PropValue* props_find(const Props& props, std::string_view name) {
  auto it = std::lower_bound(props.begin(), props.end(), name,
                             [](const PropEntry& e, std::string_view n) { return std::string_view(e.name) < n; });
  if (it != props.end() && it->name == name) return &it->value;
  return nullptr;
}

// Iterative, so that any caller's value, however deep, can be measured.
uint32_t prop_value_depth(const PropValue& value) {
  struct Pending {
    const PropValue* value;
    uint32_t depth;
  };
  std::vector<Pending> pending{{&value, 1}};
  uint32_t deepest = 0;
  while (!pending.empty()) {
    const Pending p = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, p.depth);
    if (const auto* items = std::get_if<PropArray>(&p.value->v)) {
      for (const PropValue& item : *items) pending.push_back({&item, p.depth + 1});
    } else if (const auto* map = std::get_if<PropMap>(&p.value->v)) {
      for (const PropEntry& entry : *map) pending.push_back({&entry.value, p.depth + 1});
    }
  }
  return deepest;
}

// ---- Encoding ------------------------------------------------------------------

Status encode_props(const Props& props, std::string& out) {
  StringSink sink(out);
  ValueEncoder<StringSink> encoder(sink, true);
  const bool encoded = encoder.encode_props(props);
  sink.flush();
  if (!encoded) return fail(EngineError::from_record_encode_error(encoder.error()));
  return {};
}

Status encode_value(const PropValue& value, std::string& out) {
  StringSink sink(out);
  ValueEncoder<StringSink> encoder(sink, true);
  const bool encoded = encoder.encode_value(value, 1);
  sink.flush();
  if (!encoded) return fail(EngineError::from_record_encode_error(encoder.error()));
  return {};
}

Result<uint64_t> encoded_props_size(const Props& props) {
  CountingSink sink;
  ValueEncoder<CountingSink> encoder(sink, true);
  if (!encoder.encode_props(props)) return fail(EngineError::from_record_encode_error(encoder.error()));
  return sink.count();
}

uint64_t encoded_entry_size(const PropEntry& entry) {
  CountingSink sink;
  ValueEncoder<CountingSink> encoder(sink, false);
  (void)encoder.encode_entry(entry);  // a refused value counts as far as it got
  return sink.count();
}

// ---- Decoding ------------------------------------------------------------------

Result<Props> decode_props(std::string_view bytes) {
  {
    Props props;
    if (StoredFormDecoder(bytes).props(props)) return props;
  }
  return decode_props_general(bytes);
}

Result<PropValue> decode_value(std::string_view bytes) {
  {
    PropValue value;
    if (StoredFormDecoder(bytes).value(value)) return value;
  }
  return decode_value_general(bytes);
}

Result<Props> decode_props_general(std::string_view bytes) {
  Props props;
  PropDecoder decoder = PropDecoder::for_props(&props);
  QM_RETURN_IF_ERROR(decoder.run(bytes));
  return props;
}

Result<PropValue> decode_value_general(std::string_view bytes) {
  PropValue value;
  PropDecoder decoder = PropDecoder::for_value(&value);
  QM_RETURN_IF_ERROR(decoder.run(bytes));
  return value;
}

// ---- Hashes --------------------------------------------------------------------

uint64_t fnv1a64(std::string_view bytes) {
  FnvSink sink;
  sink.write(bytes.data(), bytes.size());
  return sink.hash();
}

// A root value is never too deep itself, so only its payload is encoded,
// from the state its tag leaves.
uint64_t PropValue::value_hash() const {
  FnvSink sink(TAG_HASHES[v.index()]);
  ValueEncoder<FnvSink> encoder(sink, false);
  if (!encoder.encode_payload(*this, 1)) throw BrokenInvariant("PropValue must be serializable");
  return sink.hash();
}

// The encoder tests the depth before descending into a value, so a value
// beyond the limit is refused before any part of it deeper than the limit is
// visited.
Result<uint64_t> checked_value_hash(const PropValue& value) {
  FnvSink sink;
  ValueEncoder<FnvSink> encoder(sink, false);
  if (!encoder.encode_value(value, 1)) return fail(EngineError::serialization(encoder.error()));
  return sink.hash();
}

}  // namespace quillmere
