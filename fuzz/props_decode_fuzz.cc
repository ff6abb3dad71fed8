// The MessagePack property decoder. The first input byte chooses a property
// map (even) or a single value (odd). Decoding must succeed or fail with
// Serialization; what it accepts must be storable: it encodes, its canonical
// encoding decodes to itself, and it hashes. The decoders through the general
// parser alone must give the same value or message, with Bytes arrays decoded
// in each way this processor has (byte compress, bit extract, portable).

#include <cstdint>
#include <string>

#include "byte_array_coding.h"
#include "fuzz_util.h"
#include "props.h"

using namespace quillmere;

namespace {

// The direct decoder and the general one give the same value (compared by
// encoding: NaN != NaN) or the same message.
template <class T, class Encode>
void require_same(const Result<T>& direct, const Result<T>& general, Encode encode) {
  fuzz::require(direct.has_value() == general.has_value(), "direct and general decoders disagree");
  if (!direct) {
    fuzz::require(direct.error().message() == general.error().message(), "direct and general messages differ");
    return;
  }
  std::string a;
  std::string b;
  fuzz::require(encode(*direct, a) && encode(*general, b) && a == b, "direct and general values differ");
}

constexpr BytesDecoding WAYS[] = {BytesDecoding::Compress, BytesDecoding::BitExtract, BytesDecoding::Portable};

// decode(bytes) with Bytes arrays decoded in each way this processor has,
// each against `general`; the default way's result.
template <class T, class Decode, class Encode>
Result<T> decode_each_way(Decode decode, const Result<T>& general, Encode encode) {
  for (BytesDecoding way : WAYS) {
    if (use_bytes_decoding(way)) require_same(decode(), general, encode);
  }
  use_bytes_decoding(BytesDecoding::Fastest);
  return decode();
}

void check_map(std::string_view bytes) {
  const auto encode = [](const Props& p, std::string& out) { return encode_props(p, out).has_value(); };
  Result<Props> props = decode_each_way([&] { return decode_props(bytes); }, decode_props_general(bytes), encode);
  fuzz::require_ok_or(props, ErrorKind::Serialization, "decode_props");
  if (!props) return;
  const std::string canonical = fuzz::encode_or_die(*props, "decoded props");
  Result<Props> again = decode_props(canonical);
  fuzz::require(again.has_value(), "canonical props do not decode");
  fuzz::require(fuzz::encode_or_die(*again, "re-decoded props") == canonical, "canonical form is not stable");
  for (const PropEntry& entry : *props) {
    fuzz::require(checked_value_hash(entry.value).has_value(), "a decoded prop value does not hash");
  }
}

void check_value(std::string_view bytes) {
  const auto encode = [](const PropValue& v, std::string& out) { return encode_value(v, out).has_value(); };
  Result<PropValue> value = decode_each_way([&] { return decode_value(bytes); }, decode_value_general(bytes), encode);
  fuzz::require_ok_or(value, ErrorKind::Serialization, "decode_value");
  if (!value) return;
  std::string canonical;
  fuzz::require(encode_value(*value, canonical).has_value(), "a decoded value does not encode");
  Result<PropValue> again = decode_value(canonical);
  fuzz::require(again.has_value(), "canonical value does not decode");
  std::string twice;
  fuzz::require(encode_value(*again, twice).has_value() && twice == canonical, "canonical form is not stable");
  fuzz::require(checked_value_hash(*value).has_value(), "a decoded value does not hash");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes = fuzz::as_bytes(data + 1, size - 1);
  if (data[0] & 1) {
    check_value(bytes);
  } else {
    check_map(bytes);
  }
  return 0;
}
