// The packed batch decoder. The first input byte chooses nodes (even) or
// edges (odd). Decoding must give records or an error whose message is valid
// UTF-8; every record it gives must be storable (UTF-8 key, encodable props).

#include <cstdint>

#include "binary_batch.h"
#include "fuzz_util.h"
#include "utf8.h"

using namespace quillmere;

namespace {

template <class Decoded>
bool check_error(const Decoded& decoded) {
  if (decoded) return false;
  fuzz::require(is_valid_utf8(decoded.error().message), "error message is not UTF-8");
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view buffer = fuzz::as_bytes(data + 1, size - 1);
  if (data[0] & 1) {
    auto edges = decode_edge_batch(buffer);
    if (check_error(edges)) return 0;
    for (const EdgeInput& edge : *edges) fuzz::encode_or_die(edge.props, "edge props");
  } else {
    auto nodes = decode_node_batch(buffer);
    if (check_error(nodes)) return 0;
    for (const NodeInput& node : *nodes) {
      fuzz::require(is_valid_utf8(node.key), "node key is not UTF-8");
      fuzz::encode_or_die(node.props, "node props");
    }
  }
  return 0;
}
