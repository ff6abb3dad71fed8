/*
 * Defines the Python class Quillmere. The static open binds a path and keyword options, checks
 * each option name against a fixed list and converts the values into DbOptions. It then opens the
 * engine and gives the new instance a shared SharedEngine as its payload. close and __exit__ reach
 * the engine through SharedEngine::with_slot with the interpreter lock released, and map each
 * SlotAccess outcome through raise_slot_failure, which call_engine also uses. The type object is
 * built on first use and kept for the rest of the process.
 */
#include "database.h"

#include <pthread.h>

#include <cstring>
#include <string>

#include "args.h"
#include "engine/engine.h"
#include "instance.h"
#include "methods.h"
#include "pyref.h"

namespace quillmere::py {

// ---- SharedEngine -----------------------------------------------------------------

SharedEngine::SharedEngine(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}

// An engine still in the slot is torn down here (sync thread stopped after a
// last sync); nothing is reported. In a fork() child it is leaked: its
// teardown would join threads that exist only in the parent, write the log
// and files the parent is using, and could wait forever on a mutex a parent
// thread held at the fork.
SharedEngine::~SharedEngine() {
  // release() only drops ownership, so the member's own destructor, which runs after this body,
  // finds the pointer empty and never runs the engine's teardown.
  if (in_foreign_process()) (void)engine_.release();
}

// Registration happens once per process, on the first call, because a function-local static is
// initialized only once even with concurrent callers; later calls return that first outcome, and
// false means pthread_atfork failed, so fork children go uncounted.
bool SharedEngine::watch_forks() {
  // An atomic increment is all a child handler may safely do.
  static const bool registered =
      ::pthread_atfork(nullptr, nullptr, [] { forks_.fetch_add(1, std::memory_order_relaxed); }) == 0;
  return registered;
}

namespace {

using DatabasePayload = std::shared_ptr<SharedEngine>;

// Set by database_class on its first successful call and never released.
PyTypeObject* g_database_type = nullptr;  // kept for the life of the process

// Text shown in the unknown-option error; it must name the same options as kOptions, which is the
// list is_option_name actually checks.
constexpr char kOptionNames[] =
    "create_if_missing, edge_uniqueness, memtable_flush_threshold, compact_after_n_flushes, wal_sync_mode, "
    "group_commit_interval_ms, memtable_hard_cap_bytes";
// The seven names open accepts as keywords besides path; read_options refuses any other keyword.
constexpr const char* kOptions[] = {
    "create_if_missing",        "edge_uniqueness", "memtable_flush_threshold", "compact_after_n_flushes",
    "wal_sync_mode",            "group_commit_interval_ms", "memtable_hard_cap_bytes",
};

// ---- open ---------------------------------------------------------------------------

// Binds open's arguments: `path` by position or keyword; every other keyword
// is an option, kept in `options` in the order given.
bool bind_open_arguments(PyObject* args, PyObject* kwargs, PyRef* path, std::vector<std::pair<PyRef, PyRef>>* options) {
  // PyTuple_Size returns -1 with an exception set when args is not a tuple.
  const Py_ssize_t positional = PyTuple_Size(args);
  if (positional < 0) return false;
  if (positional > 1) {
    PyErr_Format(PyExc_TypeError, "Quillmere.open() takes 1 positional argument but %zd were given", positional);
    return false;
  }
  if (positional == 1) *path = PyRef::borrow(PyTuple_GetItem(args, 0));
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    // PyDict_Next walks the dict in insertion order, so options keep the order in which the caller
    // wrote the keywords.
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      // Only a str key equal to "path" is taken as the path; any other key, including a non-str
      // one, goes to options for read_options to judge.
      if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "path") == 0) {
        // Reached when path came both by position and by keyword, e.g. open("a", path="b"), with
        // the same wording Python uses for that case.
        if (*path) {
          PyErr_SetString(PyExc_TypeError, "Quillmere.open() got multiple values for argument 'path'");
          return false;
        }
        *path = PyRef::borrow(value);
      } else {
        options->emplace_back(PyRef::borrow(key), PyRef::borrow(value));
      }
    }
  }
  // Neither a positional argument nor a path keyword was given.
  if (!*path) {
    PyErr_SetString(PyExc_TypeError, "Quillmere.open() missing 1 required positional argument: 'path'");
    return false;
  }
  return true;
}

