#include "props.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <limits>
#include <random>
#include <string>
#include <utility>

#include "byte_array_coding.h"
#include "support/bytes.h"
#include "support/stored_bytes.h"
#include "utf8.h"
#include "support/bytes_decodings.h"

namespace quillmere {
namespace {

using testing::hex;
using testing::reference_bytes_value;
using testing::unhex;

std::string encoded(const PropValue& value) {
  std::string out;
  EXPECT_TRUE(encode_value(value, out).has_value());
  return hex(out);
}

// `value` wrapped in one more Array (moved, never copied: an initializer list
// would copy the whole tree).
PropValue wrap_in_array(PropValue value) {
  PropArray items;
  items.push_back(std::move(value));
  return PropValue(std::move(items));
}

// A value nested `depth` levels deep: Arrays around a Null.
PropValue nested_array(uint32_t depth) {
  PropValue value;
  for (uint32_t i = 1; i < depth; ++i) value = wrap_in_array(std::move(value));
  return value;
}

// Maps around an Int, each level keyed "k".
PropValue nested_map(uint32_t depth) {
  PropValue value = PropValue::make_int(7);
  for (uint32_t i = 1; i < depth; ++i) {
    PropMap map;
    map.push_back(PropEntry{"k", std::move(value)});
    value = PropValue(std::move(map));
  }
  return value;
}

struct EncodingCase {
  const char* label;
  PropValue value;
  std::string hex;
};

TEST(PropsEncoding, ValuesTakeTheStoredByteForm) {
  const std::string s31(31, 'x');
  const std::string s32(32, 'x');
  const std::vector<EncodingCase> cases = {
      {"null", PropValue(), "a44e756c6c"},
      {"true", PropValue(true), "81a4426f6f6cc3"},
      {"false", PropValue(false), "81a4426f6f6cc2"},
      {"int 5", PropValue::make_int(5), "81a3496e7405"},
      {"uint 5", PropValue::make_uint(5), "81a455496e7405"},
      {"int -1", PropValue::make_int(-1), "81a3496e74ff"},
      {"int -32", PropValue::make_int(-32), "81a3496e74e0"},
      {"int -33", PropValue::make_int(-33), "81a3496e74d0df"},
      {"int 127", PropValue::make_int(127), "81a3496e747f"},
      {"int 128", PropValue::make_int(128), "81a3496e74cc80"},
      {"int -32768", PropValue::make_int(-32768), "81a3496e74d18000"},
      {"int -32769", PropValue::make_int(-32769), "81a3496e74d2ffff7fff"},
      {"int -2^31-1", PropValue::make_int(-2147483649LL), "81a3496e74d3ffffffff7fffffff"},
      {"int 2^32", PropValue::make_int(1LL << 32), "81a3496e74cf0000000100000000"},
      {"uint 255", PropValue::make_uint(255), "81a455496e74ccff"},
      {"uint 65535", PropValue::make_uint(65535), "81a455496e74cdffff"},
      {"uint 2^32-1", PropValue::make_uint(0xffffffffULL), "81a455496e74ceffffffff"},
      {"uint max", PropValue::make_uint(std::numeric_limits<uint64_t>::max()),
       "81a455496e74cfffffffffffffffff"},
      {"float 1.0", PropValue::make_float(1.0), "81a5466c6f6174cb3ff0000000000000"},
      {"float 0.0", PropValue::make_float(0.0), "81a5466c6f6174cb0000000000000000"},
      {"float -2.5", PropValue::make_float(-2.5), "81a5466c6f6174cbc004000000000000"},
      {"string empty", PropValue::make_string(""), "81a6537472696e67a0"},
      {"string 31", PropValue::make_string(s31), "81a6537472696e67bf" + hex(s31)},
      {"string 32", PropValue::make_string(s32), "81a6537472696e67d920" + hex(s32)},
      {"bytes 00 ff", PropValue(Bytes{0x00, 0xff}), "81a5427974657392" "00ccff"},
      {"empty array", PropValue(PropArray{}), "81a5417272617990"},
      {"array", PropValue(PropArray{PropValue(), PropValue::make_int(1)}),
       "81a541727261799" "2a44e756c6c81a3496e7401"},
      {"empty map", PropValue(PropMap{}), "81a34d617080"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoded(c.value), c.hex) << c.label;
}

TEST(PropsEncoding, LongContainersUseWideHeaders) {
  const std::string s256(256, 'y');
  EXPECT_EQ(encoded(PropValue::make_string(s256)).substr(16, 6), "da0100");
  EXPECT_EQ(encoded(PropValue(Bytes(16, 0x01))).substr(14, 6), "dc0010");
  PropMap sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back({std::string(1, static_cast<char>('a' + i)), PropValue()});
  EXPECT_EQ(encoded(PropValue(sixteen)).substr(10, 6), "de0010");
}

TEST(PropsEncoding, MapsAreWrittenInKeyOrderWhateverTheInsertionOrder) {
  Props forward;
  props_set(forward, "a", PropValue::make_int(1));
  props_set(forward, "b", PropValue::make_int(2));
  props_set(forward, "ab", PropValue(true));
  Props backward;
  props_set(backward, "b", PropValue::make_int(2));
  props_set(backward, "ab", PropValue(true));
  props_set(backward, "a", PropValue::make_int(1));
  std::string one;
  std::string two;
  ASSERT_TRUE(encode_props(forward, one));
  ASSERT_TRUE(encode_props(backward, two));
  EXPECT_EQ(hex(one), "83a16181a3496e7401a26162" "81a4426f6f6cc3" "a16281a3496e7402");
  EXPECT_EQ(one, two);

  // Nested Map values built through make_props from unsorted entries.
  PropValue nested_one(make_props({{"z", PropValue()}, {"m", PropValue(forward)}}));
  PropValue nested_two(make_props({{"m", PropValue(backward)}, {"z", PropValue()}}));
  EXPECT_EQ(encoded(nested_one), encoded(nested_two));
  EXPECT_EQ(nested_one.value_hash(), nested_two.value_hash());
  EXPECT_EQ(encoded(nested_one),
            "81a34d617082a16d81a34d6170" "83a16181a3496e7401a2616281a4426f6f6cc3a16281a3496e7402" "a17aa44e756c6c");
}

TEST(PropsEncoding, EmptyPropsIsOneByteAndSizeMatches) {
  std::string out;
  ASSERT_TRUE(encode_props(Props{}, out));
  EXPECT_EQ(hex(out), "80");
  Props props = make_props({{"name", PropValue::make_string("ada")}, {"n", PropValue::make_float(2.0)}});
  out.clear();
  ASSERT_TRUE(encode_props(props, out));
  EXPECT_EQ(encoded_props_size(props).value(), out.size());
}

TEST(PropsMaps, MakePropsSortsBytewiseAndKeepsTheLastRepeat) {
  Props props = make_props({{"b", PropValue::make_int(1)},
                            {"\xc3\xa9", PropValue::make_int(2)},
                            {"a", PropValue::make_int(3)},
                            {"b", PropValue::make_int(4)},
                            {"aa", PropValue::make_int(5)}});
  ASSERT_EQ(props.size(), 4u);
  EXPECT_EQ(props[0].name, "a");
  EXPECT_EQ(props[1].name, "aa");
  EXPECT_EQ(props[2].name, "b");
  EXPECT_EQ(props[3].name, "\xc3\xa9");
  EXPECT_EQ(*props_find(props, "b"), PropValue::make_int(4));
  EXPECT_EQ(props_find(props, "c"), nullptr);
  props_set(props, "b", PropValue::make_int(9));
  EXPECT_EQ(*props_find(props, "b"), PropValue::make_int(9));
  EXPECT_EQ(props.size(), 4u);
}

TEST(PropsEquality, IsStructural) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(PropValue::make_int(5), PropValue::make_uint(5));
  EXPECT_NE(PropValue::make_int(1), PropValue::make_float(1.0));
  EXPECT_EQ(PropValue::make_float(0.0), PropValue::make_float(-0.0));
  PropValue nan_value = PropValue::make_float(nan);
  EXPECT_FALSE(nan_value.eq(nan_value));
  EXPECT_EQ(nan_value.value_hash(), PropValue::make_float(nan).value_hash());
  EXPECT_EQ(PropValue(PropArray{}), PropValue(PropArray{}));
  EXPECT_NE(PropValue(PropArray{PropValue()}), PropValue(PropArray{}));
  EXPECT_EQ(PropValue(Bytes{1, 2}), PropValue(Bytes{1, 2}));
  EXPECT_NE(PropValue(Bytes{1, 2}), PropValue(Bytes{1, 3}));
  EXPECT_NE(PropValue(PropMap{{"a", PropValue()}}), PropValue(PropMap{{"b", PropValue()}}));
  EXPECT_TRUE(props_eq(Props{{"a", PropValue::make_string("x")}}, Props{{"a", PropValue::make_string("x")}}));
}

TEST(PropsHash, KnownVectors) {
  EXPECT_EQ(fnv1a64(""), FNV64_OFFSET_BASIS);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(PropValue().value_hash(), 0xd319828579578946ULL);
  EXPECT_EQ(PropValue().value_hash(), fnv1a64(unhex("a44e756c6c")));
  EXPECT_EQ(PropValue::make_int(5).value_hash(), 0x736be9cdf62907b9ULL);
  EXPECT_EQ(PropValue::make_uint(5).value_hash(), 0x9771b801a975b4c7ULL);
  EXPECT_EQ(checked_value_hash(PropValue::make_int(5)).value(), 0x736be9cdf62907b9ULL);
}

TEST(PropsDepth, LimitHoldsInBothDirections) {
  for (auto make : {nested_array, nested_map}) {
    const PropValue at_limit = make(MSGPACK_DEPTH_LIMIT);
    EXPECT_EQ(prop_value_depth(at_limit), MSGPACK_DEPTH_LIMIT);
    std::string bytes;
    ASSERT_TRUE(encode_value(at_limit, bytes));
    auto decoded = decode_value(bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, at_limit);

    // One level more: the encoder refuses it...
    const PropValue too_deep = wrap_in_array(make(MSGPACK_DEPTH_LIMIT));
    std::string refused;
    auto status = encode_value(too_deep, refused);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().kind(), ErrorKind::Serialization);
    EXPECT_EQ(status.error().message(), "depth limit exceeded");
    EXPECT_THROW(too_deep.value_hash(), BrokenInvariant);
    auto checked = checked_value_hash(too_deep);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind(), ErrorKind::Serialization);

