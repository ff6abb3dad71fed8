// JSON property text. Parsing must give a map or an error whose message is
// valid UTF-8; every map it gives must be storable (it encodes, and its
// encoding decodes to the same canonical bytes).

#include <cstdint>

#include "fuzz_util.h"
#include "json_props.h"
#include "utf8.h"

using namespace quillmere;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::expected<Props, JsonPropsError> props = parse_json_props(fuzz::as_bytes(data, size));
  if (!props) {
    fuzz::require(is_valid_utf8(props.error().message), "error message is not UTF-8");
    return 0;
  }
  const std::string canonical = fuzz::encode_or_die(*props, "parsed JSON props");
  Result<Props> decoded = decode_props(canonical);
  fuzz::require(decoded.has_value(), "stored JSON props do not decode");
  fuzz::require(fuzz::encode_or_die(*decoded, "decoded JSON props") == canonical, "canonical form is not stable");
  return 0;
}