// A non-str key is never an option name, so read_options reports it as unknown.
bool is_option_name(PyObject* key) {
  if (!PyUnicode_Check(key)) return false;
  for (const char* name : kOptions) {
    if (PyUnicode_CompareWithASCIIString(key, name) == 0) return true;
  }
  return false;
}

// The value given for option `name`, or null.
PyObject* find_option(const std::vector<std::pair<PyRef, PyRef>>& options, const char* name) {
  // Keys are compared as ASCII text, so this must run only after read_options has checked that
  // every key is a known str; keyword names are unique, so the first match is the only one.
  for (const auto& [key, value] : options) {
    if (PyUnicode_CompareWithASCIIString(key.get(), name) == 0) return value.get();
  }
  return nullptr;
}

bool read_wal_sync_mode(const std::vector<std::pair<PyRef, PyRef>>& options, DbOptions* db) {
  PyObject* mode = find_option(options, "wal_sync_mode");
  if (mode == nullptr) return true;  // group commit with its defaults
  std::string text;
  if (!extract_string(mode, &text)) return false;
  if (text == "immediate") {
    db->wal_sync_mode = WalSyncMode::immediate();
    return true;
  }
  // Any other text, including a case variant such as "Immediate", is refused.
  if (text != "group_commit") {
    PyErr_Format(PyExc_ValueError, "Invalid wal_sync_mode '%U': expected 'immediate' or 'group_commit'", mode);
    return false;
  }
  // group_commit_interval_ms is read only on this path: with wal_sync_mode absent or "immediate"
  // it passes the name check but has no effect, e.g. open(p, group_commit_interval_ms=5) keeps the
  // default group commit settings.
  GroupCommitOptions group;
  if (PyObject* interval = find_option(options, "group_commit_interval_ms")) {
    if (!extract_u64(interval, &group.interval_ms)) return false;
  }
  db->wal_sync_mode = WalSyncMode::group(group);
  return true;
}

// Converts the options in their fixed order; the first failure raises
// (without naming the option).
bool read_options(const std::vector<std::pair<PyRef, PyRef>>& options, DbOptions* db) {
  // Every key is checked before any value is converted, so an unknown name is reported even when a
  // valid option also has a bad value.
  for (const auto& [key, value] : options) {
    if (!is_option_name(key.get())) {
      // str() of the key supplies the text, so a non-str key is named as well; if str() itself
      // raises, that exception is the one left set.
      PyRef text = PyRef::steal(PyObject_Str(key.get()));
      if (!text) return false;
      PyErr_Format(PyExc_ValueError, "Unknown option '%U'. Valid options: %s", text.get(), kOptionNames);
      return false;
    }
  }
  // The sync mode is read first, so a bad wal_sync_mode is reported ahead of any other bad value,
  // whatever order the caller used.
  if (!read_wal_sync_mode(options, db)) return false;
  PyObject* value;
  // An absent option keeps its DbOptions default; the assignment inside each condition lets one
  // variable serve every lookup.
  if ((value = find_option(options, "create_if_missing")) && !extract_bool(value, &db->create_if_missing)) return false;
  if ((value = find_option(options, "edge_uniqueness")) && !extract_bool(value, &db->edge_uniqueness)) return false;
  if ((value = find_option(options, "memtable_flush_threshold")) &&
      !extract_u64(value, &db->memtable_flush_threshold)) {
    return false;
  }
  if ((value = find_option(options, "compact_after_n_flushes")) && !extract_u32(value, &db->compact_after_n_flushes)) {
    return false;
  }
  if ((value = find_option(options, "memtable_hard_cap_bytes")) &&
      !extract_u64(value, &db->memtable_hard_cap_bytes)) {
    return false;
  }
  return true;
}

// The path as UTF-8. A NUL inside would cut the path short at the operating
// system and open another directory, so it is refused.
bool read_path(PyObject* object, std::string* path) {
  if (!arg_string(object, "path", path)) return false;
  if (std::memchr(path->data(), '\0', path->size()) != nullptr) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return false;
  }
  return true;
}