    // ... and the decoder refuses the same bytes built by hand.
    std::string deeper = unhex("81a5417272617991") + bytes;
    auto failed = decode_value(deeper);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), ErrorKind::Serialization);
    EXPECT_EQ(failed.error().message(), "depth limit exceeded");
  }
}

TEST(PropsDepth, PropsMapCountsAsOneLevel) {
  Props ok{{"p", nested_array(MSGPACK_DEPTH_LIMIT - 1)}};
  std::string bytes;
  ASSERT_TRUE(encode_props(ok, bytes));
  auto decoded = decode_props(bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_TRUE(props_eq(*decoded, ok));

  Props too_deep{{"p", nested_array(MSGPACK_DEPTH_LIMIT)}};
  std::string refused;
  EXPECT_FALSE(encode_props(too_deep, refused).has_value());
  EXPECT_FALSE(encoded_props_size(too_deep).has_value());
  // The value itself is within the limit: hashing it is fine.
  EXPECT_TRUE(checked_value_hash(too_deep[0].value).has_value());

  std::string value_bytes;
  ASSERT_TRUE(encode_value(too_deep[0].value, value_bytes));
  auto failed = decode_props(unhex("81a170") + value_bytes);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "depth limit exceeded");
}

TEST(PropsDepth, CheckedHashRefusesAVeryDeepQueryValue) {
  PropValue very_deep = nested_array(5000);
  EXPECT_EQ(prop_value_depth(very_deep), 5000u);
  auto checked = checked_value_hash(very_deep);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().kind(), ErrorKind::Serialization);
  EXPECT_EQ(checked.error().message(), "depth limit exceeded");
  // Tear the value down level by level rather than by recursive destruction.
  while (auto* items = std::get_if<PropArray>(&very_deep.v)) {
    PropValue inner = std::move(items->front());
    very_deep = std::move(inner);
  }
}

