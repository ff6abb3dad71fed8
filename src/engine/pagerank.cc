// Personalized PageRank: the seeds' reachable graph is loaded level by level
// through neighbors_batch into a compact graph, then a power iteration runs
// on dense indexes without touching the engine again.

#include "engine/pagerank.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/engine.h"

namespace quillmere {

// ---- The compact graph -------------------------------------------------------------

Result<uint32_t> PprGraph::intern(uint64_t node_id, bool& added) {
  const auto [it, inserted] = index_.try_emplace(node_id, static_cast<uint32_t>(node_ids_.size()));
  added = inserted;
  if (!inserted) return it->second;
  if (node_ids_.size() >= std::numeric_limits<uint32_t>::max()) {
    index_.erase(it);
    return fail(EngineError::invalid_operation("personalized_pagerank reaches more nodes than it can number"));
  }
  node_ids_.push_back(node_id);
  return it->second;
}

Result<bool> PprGraph::add_node(uint64_t node_id) {
  bool added = false;
  QM_RETURN_IF_ERROR(intern(node_id, added));
  return added;
}

Status PprGraph::append_row(const std::vector<NeighborEntry>* entries, std::vector<uint64_t>& discovered) {
  if (entries == nullptr || entries->empty()) {
    row_begin_.push_back(targets_.size());
    return {};
  }
  double total = 0.0;
  for (const NeighborEntry& entry : *entries) total += static_cast<double>(entry.weight);
  // Not `total > 0` alone: an infinite total would make every share 0 or NaN.
  const bool dangling = !(std::isfinite(total) && total > 0.0);
  for (const NeighborEntry& entry : *entries) {
    bool added = false;
    QM_ASSIGN_OR_RETURN(uint32_t target, intern(entry.node_id, added));
    if (added) discovered.push_back(entry.node_id);
    if (dangling) continue;
    targets_.push_back(target);
    weights_.push_back(static_cast<double>(entry.weight) / total);
  }
  row_begin_.push_back(targets_.size());
  return {};
}

int64_t PprGraph::index_of(uint64_t node_id) const {
  const auto it = index_.find(node_id);
  return it == index_.end() ? -1 : static_cast<int64_t>(it->second);
}

// ---- The iteration -------------------------------------------------------------------

std::vector<uint32_t> ppr_seed_indexes(const PprGraph& graph, std::span<const uint64_t> seed_ids) {
  std::vector<uint32_t> indexes;
  indexes.reserve(seed_ids.size());
  for (uint64_t id : seed_ids) {
    const int64_t index = graph.index_of(id);
    if (index >= 0) indexes.push_back(static_cast<uint32_t>(index));
  }
  return indexes;
}

PprScores ppr_power_iteration(const PprGraph& graph, std::span<const uint32_t> seeds, double damping,
                              uint32_t max_iterations, double epsilon) {
  const size_t n = graph.size();
  const double seed_count = static_cast<double>(seeds.size());
  const double teleport = (1.0 - damping) / seed_count;
  const uint32_t* targets = graph.targets().data();
  const double* weights = graph.weights().data();

  PprScores out;
  out.scores.assign(n, 0.0);
  std::vector<double> next(n);
  for (uint32_t s : seeds) out.scores[s] = 1.0 / seed_count;

  for (uint32_t round = 1; round <= max_iterations; ++round) {
    const std::vector<double>& current = out.scores;
    std::fill(next.begin(), next.end(), 0.0);
    double dangling = 0.0;
    for (size_t i = 0; i < n; ++i) {
      const double score = current[i];
      if (score == 0.0) continue;
      const uint64_t begin = graph.row_begin(i);
      const uint64_t end = graph.row_begin(i + 1);
      if (begin == end) {
        dangling += score;
        continue;
      }
      const double walked = score * damping;
      for (uint64_t k = begin; k < end; ++k) next[targets[k]] += weights[k] * walked;
    }
    const double returned = dangling * damping / seed_count + teleport;
    for (uint32_t s : seeds) next[s] += returned;
    double diff = 0.0;
    for (size_t i = 0; i < n; ++i) diff += std::fabs(current[i] - next[i]);
    out.scores.swap(next);
    out.iterations = round;
    if (diff < epsilon) {
      out.converged = true;
      return out;
    }
  }
  return out;
}

std::vector<std::pair<uint64_t, double>> ppr_positive_scores(const PprGraph& graph, const std::vector<double>& scores) {
  std::vector<std::pair<uint64_t, double>> positive;
  for (size_t i = 0; i < scores.size(); ++i) {
    if (scores[i] > 0.0) positive.emplace_back(graph.node_id(static_cast<uint32_t>(i)), scores[i]);
  }
  return positive;
}

void ppr_rank(std::vector<std::pair<uint64_t, double>>& scored, std::optional<uint64_t> limit) {
  // A strict weak order: every score here is a number greater than 0.
  const auto better = [](const std::pair<uint64_t, double>& a, const std::pair<uint64_t, double>& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  };
  if (limit && *limit < scored.size()) {
    const auto cut = scored.begin() + static_cast<std::ptrdiff_t>(*limit);
    std::partial_sort(scored.begin(), cut, scored.end(), better);
    scored.erase(cut, scored.end());
  } else {
    std::sort(scored.begin(), scored.end(), better);
  }
}

// ---- Loading and the engine operation -------------------------------------------------

namespace {

// Frontier nodes per neighbors_batch call: a level of a large graph is read in
// slices, so that only one slice's neighbour lists are held at a time.
constexpr size_t kDiscoverySlice = size_t{1} << 16;

// Every node reachable from `seeds` along outgoing edges valid at `at` (of
// the filtered types, to nodes neither deleted nor hidden), level by level:
// seeds first, then each level's new nodes in the order met.
Result<PprGraph> load_reachable_graph(const Engine& engine, const std::vector<uint64_t>& seeds,
                                      const std::optional<TypeFilter>& edge_type_filter, int64_t at) {
  NeighborQuery query;
  query.direction = Direction::Outgoing;
  query.type_filter = edge_type_filter;
  query.at_epoch = at;

  PprGraph graph;
  for (uint64_t seed : seeds) QM_RETURN_IF_ERROR(graph.add_node(seed));
  std::vector<uint64_t> frontier = seeds;
  std::vector<uint64_t> discovered;
  while (!frontier.empty()) {
    discovered.clear();
    for (size_t begin = 0; begin < frontier.size(); begin += kDiscoverySlice) {
      const size_t end = std::min(frontier.size(), begin + kDiscoverySlice);
      const std::vector<uint64_t> slice(frontier.begin() + begin, frontier.begin() + end);
      QM_ASSIGN_OR_RETURN(NeighborMap lists, engine.neighbors_batch(slice, query));
      for (uint64_t id : slice) {
        const auto it = lists.find(id);
        QM_RETURN_IF_ERROR(graph.append_row(it == lists.end() ? nullptr : &it->second, discovered));
      }
    }
    frontier.swap(discovered);
  }
  return graph;
}

}  // namespace

Result<PprResult> Engine::personalized_pagerank(const PprRequest& request) const {
  PprResult result;
  result.converged = true;
  if (request.seed_node_ids.empty()) return result;
  // Written so that NaN fails too: it would turn every score into NaN.
  const double damping = request.damping_factor;
  if (!(damping > 0.0 && damping < 1.0)) {
    return fail(EngineError::invalid_operation("damping_factor must be in (0.0, 1.0)"));
  }

  std::vector<uint64_t> candidates = request.seed_node_ids;
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  // Seeds are looked up without the prune-policy filter: a hidden seed stays one.
  QM_ASSIGN_OR_RETURN(std::vector<std::optional<NodeRecord>> records, get_nodes_unfiltered(candidates));
  std::vector<uint64_t> seeds;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (records[i]) seeds.push_back(candidates[i]);
  }
  if (seeds.empty()) return result;

  QM_ASSIGN_OR_RETURN(PprGraph graph, load_reachable_graph(*this, seeds, request.edge_type_filter, now_ms()));
  const std::vector<uint32_t> seed_indexes = ppr_seed_indexes(graph, seeds);
  PprScores scores =
      ppr_power_iteration(graph, seed_indexes, damping, request.max_iterations, request.epsilon);
  std::vector<std::pair<uint64_t, double>> ranked = ppr_positive_scores(graph, scores.scores);
  ppr_rank(ranked, request.max_results);

  result.iterations = scores.iterations;
  result.converged = scores.converged;
  result.node_ids.reserve(ranked.size());
  result.scores.reserve(ranked.size());
  for (const auto& [id, score] : ranked) {
    result.node_ids.push_back(id);
    result.scores.push_back(score);
  }
  return result;
}

}  // namespace quillmere
