// Type listings, property and time-range lookups, and their id pages:
// find_nodes, nodes_by_type, get_nodes_by_type, edges_by_type,
// get_edges_by_type, count_nodes_by_type, count_edges_by_type,
// find_nodes_by_time_range and the six *_paged methods. Id lists are handed to
// an IdArray (or a page result) without making a Python int per id; the record
// listings fetch their records in one batch under the same hold of the engine
// mutex as the listing.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "convert.h"
#include "database.h"
#include "engine/engine.h"
#include "idarray.h"
#include "methods.h"
#include "results.h"

namespace quillmere::py {

namespace {

// `limit` and `after`, both None by default.
bool page_request(PyObject* limit, PyObject* after, PageRequest* out) {
  // limit is converted before after, so when both are bad the limit error is the one reported. An
  // omitted or None value leaves the field empty.
  return opt_u64(limit, "limit", &out->limit) && opt_u64(after, "after", &out->after);
}

// An empty optional means the engine call failed, and null is returned. Otherwise the vector is
// moved into an IdArray without creating a Python int per id.
PyObject* id_array_answer(std::optional<std::vector<uint64_t>>&& ids) {
  if (!ids) return nullptr;
  return make_id_array(std::move(*ids));
}

// The page's ids are moved into the result along with its cursor, unchanged.
PyObject* id_page_answer(std::optional<IdPage>&& page) {
  if (!page) return nullptr;
  return make_id_page_result(std::move(page->items), page->next_cursor);
}

// The count is the size of the full id list returned by the same engine listing the plain methods
// use. A type with 3 nodes gives 3.
PyObject* count_answer(const std::optional<std::vector<uint64_t>>& ids) {
  if (!ids) return nullptr;
  return PyLong_FromUnsignedLongLong(ids->size());
}

// The records found, in order; ids without one are dropped.
template <class Record>
std::vector<Record> present(std::vector<std::optional<Record>>&& records) {
  // For [A, none, B] the output is [A, B]. The reserve covers the worst case where every record is
  // present.
  std::vector<Record> out;
  out.reserve(records.size());
  for (auto& record : records) {
    if (record) out.push_back(std::move(*record));
  }
  return out;
}

// The records of a whole listing, fetched in one batch, in listing order;
// ids without a record are dropped. The node listing has already left out
// hidden nodes, so the fetch does not filter again.
Result<std::vector<std::optional<NodeRecord>>> nodes_of_type(const Engine& engine, uint32_t type_id) {
  // If the listing fails, QM_ASSIGN_OR_RETURN returns its error at once and the fetch is skipped.
  // Both calls run inside the one call_engine lambda, so they share a single hold of the engine
  // mutex.
  QM_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, engine.nodes_by_type(type_id));
  QM_ASSIGN_OR_RETURN(auto nodes, engine.get_nodes_unfiltered(ids));
  // The optionals are kept in the return type, but after erase_if none of them is empty.
  std::erase_if(nodes, [](const auto& node) { return !node; });
  return nodes;
}

Result<std::vector<std::optional<EdgeRecord>>> edges_of_type(const Engine& engine, uint32_t type_id) {
  QM_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, engine.edges_by_type(type_id));
  // Edges are fetched with get_edges. Unlike nodes, no unfiltered variant is used here.
  QM_ASSIGN_OR_RETURN(auto edges, engine.get_edges(ids));
  std::erase_if(edges, [](const auto& edge) { return !edge; });
  return edges;
}

// A page of records keeps the id page's cursor even when records were dropped.
template <class Record>
struct RecordPage {
  // Because records without an entry are dropped, items can be shorter than the id page. Its
  // length alone cannot tell whether more remain, which is why the cursor is kept.
  std::vector<Record> items;
  std::optional<uint64_t> next_cursor;
};

Result<RecordPage<NodeRecord>> node_page(const Engine& engine, uint32_t type_id, const PageRequest& request) {
  QM_ASSIGN_OR_RETURN(IdPage page, engine.nodes_by_type_paged(type_id, request));
  QM_ASSIGN_OR_RETURN(auto nodes, engine.get_nodes_unfiltered(page.items));
  // The cursor comes from the id page, so the next request resumes after the last id listed, not
  // after the last record returned.
  return RecordPage<NodeRecord>{present(std::move(nodes)), page.next_cursor};
}

Result<RecordPage<EdgeRecord>> edge_page(const Engine& engine, uint32_t type_id, const PageRequest& request) {
  QM_ASSIGN_OR_RETURN(IdPage page, engine.edges_by_type_paged(type_id, request));
  QM_ASSIGN_OR_RETURN(auto edges, engine.get_edges(page.items));
  return RecordPage<EdgeRecord>{present(std::move(edges)), page.next_cursor};
}

}  // namespace

