// The entry functions of the Quillmere methods that reach the engine, grouped
// by file: write_methods.cc, read_methods.cc, query_methods.cc and
// maintenance_methods.cc. database.cc lists them in its method table.
//
// Every entry binds its arguments, converts all of them (interpreter lock
// held, engine untouched), runs one engine operation through call_engine and
// builds the Python answer. No C++ exception leaves an entry.
//
// Thread-safety: entries are called by the interpreter with its lock held.
#pragma once

#include <cstddef>

#include "args.h"
#include "errors.h"
#include "python_api.h"

namespace quillmere::py {

// Binds the call's arguments onto `signature` and runs body(bound), which
// converts them and does the work; a binding failure raises TypeError.
template <size_t N, class Body>
PyObject* run_method(const Signature<N>& signature, PyObject* args, PyObject* kwargs, Body&& body) noexcept {
  return guarded([&]() -> PyObject* {
    BoundArgs<N> bound;
    if (!bound.bind(signature, args, kwargs)) return nullptr;
    return body(bound);
  });
}

// ---- write_methods.cc --------------------------------------------------------
PyObject* db_upsert_node(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_upsert_edge(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_delete_node(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_delete_edge(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_invalidate_edge(PyObject* self, PyObject* args, PyObject* kwargs);

// ---- batch_methods.cc (batches and graph patches) -------------------------------
PyObject* db_batch_upsert_nodes(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_batch_upsert_edges(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_graph_patch(PyObject* self, PyObject* args, PyObject* kwargs);

// ---- binary_batch_methods.cc (packed binary batches) ------------------------------
PyObject* db_batch_upsert_nodes_binary(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_batch_upsert_edges_binary(PyObject* self, PyObject* args, PyObject* kwargs);

// ---- read_methods.cc ---------------------------------------------------------
PyObject* db_get_node(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_get_edge(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_get_node_by_key(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_get_edge_by_triple(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_get_nodes(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_get_edges(PyObject* self, PyObject* args, PyObject* kwargs);

// ---- listing_methods.cc (type listings, lookups, id pages) -------------------------
PyObject* db_find_nodes(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_nodes_by_type(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_get_nodes_by_type(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_edges_by_type(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_get_edges_by_type(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_count_nodes_by_type(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_count_edges_by_type(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_find_nodes_by_time_range(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_nodes_by_type_paged(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_edges_by_type_paged(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_get_nodes_by_type_paged(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_get_edges_by_type_paged(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_find_nodes_paged(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_find_nodes_by_time_range_paged(PyObject* self, PyObject* args, PyObject* kwargs);

// ---- query_methods.cc --------------------------------------------------------
PyObject* db_neighbors(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_neighbors_batch(PyObject* self, PyObject* args, PyObject* kwargs);

// ---- graph_methods.cc (paged neighbours, two-hop, top-k, subgraph, export, PageRank) --
PyObject* db_neighbors_2hop(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_neighbors_2hop_constrained(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_top_k_neighbors(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_neighbors_paged(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_neighbors_2hop_paged(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_neighbors_2hop_constrained_paged(PyObject* self, PyObject* args, PyObject* kwargs);

// ---- analysis_methods.cc (subgraph, adjacency export, PageRank)
PyObject* db_extract_subgraph(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_personalized_pagerank(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_export_adjacency(PyObject* self, PyObject* args, PyObject* kwargs);

// ---- maintenance_methods.cc --------------------------------------------------
PyObject* db_stats(PyObject* self, PyObject* unused);
PyObject* db_set_prune_policy(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_remove_prune_policy(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_list_prune_policies(PyObject* self, PyObject* unused);
PyObject* db_sync(PyObject* self, PyObject* unused);
PyObject* db_flush(PyObject* self, PyObject* unused);

// ---- compaction_methods.cc (prune, compact, compact_with_progress) ---------------
PyObject* db_compact(PyObject* self, PyObject* unused);
PyObject* db_compact_with_progress(PyObject* self, PyObject* args, PyObject* kwargs);
// prune_methods.cc
PyObject* db_prune(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace quillmere::py
