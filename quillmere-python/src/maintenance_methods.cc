// Maintenance methods: stats, sync, flush and the prune-policy methods
// set_prune_policy, remove_prune_policy and list_prune_policies.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "database.h"
#include "engine/engine.h"
#include "methods.h"
#include "pyref.h"
#include "results.h"

namespace quillmere::py {
namespace {

// Read under the engine mutex; tombstones are the memtable's only (those
// already flushed into segments are not counted).
DbStatsFields read_stats(const Engine& engine) {
  DbStatsFields fields;
  fields.pending_wal_bytes = engine.pending_wal_bytes();
  fields.segment_count = engine.segments().size();
  fields.node_tombstone_count = engine.memtable().deleted_nodes().size();
  fields.edge_tombstone_count = engine.memtable().deleted_edges().size();
  fields.last_compaction_ms = engine.last_compaction_ms();
  // Any mode that is not immediate is reported as "group-commit", so Python only ever sees these
  // two strings.
  fields.wal_sync_mode = engine.wal_sync_mode().is_immediate() ? "immediate" : "group-commit";
  return fields;
}

// Copies one named policy into result fields; max_weight stays unset when the policy has none,
// otherwise the stored 32-bit value is widened to double exactly, so the listed weight is the
// narrowed one set_prune_policy stored.
NamedPrunePolicyFields policy_fields(const std::string& name, const PrunePolicy& policy) {
  NamedPrunePolicyFields fields;
  fields.name = name;
  fields.max_age_ms = policy.max_age_ms;
  if (policy.max_weight) fields.max_weight = static_cast<double>(*policy.max_weight);
  fields.type_id = policy.type_id;
  return fields;
}

}  // namespace

PyObject* db_stats(PyObject* self, PyObject*) {
  return guarded([self]() -> PyObject* {
    // call_engine yields an empty optional when the engine call fails, and the entry then returns
    // null to signal the error.
    std::optional<DbStatsFields> fields = call_engine(self, [](Engine& engine) { return read_stats(engine); });
    if (!fields) return nullptr;
    return make_db_stats(std::move(*fields));
  });
}

PyObject* db_sync(PyObject* self, PyObject*) {
  return guarded([self]() -> PyObject* {
    // Only whether call_engine succeeded matters here; on success the method returns None.
    if (!call_engine(self, [](Engine& engine) { return engine.sync(); })) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* db_flush(PyObject* self, PyObject*) {
  return guarded([self]() -> PyObject* {
    // Two levels: the outer optional is empty when call_engine fails (null is returned), the inner
    // one is empty when flush produced no segment, which Python sees as None.
    std::optional<std::optional<SegmentInfo>> info = call_engine(self, [](Engine& engine) { return engine.flush(); });
    if (!info) return nullptr;
    if (!*info) Py_RETURN_NONE;
    const SegmentInfo& segment = **info;
    return make_segment_info(SegmentInfoFields{segment.id, segment.node_count, segment.edge_count});
  });
}

PyObject* db_set_prune_policy(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<4> kSignature{
      "Quillmere.set_prune_policy", {"name", "max_age_ms", "max_weight", "type_id"}, 1};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<4>& arg) -> PyObject* {
    std::string name;
    std::optional<double> max_weight;
    PrunePolicy policy;
    // The || chain stops at the first failed conversion, so later arguments are not converted and
    // the engine is never reached.
    if (!arg_string(arg[0], "name", &name) || !opt_i64(arg[1], "max_age_ms", &policy.max_age_ms) ||
        !opt_f64(arg[2], "max_weight", &max_weight) || !opt_u32(arg[3], "type_id", &policy.type_id)) {
      return nullptr;
    }
    // Narrowed before anything sees it: the policy stores and lists the
    // 32-bit value.
    if (max_weight) policy.max_weight = narrow_to_f32(*max_weight);
    // The lambda captures name and policy by reference; it runs inside call_engine, while both are
    // still alive.
    if (!call_engine(self, [&](Engine& engine) { return engine.set_prune_policy(name, policy); })) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* db_remove_prune_policy(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<1> kSignature{"Quillmere.remove_prune_policy", {"name"}, 1};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<1>& arg) -> PyObject* {
    std::string name;
    if (!arg_string(arg[0], "name", &name)) return nullptr;
    std::optional<bool> removed = call_engine(self, [&](Engine& engine) { return engine.remove_prune_policy(name); });
    if (!removed) return nullptr;
    // The engine's bool passes through as True or False; a failed call has already returned null
    // above.
    return PyBool_FromLong(*removed ? 1 : 0);
  });
}

PyObject* db_list_prune_policies(PyObject* self, PyObject*) {
  return guarded([self]() -> PyObject* {
    // Copied under the engine mutex; the Python objects are built after.
    using Policies = std::map<std::string, PrunePolicy>;
    std::optional<Policies> policies =
        call_engine(self, [](Engine& engine) -> Policies { return engine.prune_policies(); });
    if (!policies) return nullptr;
    // Sized up front and filled by index; if an item fails, PyRef drops the list, whose unfilled
    // slots are still null.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(policies->size())));
    if (!list) return nullptr;
    Py_ssize_t index = 0;
    // std::map iterates in ascending name order, so the list comes out sorted by name.
    for (const auto& [name, policy] : *policies) {
      PyObject* item = make_named_prune_policy(policy_fields(name, policy));
      if (item == nullptr) return nullptr;
      PyList_SetItem(list.get(), index++, item);  // steals item
    }
    // Ownership of the list passes to the caller.
    return list.release();
  });
}

}  // namespace quillmere::py