TEST(PropsDecoding, RoundTripsEveryVariant) {
  Props props = make_props({
      {"null", PropValue()},
      {"bool", PropValue(true)},
      {"int", PropValue::make_int(std::numeric_limits<int64_t>::min())},
      {"uint", PropValue::make_uint(std::numeric_limits<uint64_t>::max())},
      {"float", PropValue::make_float(-1.5e300)},
      {"string", PropValue::make_string("h\xc3\xa9llo")},
      {"bytes", PropValue(Bytes{0, 127, 128, 255})},
      {"array", PropValue(PropArray{PropValue::make_int(-7), PropValue(Bytes{})})},
      {"map", PropValue(make_props({{"y", PropValue(false)}, {"x", PropValue::make_uint(300)}}))},
  });
  std::string bytes;
  ASSERT_TRUE(encode_props(props, bytes));
  bytes += "trailing bytes are ignored";
  auto decoded = decode_props(bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_TRUE(props_eq(*decoded, props));
}

TEST(PropsDecoding, AcceptsTolerableForms) {
  struct Case {
    const char* hex;
    PropValue expected;
  };
  const std::vector<Case> cases = {
      {"00", PropValue()},                                   // Null by index
      {"8100c0", PropValue()},                               // {0: nil}
      {"8102d0fb", PropValue::make_int(-5)},                 // Int by index, int8 form
      {"81a3496e74cd0005", PropValue::make_int(5)},          // Int in a wider form
      {"8103cf0000000000000005", PropValue::make_uint(5)},   // UInt by index, uint64 form
      {"81a5466c6f6174ca3f800000", PropValue::make_float(1.0)},  // float32
      {"81a54279746573c4020102", PropValue(Bytes{1, 2})},    // bin
      {"8108" "82a16281a3496e7401a16181a3496e7402",          // unsorted map keys
       PropValue(make_props({{"a", PropValue::make_int(2)}, {"b", PropValue::make_int(1)}}))},
      {"8108" "82a16181a3496e7401a16181a3496e7402",          // repeated key: last wins
       PropValue(make_props({{"a", PropValue::make_int(2)}}))},
  };
  for (const auto& c : cases) {
    auto decoded = decode_value(unhex(c.hex));
    ASSERT_TRUE(decoded.has_value()) << c.hex << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, c.expected) << c.hex;
  }
}