PyObject* db_find_nodes(PyObject* self, PyObject* args, PyObject* kwargs) {
  // All three parameters are required. The property value is converted by py_to_prop_value after
  // the type and key.
  static constexpr Signature<3> kSignature{"Quillmere.find_nodes", {"type_id", "prop_key", "prop_value"}, 3};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<3>& arg) -> PyObject* {
    uint32_t type_id;
    std::string prop_key;
    PropValue value;
    if (!arg_u32(arg[0], "type_id", &type_id) || !arg_string(arg[1], "prop_key", &prop_key) ||
        !py_to_prop_value(arg[2], &value)) {
      return nullptr;
    }
    return id_array_answer(
        call_engine(self, [&](Engine& engine) { return engine.find_nodes(type_id, prop_key, value); }));
  });
}

PyObject* db_nodes_by_type(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<1> kSignature{"Quillmere.nodes_by_type", {"type_id"}, 1};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<1>& arg) -> PyObject* {
    uint32_t type_id;
    if (!arg_u32(arg[0], "type_id", &type_id)) return nullptr;
    // The ids are handed to an IdArray. Use count_nodes_by_type when only the length is needed.
    return id_array_answer(call_engine(self, [&](Engine& engine) { return engine.nodes_by_type(type_id); }));
  });
}

PyObject* db_get_nodes_by_type(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<1> kSignature{"Quillmere.get_nodes_by_type", {"type_id"}, 1};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<1>& arg) -> PyObject* {
    uint32_t type_id;
    if (!arg_u32(arg[0], "type_id", &type_id)) return nullptr;
    std::optional<std::vector<std::optional<NodeRecord>>> nodes =
        call_engine(self, [&](Engine& engine) { return nodes_of_type(engine, type_id); });
    if (!nodes) return nullptr;
    return make_node_record_list(std::move(*nodes));
  });
}

PyObject* db_edges_by_type(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<1> kSignature{"Quillmere.edges_by_type", {"type_id"}, 1};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<1>& arg) -> PyObject* {
    uint32_t type_id;
    if (!arg_u32(arg[0], "type_id", &type_id)) return nullptr;
    return id_array_answer(call_engine(self, [&](Engine& engine) { return engine.edges_by_type(type_id); }));
  });
}

PyObject* db_get_edges_by_type(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<1> kSignature{"Quillmere.get_edges_by_type", {"type_id"}, 1};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<1>& arg) -> PyObject* {
    uint32_t type_id;
    if (!arg_u32(arg[0], "type_id", &type_id)) return nullptr;
    std::optional<std::vector<std::optional<EdgeRecord>>> edges =
        call_engine(self, [&](Engine& engine) { return edges_of_type(engine, type_id); });
    if (!edges) return nullptr;
    return make_edge_record_list(std::move(*edges));
  });
}

PyObject* db_count_nodes_by_type(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<1> kSignature{"Quillmere.count_nodes_by_type", {"type_id"}, 1};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<1>& arg) -> PyObject* {
    uint32_t type_id;
    if (!arg_u32(arg[0], "type_id", &type_id)) return nullptr;
    // Counting calls nodes_by_type and takes only the size of the result.
    return count_answer(call_engine(self, [&](Engine& engine) { return engine.nodes_by_type(type_id); }));
  });
}

PyObject* db_count_edges_by_type(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<1> kSignature{"Quillmere.count_edges_by_type", {"type_id"}, 1};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<1>& arg) -> PyObject* {
    uint32_t type_id;
    if (!arg_u32(arg[0], "type_id", &type_id)) return nullptr;
    // Same as the node count, using the edge listing.
    return count_answer(call_engine(self, [&](Engine& engine) { return engine.edges_by_type(type_id); }));
  });
}

PyObject* db_find_nodes_by_time_range(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<3> kSignature{"Quillmere.find_nodes_by_time_range", {"type_id", "from_ms", "to_ms"}, 3};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<3>& arg) -> PyObject* {
    uint32_t type_id;
    int64_t from_ms, to_ms;
    if (!arg_u32(arg[0], "type_id", &type_id) || !arg_i64(arg[1], "from_ms", &from_ms) ||
        !arg_i64(arg[2], "to_ms", &to_ms)) {
      return nullptr;
    }
    // The unpaged form calls the paged engine method with a default PageRequest and keeps only the
    // items; the page's next_cursor is discarded.
    std::optional<IdPage> page = call_engine(self, [&](Engine& engine) {
      return engine.find_nodes_by_time_range_paged(type_id, from_ms, to_ms, PageRequest{});
    });
    if (!page) return nullptr;
    return make_id_array(std::move(page->items));
  });
}

