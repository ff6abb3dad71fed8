// Conversion of the batch methods' input dicts and of graph patch dicts into
// the engine's NodeInput, EdgeInput and GraphPatch.
//
// A node dict: "type_id" (u32) and "key" (str) required; "props" (dict or
// None) and "weight" (float, default 1.0) optional. An edge dict: "from_id",
// "to_id" (u64) and "type_id" (u32) required; "props", "weight", and
// "valid_from" / "valid_to" (i64, absent or None: not given) optional. Keys
// are read in that order with a plain dict lookup; other keys are ignored. A
// missing required key raises ValueError "Node input missing '<key>'" or
// "Edge input missing '<key>'"; a value of the wrong kind raises the
// conversion's own TypeError or OverflowError, without key or position.
//
// Every function stops at the first failure, with a Python exception set and
// the output in an unspecified state; the caller then writes nothing.
//
// Thread-safety: interpreter lock held; conversions may run Python code
// (__index__, __float__) on the calling thread.
#pragma once

#include <vector>

#include "engine/inputs.h"
#include "python_api.h"

namespace quillmere::py {

// One entry: `object` must be a dict (or subclass), else TypeError
// "'<type>' object cannot be converted to 'PyDict'".
bool node_input_from_dict(PyObject* object, NodeInput* out);
bool edge_input_from_dict(PyObject* object, EdgeInput* out);

// Every entry of `list` (a list or subclass, not checked here), in order.
bool node_inputs_from_list(PyObject* list, std::vector<NodeInput>* out);
bool edge_inputs_from_list(PyObject* list, std::vector<EdgeInput>* out);

// A patch dict (a dict or subclass, not checked here): "upsert_nodes",
// "upsert_edges" (lists of the dicts above), "invalidate_edges" (a list of
// dicts with "edge_id" u64 and "valid_to" i64), "delete_node_ids",
// "delete_edge_ids" (sequences of u64, not a str), read in that order; an
// absent or None key is an empty list, other keys are ignored.
bool patch_from_dict(PyObject* dict, GraphPatch* out);

}  // namespace quillmere::py
