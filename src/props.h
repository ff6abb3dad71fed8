// PropValue: one property value (a tree of nine variants), Props: a property
// map ordered by name, their MessagePack byte form and their hashes.
//
// The byte form is stored (WAL, nodes.dat, edges.dat) and hashed into the
// property indexes, so it must never change: the externally tagged form,
// integers in their shortest form, floats always as 64-bit (cb), Bytes as an
// array of small integers (whose loops are in byte_array_coding.h), map keys
// in ascending byte order.
//
// Thread-safety: plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.h"

namespace quillmere {

constexpr uint32_t MSGPACK_DEPTH_LIMIT = 1024;
constexpr uint64_t FNV64_OFFSET_BASIS = 0xcbf29ce484222325ULL;
constexpr uint64_t FNV64_PRIME = 0x100000001b3ULL;

struct PropValue;
struct PropEntry;

struct Null {
  bool operator==(const Null&) const = default;
};
using Bytes = std::vector<uint8_t>;
using PropArray = std::vector<PropValue>;
// A map of entries sorted by name (byte-wise), names unique.
using PropMap = std::vector<PropEntry>;
using Props = PropMap;

// Variant order is the stored variant index (0 to 8).
using PropVariant = std::variant<Null, bool, int64_t, uint64_t, double, std::string, Bytes, PropArray, PropMap>;

enum class PropKind : uint8_t { Null, Bool, Int, UInt, Float, String, Bytes, Array, Map };

struct PropValue {
  PropVariant v;

  // The bodies that build a PropVariant follow PropEntry: they need it
  // complete (clang instantiates the variant's constexpr members eagerly).
  PropValue();
  template <class T>
    requires std::is_constructible_v<PropVariant, T&&> && (!std::is_same_v<std::decay_t<T>, PropValue>)
  PropValue(T&& x) : v(std::forward<T>(x)) {}

  static PropValue make_int(int64_t x);
  static PropValue make_uint(uint64_t x);
  static PropValue make_float(double x);
  static PropValue make_string(std::string s);

  PropKind kind() const { return static_cast<PropKind>(v.index()); }

  // Structural equality: same variant and equal payload; floats by IEEE
  // equality (NaN != NaN, 0.0 == -0.0); Int(5) != UInt(5).
  bool eq(const PropValue& other) const;
  bool operator==(const PropValue& other) const { return eq(other); }

  // fnv1a64 of the value's MessagePack encoding. A value nested deeper than
  // MSGPACK_DEPTH_LIMIT throws BrokenInvariant ("PropValue must be
  // serializable"); callers with unchecked values use checked_value_hash.
  uint64_t value_hash() const;
};

struct PropEntry {
  std::string name;
  PropValue value;
  bool operator==(const PropEntry& other) const { return name == other.name && value.eq(other.value); }
};

inline PropValue::PropValue() : v(Null{}) {}
inline PropValue PropValue::make_int(int64_t x) { return PropValue(PropVariant(std::in_place_index<2>, x)); }
inline PropValue PropValue::make_uint(uint64_t x) { return PropValue(PropVariant(std::in_place_index<3>, x)); }
inline PropValue PropValue::make_float(double x) { return PropValue(PropVariant(std::in_place_index<4>, x)); }
inline PropValue PropValue::make_string(std::string s) {
  return PropValue(PropVariant(std::in_place_index<5>, std::move(s)));
}

bool prop_values_eq(const PropArray& a, const PropArray& b);
bool props_eq(const Props& a, const Props& b);

// Sorts entries by name; of repeated names the last one wins.
Props make_props(std::vector<PropEntry> entries);
// Inserts or replaces one entry, keeping the map sorted.
void props_set(Props& props, std::string name, PropValue value);
// The value stored under `name`, or nullptr.
const PropValue* props_find(const Props& props, std::string_view name);

// Nesting depth as the coder counts it (a scalar is 1, each Array or Map level
// adds one); used to reject values the coder would refuse. A Props map counts
// as one level above its values, like a Map value: encode_props accepts values
// of depth up to MSGPACK_DEPTH_LIMIT - 1, encode_value up to the limit itself.
uint32_t prop_value_depth(const PropValue& value);

// Appends the MessagePack form. Fails (Serialization) when nesting exceeds
// MSGPACK_DEPTH_LIMIT ("depth limit exceeded") or a name or String is not
// valid UTF-8 ("invalid UTF-8 in string"), which the decoder would refuse;
// `out` then holds a partial encoding after its original bytes.
Status encode_props(const Props& props, std::string& out);
Status encode_value(const PropValue& value, std::string& out);
// Length of encode_props' output without building it.
Result<uint64_t> encoded_props_size(const Props& props);
// Length of one entry of encode_props' output, its name then its value,
// without building it. Never fails: text is not checked, and a value nested
// too deep to encode counts what the encoder writes before refusing it.
uint64_t encoded_entry_size(const PropEntry& entry);

// Decodes one MessagePack map into Props. Bytes after the map are ignored.
// Fails with Serialization carrying the library's or our message. The form
// the encoder writes is decoded directly; any other input the general
// decoder below takes, with the same result.
Result<Props> decode_props(std::string_view bytes);
Result<PropValue> decode_value(std::string_view bytes);
// The same decoders through the MessagePack parser alone, whatever the form:
// what decode_props and decode_value must agree with (tests and fuzzers
// compare them).
Result<Props> decode_props_general(std::string_view bytes);
Result<PropValue> decode_value_general(std::string_view bytes);

uint64_t fnv1a64(std::string_view bytes);
// value_hash for a caller's query value: Serialization when too deep.
Result<uint64_t> checked_value_hash(const PropValue& value);

}  // namespace quillmere
