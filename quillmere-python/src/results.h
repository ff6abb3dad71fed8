// The result classes of the module: read-only snapshots of what the engine
// returned. Each class stores one field set (the structs below), owned by the
// Python object; every attribute converts its field to a new Python object at
// each access. Weights are stored widened to 64-bit floats, exactly once,
// when the field set is made.
//
// The make_* functions build a new instance from a complete field set and
// return a new reference, or null with a Python exception set.
//
// Thread-safety: interpreter lock held (objects are built after the engine
// mutex has been released and never refer to the engine).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "props.h"
#include "python_api.h"
#include "records.h"

namespace quillmere::py {

using SharedIds = std::shared_ptr<const std::vector<uint64_t>>;

struct DbStatsFields {
  uint64_t pending_wal_bytes = 0;
  uint64_t segment_count = 0;
  uint64_t node_tombstone_count = 0;
  uint64_t edge_tombstone_count = 0;
  std::optional<int64_t> last_compaction_ms;
  std::string wal_sync_mode;  // "immediate" or "group-commit"
};

struct NodeFields {
  uint64_t id = 0;
  uint32_t type_id = 0;
  std::string key;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  double weight = 0.0;
  Props props;
};

struct EdgeFields {
  uint64_t id = 0;
  uint64_t from_id = 0;
  uint64_t to_id = 0;
  uint32_t type_id = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  double weight = 0.0;
  int64_t valid_from = 0;
  int64_t valid_to = 0;
  Props props;
};

struct PatchResultFields {
  std::vector<uint64_t> node_ids;
  std::vector<uint64_t> edge_ids;
};

struct NeighborFields {
  uint64_t node_id = 0;
  uint64_t edge_id = 0;
  uint32_t edge_type_id = 0;
  double weight = 0.0;
  int64_t valid_from = 0;
  int64_t valid_to = 0;
};

struct SubgraphFields {
  std::vector<NodeFields> nodes;
  std::vector<EdgeFields> edges;
};

struct PruneResultFields {
  uint64_t nodes_pruned = 0;
  uint64_t edges_pruned = 0;
};

struct NamedPrunePolicyFields {
  std::string name;
  std::optional<int64_t> max_age_ms;
  std::optional<double> max_weight;
  std::optional<uint32_t> type_id;
};

struct SegmentInfoFields {
  uint64_t id = 0;
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
};

struct CompactionStatsFields {
  uint64_t segments_merged = 0;
  uint64_t nodes_kept = 0;
  uint64_t nodes_removed = 0;
  uint64_t edges_kept = 0;
  uint64_t edges_removed = 0;
  uint64_t duration_ms = 0;
  uint64_t output_segment_id = 0;
  uint64_t nodes_auto_pruned = 0;
  uint64_t edges_auto_pruned = 0;
};

struct CompactionProgressFields {
  std::string phase;
  uint64_t segments_processed = 0;
  uint64_t total_segments = 0;
  uint64_t records_processed = 0;
  uint64_t total_records = 0;
};

struct IdPageFields {
  SharedIds items;  // never null
  std::optional<uint64_t> next_cursor;
};

struct NodePageFields {
  std::vector<NodeFields> items;
  std::optional<uint64_t> next_cursor;
};

struct EdgePageFields {
  std::vector<EdgeFields> items;
  std::optional<uint64_t> next_cursor;
};

struct NeighborPageFields {
  std::vector<NeighborFields> items;
  std::optional<uint64_t> next_cursor;
};

struct PprResultFields {
  std::vector<uint64_t> node_ids;
  std::vector<double> scores;
  uint32_t iterations = 0;
  bool converged = false;
};

struct ExportEdgeFields {
  uint64_t from_id = 0;
  uint64_t to_id = 0;
  uint32_t type_id = 0;
  double weight = 0.0;
};

struct AdjacencyExportFields {
  std::vector<uint64_t> node_ids;
  std::vector<ExportEdgeFields> edges;
};

// ---- Field sets from engine records (weights widened here) ---------------------

NodeFields node_fields(NodeRecord&& record);
EdgeFields edge_fields(EdgeRecord&& record);
NeighborFields neighbor_fields(const NeighborEntry& entry);
std::vector<NodeFields> node_records_to_py(std::vector<NodeRecord> records);
std::vector<EdgeFields> edge_records_to_py(std::vector<EdgeRecord> records);
std::vector<NeighborFields> neighbor_entries_to_py(const std::vector<NeighborEntry>& entries);

// ---- Instances -----------------------------------------------------------------

PyObject* make_db_stats(DbStatsFields fields);
PyObject* make_node_record(NodeFields&& fields);
PyObject* make_edge_record(EdgeFields&& fields);
PyObject* make_patch_result(PatchResultFields fields);
PyObject* make_neighbor_entry(NeighborFields fields);
PyObject* make_subgraph(SubgraphFields fields);
PyObject* make_prune_result(PruneResultFields fields);
PyObject* make_named_prune_policy(NamedPrunePolicyFields fields);
PyObject* make_segment_info(SegmentInfoFields fields);
PyObject* make_compaction_stats(CompactionStatsFields fields);
PyObject* make_compaction_progress(CompactionProgressFields fields);
// The ids move into a new shared holder.
PyObject* make_id_page_result(std::vector<uint64_t> ids, std::optional<uint64_t> next_cursor);
PyObject* make_node_page_result(NodePageFields fields);
PyObject* make_edge_page_result(EdgePageFields fields);
PyObject* make_neighbor_page_result(NeighborPageFields fields);
PyObject* make_ppr_result(PprResultFields fields);
PyObject* make_export_edge(ExportEdgeFields fields);
PyObject* make_adjacency_export(AdjacencyExportFields fields);

// None for an absent record, else a new instance.
PyObject* make_optional_node_record(std::optional<NodeRecord>&& record);
PyObject* make_optional_edge_record(std::optional<EdgeRecord>&& record);
// A new list with one new instance per record, None for an absent one.
PyObject* make_node_record_list(std::vector<std::optional<NodeRecord>>&& records);
PyObject* make_edge_record_list(std::vector<std::optional<EdgeRecord>>&& records);
PyObject* make_neighbor_entry_list(const std::vector<NeighborEntry>& entries);

// ---- Registration --------------------------------------------------------------

// The eighteen classes in registration order, created on first call and kept
// for the life of the process. Each call returns the class at `index`
// (borrowed), or null with a Python exception set.
constexpr int kResultClassCount = 18;
PyObject* result_class(int index);

}  // namespace quillmere::py
