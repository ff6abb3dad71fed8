// Answers of the queries that look at more than one hop: breadth-first
// subgraphs, adjacency exports and personalized PageRank.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "records.h"
#include "segment_reader.h"

namespace quillmere {

// The records a breadth-first walk reached: the start node first, then the
// nodes in the order the walk first met them; edges in the order crossed.
struct Subgraph {
  std::vector<NodeRecord> nodes;
  std::vector<EdgeRecord> edges;
};

struct ExportEdge {
  uint64_t from_id = 0;
  uint64_t to_id = 0;
  uint32_t type_id = 0;
  float weight = 0.0f;  // 0.0 when weights were not asked for
};

// node_ids ascending without repeats; edges by source id ascending, each
// source's edges in its neighbour-list order.
struct AdjacencyExport {
  std::vector<uint64_t> node_ids;
  std::vector<ExportEdge> edges;
};

constexpr double DEFAULT_PPR_DAMPING = 0.85;
constexpr uint32_t DEFAULT_PPR_MAX_ITERATIONS = 20;
constexpr double DEFAULT_PPR_EPSILON = 1e-6;

// A personalized PageRank call with its defaults filled in.
struct PprRequest {
  std::vector<uint64_t> seed_node_ids;
  double damping_factor = DEFAULT_PPR_DAMPING;  // must lie in (0, 1)
  uint32_t max_iterations = DEFAULT_PPR_MAX_ITERATIONS;
  double epsilon = DEFAULT_PPR_EPSILON;  // the round stops once the L1 change is below it
  std::optional<TypeFilter> edge_type_filter;
  std::optional<uint64_t> max_results;  // absent: every positive score
};

// node_ids and scores are parallel, best score first, equal scores by
// ascending id; only scores greater than 0 are listed.
struct PprResult {
  std::vector<uint64_t> node_ids;
  std::vector<double> scores;
  uint32_t iterations = 0;
  bool converged = false;
};

}  // namespace quillmere