TEST(PropsDecoding, RejectsMalformedInput) {
  const std::vector<const char*> bad_values = {
      "",                          // nothing
      "09",                        // variant index 9
      "8109c0",                    // {9: nil}
      "01",                        // Bool without a value
      "a4426f6f6c",                // "Bool" alone
      "a54e756c6c73",              // unknown name
      "81a3496e74cf8000000000000000",  // Int above i64
      "81a455496e74ff",            // negative UInt
      "81a3496e74c3",              // Int holding a bool
      "82a44e756c6cc0a44e756c6cc0",  // two-entry tag map
      "81a6537472696e67a2c328",    // invalid UTF-8 in a String
      "81a54279746573" "91cd0100",  // byte above 255
      "81a54279746573" "9191",      // nested array in Bytes
      "81a34d6170" "8101c0",        // non-string map key
      "81a34d6170" "81a2c328a44e756c6c",  // invalid UTF-8 key
      "c1",                        // reserved byte
      "81a5417272617993c0",        // truncated array
      "d4",                        // truncated ext
      "d401ff",                    // ext
      "81a5417272617991",          // array missing its element
  };
  for (const char* h : bad_values) {
    auto decoded = decode_value(unhex(h));
    ASSERT_FALSE(decoded.has_value()) << h;
    EXPECT_EQ(decoded.error().kind(), ErrorKind::Serialization) << h;
    EXPECT_FALSE(decoded.error().message().empty()) << h;
  }
  for (const char* h : {"", "a44e756c6c", "90", "c0", "81", "8100c0"}) {
    EXPECT_FALSE(decode_props(unhex(h)).has_value()) << h;
  }
}

TEST(PropsDecoding, HugeCountsInShortInputFailWithoutLargeAllocations) {
  // array32 / map32 headers claiming 2^32-1 elements with no data.
  EXPECT_FALSE(decode_value(unhex("81a54172726179ddffffffff")).has_value());
  EXPECT_FALSE(decode_value(unhex("81a54279746573ddffffffff")).has_value());
  EXPECT_FALSE(decode_value(unhex("81a34d6170dfffffffff")).has_value());
  EXPECT_FALSE(decode_props(unhex("dfffffffff")).has_value());
  EXPECT_FALSE(decode_value(unhex("81a6537472696e67dbffffffff")).has_value());
  EXPECT_FALSE(decode_value(unhex("c9ffffffff01")).has_value());  // ext32 of maximal size
}

// ---- Bytes ---------------------------------------------------------------------------


Bytes byte_content(size_t n, const std::string& kind, std::mt19937_64& rng) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t r = static_cast<uint8_t>(rng());
    bytes[i] = kind == "ascii" ? (r & 0x7f) : kind == "high" ? (r | 0x80) : r;
  }
  return bytes;
}

// Encoding, size, hash and both decoders against the reference form, at every
// header length class and for every byte value.
TEST(PropsBytes, EveryLengthClassAndByteValueTakeTheReferenceForm) {
  std::mt19937_64 rng(0xb17e5);
  std::vector<std::pair<std::string, Bytes>> cases;
  Bytes every_value(256);
  for (int b = 0; b < 256; ++b) every_value[b] = static_cast<uint8_t>(b);
  cases.emplace_back("all 256 values", every_value);
  for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{255}, size_t{65535}, size_t{65536}}) {
    for (const char* kind : {"ascii", "high", "mixed"}) {
      cases.emplace_back(std::to_string(n) + " " + kind, byte_content(n, kind, rng));
    }
  }
  for (const auto& [label, bytes] : cases) {
    const PropValue value(bytes);
    const std::string reference = reference_bytes_value(bytes);
    std::string out = "before";
    ASSERT_TRUE(encode_value(value, out)) << label;
    EXPECT_TRUE(out == "before" + reference) << label;
    EXPECT_EQ(value.value_hash(), fnv1a64(reference)) << label;
    EXPECT_EQ(checked_value_hash(value).value(), fnv1a64(reference)) << label;

    const Props props = make_props({{"b", value}, {"n", PropValue::make_int(1)}});
    const std::string props_reference = "\x82\xa1" "b" + reference + "\xa1" "n" "\x81\xa3" "Int" "\x01";
    std::string props_out;
    ASSERT_TRUE(encode_props(props, props_out)) << label;
    EXPECT_TRUE(props_out == props_reference) << label;
    EXPECT_EQ(encoded_props_size(props).value(), props_reference.size()) << label;
    EXPECT_EQ(encoded_entry_size(props[0]), 2 + reference.size()) << label;

    for (const auto& decoded : {decode_value(reference), decode_value_general(reference)}) {
      ASSERT_TRUE(decoded.has_value()) << label << ": " << decoded.error().message();
      EXPECT_TRUE(*decoded == value) << label;
    }
    for (const auto& decoded : {decode_props(props_reference), decode_props_general(props_reference)}) {
      ASSERT_TRUE(decoded.has_value()) << label << ": " << decoded.error().message();
      EXPECT_TRUE(props_eq(*decoded, props)) << label;
    }
  }
}

