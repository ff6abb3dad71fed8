#include "props.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "support/bytes.h"
#include "utf8.h"

namespace quillmere {
namespace {

using testing::hex;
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
