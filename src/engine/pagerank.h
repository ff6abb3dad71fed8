// Personalized PageRank over a compact graph: the reachable nodes numbered
// densely in discovery order, each node's out-row stored contiguously
// (compressed sparse rows) as 32-bit target indexes and normalised 64-bit
// weights, and a power iteration over two reused score vectors.
//
// Nothing here touches the engine: Engine::personalized_pagerank
// (pagerank.cc) loads the graph through neighbors_batch and runs these.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "error.h"
#include "records.h"

namespace quillmere {

class PprGraph {
 public:
  // Adds `node_id` as the next dense index unless present. True when added.
  // InvalidOperation once 2^32 - 1 nodes are held (targets are 32-bit).
  Result<bool> add_node(uint64_t node_id);

  // Appends the out-row of the node whose dense index is rows(): one entry
  // per neighbour entry (null: none), in list order, with weight / total,
  // where total is the sum of the widened weights in list order. A node whose
  // total is not finite and greater than 0 gets an empty row (it is dangling):
  // an infinite 32-bit weight must not spread NaN through the scores. Far
  // nodes not yet held are added, and appended to `discovered`, either way.
  Status append_row(const std::vector<NeighborEntry>* entries, std::vector<uint64_t>& discovered);

  size_t size() const { return node_ids_.size(); }
  size_t rows() const { return row_begin_.size() - 1; }
  uint64_t node_id(uint32_t index) const { return node_ids_[index]; }
  // Dense index of a held node; -1 when absent.
  int64_t index_of(uint64_t node_id) const;

  // Row i is [row_begin(i), row_begin(i + 1)) of targets() and weights().
  uint64_t row_begin(size_t i) const { return row_begin_[i]; }
  const std::vector<uint32_t>& targets() const { return targets_; }
  const std::vector<double>& weights() const { return weights_; }

 private:
  // Dense index of `node_id`, added when new (then `added` is set).
  Result<uint32_t> intern(uint64_t node_id, bool& added);

  std::vector<uint64_t> node_ids_;
  absl::flat_hash_map<uint64_t, uint32_t> index_;
  std::vector<uint64_t> row_begin_{0};
  std::vector<uint32_t> targets_;
  std::vector<double> weights_;
};

struct PprScores {
  std::vector<double> scores;  // by dense index
  uint32_t iterations = 0;
  bool converged = false;
};

// Dense indexes of the seeds, in the given order; ids the graph lacks are
// left out.
std::vector<uint32_t> ppr_seed_indexes(const PprGraph& graph, std::span<const uint64_t> seed_ids);

// The power iteration. `graph` must have all its rows; `seeds` must be
// distinct and non-empty. Scores start at 1/S on each seed; each round walks
// d times each non-dangling node's score along its row, gathers the dangling
// nodes' scores and hands them, with the teleport share (1 - d), to the seeds
// evenly; it stops once the L1 change of a round is below `epsilon` or after
// `max_iterations` rounds (0: the initial scores, not converged).
PprScores ppr_power_iteration(const PprGraph& graph, std::span<const uint32_t> seeds, double damping,
                              uint32_t max_iterations, double epsilon);

// (node id, score) of every node whose score is greater than 0 (so neither
// NaN nor negative), in dense order.
std::vector<std::pair<uint64_t, double>> ppr_positive_scores(const PprGraph& graph, const std::vector<double>& scores);

// Orders positive scores best first, equal scores by ascending id, and keeps
// the first `limit` (all when absent).
void ppr_rank(std::vector<std::pair<uint64_t, double>>& scored, std::optional<uint64_t> limit);

}  // namespace quillmere