TEST(PropsBytes, NestedInArraysAndMapsTakeTheReferenceForm) {
  const Bytes ascii = {'a', 'b', 0x00, 0x7f};
  const Bytes high = {0x80, 0xff, 0x01};
  Bytes long_bytes(300);
  for (size_t i = 0; i < long_bytes.size(); ++i) long_bytes[i] = static_cast<uint8_t>(i * 7);
  const PropValue value(make_props({
      {"a", PropValue(PropArray{PropValue(ascii), PropValue::make_int(-1), PropValue(Bytes{})})},
      {"m", PropValue(make_props({{"h", PropValue(high)}, {"l", PropValue(long_bytes)}}))},
  }));
  const std::string reference = std::string("\x81\xa3" "Map" "\x82") +
                                "\xa1" "a" "\x81\xa5" "Array" "\x93" + reference_bytes_value(ascii) +
                                "\x81\xa3" "Int" "\xff" + reference_bytes_value(Bytes{}) +
                                "\xa1" "m" "\x81\xa3" "Map" "\x82" "\xa1" "h" + reference_bytes_value(high) +
                                "\xa1" "l" + reference_bytes_value(long_bytes);
  std::string out;
  ASSERT_TRUE(encode_value(value, out));
  EXPECT_EQ(hex(out), hex(reference));
  EXPECT_EQ(value.value_hash(), fnv1a64(reference));
  for (const auto& decoded : {decode_value(reference), decode_value_general(reference)}) {
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_TRUE(*decoded == value);
  }
}

// Forms other than the encoder's that decoded before still decode, to the
// same value, and refused ones fail with the same message; both decoders
// agree on each.
TEST(PropsBytes, OtherFormsDecodeAsBefore) {
  const std::string tag = "81a54279746573";
  struct Case {
    std::string hex;
    std::optional<Bytes> expected;  // nullopt: refused with `message`
    std::string message;
  };
  const std::vector<Case> cases = {
      {tag + "93" "cc05" "cd0041" "ce000000ff", Bytes{5, 0x41, 0xff}, ""},    // wider unsigned forms
      {tag + "92" "cf00000000000000ff" "7f", Bytes{0xff, 0x7f}, ""},         // uint64 form
      {tag + "dc0002" "01cc80", Bytes{1, 0x80}, ""},                         // array16 for 2 elements
      {tag + "dd00000001" "cc90", Bytes{0x90}, ""},                          // array32 for 1
      {tag + "dc0000", Bytes{}, ""},
      {tag + "c4020102", Bytes{1, 2}, ""},                                  // bin8
      {tag + "c5000100", Bytes{0}, ""},                                     // bin16
      {tag + "c600000001ff", Bytes{0xff}, ""},                               // bin32
      {"8106" "92" "01" "cc80", Bytes{1, 0x80}, ""},                         // variant by index
      {"81d9054279746573" "91" "02", Bytes{2}, ""},                          // name as str8
      {tag + "91d005", std::nullopt, "invalid type: negative integer, expected a byte"},
      {tag + "92" "01" "ff", std::nullopt, "invalid type: negative integer, expected a byte"},
      {tag + "91cd0100", std::nullopt, "integer 256 out of range for a byte"},
      {tag + "91c0", std::nullopt, "invalid type: nil, expected a byte"},
      {tag + "9190", std::nullopt, "invalid type: array, expected a byte"},
      {tag + "92" "01", std::nullopt, "insufficient bytes"},
      {tag + "92" "01" "cc", std::nullopt, "insufficient bytes"},
      {tag + "91" "cc", std::nullopt, "insufficient bytes"},
      {tag + "dc00", std::nullopt, "insufficient bytes"},
      {tag + "a3616263", std::nullopt, "invalid type: string, expected the value of variant Bytes"},
  };
  for (const Case& c : cases) {
    const std::string input = unhex(c.hex);
    for (const auto& decoded : {decode_value(input), decode_value_general(input)}) {
      if (c.expected) {
        ASSERT_TRUE(decoded.has_value()) << c.hex << ": " << decoded.error().message();
        EXPECT_TRUE(*decoded == PropValue(*c.expected)) << c.hex;
      } else {
        ASSERT_FALSE(decoded.has_value()) << c.hex;
        EXPECT_EQ(decoded.error().kind(), ErrorKind::Serialization) << c.hex;
        EXPECT_EQ(decoded.error().message(), c.message) << c.hex;
      }
    }
  }
}

// ---- Bytes decoded a block at a time -------------------------------------------


// decode_value on a copy of `input` in a buffer of exactly its size, so that
// the address sanitizer catches a read past its end.
Result<PropValue> decode_value_exact(const std::string& input) {
  const std::unique_ptr<char[]> copy(new char[input.size()]);
  if (!input.empty()) std::memcpy(copy.get(), input.data(), input.size());
  return decode_value(std::string_view(copy.get(), input.size()));
}

// The direct decoder gives what the general one gives: the same value
// (compared by encoding) or the same message.
void expect_decoders_agree(const std::string& input, const std::string& label) {
  const auto direct = decode_value_exact(input);
  const auto general = decode_value_general(input);
  ASSERT_EQ(direct.has_value(), general.has_value()) << label << ": " << hex(input);
  if (!direct) {
    EXPECT_EQ(direct.error().message(), general.error().message()) << label << ": " << hex(input);
    return;
  }
  std::string a, b;
  ASSERT_TRUE(encode_value(*direct, a));
  ASSERT_TRUE(encode_value(*general, b));
  EXPECT_EQ(hex(a), hex(b)) << label << ": " << hex(input);
}