PyObject* db_open(PyObject*, PyObject* args, PyObject* kwargs) {
  // Every argument is checked before Engine::open runs, so a bad path or option raises without
  // opening anything.
  return guarded([&]() -> PyObject* {
    PyRef path_object;
    std::vector<std::pair<PyRef, PyRef>> options;
    if (!bind_open_arguments(args, kwargs, &path_object, &options)) return nullptr;
    std::string path;
    if (!read_path(path_object.get(), &path)) return nullptr;
    DbOptions db_options;
    if (!read_options(options, &db_options)) return nullptr;
    // The type is fetched before the engine is opened, so a failure to build it never leaves an
    // engine opened only to be torn down again.
    PyObject* type = database_class();
    if (type == nullptr) return nullptr;

    // The engine opens with the interpreter lock held (the WAL replay too).
    Result<std::unique_ptr<Engine>> engine = Engine::open(path, db_options);
    // A failed open raises QuillmereError carrying the engine's message.
    if (!engine) {
      raise_engine_error(engine.error());
      return nullptr;
    }
    // If the object cannot be made, the holder goes and tears the engine down.
    auto holder = std::make_shared<SharedEngine>(std::move(*engine));
    // The instance owns one shared_ptr; close and call_engine each copy it for the time they run
    // without the interpreter lock.
    return new_instance(reinterpret_cast<PyTypeObject*>(type), DatabasePayload(std::move(holder)));
  });
}

// ---- close, __enter__, __exit__ ----------------------------------------------------------

// Takes the engine out of the slot and closes it (see Engine::close); an
// empty slot succeeds at once, and so does a fork() child, which leaves the
// engine to the process that opened it. False with a Python exception set
// on failure.
bool close_database(PyObject* self, bool force) {
  Status status;
  SlotFault fault;
  SlotAccess access;
  {
    // The copy is taken while the interpreter lock is still held, since reading the payload of
    // self needs it.
    std::shared_ptr<SharedEngine> holder = shared_engine_of(self);
    // The lock is released before with_slot, because closing may wait on the engine mutex; no
    // Python object may be touched until the lock is taken back.
    AllowThreads unlocked;
    access = holder->with_slot(
        [&](std::unique_ptr<Engine>& slot) {
          // The slot is passed by reference, so Engine::close can take the engine out of it; force
          // is passed through unchanged.
          if (slot) status = Engine::close(slot, force);
        },
        &fault);
    // Dropping the reference here, before AllowThreads takes the lock back at the end of the
    // block, keeps step 5 of the call protocol; declared before unlocked, holder would otherwise
    // be destroyed after it.
    holder.reset();
  }
  // A fork() child reports success without touching the engine, so closing in a child never
  // raises.
  if (access == SlotAccess::ForeignProcess) return true;
  // Closed, Poisoned, Reentrant and Faulted raise here; for example, a close from inside a
  // compaction progress callback raises the busy RuntimeError.
  if (access != SlotAccess::Ran) {
    raise_slot_failure(access, fault);
    return false;
  }
  // The engine was reached but its close failed; that failure becomes QuillmereError.
  if (!status) {
    raise_engine_error(status.error());
    return false;
  }
  return true;
}

