// Property maps read from JSON text (the props of packed batch buffers).
//
// The text must hold one JSON value (RFC 8259, surrounding whitespace
// allowed, nothing after it), and that value must be an object. JSON values
// become property values thus:
//   null -> Null; true, false -> Bool; string -> String;
//   an integer from -2^63 to 2^63 - 1 -> Int, except the literal -0, which is
//   the Float -0.0; every other number (a fraction, an exponent, an integer
//   beyond the signed range) -> Float, the nearest double;
//   array -> Array in order; object -> Map ordered by key, a key repeated
//   within one object keeping its last value.
// No JSON text yields UInt or Bytes.
//
// Refused as invalid JSON, beside syntax errors: text that is not valid UTF-8
// (inside strings or out), an unpaired surrogate escape ("\ud800"), a NUL
// byte, a leading byte order mark, a number too large for a double (1e400),
// and nesting deeper than the stored form allows (a value deeper than
// MSGPACK_DEPTH_LIMIT, counting the object itself as depth 1, as a Props map
// counts), so that every map this returns can be stored and read back.
//
// Thread-safety: pure functions.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "props.h"

namespace quillmere {

struct JsonPropsError {
  enum class Kind {
    InvalidJson,  // `message` names the problem and ends "at line {L} column {C}"
    NotObject,    // valid JSON whose value is not an object; no message
  };
  Kind kind;
  std::string message;  // valid UTF-8
};

std::expected<Props, JsonPropsError> parse_json_props(std::string_view text);

}  // namespace quillmere
