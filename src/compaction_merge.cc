#include "compaction_merge.h"

#include <algorithm>
#include <future>

#include "chunked_file.h"
#include "coding.h"
#include "engine/engine.h"
#include "engine/prune_policy.h"
#include "file_util.h"

namespace quillmere {

namespace {

// Calls visit(source_index, meta) for every entry of every input's meta file,
// inputs in order. `file_of` picks the file, `decode` reads one entry whose
// bytes are known to be there, `checked` re-reads entry i through the
// reader's field-by-field checked read (for the error of a short file).
template <class Meta, class FileOf, class Decode, class Checked, class Visit>
Status for_each_meta(SegmentInputs inputs, uint64_t entry_size, FileOf file_of, Decode decode, Checked checked,
                     Visit visit) {
  for (uint64_t s = 0; s < inputs.size(); ++s) {
    const SegmentReader& reader = *inputs[s];
    const std::string_view file = file_of(reader);
    if (file.size() < COUNT_HEADER_SIZE) continue;
    const uint64_t n = decode_fixed64(file.data());
    // Entries [0, whole) lie inside the file: one comparison per entry.
    const uint64_t whole = (file.size() - COUNT_HEADER_SIZE) / entry_size;
    for (uint64_t i = 0; i < n; ++i) {
      if (i < whole) {
        visit(s, decode(file.data() + COUNT_HEADER_SIZE + entry_size * i));
      } else {
        QM_ASSIGN_OR_RETURN(Meta meta, checked(reader, i));  // fails: the entry is cut short
        visit(s, meta);
      }
    }
  }
  return {};
}

uint64_t total_entries(SegmentInputs inputs, std::string_view (SegmentReader::*file)() const) {
  uint64_t total = 0;
  for (const auto& reader : inputs) {
    const std::string_view f = ((*reader).*file)();
    if (f.size() >= COUNT_HEADER_SIZE) total += (f.size() - COUNT_HEADER_SIZE);
  }
  return total;
}

}  // namespace

Result<MergeResult> compaction_merge(SegmentInputs inputs, std::span<const PrunePolicy> policies,
                                     const IdSet& deleted_nodes, const IdSet& deleted_edges) {
  const std::vector<PrunePredicate> predicates = compile_prune_predicates(policies, now_ms());
  MergeResult out;

  IdSet seen;
  seen.reserve(total_entries(inputs, &SegmentReader::node_meta_data) / NODE_META_SIZE);
  QM_RETURN_IF_ERROR(for_each_meta<NodeMeta>(
      inputs, NODE_META_SIZE, [](const SegmentReader& r) { return r.node_meta_data(); }, decode_node_meta,
      [](const SegmentReader& r, uint64_t i) { return r.node_meta(i); },
      [&](uint64_t source, const NodeMeta& meta) {
        if (!seen.insert(meta.node_id).second) return;  // a newer input decided it
        if (!deleted_nodes.empty() && deleted_nodes.contains(meta.node_id)) return;
        for (const PrunePredicate& predicate : predicates) {
          if (predicate.matches(meta.type_id, meta.updated_at, meta.weight)) {
            out.pruned_nodes.insert(meta.node_id);
            return;
          }
        }
        out.nodes.push_back({source, meta});
      }));
  IdSet().swap(seen);

  seen.reserve(total_entries(inputs, &SegmentReader::edge_meta_data) / EDGE_META_SIZE);
  const auto meets = [](const IdSet& set, const EdgeMeta& meta) {
    return !set.empty() && (set.contains(meta.from_id) || set.contains(meta.to_id));
  };
  QM_RETURN_IF_ERROR(for_each_meta<EdgeMeta>(
      inputs, EDGE_META_SIZE, [](const SegmentReader& r) { return r.edge_meta_data(); }, decode_edge_meta,
      [](const SegmentReader& r, uint64_t i) { return r.edge_meta(i); },
      [&](uint64_t source, const EdgeMeta& meta) {
        if (!seen.insert(meta.edge_id).second) return;
        if (!deleted_edges.empty() && deleted_edges.contains(meta.edge_id)) return;
        if (meets(deleted_nodes, meta)) return;
        if (meets(out.pruned_nodes, meta)) {
          ++out.edges_auto_pruned;
          return;
        }
        // Both endpoints survive, or an endpoint has no record among the
        // inputs: kept either way.
        out.edges.push_back({source, meta});
      }));

  std::sort(out.nodes.begin(), out.nodes.end(),
            [](const MergedNode& a, const MergedNode& b) { return a.meta.node_id < b.meta.node_id; });
  std::sort(out.edges.begin(), out.edges.end(),
            [](const MergedEdge& a, const MergedEdge& b) { return a.meta.edge_id < b.meta.edge_id; });
  return out;
}

namespace {

// One record to copy: its id, its source and its span there.
struct CopyRow {
  uint64_t id;
  uint64_t source_index;
  uint64_t source_offset;
  uint32_t len;
};

// Writes nodes.dat or edges.dat: the count, the id table with the new
// offsets, then every record's bytes from its source, runs of records that
// lie back to back in one source copied as one span.
Status copy_records(const std::string& path, const char* what, SegmentInputs inputs,
                    std::string_view (SegmentReader::*data_of)() const, const std::vector<CopyRow>& rows) {
  for (const CopyRow& row : rows) {
    if (row.source_index >= inputs.size()) throw BrokenInvariant("compaction winner names no input segment");
    const std::string_view data = ((*inputs[row.source_index]).*data_of)();
    uint64_t end = 0;
    if (__builtin_add_overflow(row.source_offset, uint64_t{row.len}, &end)) {
      return fail(EngineError::corrupt_record(std::string(what) + " " + std::to_string(row.id) +
                                              " data span offset overflow: start=" +
                                              std::to_string(row.source_offset) + ", len=" + std::to_string(row.len)));
    }
    if (end > data.size()) {
      return fail(EngineError::corrupt_record(std::string(what) + " " + std::to_string(row.id) + " data span [" +
                                              std::to_string(row.source_offset) + ", " + std::to_string(end) +
                                              ") exceeds mmap length " + std::to_string(data.size())));
    }
  }
  QM_ASSIGN_OR_RETURN(ChunkedFile file, ChunkedFile::create(path));
  QM_RETURN_IF_ERROR(file.append_u64(rows.size()));
  uint64_t offset = COUNT_HEADER_SIZE + ID_TABLE_ENTRY_SIZE * rows.size();
  char entry[ID_TABLE_ENTRY_SIZE];
  for (const CopyRow& row : rows) {
    encode_fixed64(entry, row.id);
    encode_fixed64(entry + 8, offset);
    offset += row.len;
    QM_RETURN_IF_ERROR(file.append({entry, sizeof(entry)}));
  }
  size_t i = 0;
  while (i < rows.size()) {
    const std::string_view data = ((*inputs[rows[i].source_index]).*data_of)();
    const uint64_t start = rows[i].source_offset;
    uint64_t end = start + rows[i].len;
    size_t j = i + 1;
    while (j < rows.size() && rows[j].source_index == rows[i].source_index && rows[j].source_offset == end) {
      end += rows[j].len;
      ++j;
    }
    QM_RETURN_IF_ERROR(file.append(data.substr(start, end - start)));
    i = j;
  }
  return file.finish();
}

std::vector<NodeWinner> node_winners(const std::vector<MergedNode>& nodes, std::vector<CopyRow>& rows) {
  std::vector<NodeWinner> winners;
  winners.reserve(nodes.size());
  rows.reserve(nodes.size());
  uint64_t offset = COUNT_HEADER_SIZE + ID_TABLE_ENTRY_SIZE * nodes.size();
  for (const MergedNode& n : nodes) {
    const NodeMeta& m = n.meta;
    winners.push_back({m.node_id, offset, m.updated_at, m.prop_hash_offset, n.source_index, m.record_offset,
                       m.record_len, m.type_id, m.weight, m.prop_hash_count, m.key_len});
    rows.push_back({m.node_id, n.source_index, m.record_offset, m.record_len});
    offset += m.record_len;
  }
  return winners;
}

std::vector<EdgeWinner> edge_winners(const std::vector<MergedEdge>& edges, std::vector<CopyRow>& rows) {
  std::vector<EdgeWinner> winners;
  winners.reserve(edges.size());
  rows.reserve(edges.size());
  uint64_t offset = COUNT_HEADER_SIZE + ID_TABLE_ENTRY_SIZE * edges.size();
  for (const MergedEdge& e : edges) {
    const EdgeMeta& m = e.meta;
    winners.push_back({m.edge_id, offset, m.from_id, m.to_id, m.updated_at, m.valid_from, m.valid_to, m.record_len,
                       m.type_id, m.weight});
    rows.push_back({m.edge_id, e.source_index, m.record_offset, m.record_len});
    offset += m.record_len;
  }
  return winners;
}

}  // namespace

Result<SegmentInfo> compaction_write_output(const std::string& dir, uint64_t id, SegmentInputs inputs,
                                            const MergeResult& merge) {
  QM_RETURN_IF_ERROR(create_dir_all(dir));
  std::vector<CopyRow> node_rows;
  std::vector<CopyRow> edge_rows;
  const std::vector<NodeWinner> nodes = node_winners(merge.nodes, node_rows);
  const std::vector<EdgeWinner> edges = edge_winners(merge.edges, edge_rows);
  // The two record files share nothing: edges.dat is copied on a second
  // thread when one can be started.
  std::future<Status> edge_copy = std::async(std::launch::async | std::launch::deferred, [&] {
    return copy_records(join_path(dir, EDGES_FILE), "edge", inputs, &SegmentReader::edges_data, edge_rows);
  });
  const Status node_copy =
      copy_records(join_path(dir, NODES_FILE), "node", inputs, &SegmentReader::nodes_data, node_rows);
  const Status edge_status = edge_copy.get();
  QM_RETURN_IF_ERROR(node_copy);
  QM_RETURN_IF_ERROR(edge_status);
  QM_RETURN_IF_ERROR(write_compacted_segment(dir, inputs, nodes, edges));
  return SegmentInfo{id, nodes.size(), edges.size()};
}

}  // namespace quillmere