PyObject* db_close(PyObject* self, PyObject* args, PyObject* kwargs) {
  // One optional parameter, force, which the table's docstring shows defaulting to False.
  static constexpr Signature<1> kSignature{"Quillmere.close", {"force"}, 0};
  return guarded([&]() -> PyObject* {
    BoundArgs<1> bound;
    if (!bound.bind(kSignature, args, kwargs)) return nullptr;
    bool force = false;
    // force stays false when the caller omits it.
    if (!default_bool(bound[0], "force", &force)) return nullptr;
    if (!close_database(self, force)) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* db_enter(PyObject* self, PyObject*) {
  // The same object is returned with a new reference, so "with Quillmere.open(p) as db" binds db
  // to the opened database.
  Py_INCREF(self);
  return self;
}

PyObject* db_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<3> kSignature{"Quillmere.__exit__", {"_exc_type", "_exc_val", "_exc_tb"}, 0};
  return guarded([&]() -> PyObject* {
    BoundArgs<3> bound;
    if (!bound.bind(kSignature, args, kwargs)) return nullptr;
    // The three exception arguments are bound only so the call is accepted; the close here is
    // never forced.
    if (!close_database(self, /*force=*/false)) return nullptr;
    // Returning False lets any exception from the with body propagate; a failing close raises its
    // own exception instead.
    Py_RETURN_FALSE;
  });
}

// ---- The method table, in its documented order ---------------------------------------

constexpr int kVarargs = METH_VARARGS | METH_KEYWORDS;

// Adapts a three-argument entry to the PyCFunction type the table requires; the METH_KEYWORDS flag
// makes CPython call it with the keyword dict as well.
template <PyObject* (*Entry)(PyObject*, PyObject*, PyObject*)>
PyCFunction keywords_entry() {
  // The cast goes through void (*)() so the compiler accepts a conversion between unrelated
  // function pointer types.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Entry));
}

// Each docstring begins with a signature line closed by "--" and a blank line, which CPython
// exposes as __text_signature__ for inspect, with $self marking the bound instance; open carries
// METH_STATIC and is called on the class as Quillmere.open(path).
PyMethodDef database_methods[] = {
    {"open", keywords_entry<db_open>(), kVarargs | METH_STATIC, "open(path, **kwargs)\n--\n\n"},
    {"close", keywords_entry<db_close>(), kVarargs, "close($self, force=False)\n--\n\n"},
    {"__enter__", db_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", keywords_entry<db_exit>(), kVarargs,
     "__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)\n--\n\n"},
    {"stats", db_stats, METH_NOARGS, "stats($self)\n--\n\n"},
    {"upsert_node", keywords_entry<db_upsert_node>(), kVarargs,
     "upsert_node($self, type_id, key, props=None, weight=1.0)\n--\n\n"},
    {"upsert_edge", keywords_entry<db_upsert_edge>(), kVarargs,
     "upsert_edge($self, from_id, to_id, type_id, props=None, weight=1.0, valid_from=None, valid_to=None)\n--\n\n"},
    {"get_node", keywords_entry<db_get_node>(), kVarargs, "get_node($self, id)\n--\n\n"},
    {"get_edge", keywords_entry<db_get_edge>(), kVarargs, "get_edge($self, id)\n--\n\n"},
    {"get_node_by_key", keywords_entry<db_get_node_by_key>(), kVarargs, "get_node_by_key($self, type_id, key)\n--\n\n"},
    {"get_edge_by_triple", keywords_entry<db_get_edge_by_triple>(), kVarargs,
     "get_edge_by_triple($self, from_id, to_id, type_id)\n--\n\n"},
    {"delete_node", keywords_entry<db_delete_node>(), kVarargs, "delete_node($self, id)\n--\n\n"},
    {"delete_edge", keywords_entry<db_delete_edge>(), kVarargs, "delete_edge($self, id)\n--\n\n"},
    {"invalidate_edge", keywords_entry<db_invalidate_edge>(), kVarargs, "invalidate_edge($self, id, valid_to)\n--\n\n"},
    {"batch_upsert_nodes", keywords_entry<db_batch_upsert_nodes>(), kVarargs,
     "batch_upsert_nodes($self, nodes)\n--\n\n"},
    {"batch_upsert_edges", keywords_entry<db_batch_upsert_edges>(), kVarargs,
     "batch_upsert_edges($self, edges)\n--\n\n"},
    {"get_nodes", keywords_entry<db_get_nodes>(), kVarargs, "get_nodes($self, ids)\n--\n\n"},
    {"get_edges", keywords_entry<db_get_edges>(), kVarargs, "get_edges($self, ids)\n--\n\n"},
    {"graph_patch", keywords_entry<db_graph_patch>(), kVarargs, "graph_patch($self, patch)\n--\n\n"},
    {"find_nodes", keywords_entry<db_find_nodes>(), kVarargs,
     "find_nodes($self, type_id, prop_key, prop_value)\n--\n\n"},
    {"nodes_by_type", keywords_entry<db_nodes_by_type>(), kVarargs, "nodes_by_type($self, type_id)\n--\n\n"},
    {"get_nodes_by_type", keywords_entry<db_get_nodes_by_type>(), kVarargs,
     "get_nodes_by_type($self, type_id)\n--\n\n"},
    {"edges_by_type", keywords_entry<db_edges_by_type>(), kVarargs, "edges_by_type($self, type_id)\n--\n\n"},
    {"get_edges_by_type", keywords_entry<db_get_edges_by_type>(), kVarargs,
     "get_edges_by_type($self, type_id)\n--\n\n"},
    {"count_nodes_by_type", keywords_entry<db_count_nodes_by_type>(), kVarargs,
     "count_nodes_by_type($self, type_id)\n--\n\n"},
    {"count_edges_by_type", keywords_entry<db_count_edges_by_type>(), kVarargs,
     "count_edges_by_type($self, type_id)\n--\n\n"},
    {"find_nodes_by_time_range", keywords_entry<db_find_nodes_by_time_range>(), kVarargs,
     "find_nodes_by_time_range($self, type_id, from_ms, to_ms)\n--\n\n"},
    {"neighbors", keywords_entry<db_neighbors>(), kVarargs,
     "neighbors($self, node_id, direction=\"outgoing\", type_filter=None, limit=None, at_epoch=None, "
     "decay_lambda=None)\n--\n\n"},
    {"neighbors_2hop", keywords_entry<db_neighbors_2hop>(), kVarargs,
     "neighbors_2hop($self, node_id, direction=\"outgoing\", type_filter=None, limit=None, at_epoch=None, "
     "decay_lambda=None)\n--\n\n"},
    {"neighbors_2hop_constrained", keywords_entry<db_neighbors_2hop_constrained>(), kVarargs,
     "neighbors_2hop_constrained($self, node_id, direction=\"outgoing\", traverse_edge_types=None, "
     "target_node_types=None, limit=None, at_epoch=None, decay_lambda=None)\n--\n\n"},
    {"top_k_neighbors", keywords_entry<db_top_k_neighbors>(), kVarargs,
     "top_k_neighbors($self, node_id, k, direction=\"outgoing\", type_filter=None, scoring=\"weight\", "
     "at_epoch=None, decay_lambda=None)\n--\n\n"},
    {"extract_subgraph", keywords_entry<db_extract_subgraph>(), kVarargs,
     "extract_subgraph($self, start_node_id, max_depth=2, direction=\"outgoing\", edge_type_filter=None, "
     "at_epoch=None)\n--\n\n"},
    {"neighbors_batch", keywords_entry<db_neighbors_batch>(), kVarargs,
     "neighbors_batch($self, node_ids, direction=\"outgoing\", type_filter=None, at_epoch=None, "
     "decay_lambda=None)\n--\n\n"
     "Batch neighbor query: fetch neighbors for multiple nodes in one call.\n"
     "Returns dict[int, list[PyNeighborEntry]] mapping each queried node_id to its neighbors."},
    {"batch_upsert_nodes_binary", keywords_entry<db_batch_upsert_nodes_binary>(), kVarargs,
     "batch_upsert_nodes_binary($self, buffer)\n--\n\n"
     "Batch upsert nodes from a packed binary buffer.\n"
     "\n"
     "Binary format (little-endian):\n"
     "  [count: u32]\n"
     "  per node:\n"
     "    [type_id: u32][weight: f32][key_len: u16][key: utf8][props_len: u32][props: json utf8]"},
    {"batch_upsert_edges_binary", keywords_entry<db_batch_upsert_edges_binary>(), kVarargs,
     "batch_upsert_edges_binary($self, buffer)\n--\n\n"
     "Batch upsert edges from a packed binary buffer.\n"
     "\n"
     "Binary format (little-endian):\n"
     "  [count: u32]\n"
     "  per edge:\n"
     "    [from: u64][to: u64][type_id: u32][weight: f32]\n"
     "    [valid_from: i64][valid_to: i64][props_len: u32][props: json utf8]"},
    {"prune", keywords_entry<db_prune>(), kVarargs,
     "prune($self, max_age_ms=None, max_weight=None, type_id=None)\n--\n\n"},
    {"set_prune_policy", keywords_entry<db_set_prune_policy>(), kVarargs,
     "set_prune_policy($self, name, max_age_ms=None, max_weight=None, type_id=None)\n--\n\n"},
    {"remove_prune_policy", keywords_entry<db_remove_prune_policy>(), kVarargs,
     "remove_prune_policy($self, name)\n--\n\n"},
    {"list_prune_policies", db_list_prune_policies, METH_NOARGS, "list_prune_policies($self)\n--\n\n"},
    {"sync", db_sync, METH_NOARGS, "sync($self)\n--\n\n"},
    {"flush", db_flush, METH_NOARGS, "flush($self)\n--\n\n"},
    {"compact", db_compact, METH_NOARGS, "compact($self)\n--\n\n"},
    {"compact_with_progress", keywords_entry<db_compact_with_progress>(), kVarargs,
     "compact_with_progress($self, callback)\n--\n\n"},
    {"nodes_by_type_paged", keywords_entry<db_nodes_by_type_paged>(), kVarargs,
     "nodes_by_type_paged($self, type_id, limit=None, after=None)\n--\n\n"},
    {"edges_by_type_paged", keywords_entry<db_edges_by_type_paged>(), kVarargs,
     "edges_by_type_paged($self, type_id, limit=None, after=None)\n--\n\n"},
    {"get_nodes_by_type_paged", keywords_entry<db_get_nodes_by_type_paged>(), kVarargs,
     "get_nodes_by_type_paged($self, type_id, limit=None, after=None)\n--\n\n"},
    {"get_edges_by_type_paged", keywords_entry<db_get_edges_by_type_paged>(), kVarargs,
     "get_edges_by_type_paged($self, type_id, limit=None, after=None)\n--\n\n"},
    {"find_nodes_paged", keywords_entry<db_find_nodes_paged>(), kVarargs,
     "find_nodes_paged($self, type_id, prop_key, prop_value, limit=None, after=None)\n--\n\n"},
    {"find_nodes_by_time_range_paged", keywords_entry<db_find_nodes_by_time_range_paged>(), kVarargs,
     "find_nodes_by_time_range_paged($self, type_id, from_ms, to_ms, limit=None, after=None)\n--\n\n"},
    {"neighbors_paged", keywords_entry<db_neighbors_paged>(), kVarargs,
     "neighbors_paged($self, node_id, direction=\"outgoing\", type_filter=None, limit=None, after=None, "
     "at_epoch=None, decay_lambda=None)\n--\n\n"},
    {"neighbors_2hop_paged", keywords_entry<db_neighbors_2hop_paged>(), kVarargs,
     "neighbors_2hop_paged($self, node_id, direction=\"outgoing\", type_filter=None, limit=None, after=None, "
     "at_epoch=None, decay_lambda=None)\n--\n\n"},
    {"neighbors_2hop_constrained_paged", keywords_entry<db_neighbors_2hop_constrained_paged>(), kVarargs,
     "neighbors_2hop_constrained_paged($self, node_id, direction=\"outgoing\", traverse_edge_types=None, "
     "target_node_types=None, limit=None, after=None, at_epoch=None, decay_lambda=None)\n--\n\n"},
    {"personalized_pagerank", keywords_entry<db_personalized_pagerank>(), kVarargs,
     "personalized_pagerank($self, seed_node_ids, damping_factor=None, max_iterations=None, epsilon=None, "
     "edge_type_filter=None, max_results=None)\n--\n\n"},
    {"export_adjacency", keywords_entry<db_export_adjacency>(), kVarargs,
     "export_adjacency($self, node_type_filter=None, edge_type_filter=None, include_weights=True)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns a reference into the instance; callers that release the interpreter lock copy it first,
// as close_database and call_engine do.
const std::shared_ptr<SharedEngine>& shared_engine_of(PyObject* self) { return payload_of<DatabasePayload>(self); }

void raise_slot_failure(SlotAccess access, const SlotFault& fault) {
  // Each failing SlotAccess sets its exception and returns; Ran, or a value outside the enum,
  // falls through to the RuntimeError below, since this is meant only for failures.
  switch (access) {
    case SlotAccess::Ran:
      break;
    case SlotAccess::Closed:
      raise_database_closed();
      return;
    case SlotAccess::Poisoned:
      raise_lock_poisoned();
      return;
    case SlotAccess::Reentrant:
      PyErr_SetString(PyExc_RuntimeError,
                      "Database is busy: it cannot be used from inside one of its own operations "
                      "(such as a compaction progress callback)");
      return;
    case SlotAccess::Faulted:
      // An allocation failure inside the operation becomes MemoryError; any other fault becomes a
      // RuntimeError carrying the fault's message.
      if (fault.out_of_memory) {
        PyErr_NoMemory();
      } else {
        raise_broken_invariant(fault.message);
      }
      return;
    case SlotAccess::ForeignProcess:
      raise_opened_by_another_process();
      return;
  }
  raise_broken_invariant("slot access reported no failure");
}

PyObject* database_class() {
  // Built on the first call; if PyType_FromSpec fails, the global stays null, its exception is
  // left set for the caller, and the next call tries again.
  if (g_database_type == nullptr) {
    // Py_tp_new is no_constructor, so Quillmere() raises TypeError and open is the only way to
    // obtain an instance.
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<DatabasePayload>)},
        {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
        {Py_tp_methods, database_methods},
        {0, nullptr},
    };
    // The text before the last dot becomes __module__, so the class reports itself as
    // builtins.Quillmere; without Py_TPFLAGS_BASETYPE it cannot be subclassed.
    PyType_Spec spec = {"builtins.Quillmere", sizeof(Instance<DatabasePayload>), 0, Py_TPFLAGS_DEFAULT, slots};
    g_database_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  }
  return reinterpret_cast<PyObject*>(g_database_type);
}

}  // namespace quillmere::py