PyObject* db_nodes_by_type_paged(PyObject* self, PyObject* args, PyObject* kwargs) {
  // type_id is required; limit and after default to None.
  static constexpr Signature<3> kSignature{"Quillmere.nodes_by_type_paged", {"type_id", "limit", "after"}, 1};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<3>& arg) -> PyObject* {
    uint32_t type_id;
    PageRequest request;
    if (!arg_u32(arg[0], "type_id", &type_id) || !page_request(arg[1], arg[2], &request)) return nullptr;
    return id_page_answer(
        call_engine(self, [&](Engine& engine) { return engine.nodes_by_type_paged(type_id, request); }));
  });
}

PyObject* db_edges_by_type_paged(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<3> kSignature{"Quillmere.edges_by_type_paged", {"type_id", "limit", "after"}, 1};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<3>& arg) -> PyObject* {
    uint32_t type_id;
    PageRequest request;
    if (!arg_u32(arg[0], "type_id", &type_id) || !page_request(arg[1], arg[2], &request)) return nullptr;
    return id_page_answer(
        call_engine(self, [&](Engine& engine) { return engine.edges_by_type_paged(type_id, request); }));
  });
}

PyObject* db_get_nodes_by_type_paged(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<3> kSignature{"Quillmere.get_nodes_by_type_paged", {"type_id", "limit", "after"}, 1};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<3>& arg) -> PyObject* {
    uint32_t type_id;
    PageRequest request;
    if (!arg_u32(arg[0], "type_id", &type_id) || !page_request(arg[1], arg[2], &request)) return nullptr;
    std::optional<RecordPage<NodeRecord>> page =
        call_engine(self, [&](Engine& engine) { return node_page(engine, type_id, request); });
    if (!page) return nullptr;
    // The records are moved into Python objects, and the result pairs them with the id page's
    // cursor.
    return make_node_page_result(NodePageFields{node_records_to_py(std::move(page->items)), page->next_cursor});
  });
}

PyObject* db_get_edges_by_type_paged(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<3> kSignature{"Quillmere.get_edges_by_type_paged", {"type_id", "limit", "after"}, 1};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<3>& arg) -> PyObject* {
    uint32_t type_id;
    PageRequest request;
    if (!arg_u32(arg[0], "type_id", &type_id) || !page_request(arg[1], arg[2], &request)) return nullptr;
    std::optional<RecordPage<EdgeRecord>> page =
        call_engine(self, [&](Engine& engine) { return edge_page(engine, type_id, request); });
    if (!page) return nullptr;
    // The same shape as the node page, with edge records and edge_records_to_py.
    return make_edge_page_result(EdgePageFields{edge_records_to_py(std::move(page->items)), page->next_cursor});
  });
}

PyObject* db_find_nodes_paged(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<5> kSignature{
      "Quillmere.find_nodes_paged", {"type_id", "prop_key", "prop_value", "limit", "after"}, 3};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<5>& arg) -> PyObject* {
    uint32_t type_id;
    std::string prop_key;
    PageRequest request;
    PropValue value;
    // The property value is converted last, after the page arguments.
    if (!arg_u32(arg[0], "type_id", &type_id) || !arg_string(arg[1], "prop_key", &prop_key) ||
        !page_request(arg[3], arg[4], &request) || !py_to_prop_value(arg[2], &value)) {
      return nullptr;
    }
    return id_page_answer(call_engine(
        self, [&](Engine& engine) { return engine.find_nodes_paged(type_id, prop_key, value, request); }));
  });
}

PyObject* db_find_nodes_by_time_range_paged(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<5> kSignature{
      "Quillmere.find_nodes_by_time_range_paged", {"type_id", "from_ms", "to_ms", "limit", "after"}, 3};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<5>& arg) -> PyObject* {
    uint32_t type_id;
    int64_t from_ms, to_ms;
    PageRequest request;
    if (!arg_u32(arg[0], "type_id", &type_id) || !arg_i64(arg[1], "from_ms", &from_ms) ||
        !arg_i64(arg[2], "to_ms", &to_ms) || !page_request(arg[3], arg[4], &request)) {
      return nullptr;
    }
    // Both time bounds are forwarded as given in milliseconds. The page request carries limit and
    // after to the engine, which returns the ids together with the next cursor.
    return id_page_answer(call_engine(self, [&](Engine& engine) {
      return engine.find_nodes_by_time_range_paged(type_id, from_ms, to_ms, request);
    }));
  });
}

}  // namespace quillmere::py