// Contents whose wide bytes fall at every offset of a word: `kind` as for
// byte_content, or "every value" (0, 1, ... 255 again and again) or "pairs"
// (a text byte then a wide one), each after `shift` text bytes.
Bytes shifted_content(size_t n, const std::string& kind, size_t shift, std::mt19937_64& rng) {
  Bytes bytes = kind == "every value" || kind == "pairs" ? Bytes(n) : byte_content(n, kind, rng);
  for (size_t i = 0; i < n; ++i) {
    if (kind == "every value") bytes[i] = static_cast<uint8_t>(i);
    if (kind == "pairs") bytes[i] = static_cast<uint8_t>(i % 2 == 0 ? rng() & 0x7f : rng() | 0x80);
    if (i < shift) bytes[i] = 'a';
  }
  return bytes;
}

TEST(PropsBytesWindows, EveryLengthAndAlignmentDecodesToTheValue) {
  std::mt19937_64 rng(0x3d1a);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 40; ++n) lengths.push_back(n);
  for (size_t n : {63, 64, 65, 71, 72, 127, 128, 129, 1000, 65535, 65536}) lengths.push_back(n);
  testing::for_each_bytes_decoding([&](const std::string& mode) {
    for (size_t n : lengths) {
      for (const char* kind : {"ascii", "high", "mixed", "every value", "pairs"}) {
        for (size_t shift = 0; shift < (n < 1000 ? 9 : 2); ++shift) {
          const Bytes bytes = shifted_content(n, kind, shift, rng);
          std::string input;
          ASSERT_TRUE(encode_value(PropValue(bytes), input));
          const std::string label = mode + " " + std::to_string(n) + " " + kind + " +" + std::to_string(shift);
          const auto decoded = decode_value_exact(input);
          ASSERT_TRUE(decoded.has_value()) << label << ": " << decoded.error().message();
          EXPECT_TRUE(*decoded == PropValue(bytes)) << label;
        }
      }
    }
  });
}

// Input cut at every length, so that the last element is cut in every way
// and at every offset of a word: refused with the general decoder's
// message, and nothing read past the end.
TEST(PropsBytesWindows, CutInputFailsLikeTheGeneralDecoder) {
  std::mt19937_64 rng(0xc07);
  testing::for_each_bytes_decoding([&](const std::string& mode) {
    for (size_t n : {70, 150, 1000}) {
      for (const char* kind : {"high", "mixed", "pairs"}) {
        std::string input;
        ASSERT_TRUE(encode_value(PropValue(shifted_content(n, kind, 0, rng)), input));
        for (size_t cut = 0; cut < input.size(); ++cut) {
          expect_decoders_agree(input.substr(0, cut), mode + " " + kind + " cut at " + std::to_string(cut));
        }
      }
    }
  });
}

// Random content changed at every position, in the ways that break the
// encoder's form or shift the elements: a marker other than cc, cc and a
// text byte, a marker more or less, a byte more or less. The direct decoder
// takes what it can and leaves the rest to the general one, with the same
// results.
TEST(PropsBytesWindows, ChangedElementsDecodeLikeTheGeneralDecoder) {
  std::mt19937_64 rng(0x7e57);
  const std::string tag = "\x81\xa5" "Bytes";
  testing::for_each_bytes_decoding([&](const std::string& mode) {
    for (size_t n : {90, 200}) {
      for (const char* kind : {"mixed", "high", "pairs"}) {
        std::string input;
        ASSERT_TRUE(encode_value(PropValue(shifted_content(n, kind, 0, rng)), input));
        const size_t elements_start = tag.size() + 3;  // after the tag and an array16 header
        for (size_t at = elements_start; at < input.size(); ++at) {
          const std::string label = mode + " " + kind + " " + std::to_string(n) + " at " + std::to_string(at);
          for (char replacement : {'\xcd', '\xcc', '\x05', '\x85', '\xff'}) {
            std::string changed = input;
            changed[at] = replacement;
            expect_decoders_agree(changed, label + " = " + hex(std::string(1, replacement)));
          }
          std::string removed = input;
          removed.erase(at, 1);
          expect_decoders_agree(removed, label + " removed");
          std::string inserted = input;
          inserted.insert(at, 1, '\xcc');
          expect_decoders_agree(inserted, label + " cc inserted");
        }
      }
    }
  });
}

