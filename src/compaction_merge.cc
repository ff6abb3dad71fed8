#include "compaction_merge.h"

#include <algorithm>
#include <functional>
#include <future>
#include <queue>
#include <thread>

#include "chunked_file.h"
#include "coding.h"
#include "concurrent_tasks.h"
#include "engine/engine.h"
#include "engine/prune_policy.h"
#include "file_util.h"
#include "page_allocator.h"

namespace quillmere {

namespace {

// The entries of one input's node_meta.dat or edge_meta.dat that the count
// promises (the file may hold trailing bytes).
struct MetaTable {
  std::string_view entries;
  uint64_t count = 0;
};

// Every input's table, in input order. An input whose file is shorter than 8
// bytes or counts 0 has none; one whose count promises more entries than the
// file holds fails with the checked read of the first missing entry.
// `ascending` tells whether every table lists strictly ascending ids, as the
// format requires.
template <class Checked>
Result<std::vector<MetaTable>> meta_tables(SegmentInputs inputs, uint64_t entry_size,
                                           std::string_view (SegmentReader::*file_of)() const, Checked checked,
                                           bool* ascending) {
  std::vector<MetaTable> tables(inputs.size());
  *ascending = true;
  for (size_t s = 0; s < inputs.size(); ++s) {
    const std::string_view file = ((*inputs[s]).*file_of)();
    if (file.size() < COUNT_HEADER_SIZE) continue;
    const uint64_t n = decode_fixed64(file.data());
    const uint64_t whole = (file.size() - COUNT_HEADER_SIZE) / entry_size;
    if (n > whole) {
      auto cut = checked(*inputs[s], whole);
      if (!cut) return fail(std::move(cut).error());
      throw BrokenInvariant("a cut meta entry read back whole");
    }
    tables[s] = {file.substr(COUNT_HEADER_SIZE, n * entry_size), n};
    for (uint64_t i = 1; i < n && *ascending; ++i) {
      *ascending = decode_fixed64(tables[s].entries.data() + entry_size * (i - 1)) <
                   decode_fixed64(tables[s].entries.data() + entry_size * i);
    }
  }
  return tables;
}

// The entries of `tables`, an upper bound on the winners among them. Runs
// are reserved that long: untouched pages cost nothing, and growing by
// copies would fault in twice the memory.
uint64_t entry_count(const std::vector<MetaTable>& tables) {
  uint64_t total = 0;
  for (const MetaTable& table : tables) total += table.count;
  return total;
}

// Calls visit(source index, entry bytes) once per distinct id, for the entry
// of the first input (the newest) that lists it. With ascending tables this
// is one k-way merge by (id, source index) and the ids come out ascending;
// otherwise a set of the ids seen so far decides, and the order is the
// inputs'.
template <class Visit>
void for_each_newest(const std::vector<MetaTable>& tables, uint64_t entry_size, bool ascending, Visit visit) {
  const auto id_at = [&](size_t s, uint64_t i) { return decode_fixed64(tables[s].entries.data() + entry_size * i); };
  if (!ascending) {
    IdSet seen;
    seen.reserve(entry_count(tables));
    for (size_t s = 0; s < tables.size(); ++s) {
      for (uint64_t i = 0; i < tables[s].count; ++i) {
        if (seen.insert(id_at(s, i)).second) visit(s, tables[s].entries.data() + entry_size * i);
      }
    }
    return;
  }
  using Head = std::pair<uint64_t, size_t>;  // (id, source): a newer source first among equal ids
  std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
  PageVector<uint64_t> next(tables.size(), 0);
  for (size_t s = 0; s < tables.size(); ++s) {
    if (tables[s].count > 0) heads.push({id_at(s, 0), s});
  }
  bool any = false;
  uint64_t last = 0;
  while (!heads.empty()) {
    const auto [id, s] = heads.top();
    heads.pop();
    if (!any || id != last) visit(s, tables[s].entries.data() + entry_size * next[s]);
    any = true;
    last = id;
    if (++next[s] < tables[s].count) heads.push({id_at(s, next[s]), s});
  }
}

// A merge of at least this many entries runs in id ranges, on up to
// kMaxMergeParts threads.
constexpr uint64_t kEntriesPerMergePart = 65536;
constexpr size_t kMaxMergeParts = 4;

// Index of the first entry of `table` whose id is not below `id`.
uint64_t first_at_or_above(const MetaTable& table, uint64_t entry_size, uint64_t id) {
  uint64_t low = 0;
  uint64_t high = table.count;
  while (low < high) {
    const uint64_t mid = low + (high - low) / 2;
    if (decode_fixed64(table.entries.data() + entry_size * mid) < id) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

// Ids at which to cut the merge into `parts` ranges of about equal numbers of
// entries, ascending and distinct: quantiles of a sample of every table's
// ids, each sampled id standing for the entries up to the next one.
std::vector<uint64_t> cut_ids(const std::vector<MetaTable>& tables, uint64_t entry_size, uint64_t total,
                              size_t parts) {
  constexpr uint64_t kSamplesPerPart = 64;
  std::vector<std::pair<uint64_t, uint64_t>> samples;  // (id, entries it stands for)
  const uint64_t step = std::max<uint64_t>(1, total / (kSamplesPerPart * parts));
  for (const MetaTable& table : tables) {
    for (uint64_t i = 0; i < table.count; i += step) {
      samples.push_back({decode_fixed64(table.entries.data() + entry_size * i), std::min(step, table.count - i)});
    }
  }
  std::sort(samples.begin(), samples.end());
  std::vector<uint64_t> cuts;
  uint64_t seen = 0;
  for (const auto& [id, weight] : samples) {
    if (cuts.size() + 1 == parts) break;
    if (seen >= total * (cuts.size() + 1) / parts && (cuts.empty() || id > cuts.back())) cuts.push_back(id);
    seen += weight;
  }
  return cuts;
}

// The tables cut into consecutive id ranges, each range holding every input's
// entries for its ids, so that the ranges merge independently and their
// outputs follow one another in id order. Tables out of order stay one range.
std::vector<std::vector<MetaTable>> split_by_id(const std::vector<MetaTable>& tables, uint64_t entry_size,
                                                bool ascending) {
  const uint64_t total = entry_count(tables);
  const size_t hardware = std::max<size_t>(1, std::thread::hardware_concurrency());
  const size_t parts = std::clamp<uint64_t>(total / kEntriesPerMergePart, 1, std::min(kMaxMergeParts, hardware));
  if (!ascending || parts == 1) return {tables};
  const std::vector<uint64_t> cuts = cut_ids(tables, entry_size, total, parts);
  std::vector<std::vector<MetaTable>> ranges(cuts.size() + 1, std::vector<MetaTable>(tables.size()));
  for (size_t s = 0; s < tables.size(); ++s) {
    uint64_t begin = 0;
    for (size_t r = 0; r < ranges.size(); ++r) {
      const uint64_t end = r < cuts.size() ? first_at_or_above(tables[s], entry_size, cuts[r]) : tables[s].count;
      ranges[r][s] = {tables[s].entries.substr(entry_size * begin, entry_size * (end - begin)), end - begin};
      begin = end;
    }
  }
  return ranges;
}

// Merges every id range at once: visit(part, source index, entry bytes) sees
// the newest entry of each id of the range, with part.rows reserved for the
// range's entries. Returns the parts in id order, their rows ascending by
// id_of (tables out of order are merged as one range, in the inputs' order,
// and its rows sorted afterwards).
template <class Part, class Visit, class IdOf>
std::vector<Part> merge_ranges(const std::vector<MetaTable>& tables, uint64_t entry_size, bool ascending,
                               Visit visit, IdOf id_of) {
  const std::vector<std::vector<MetaTable>> ranges = split_by_id(tables, entry_size, ascending);
  std::vector<Part> parts(ranges.size());
  std::vector<std::function<Status()>> tasks;
  for (size_t r = 0; r < ranges.size(); ++r) {
    tasks.push_back([&, r]() -> Status {
      Part& part = parts[r];
      part.rows.reserve(entry_count(ranges[r]));
      for_each_newest(ranges[r], entry_size, ascending,
                      [&](size_t source, const char* entry) { visit(part, source, entry); });
      return {};
    });
  }
  (void)run_concurrently(tasks);  // the ranges cannot fail
  if (!ascending) {
    auto& rows = parts[0].rows;
    std::sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) { return id_of(a) < id_of(b); });
  }
  return parts;
}

template <class Row>
uint64_t total_rows(const std::vector<PageVector<Row>>& runs) {
  uint64_t total = 0;
  for (const PageVector<Row>& run : runs) total += run.size();
  return total;
}

struct NodeRange {
  PageVector<MergedNode> rows;
  IdSet pruned;
};

struct EdgeRange {
  PageVector<MergedEdge> rows;
  uint64_t auto_pruned = 0;
};

// Fills out.node_runs and out.pruned_nodes.
Status merge_nodes(SegmentInputs inputs, const std::vector<PrunePredicate>& predicates, const IdSet& deleted_nodes,
                   MergeResult& out) {
  bool ascending = true;
  QM_ASSIGN_OR_RETURN(std::vector<MetaTable> tables,
                      meta_tables(inputs, NODE_META_SIZE, &SegmentReader::node_meta_data,
                                  [](const SegmentReader& r, uint64_t i) { return r.node_meta(i); }, &ascending));
  const auto keep = [&](NodeRange& part, size_t source, const char* entry) {
    const NodeMeta meta = decode_node_meta(entry);
    if (!deleted_nodes.empty() && deleted_nodes.contains(meta.node_id)) return;
    for (const PrunePredicate& predicate : predicates) {
      if (predicate.matches(meta.type_id, meta.updated_at, meta.weight)) {
        part.pruned.insert(meta.node_id);
        return;
      }
    }
    part.rows.push_back({source, meta});
  };
  for (NodeRange& part : merge_ranges<NodeRange>(tables, NODE_META_SIZE, ascending, keep,
                                                 [](const MergedNode& n) { return n.meta.node_id; })) {
    out.pruned_nodes.merge(part.pruned);
    out.node_runs.push_back(std::move(part.rows));
  }
  return {};
}

// Fills out.edge_runs and out.edges_auto_pruned; out.pruned_nodes is final.
Status merge_edges(SegmentInputs inputs, const IdSet& deleted_nodes, const IdSet& deleted_edges, MergeResult& out) {
  bool ascending = true;
  QM_ASSIGN_OR_RETURN(std::vector<MetaTable> tables,
                      meta_tables(inputs, EDGE_META_SIZE, &SegmentReader::edge_meta_data,
                                  [](const SegmentReader& r, uint64_t i) { return r.edge_meta(i); }, &ascending));
  const auto meets = [](const IdSet& set, const EdgeMeta& meta) {
    return !set.empty() && (set.contains(meta.from_id) || set.contains(meta.to_id));
  };
  const auto keep = [&](EdgeRange& part, size_t source, const char* entry) {
    const EdgeMeta meta = decode_edge_meta(entry);
    if (!deleted_edges.empty() && deleted_edges.contains(meta.edge_id)) return;
    if (meets(deleted_nodes, meta)) return;
    if (meets(out.pruned_nodes, meta)) {
      ++part.auto_pruned;
      return;
    }
    // Both endpoints survive, or an endpoint has no record among the inputs:
    // kept either way.
    part.rows.push_back({source, meta});
  };
  for (EdgeRange& part : merge_ranges<EdgeRange>(tables, EDGE_META_SIZE, ascending, keep,
                                                 [](const MergedEdge& e) { return e.meta.edge_id; })) {
    out.edges_auto_pruned += part.auto_pruned;
    out.edge_runs.push_back(std::move(part.rows));
  }
  return {};
}

}  // namespace

uint64_t MergeResult::node_count() const { return total_rows(node_runs); }

uint64_t MergeResult::edge_count() const { return total_rows(edge_runs); }

Result<MergeResult> compaction_merge(SegmentInputs inputs, std::span<const PrunePolicy> policies,
                                     const IdSet& deleted_nodes, const IdSet& deleted_edges) {
  const std::vector<PrunePredicate> predicates = compile_prune_predicates(policies, now_ms());
  MergeResult out;
  QM_RETURN_IF_ERROR(merge_nodes(inputs, predicates, deleted_nodes, out));
  QM_RETURN_IF_ERROR(merge_edges(inputs, deleted_nodes, deleted_edges, out));
  return out;
}

namespace {

// Writes nodes.dat or edges.dat: the count, the id table with the new
// offsets, then every winner's record bytes from its source, runs of records
// that lie back to back in one source copied as one span.
template <class Winner, class IdOf>
Status copy_records(const std::string& path, const char* what, SegmentInputs inputs,
                    std::string_view (SegmentReader::*data_of)() const, const PageVector<Winner>& winners,
                    IdOf id_of) {
  for (const Winner& w : winners) {
    if (w.source_index >= inputs.size()) throw BrokenInvariant("compaction winner names no input segment");
    const std::string_view data = ((*inputs[w.source_index]).*data_of)();
    uint64_t end = 0;
    if (__builtin_add_overflow(w.source_record_offset, uint64_t{w.record_len}, &end)) {
      return fail(EngineError::corrupt_record(std::string(what) + " " + std::to_string(id_of(w)) +
                                              " data span offset overflow: start=" +
                                              std::to_string(w.source_record_offset) +
                                              ", len=" + std::to_string(w.record_len)));
    }
    if (end > data.size()) {
      return fail(EngineError::corrupt_record(std::string(what) + " " + std::to_string(id_of(w)) + " data span [" +
                                              std::to_string(w.source_record_offset) + ", " + std::to_string(end) +
                                              ") exceeds mmap length " + std::to_string(data.size())));
    }
  }
  QM_ASSIGN_OR_RETURN(ChunkedFile file, ChunkedFile::create(path));
  QM_RETURN_IF_ERROR(file.append_u64(winners.size()));
  uint64_t offset = first_record_offset(winners.size());
  char entry[ID_TABLE_ENTRY_SIZE];
  for (const Winner& w : winners) {
    encode_fixed64(entry, id_of(w));
    encode_fixed64(entry + 8, offset);
    offset += w.record_len;
    QM_RETURN_IF_ERROR(file.append({entry, sizeof(entry)}));
  }
  size_t i = 0;
  while (i < winners.size()) {
    const std::string_view data = ((*inputs[winners[i].source_index]).*data_of)();
    const uint64_t start = winners[i].source_record_offset;
    uint64_t end = start + winners[i].record_len;
    size_t j = i + 1;
    while (j < winners.size() && winners[j].source_index == winners[i].source_index &&
           winners[j].source_record_offset == end) {
      end += winners[j].record_len;
      ++j;
    }
    QM_RETURN_IF_ERROR(file.append(data.substr(start, end - start)));
    i = j;
  }
  return file.finish();
}

// The winners of `runs`, each run freed once converted: the merge's rows and
// the winners, about the same size, are never both held whole.
template <class Winner, class Merged, class Convert>
PageVector<Winner> take_winners(std::vector<PageVector<Merged>>& runs, uint64_t count, Convert convert) {
  PageVector<Winner> winners;
  winners.reserve(count);
  for (PageVector<Merged>& run : runs) {
    for (const Merged& merged : run) winners.push_back(convert(merged));
    PageVector<Merged>().swap(run);
  }
  return winners;
}

PageVector<NodeWinner> take_node_winners(MergeResult& merge) {
  return take_winners<NodeWinner>(merge.node_runs, merge.node_count(), [](const MergedNode& n) {
    const NodeMeta& m = n.meta;
    return NodeWinner{m.node_id, m.updated_at, m.prop_hash_offset, m.record_offset, m.record_len, m.type_id, m.weight,
                      m.prop_hash_count, static_cast<uint32_t>(n.source_index), m.key_len};
  });
}

PageVector<EdgeWinner> take_edge_winners(MergeResult& merge) {
  return take_winners<EdgeWinner>(merge.edge_runs, merge.edge_count(), [](const MergedEdge& e) {
    const EdgeMeta& m = e.meta;
    return EdgeWinner{m.edge_id, m.record_offset, m.from_id, m.to_id, m.updated_at, m.valid_from, m.valid_to,
                      m.record_len, m.type_id, m.weight, static_cast<uint32_t>(e.source_index)};
  });
}

Result<SegmentInfo> write_output_files(const std::string& dir, uint64_t id, SegmentInputs inputs,
                                       MergeResult&& merge) {
  // A winner names its source in 32 bits.
  if (inputs.size() > UINT32_MAX) throw BrokenInvariant("more compaction inputs than a winner can name");
  QM_RETURN_IF_ERROR(create_dir_all(dir));
  const PageVector<NodeWinner> nodes = take_node_winners(merge);
  const PageVector<EdgeWinner> edges = take_edge_winners(merge);
  // The record files are copied while the writer builds the others.
  QM_RETURN_IF_ERROR(write_compacted_segment(
      dir, inputs, nodes, edges,
      {[&] {
         return copy_records(join_path(dir, NODES_FILE), "node", inputs, &SegmentReader::nodes_data, nodes,
                             [](const NodeWinner& w) { return w.node_id; });
       },
       [&] {
         return copy_records(join_path(dir, EDGES_FILE), "edge", inputs, &SegmentReader::edges_data, edges,
                             [](const EdgeWinner& w) { return w.edge_id; });
       }}));
  return SegmentInfo{id, nodes.size(), edges.size()};
}

}  // namespace

Result<SegmentInfo> compaction_write_output(const std::string& dir, uint64_t id, SegmentInputs inputs,
                                            MergeResult&& merge) {
  Result<SegmentInfo> written = write_output_files(dir, id, inputs, std::move(merge));
  // The page allocator keeps the writers' freed blocks for the next flush,
  // until writes pause; a compaction's come once every several flushes, so
  // they go back now rather than stay resident while writes go on (the
  // flushes' kept blocks with them: the next flush maps its own afresh).
  release_cached_pages();
  return written;
}

}  // namespace quillmere
