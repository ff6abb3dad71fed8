// Manifest text. Parsing must give a state or a Manifest error; every state
// it gives must render, and the rendered text must parse to the same state,
// except that an infinite max_weight (a number beyond the float range) is
// written as null and so comes back absent.

#include <cmath>
#include <cstdint>

#include "fuzz_util.h"
#include "manifest.h"

using namespace quillmere;

namespace {

ManifestState as_written(ManifestState state) {
  for (auto& [name, policy] : state.prune_policies) {
    if (policy.max_weight && !std::isfinite(*policy.max_weight)) policy.max_weight.reset();
  }
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Result<ManifestState> state = parse_manifest(fuzz::as_bytes(data, size));
  fuzz::require_ok_or(state, ErrorKind::Manifest, "parse_manifest");
  if (!state) return 0;
  Result<std::string> text = render_manifest(*state);
  fuzz::require(text.has_value(), "a parsed manifest does not render");
  Result<ManifestState> again = parse_manifest(*text);
  fuzz::require(again.has_value(), "a rendered manifest does not parse");
  fuzz::require(*again == as_written(*state), "a manifest does not survive rendering");
  return 0;
}