// The other variants' tolerated forms, which the direct decoder must either
// decode as the parser does or leave to it.
TEST(PropsDecoding, DirectAndGeneralDecodersAgreeOnOtherForms) {
  const std::vector<std::string> inputs = {
      "81a3496e74d005",          // Int in int8 form, non-negative
      "81a3496e74d3ffffffffffffffff",
      "81a3496e74d1ff00",
      "81a3496e74cd0005",
      "81a3496e74cf7fffffffffffffff",
      "81a3496e74cf8000000000000000",  // above the Int range
      "81a455496e74d005",              // UInt in a signed form
      "81a455496e74cc05",
      "81a5466c6f6174ca3f800000",      // float32
      "81a5466c6f6174cb7ff8000000000001",
      "81a6537472696e67d903616263",    // short String in str8
      "81a6537472696e67da0001c3",      // truncated UTF-8
      "81a6537472696e67a2c328",        // invalid UTF-8
      "d9044e756c6c",                  // Null as str8
      "81a44e756c6cc0",                // {"Null": nil}
      "81a44e756c6cc2",
      "81a34d6170de0001a16181a3496e7401",  // map16 of one entry
      "81a34d6170" "82a16281a3496e7401a16181a3496e7402",
      "81a5417272617990",
      "81a54172726179dc0001a44e756c6c",
      "81a5417272617991",
      "81a54279746573ddffffffff",
      "81a4426f6f6c",
  };
  for (const std::string& h : inputs) {
    const std::string input = unhex(h);
    const auto direct = decode_value(input);
    const auto general = decode_value_general(input);
    ASSERT_EQ(direct.has_value(), general.has_value()) << h;
    if (direct) {
      std::string a, b;
      ASSERT_TRUE(encode_value(*direct, a));
      ASSERT_TRUE(encode_value(*general, b));
      EXPECT_EQ(hex(a), hex(b)) << h;
    } else {
      EXPECT_EQ(direct.error().message(), general.error().message()) << h;
    }
  }
}

// Random values with Bytes among every variant, encoded, then mutated or cut:
// decode_props and decode_value give what the general decoders give, the
// same value (compared by encoding: NaN != NaN) or the same error, with each
// way of decoding Bytes in turn. Some Bytes are long enough to be read a
// block at a time.
TEST(PropsDecoding, DirectDecoderAgreesWithTheGeneralOneOnRandomInput) {
  std::mt19937_64 rng(0xd1ec7);
  std::function<PropValue(int)> random_value = [&](int depth) -> PropValue {
    switch (rng() % (depth < 3 ? 10 : 8)) {
      case 0: return PropValue();
      case 1: return PropValue(rng() % 2 == 0);
      case 2: return PropValue::make_int(static_cast<int64_t>(rng()) >> (rng() % 64));
      case 3: return PropValue::make_uint(rng() >> (rng() % 64));
      case 4: return PropValue::make_float(std::bit_cast<double>(rng()));
      case 5: return PropValue::make_string(std::string(rng() % 40, static_cast<char>('a' + rng() % 26)));
      case 6:
      case 7: return PropValue(byte_content(rng() % (rng() % 4 == 0 ? 300 : 70), rng() % 2 ? "mixed" : "ascii", rng));
      case 8: {
        PropArray items;
        for (size_t i = rng() % 5; i > 0; --i) items.push_back(random_value(depth + 1));
        return PropValue(std::move(items));
      }
      default: {
        std::vector<PropEntry> entries;
        for (size_t i = rng() % 5; i > 0; --i) entries.push_back({std::string(1, 'a' + rng() % 8), random_value(depth + 1)});
        return PropValue(make_props(std::move(entries)));
      }
    }
  };
  const auto same = [](const auto& direct, const auto& general, const std::string& input, auto encode) {
    ASSERT_EQ(direct.has_value(), general.has_value()) << hex(input);
    if (!direct) {
      EXPECT_EQ(direct.error().message(), general.error().message()) << hex(input);
      return;
    }
    std::string a, b;
    ASSERT_TRUE(encode(*direct, a));
    ASSERT_TRUE(encode(*general, b));
    EXPECT_EQ(hex(a), hex(b)) << hex(input);
  };
  const auto encode_one = [](const PropValue& v, std::string& out) { return encode_value(v, out).has_value(); };
  const auto encode_map = [](const Props& p, std::string& out) { return encode_props(p, out).has_value(); };
  struct Restore {
    ~Restore() { use_bytes_decoding(BytesDecoding::Fastest); }
  } restore;
  const BytesDecoding ways[] = {BytesDecoding::Compress, BytesDecoding::BitExtract, BytesDecoding::Portable};
  for (int round = 0; round < 4000; ++round) {
    if (!use_bytes_decoding(ways[round % 3])) use_bytes_decoding(BytesDecoding::Portable);
    std::vector<PropEntry> entries;
    for (size_t i = 1 + rng() % 4; i > 0; --i) entries.push_back({"p" + std::to_string(rng() % 6), random_value(1)});
    std::string input;
    ASSERT_TRUE(encode_props(make_props(std::move(entries)), input));
    if (round % 4 != 0) {
      for (int f = 1 + static_cast<int>(rng() % 3); f > 0; --f) {
        input[rng() % input.size()] ^= static_cast<char>(1u << (rng() % 8));
      }
    }
    if (round % 3 == 0) input.resize(rng() % (input.size() + 1));
    same(decode_props(input), decode_props_general(input), input, encode_map);
    // The first value of the map on its own: skip the map header and name.
    const size_t start = std::min<size_t>(input.size(), 4);
    const std::string tail = input.substr(start);
    same(decode_value(tail), decode_value_general(tail), tail, encode_one);
  }
}

