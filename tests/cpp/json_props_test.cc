// JSON property text into Props: the value mapping, key order and repeats,
// the refusals (syntax, encoding, surrogates, NUL, BOM, overflow, depth) and
// the line and column that end each error text.

#include "json_props.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "support/bytes.h"
#include "utf8.h"

namespace quillmere {
namespace {

using testing::hex;

// Parses text and expects success. On failure it records a test failure that names the text and
// the parser's message, then returns an empty Props so the caller's checks still run.
Props parsed(std::string_view text) {
  std::expected<Props, JsonPropsError> props = parse_json_props(text);
  EXPECT_TRUE(props.has_value()) << text << ": " << (props ? "" : props.error().message);
  return props ? std::move(*props) : Props{};
}

// Reduces a parse result to one string for comparison. A success and a NotObject refusal get fixed
// markers, and any other refusal gives its message.
std::string error_of(std::string_view text) {
  std::expected<Props, JsonPropsError> props = parse_json_props(text);
  if (props) return "(parsed)";
  if (props.error().kind == JsonPropsError::Kind::NotObject) return "(not an object)";
  // The message must be valid UTF-8 even when the input held an ill-formed byte, so the bad byte
  // appears escaped, for example as \xFF.
  EXPECT_TRUE(is_valid_utf8(props.error().message)) << hex(props.error().message);
  return props.error().message;
}

// Only objects parse to Props, so the value is wrapped as member "v". For example, "1.5" is parsed
// as {"v": 1.5} and that member's value is returned.
PropValue value_of(std::string_view member_json) {
  Props props = parsed("{\"v\": " + std::string(member_json) + "}");
  EXPECT_EQ(props.size(), 1u) << member_json;
  // An empty result has already failed in parsed(), and the null PropValue lets the caller's
  // comparisons go on.
  return props.empty() ? PropValue() : props[0].value;
}

TEST(JsonProps, ValuesMapToTheirVariants) {
  struct Case {
    std::string_view json;
    PropValue expected;
  };
  // Integers stay Int only within the int64 range, and one past either end becomes a Float.
  // 18446744073709551615 expects 18446744073709551616.0 because that is the nearest double. "-0"
  // gets its own check below. In the object case the expected keys are sorted, so a comes before
  // b.
  const Case cases[] = {
      {"null", PropValue()},
      {"true", PropValue(true)},
      {"false", PropValue(false)},
      {"0", PropValue::make_int(0)},
      {"-1", PropValue::make_int(-1)},
      {"9223372036854775807", PropValue::make_int(INT64_MAX)},
      {"-9223372036854775808", PropValue::make_int(INT64_MIN)},
      {"9223372036854775808", PropValue::make_float(9223372036854775808.0)},
      {"18446744073709551615", PropValue::make_float(18446744073709551616.0)},
      {"18446744073709551616", PropValue::make_float(18446744073709551616.0)},
      {"-9223372036854775809", PropValue::make_float(-9223372036854775808.0)},
      {"1e2", PropValue::make_float(100.0)},
      {"1.5", PropValue::make_float(1.5)},
      {"-0.0", PropValue::make_float(-0.0)},
      {"\"t\\u00e9\\n\"", PropValue::make_string("t\xc3\xa9\n")},
      {"\"\\ud83d\\ude00\"", PropValue::make_string("\xf0\x9f\x98\x80")},
      {"\"\\u0000\"", PropValue::make_string(std::string("\0", 1))},
      {"[1, \"s\", [null]]",
       PropValue(PropArray{PropValue::make_int(1), PropValue::make_string("s"), PropValue(PropArray{PropValue()})})},
      {"{\"b\": 1, \"a\": {}}",
       PropValue(make_props({{"a", PropValue(PropMap{})}, {"b", PropValue::make_int(1)}}))},
  };
  for (const Case& c : cases) {
    const PropValue got = value_of(c.json);
    // Comparing kinds separately reports a wrong variant, such as Int where Float was expected,
    // together with the JSON text.
    EXPECT_EQ(got.kind(), c.expected.kind()) << c.json;
    EXPECT_TRUE(got == c.expected) << c.json;
  }
  // -0 is the float -0.0, not the integer 0.
  const PropValue negative_zero = value_of("-0");
  ASSERT_EQ(negative_zero.kind(), PropKind::Float);
  // -0.0 == 0.0 holds, so only the sign bit tells this float apart from positive zero.
  EXPECT_TRUE(std::signbit(std::get<double>(negative_zero.v)));
}

TEST(JsonProps, ObjectsAreOrderedByKeyAndARepeatedKeyKeepsItsLastValue) {
  EXPECT_TRUE(parsed("{}").empty());
  EXPECT_TRUE(parsed(" \t\r\n{ } \n").empty());
  // "b" appears twice and is kept once, with the later value 4. Keys come out as a, ab, b, since a
  // prefix sorts before its extensions.
  EXPECT_TRUE(props_eq(parsed(R"({"b": 1, "a": 2, "ab": 3, "b": 4})"),
                       make_props({{"a", PropValue::make_int(2)},
                                   {"ab", PropValue::make_int(3)},
                                   {"b", PropValue::make_int(4)}})));
  // The same rules hold inside a nested object: z keeps its last value 3 and sorts after y.
  const Props nested = parsed(R"({"m": {"z": 1, "y": 2, "z": 3}})");
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_TRUE(nested[0].value == PropValue(make_props({{"y", PropValue::make_int(2)}, {"z", PropValue::make_int(3)}})));
}

TEST(JsonProps, AValueOtherThanAnObjectIsNotProps) {
  // Whitespace around a non-object does not make it a syntax error; it is still refused as not an
  // object.
  for (std::string_view text : {"[1]", "1", "\"s\"", "null", " true "}) {
    EXPECT_EQ(error_of(text), "(not an object)") << text;
  }
}

TEST(JsonProps, InvalidTextIsRefusedWithItsLineAndColumn) {
  struct Case {
    std::string_view text;
    std::string message;
  };
  const Case cases[] = {
      {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 "
           "column 1"},
      {"{", "syntax error while parsing object key - unexpected end of input; expected string literal at line 1 "
            "column 2"},
      {"{} x", "syntax error while parsing value - invalid literal; last read: '{} x'; expected end of input at "
               "line 1 column 4"},
      {"{\n  \"a\": x}", "syntax error while parsing value - invalid literal; last read: '\"a\": x' at line 2 column 8"},
      {"{\"a\":1,}", "syntax error while parsing object key - unexpected '}'; expected string literal at line 1 "
                     "column 8"},
      {"{\"a\":1e400}", "number overflow parsing '1e400' at line 1 column 10"},
      // Encoding faults: a string that could never be read back.
      {"{\"a\":\"\\ud800\"}",
       "syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by "
       "U+DC00..U+DFFF; last read: '\"\\ud800\"' at line 1 column 13"},
      {"{\"a\":\"\\udc00\"}",
       "syntax error while parsing value - invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF; "
       "last read: '\"\\udc00' at line 1 column 12"},
      {"{\"a\":\"\xff\"}",
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\\xFF' at line 1 "
       "column 7"},
      {"{\"a\":\"\xed\xa0\x80\"}",
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\\xED\\xA0' at "
       "line 1 column 8"},
      // The parser would skip a byte order mark and stop at a NUL byte.
      {"\xef\xbb\xbf{}", "syntax error while parsing value - unexpected byte order mark; expected '[', '{', or a "
                         "literal at line 1 column 1"},
      {std::string_view("{}\0{", 4),
       "syntax error while parsing value - unexpected NUL byte; expected end of input at line 1 column 3"},
      {std::string_view("{\"a\":\"\0\"}", 9),
       "syntax error while parsing value - invalid string: missing closing quote; last read: '\"' at line 1 column "
       "7"},
  };
  // hex() prints the input bytes, because several cases hold NUL or non-UTF-8 bytes that would not
  // display.
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.message) << hex(c.text);
}

// Nesting is bounded by the stored form: the object is depth 1, and a value
// may sit at depth MSGPACK_DEPTH_LIMIT but not deeper.
TEST(JsonProps, NestingIsBoundedByTheStoredFormsDepthLimit) {
  // The object counts as depth 1 and each bracket adds one, so depth d puts d-2 brackets around
  // innermost and places it at depth d.
  auto nested = [](uint32_t depth, std::string_view innermost) {
    std::string text = "{\"a\":";
    for (uint32_t i = 2; i < depth; ++i) text += "[";
    text += innermost;
    for (uint32_t i = 2; i < depth; ++i) text += "]";
    return text + "}";
  };
  // At exactly the limit, both parsing and encoding to the stored form succeed.
  const Props deepest = parsed(nested(MSGPACK_DEPTH_LIMIT, "1"));
  std::string encoded;
  EXPECT_TRUE(encode_props(deepest, encoded).has_value());
  // One level deeper is refused at column 5 + MSGPACK_DEPTH_LIMIT. The 5 bytes of {"a": and
  // LIMIT-1 brackets come first, so the column names the first byte of the value at depth LIMIT+1.
  EXPECT_EQ(error_of(nested(MSGPACK_DEPTH_LIMIT + 1, "1")),
            "recursion limit exceeded at line 1 column " + std::to_string(5 + MSGPACK_DEPTH_LIMIT));
  // An object at that depth is refused at its opening brace, the same byte where the number was
  // refused.
  EXPECT_EQ(error_of(nested(MSGPACK_DEPTH_LIMIT + 1, "{\"k\":1}")),
            "recursion limit exceeded at line 1 column " + std::to_string(5 + MSGPACK_DEPTH_LIMIT));
  // Far deeper than any stack could recurse: refused just as cleanly.
  EXPECT_EQ(error_of("{\"a\":" + std::string(1'000'000, '[')),
            "recursion limit exceeded at line 1 column " + std::to_string(5 + MSGPACK_DEPTH_LIMIT));
  // A syntax error before the limit is reported as such.
  EXPECT_EQ(error_of("{\"a\":[x" + std::string(2000, '[')),
            "syntax error while parsing value - invalid literal; last read: '\"a\":[x' at line 1 column 7");
}

}  // namespace
}  // namespace quillmere
