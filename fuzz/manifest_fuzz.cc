// Manifest text. Parsing must give a state or a Manifest error; every state
// it gives must render, and the rendered text must parse to the same state.

#include <cstdint>

#include "fuzz_util.h"
#include "manifest.h"

using namespace quillmere;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Result<ManifestState> state = parse_manifest(fuzz::as_bytes(data, size));
  fuzz::require_ok_or(state, ErrorKind::Manifest, "parse_manifest");
  if (!state) return 0;
  Result<std::string> text = render_manifest(*state);
  fuzz::require(text.has_value(), "a parsed manifest does not render");
  Result<ManifestState> again = parse_manifest(*text);
  fuzz::require(again.has_value(), "a rendered manifest does not parse");
  fuzz::require(*again == *state, "a manifest does not survive rendering");
  return 0;
}