// Nesting beyond what the direct decoder takes is left to the general one,
// which counts depth and reports as before.
TEST(PropsDecoding, DeepValuesDecodeAsBefore) {
  for (uint32_t depth : {63u, 64u, 65u, 200u, MSGPACK_DEPTH_LIMIT}) {
    PropValue value(Bytes{1, 0x80});
    for (uint32_t i = 1; i < depth; ++i) value = wrap_in_array(std::move(value));
    std::string bytes;
    ASSERT_TRUE(encode_value(value, bytes)) << depth;
    auto decoded = decode_value(bytes);
    ASSERT_TRUE(decoded.has_value()) << depth << ": " << decoded.error().message();
    EXPECT_TRUE(*decoded == value) << depth;
  }
  // One level too deep, written by hand: the encoder refuses it.
  std::string too_deep;
  for (uint32_t i = 1; i < MSGPACK_DEPTH_LIMIT + 1; ++i) too_deep += "\x81\xa5" "Array" "\x91";
  too_deep += "\xa4" "Null";
  auto refused = decode_value(too_deep);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "depth limit exceeded");
}

TEST(PropsUtf8, Validation) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
  EXPECT_TRUE(is_valid_utf8(std::string_view("\0", 1)));
  EXPECT_TRUE(is_valid_utf8("abcdefgh\xc3\xa9" "abcdefghijklmnop"));
  EXPECT_FALSE(is_valid_utf8("abcdefghijklmno\xff"));
  EXPECT_FALSE(is_valid_utf8("abcdefgh\xc3"));
  for (const char* bad : {"\x80", "\xc0\x80", "\xc3", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                          "\xf5\x80\x80\x80", "\xff", "\xe2\x82"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << hex(bad);
  }
}

// Where the first error lies, how long the invalid sequence is (0: the text
// ends inside one), and the text that reports it.
TEST(PropsUtf8, FirstErrorAndItsMessage) {
  struct Case {
    std::string_view text;
    size_t valid_up_to;
    uint8_t error_len;
  };
  const Case cases[] = {
      {"\xff", 0, 1},                      // never a lead byte
      {"\x80", 0, 1},                      // a lone continuation byte
      {"\xc0\x80", 0, 1},                  // overlong lead
      {"ab\xc3", 2, 0},                    // ends inside a 2-byte sequence
      {"ab\xc3(", 2, 1},                   // 2-byte lead, bad second byte
      {"\xe0\x80\x80", 0, 1},              // overlong 3-byte form
      {"\xed\xa0\x80", 0, 1},              // encoded surrogate
      {"\xe2\x82", 0, 0},                  // ends inside a 3-byte sequence
      {"\xe2\x82(", 0, 2},                 // bad third byte
      {"\xf0\x9f\x98", 0, 0},              // ends inside a 4-byte sequence
      {"\xf0\x9f\x98(", 0, 3},             // bad fourth byte
      {"\xf4\x90\x80\x80", 0, 1},          // above U+10FFFF
      {"abcdefghij\xc3\xa9\xff", 12, 1},    // after an ASCII run and a valid pair
  };
  for (const Case& c : cases) {
    const std::optional<Utf8Error> error = find_utf8_error(c.text);
    ASSERT_TRUE(error.has_value()) << hex(c.text);
    EXPECT_EQ(error->valid_up_to, c.valid_up_to) << hex(c.text);
    EXPECT_EQ(error->error_len, c.error_len) << hex(c.text);
  }
  EXPECT_FALSE(find_utf8_error("plain \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80").has_value());
  EXPECT_EQ((Utf8Error{0, 1}).message(), "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ((Utf8Error{7, 0}).message(), "incomplete utf-8 byte sequence from index 7");
}

// Random and mutated inputs must give a value or an error, never a crash.
TEST(PropsFuzz, DecoderSurvivesRandomAndMutatedInput) {
  std::mt19937_64 rng(0x5eed);
  Props sample = make_props({
      {"a", PropValue(PropArray{PropValue::make_int(-300), PropValue::make_string("s"), PropValue(Bytes{9})})},
      {"b", PropValue(make_props({{"c", PropValue::make_float(0.5)}, {"d", PropValue()}}))},
      {"e", PropValue::make_uint(1ULL << 40)},
  });
  std::string base;
  ASSERT_TRUE(encode_props(sample, base));
  for (int round = 0; round < 20000; ++round) {
    std::string input;
    if (round % 2 == 0) {
      input = base;
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int f = 0; f < flips; ++f) input[rng() % input.size()] ^= static_cast<char>(1u << (rng() % 8));
      if (rng() % 4 == 0) input.resize(rng() % input.size());
    } else {
      input.resize(rng() % 48);
      for (char& c : input) c = static_cast<char>(rng());
    }
    auto props = decode_props(input);
    if (props.has_value()) {
      // Whatever decodes is a well-formed map that encodes again.
      std::string again;
      EXPECT_TRUE(encode_props(*props, again).has_value());
    } else {
      EXPECT_EQ(props.error().kind(), ErrorKind::Serialization);
    }
    (void)decode_value(input);
  }
}

}  // namespace
}  // namespace quillmere
