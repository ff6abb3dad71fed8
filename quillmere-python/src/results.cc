/*
 * Defines the Python classes that carry engine results and turns engine records into instances of
 * them. Each field-set type maps through ClassIndex to one slot in kClassDefs and g_classes.
 * result_class creates that slot's heap type from its ClassDef the first time it is asked and
 * keeps it, so make can find the class for any field set and move the fields into new_instance.
 * Attribute getters, repr and, for the page classes, len and bool are generated per field set and
 * read the stored payload on each call. Records are first moved into field sets, then wrapped
 * singly or in lists.
 */
#include "results.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "convert.h"
#include "errors.h"
#include "idarray.h"
#include "instance.h"
#include "pyref.h"

namespace quillmere::py {
namespace {

// ---- Registration order and class objects ---------------------------------------

template <class Fields>
struct ClassIndex;
// Specializes ClassIndex so that make can find a field set's class at compile time. Each value
// must equal that field set's position in kClassDefs, or make would build an instance of the wrong
// class.
#define QM_RESULT_CLASS_INDEX(Fields, index) \
  template <>                                \
  struct ClassIndex<Fields> {                \
    static constexpr int value = index;      \
  }
// Indices run 0 to 17 with no gaps, one per entry of kClassDefs, and each must stay below
// kResultClassCount, which result_class checks.
QM_RESULT_CLASS_INDEX(DbStatsFields, 0);
QM_RESULT_CLASS_INDEX(NodeFields, 1);
QM_RESULT_CLASS_INDEX(EdgeFields, 2);
QM_RESULT_CLASS_INDEX(PatchResultFields, 3);
QM_RESULT_CLASS_INDEX(NeighborFields, 4);
QM_RESULT_CLASS_INDEX(SubgraphFields, 5);
QM_RESULT_CLASS_INDEX(PruneResultFields, 6);
QM_RESULT_CLASS_INDEX(NamedPrunePolicyFields, 7);
QM_RESULT_CLASS_INDEX(SegmentInfoFields, 8);
QM_RESULT_CLASS_INDEX(CompactionStatsFields, 9);
QM_RESULT_CLASS_INDEX(CompactionProgressFields, 10);
QM_RESULT_CLASS_INDEX(IdPageFields, 11);
QM_RESULT_CLASS_INDEX(NodePageFields, 12);
QM_RESULT_CLASS_INDEX(EdgePageFields, 13);
QM_RESULT_CLASS_INDEX(NeighborPageFields, 14);
QM_RESULT_CLASS_INDEX(PprResultFields, 15);
QM_RESULT_CLASS_INDEX(ExportEdgeFields, 16);
QM_RESULT_CLASS_INDEX(AdjacencyExportFields, 17);
#undef QM_RESULT_CLASS_INDEX

// A null entry means that class has not been created yet. A failed creation leaves the entry null,
// so the next request tries again.
PyTypeObject* g_classes[kResultClassCount] = {};  // kept for the life of the process

// Takes the field set over (moved into the new object).
template <class Fields>
PyObject* make(Fields&& fields) {
  // Fields is deduced as a reference when an lvalue is passed, which fails this check. Callers
  // must therefore pass a temporary or std::move the field set.
  static_assert(!std::is_reference_v<Fields>, "make takes an rvalue field set");
  // The first make of a given kind is what creates its class.
  PyObject* type = result_class(ClassIndex<Fields>::value);
  if (type == nullptr) return nullptr;
  return new_instance(reinterpret_cast<PyTypeObject*>(type), std::move(fields));
}

// ---- Attribute values ------------------------------------------------------------

PyObject* to_py(uint64_t value) { return PyLong_FromUnsignedLongLong(value); }
// unsigned long holds at least 32 bits, so every uint32_t converts exactly.
PyObject* to_py(uint32_t value) { return PyLong_FromUnsignedLong(value); }
PyObject* to_py(int64_t value) { return PyLong_FromLongLong(value); }
PyObject* to_py(double value) { return PyFloat_FromDouble(value); }
PyObject* to_py(bool value) { return PyBool_FromLong(value ? 1 : 0); }
// A null errors argument means strict decoding, so a string that is not valid UTF-8 makes this
// return null with UnicodeDecodeError set.
PyObject* to_py(const std::string& text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
}
PyObject* to_py(const Props& props) { return props_to_dict(props); }
PyObject* to_py(const SharedIds& ids) { return make_id_array(ids); }

template <class T>
PyObject* to_py(const std::optional<T>& value) {
  // An empty optional reads as None, and a present one goes through the overload for its value
  // type.
  if (!value) Py_RETURN_NONE;
  return to_py(*value);
}

// A new list with one new object per element: a number, or a new result
// object built from a copy of a stored field set.
template <class T>
PyObject* to_py(const std::vector<T>& items) {
  // PyList_New leaves every slot empty. If the loop stops early, the PyRef drops a list whose
  // unset slots CPython skips on deallocation.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* item;
    // Numbers such as ids or scores convert directly. Any other element is a field set and is
    // copied, because the payload must stay intact for later reads. As a result every read of such
    // an attribute builds new objects.
    if constexpr (std::is_arithmetic_v<T>) {
      item = to_py(items[i]);
    } else {
      item = make(T(items[i]));
    }
    if (item == nullptr) return nullptr;
    // PyList_SetItem steals the item even on failure, so no decref is needed here.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list.release();
}

// Getter for one member: it fetches the instance's payload and converts that member with the to_py
// overload picked by the member's type. A member type with no matching overload does not compile.
// A list-valued attribute gives a new list on each access.
template <class Fields, auto Member>
PyObject* get_attribute(PyObject* self, void*) {
  return guarded([self] { return to_py(payload_of<Fields>(self).*Member); });
}

// The setter, docstring and closure are null. With no setter, CPython raises AttributeError on any
// assignment, so every result attribute is read-only.
template <class Fields, auto Member>
constexpr PyGetSetDef attribute(const char* name) {
  return PyGetSetDef{name, get_attribute<Fields, Member>, nullptr, nullptr, nullptr};
}

// A null name ends a PyGetSetDef table, so every table below must finish with this entry.
constexpr PyGetSetDef kEndOfAttributes{nullptr, nullptr, nullptr, nullptr, nullptr};

// ---- repr text -------------------------------------------------------------------

std::string decimal(uint64_t value) { return std::to_string(value); }
std::string decimal(int64_t value) { return std::to_string(value); }
std::string decimal(uint32_t value) { return std::to_string(value); }
// Booleans appear in repr text in lowercase, not as Python's True and False.
const char* lower_bool(bool value) { return value ? "true" : "false"; }

// Non-finite values as "NaN", "inf" and "-inf"; null for a finite value.
const char* non_finite_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return nullptr;
}

// The shortest decimal digits that read back as `value` (finite), as
// d1 d2 ... dn times 10^(exponent - n + 1), and whether it is negative.
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int exponent = 0;  // of the first digit
};

// std::to_chars with a format but no precision writes the shortest digits that round-trip. For
// example, "-1.25e-07" gives negative true, digits "125" and exponent -7, and 0.0 gives "0e+00",
// which is digits "0" and exponent 0. The 64-byte buffer is more than the longest scientific
// double needs.
ShortestDigits shortest_digits(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));  // "-1.25e-07"
  ShortestDigits out;
  size_t i = 0;
  if (text[i] == '-') {
    out.negative = true;
    ++i;
  }
  const size_t e = text.find('e');
  // Copies only mantissa digits and drops the point. "1e+20" has no point and yields digits "1".
  for (; i < e; ++i) {
    if (text[i] != '.') out.digits += text[i];
  }
  // std::from_chars accepts a leading '-' but not '+', so the '+' is skipped while a '-' is left
  // for it to parse.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), out.exponent);
  return out;
}

// The digits laid out in positional notation: "1000", "0.00125", "12.5".
std::string positional(const ShortestDigits& d) {
  // Three layouts depend on where the first digit's exponent falls against the digit count. Digits
  // "1", exponent 3 gives "1" + "000" = "1000". Digits "125", exponent 1 splits after two digits
  // to "12.5". Digits "125", exponent -3 gives "0." + "00" + "125" = "0.00125".
  std::string text = d.negative ? "-" : "";
  const int count = static_cast<int>(d.digits.size());
  if (d.exponent >= count - 1) {
    text += d.digits;
    text.append(static_cast<size_t>(d.exponent - (count - 1)), '0');
  } else if (d.exponent >= 0) {
    text += d.digits.substr(0, static_cast<size_t>(d.exponent) + 1);
    text += '.';
    text += d.digits.substr(static_cast<size_t>(d.exponent) + 1);
  } else {
    text += "0.";
    text.append(static_cast<size_t>(-d.exponent - 1), '0');
    text += d.digits;
  }
  return text;
}

// The shortest digits that read back as the same double, positional, never
// an exponent; no decimal point for an integral value ("1", "-0", "0.5",
// 1e20 as "100000000000000000000").
std::string plain_float(double value) {
  // Non-finite values return their fixed text before any digit extraction, which the finite-only
  // shortest_digits needs.
  if (const char* text = non_finite_text(value)) return text;
  return positional(shortest_digits(value));
}

// The shortest digits that read back as the same double with at least one
// fractional digit ("1.0"), switching to an exponent ("1e16", "9.5e-6") when
// the magnitude is at least 1e16, or not 0 and below 1e-4.
std::string debug_float(double value) {
  if (const char* text = non_finite_text(value)) return text;
  const ShortestDigits d = shortest_digits(value);
  const double magnitude = std::fabs(value);
  // Zero is kept out of the exponent branch, so 0.0 prints as "0.0". For example, 9.5e-6 has
  // digits "95" and exponent -6, giving "9.5e-6", and 1e16 gives "1e16" with no point because it
  // has one digit.
  if (magnitude != 0.0 && (magnitude < 1e-4 || magnitude >= 1e16)) {
    std::string text = d.negative ? "-" : "";
    text += d.digits[0];
    if (d.digits.size() > 1) {
      text += '.';
      text += d.digits.substr(1);
    }
    text += 'e';
    text += std::to_string(d.exponent);
    return text;
  }
  std::string text = positional(d);
  // Integral values gain ".0", so 1.0 becomes "1.0" and 1e15 becomes "1000000000000000.0", while
  // "12.5" is left as is.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

template <class T>
std::string debug_optional(const std::optional<T>& value) {
  if (!value) return "None";
  if constexpr (std::is_floating_point_v<T>) {
    return "Some(" + debug_float(*value) + ")";
  } else {
    return "Some(" + decimal(*value) + ")";
  }
}

// Only whether a next cursor exists is shown, never its value.
std::string has_next(const std::optional<uint64_t>& cursor) { return lower_bool(cursor.has_value()); }

// One repr_text overload per field set, chosen by overload resolution in result_repr. Each shows a
// chosen subset of fields, not all attributes.
std::string repr_text(const DbStatsFields& f) {
  return "DbStats(segments=" + decimal(f.segment_count) + ", wal_bytes=" + decimal(f.pending_wal_bytes) +
         ", tombstones=(" + decimal(f.node_tombstone_count) + ", " + decimal(f.edge_tombstone_count) + "), sync='" +
         f.wal_sync_mode + "')";
}
std::string repr_text(const NodeFields& f) {
  return "NodeRecord(id=" + decimal(f.id) + ", type_id=" + decimal(f.type_id) + ", key='" + f.key + "')";
}
std::string repr_text(const EdgeFields& f) {
  return "EdgeRecord(id=" + decimal(f.id) + ", " + decimal(f.from_id) + "->" + decimal(f.to_id) + ")";
}
std::string repr_text(const PatchResultFields& f) {
  return "PatchResult(nodes=" + std::to_string(f.node_ids.size()) + ", edges=" + std::to_string(f.edge_ids.size()) +
         ")";
}
std::string repr_text(const NeighborFields& f) {
  return "NeighborEntry(node_id=" + decimal(f.node_id) + ", edge_id=" + decimal(f.edge_id) +
         ", type=" + decimal(f.edge_type_id) + ")";
}
std::string repr_text(const SubgraphFields& f) {
  return "Subgraph(nodes=" + std::to_string(f.nodes.size()) + ", edges=" + std::to_string(f.edges.size()) + ")";
}
std::string repr_text(const PruneResultFields& f) {
  return "PruneResult(nodes=" + decimal(f.nodes_pruned) + ", edges=" + decimal(f.edges_pruned) + ")";
}
std::string repr_text(const NamedPrunePolicyFields& f) {
  return "PrunePolicy(name='" + f.name + "', max_age_ms=" + debug_optional(f.max_age_ms) +
         ", max_weight=" + debug_optional(f.max_weight) + ", type_id=" + debug_optional(f.type_id) + ")";
}
std::string repr_text(const SegmentInfoFields& f) {
  return "SegmentInfo(id=" + decimal(f.id) + ", nodes=" + decimal(f.node_count) + ", edges=" + decimal(f.edge_count) +
         ")";
}
std::string repr_text(const CompactionStatsFields& f) {
  return "CompactionStats(merged=" + decimal(f.segments_merged) + ", kept=" + decimal(f.nodes_kept) + "/" +
         decimal(f.edges_kept) + ", removed=" + decimal(f.nodes_removed) + "/" + decimal(f.edges_removed) + ", " +
         decimal(f.duration_ms) + "ms)";
}
std::string repr_text(const CompactionProgressFields& f) {
  return "CompactionProgress(phase='" + f.phase + "', " + decimal(f.records_processed) + "/" +
         decimal(f.total_records) + ")";
}
std::string repr_text(const IdPageFields& f) {
  // IdPageFields holds its ids behind a shared pointer, so the count is read through it.
  return "IdPageResult(count=" + std::to_string(f.items->size()) + ", has_next=" + has_next(f.next_cursor) + ")";
}
std::string repr_text(const NodePageFields& f) {
  return "NodePageResult(count=" + std::to_string(f.items.size()) + ", has_next=" + has_next(f.next_cursor) + ")";
}
std::string repr_text(const EdgePageFields& f) {
  return "EdgePageResult(count=" + std::to_string(f.items.size()) + ", has_next=" + has_next(f.next_cursor) + ")";
}
std::string repr_text(const NeighborPageFields& f) {
  return "NeighborPageResult(count=" + std::to_string(f.items.size()) + ", has_next=" + has_next(f.next_cursor) +
         ")";
}
std::string repr_text(const PprResultFields& f) {
  return "PprResult(nodes=" + std::to_string(f.node_ids.size()) + ", iterations=" + decimal(f.iterations) +
         ", converged=" + lower_bool(f.converged) + ")";
}
std::string repr_text(const ExportEdgeFields& f) {
  return "ExportEdge(from=" + decimal(f.from_id) + ", to=" + decimal(f.to_id) + ", type=" + decimal(f.type_id) +
         ", weight=" + plain_float(f.weight) + ")";
}
std::string repr_text(const AdjacencyExportFields& f) {
  return "AdjacencyExport(nodes=" + std::to_string(f.node_ids.size()) + ", edges=" + std::to_string(f.edges.size()) +
         ")";
}

// The repr slot: builds the text from the payload and decodes it as strict UTF-8. A key or name
// that is not valid UTF-8 makes repr raise instead of returning text.
template <class Fields>
PyObject* result_repr(PyObject* self) {
  return guarded([self] {
    const std::string text = repr_text(payload_of<Fields>(self));
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
  });
}

// ---- Pages: len and bool count the items; the cursor plays no part ---------------

size_t item_count(const IdPageFields& f) { return f.items->size(); }
template <class Page>
size_t item_count(const Page& f) {
  return f.items.size();
}

template <class Fields>
Py_ssize_t page_len(PyObject* self) {
  return static_cast<Py_ssize_t>(item_count(payload_of<Fields>(self)));
}

// An empty page is falsy even when next_cursor is set. For example, a page with no items and
// cursor 42 gives bool False, so a loop on the page's truth stops there.
template <class Fields>
int page_bool(PyObject* self) {
  return item_count(payload_of<Fields>(self)) > 0 ? 1 : 0;
}

// ---- Attribute tables, in field order -------------------------------------------

using DS = DbStatsFields;
// The attribute tables are non-const namespace-scope arrays because ClassDef and Py_tp_getset take
// a non-const pointer, and they live as long as the classes that point to them.
PyGetSetDef db_stats_attributes[] = {
    attribute<DS, &DS::pending_wal_bytes>("pending_wal_bytes"),
    attribute<DS, &DS::segment_count>("segment_count"),
    attribute<DS, &DS::node_tombstone_count>("node_tombstone_count"),
    attribute<DS, &DS::edge_tombstone_count>("edge_tombstone_count"),
    attribute<DS, &DS::last_compaction_ms>("last_compaction_ms"),
    attribute<DS, &DS::wal_sync_mode>("wal_sync_mode"),
    kEndOfAttributes,
};

using NF = NodeFields;
// The strings are the Python attribute names. They need not match the member names, though here
// they do.
PyGetSetDef node_attributes[] = {
    attribute<NF, &NF::id>("id"),
    attribute<NF, &NF::type_id>("type_id"),
    attribute<NF, &NF::key>("key"),
    attribute<NF, &NF::created_at>("created_at"),
    attribute<NF, &NF::updated_at>("updated_at"),
    attribute<NF, &NF::weight>("weight"),
    attribute<NF, &NF::props>("props"),
    kEndOfAttributes,
};

using EF = EdgeFields;
PyGetSetDef edge_attributes[] = {
    attribute<EF, &EF::id>("id"),
    attribute<EF, &EF::from_id>("from_id"),
    attribute<EF, &EF::to_id>("to_id"),
    attribute<EF, &EF::type_id>("type_id"),
    attribute<EF, &EF::created_at>("created_at"),
    attribute<EF, &EF::updated_at>("updated_at"),
    attribute<EF, &EF::weight>("weight"),
    attribute<EF, &EF::valid_from>("valid_from"),
    attribute<EF, &EF::valid_to>("valid_to"),
    attribute<EF, &EF::props>("props"),
    kEndOfAttributes,
};

using PR = PatchResultFields;
PyGetSetDef patch_result_attributes[] = {
    attribute<PR, &PR::node_ids>("node_ids"),
    attribute<PR, &PR::edge_ids>("edge_ids"),
    kEndOfAttributes,
};

using NE = NeighborFields;
PyGetSetDef neighbor_attributes[] = {
    attribute<NE, &NE::node_id>("node_id"),
    attribute<NE, &NE::edge_id>("edge_id"),
    attribute<NE, &NE::edge_type_id>("edge_type_id"),
    attribute<NE, &NE::weight>("weight"),
    attribute<NE, &NE::valid_from>("valid_from"),
    attribute<NE, &NE::valid_to>("valid_to"),
    kEndOfAttributes,
};

using SG = SubgraphFields;
// Reading nodes or edges goes through the vector overload of to_py, so each access makes new
// element objects rather than handing out stored ones.
PyGetSetDef subgraph_attributes[] = {
    attribute<SG, &SG::nodes>("nodes"),
    attribute<SG, &SG::edges>("edges"),
    kEndOfAttributes,
};

using PF = PruneResultFields;
PyGetSetDef prune_result_attributes[] = {
    attribute<PF, &PF::nodes_pruned>("nodes_pruned"),
    attribute<PF, &PF::edges_pruned>("edges_pruned"),
    kEndOfAttributes,
};

using PP = NamedPrunePolicyFields;
PyGetSetDef prune_policy_attributes[] = {
    attribute<PP, &PP::name>("name"),
    attribute<PP, &PP::max_age_ms>("max_age_ms"),
    attribute<PP, &PP::max_weight>("max_weight"),
    attribute<PP, &PP::type_id>("type_id"),
    kEndOfAttributes,
};

using SI = SegmentInfoFields;
PyGetSetDef segment_info_attributes[] = {
    attribute<SI, &SI::id>("id"),
    attribute<SI, &SI::node_count>("node_count"),
    attribute<SI, &SI::edge_count>("edge_count"),
    kEndOfAttributes,
};

using CS = CompactionStatsFields;
PyGetSetDef compaction_stats_attributes[] = {
    attribute<CS, &CS::segments_merged>("segments_merged"),
    attribute<CS, &CS::nodes_kept>("nodes_kept"),
    attribute<CS, &CS::nodes_removed>("nodes_removed"),
    attribute<CS, &CS::edges_kept>("edges_kept"),
    attribute<CS, &CS::edges_removed>("edges_removed"),
    attribute<CS, &CS::duration_ms>("duration_ms"),
    attribute<CS, &CS::output_segment_id>("output_segment_id"),
    attribute<CS, &CS::nodes_auto_pruned>("nodes_auto_pruned"),
    attribute<CS, &CS::edges_auto_pruned>("edges_auto_pruned"),
    kEndOfAttributes,
};

using CP = CompactionProgressFields;
PyGetSetDef compaction_progress_attributes[] = {
    attribute<CP, &CP::phase>("phase"),
    attribute<CP, &CP::segments_processed>("segments_processed"),
    attribute<CP, &CP::total_segments>("total_segments"),
    attribute<CP, &CP::records_processed>("records_processed"),
    attribute<CP, &CP::total_records>("total_records"),
    kEndOfAttributes,
};

using IP = IdPageFields;
PyGetSetDef id_page_attributes[] = {
    attribute<IP, &IP::items>("items"),
    attribute<IP, &IP::next_cursor>("next_cursor"),
    kEndOfAttributes,
};

using NP = NodePageFields;
PyGetSetDef node_page_attributes[] = {
    attribute<NP, &NP::items>("items"),
    attribute<NP, &NP::next_cursor>("next_cursor"),
    kEndOfAttributes,
};

using EP = EdgePageFields;
PyGetSetDef edge_page_attributes[] = {
    attribute<EP, &EP::items>("items"),
    attribute<EP, &EP::next_cursor>("next_cursor"),
    kEndOfAttributes,
};

using XP = NeighborPageFields;
PyGetSetDef neighbor_page_attributes[] = {
    attribute<XP, &XP::items>("items"),
    attribute<XP, &XP::next_cursor>("next_cursor"),
    kEndOfAttributes,
};

using PG = PprResultFields;
// Scores take the arithmetic branch of the vector overload and come back as floats.
PyGetSetDef ppr_result_attributes[] = {
    attribute<PG, &PG::node_ids>("node_ids"),
    attribute<PG, &PG::scores>("scores"),
    attribute<PG, &PG::iterations>("iterations"),
    attribute<PG, &PG::converged>("converged"),
    kEndOfAttributes,
};

using XE = ExportEdgeFields;
PyGetSetDef export_edge_attributes[] = {
    attribute<XE, &XE::from_id>("from_id"),
    attribute<XE, &XE::to_id>("to_id"),
    attribute<XE, &XE::type_id>("type_id"),
    attribute<XE, &XE::weight>("weight"),
    kEndOfAttributes,
};

using AE = AdjacencyExportFields;
PyGetSetDef adjacency_export_attributes[] = {
    attribute<AE, &AE::node_ids>("node_ids"),
    attribute<AE, &AE::edges>("edges"),
    kEndOfAttributes,
};

// ---- Class definitions -----------------------------------------------------------

struct ClassDef {
  const char* qualified_name;  // static storage: the type keeps the pointer
  // Each instance holds an Instance wrapper around the field set, so basic_size follows whatever
  // that wrapper stores.
  int basic_size;
  PyGetSetDef* attributes;
  destructor dealloc;
  reprfunc repr;
  lenfunc length;  // page classes only
  inquiry truth;   // page classes only
};

// The length and truth slots stay null here, and create_class then leaves them out of the type.
template <class Fields>
constexpr ClassDef class_def(const char* qualified_name, PyGetSetDef* attributes) {
  return ClassDef{qualified_name, static_cast<int>(sizeof(Instance<Fields>)), attributes, dealloc_instance<Fields>,
                  result_repr<Fields>, nullptr, nullptr};
}

template <class Fields>
constexpr ClassDef page_class_def(const char* qualified_name, PyGetSetDef* attributes) {
  // Same as class_def, plus len and bool computed from the item count.
  ClassDef def = class_def<Fields>(qualified_name, attributes);
  def.length = page_len<Fields>;
  def.truth = page_bool<Fields>;
  return def;
}

// Entry order must match the ClassIndex values above; for example, IdPageFields is index 11 and so
// the twelfth entry. The "builtins." prefix becomes each type's __module__, and the part after the
// last dot becomes its __name__.
const ClassDef kClassDefs[kResultClassCount] = {
    class_def<DbStatsFields>("builtins.PyDbStats", db_stats_attributes),
    class_def<NodeFields>("builtins.PyNodeRecord", node_attributes),
    class_def<EdgeFields>("builtins.PyEdgeRecord", edge_attributes),
    class_def<PatchResultFields>("builtins.PyPatchResult", patch_result_attributes),
    class_def<NeighborFields>("builtins.PyNeighborEntry", neighbor_attributes),
    class_def<SubgraphFields>("builtins.PySubgraph", subgraph_attributes),
    class_def<PruneResultFields>("builtins.PyPruneResult", prune_result_attributes),
    class_def<NamedPrunePolicyFields>("builtins.PyNamedPrunePolicy", prune_policy_attributes),
    class_def<SegmentInfoFields>("builtins.PySegmentInfo", segment_info_attributes),
    class_def<CompactionStatsFields>("builtins.PyCompactionStats", compaction_stats_attributes),
    class_def<CompactionProgressFields>("builtins.PyCompactionProgress", compaction_progress_attributes),
    page_class_def<IdPageFields>("builtins.PyIdPageResult", id_page_attributes),
    page_class_def<NodePageFields>("builtins.PyNodePageResult", node_page_attributes),
    page_class_def<EdgePageFields>("builtins.PyEdgePageResult", edge_page_attributes),
    page_class_def<NeighborPageFields>("builtins.PyNeighborPageResult", neighbor_page_attributes),
    class_def<PprResultFields>("builtins.PyPprResult", ppr_result_attributes),
    class_def<ExportEdgeFields>("builtins.PyExportEdge", export_edge_attributes),
    class_def<AdjacencyExportFields>("builtins.PyAdjacencyExport", adjacency_export_attributes),
};

PyTypeObject* create_class(const ClassDef& def) {
  // A slot with id 0 ends the list. For non-page classes the null length turns its entry into that
  // end marker, and the truth entry after it is never read. Any slot added must therefore go
  // before these two, or non-page classes would silently lose it.
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(def.dealloc)},
      {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
      {Py_tp_repr, reinterpret_cast<void*>(def.repr)},
      {Py_tp_getset, def.attributes},
      {def.length ? Py_mp_length : 0, reinterpret_cast<void*>(def.length)},
      {def.truth ? Py_nb_bool : 0, reinterpret_cast<void*>(def.truth)},
      {0, nullptr},
  };
  // Only the default flags are set, so the classes cannot be subclassed and take no part in cyclic
  // garbage collection. PyType_FromSpec copies the slots but keeps the name pointer.
  PyType_Spec spec = {def.qualified_name, def.basic_size, 0, Py_TPFLAGS_DEFAULT, slots};
  // On failure PyType_FromSpec returns null with an error set, and result_class stores that null
  // as "not created yet".
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

template <class Record, class Make>
PyObject* record_list(std::vector<std::optional<Record>>& records, Make&& make_one) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(records.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < records.size(); ++i) {
    PyObject* item = make_one(std::move(records[i]));
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list.release();
}

}  // namespace

// Out-of-range indices raise and return null. In range, the class is created on first use, and
// every later call returns the same object as a borrowed reference: no incref is done, and
// g_classes keeps the only owned one.
PyObject* result_class(int index) {
  if (index < 0 || index >= kResultClassCount) {
    raise_broken_invariant("result class index out of range");
    return nullptr;
  }
  if (g_classes[index] == nullptr) g_classes[index] = create_class(kClassDefs[index]);
  return reinterpret_cast<PyObject*>(g_classes[index]);
}

// ---- Field sets from engine records ------------------------------------------------

NodeFields node_fields(NodeRecord&& record) {
  // The field order must follow NodeFields' declaration, since this is aggregate initialization.
  // Key and props are moved, so the record's strings are left moved-from.
  return NodeFields{record.id,         record.type_id,    std::move(record.key),        record.created_at,
                    record.updated_at, record.weight,     std::move(record.props)};
}

EdgeFields edge_fields(EdgeRecord&& record) {
  return EdgeFields{record.id,         record.from_id,    record.to_id,      record.type_id,
                    record.created_at, record.updated_at, record.weight,     record.valid_from,
                    record.valid_to,   std::move(record.props)};
}

// The entry is const, so every member is copied and the engine's vector stays unchanged.
NeighborFields neighbor_fields(const NeighborEntry& entry) {
  return NeighborFields{entry.node_id, entry.edge_id, entry.edge_type_id, entry.weight, entry.valid_from,
                        entry.valid_to};
}

// The vector is taken by value, so a caller that moves its vector in avoids a copy. Each record is
// then moved into its field set.
std::vector<NodeFields> node_records_to_py(std::vector<NodeRecord> records) {
  std::vector<NodeFields> fields;
  fields.reserve(records.size());
  for (NodeRecord& record : records) fields.push_back(node_fields(std::move(record)));
  return fields;
}

std::vector<EdgeFields> edge_records_to_py(std::vector<EdgeRecord> records) {
  std::vector<EdgeFields> fields;
  fields.reserve(records.size());
  for (EdgeRecord& record : records) fields.push_back(edge_fields(std::move(record)));
  return fields;
}

// Copies each entry, which leaves the caller's vector untouched.
std::vector<NeighborFields> neighbor_entries_to_py(const std::vector<NeighborEntry>& entries) {
  std::vector<NeighborFields> fields;
  fields.reserve(entries.size());
  for (const NeighborEntry& entry : entries) fields.push_back(neighbor_fields(entry));
  return fields;
}

// ---- Instances -----------------------------------------------------------------------

PyObject* make_db_stats(DbStatsFields fields) { return make(std::move(fields)); }
PyObject* make_node_record(NodeFields&& fields) { return make(std::move(fields)); }
PyObject* make_edge_record(EdgeFields&& fields) { return make(std::move(fields)); }
PyObject* make_patch_result(PatchResultFields fields) { return make(std::move(fields)); }
PyObject* make_neighbor_entry(NeighborFields fields) { return make(std::move(fields)); }
PyObject* make_subgraph(SubgraphFields fields) { return make(std::move(fields)); }
PyObject* make_prune_result(PruneResultFields fields) { return make(std::move(fields)); }
PyObject* make_named_prune_policy(NamedPrunePolicyFields fields) { return make(std::move(fields)); }
PyObject* make_segment_info(SegmentInfoFields fields) { return make(std::move(fields)); }
PyObject* make_compaction_stats(CompactionStatsFields fields) { return make(std::move(fields)); }
PyObject* make_compaction_progress(CompactionProgressFields fields) { return make(std::move(fields)); }
PyObject* make_node_page_result(NodePageFields fields) { return make(std::move(fields)); }
PyObject* make_edge_page_result(EdgePageFields fields) { return make(std::move(fields)); }
PyObject* make_neighbor_page_result(NeighborPageFields fields) { return make(std::move(fields)); }
PyObject* make_ppr_result(PprResultFields fields) { return make(std::move(fields)); }
PyObject* make_export_edge(ExportEdgeFields fields) { return make(std::move(fields)); }
PyObject* make_adjacency_export(AdjacencyExportFields fields) { return make(std::move(fields)); }

// Wraps the ids in a shared vector that cannot be changed once built, and does the allocation
// inside guarded together with the class lookup and instance creation.
PyObject* make_id_page_result(std::vector<uint64_t> ids, std::optional<uint64_t> next_cursor) {
  return guarded([&] {
    return make(IdPageFields{std::make_shared<const std::vector<uint64_t>>(std::move(ids)), next_cursor});
  });
}

PyObject* make_optional_node_record(std::optional<NodeRecord>&& record) {
  // A missing record answers None, which gives get_node and get_nodes their None results.
  if (!record) Py_RETURN_NONE;
  return make_node_record(node_fields(std::move(*record)));
}

PyObject* make_optional_edge_record(std::optional<EdgeRecord>&& record) {
  if (!record) Py_RETURN_NONE;
  return make_edge_record(edge_fields(std::move(*record)));
}

PyObject* make_node_record_list(std::vector<std::optional<NodeRecord>>&& records) {
  // Each slot becomes a node record or None, with records moved out of the vector.
  return record_list(records, make_optional_node_record);
}

PyObject* make_edge_record_list(std::vector<std::optional<EdgeRecord>>&& records) {
  return record_list(records, make_optional_edge_record);
}

// Used by both neighbors and neighbors_batch. Entries are copied one by one into new NeighborEntry
// objects, and the first failure drops the partly built list and returns null.
PyObject* make_neighbor_entry_list(const std::vector<NeighborEntry>& entries) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(entries.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < entries.size(); ++i) {
    PyObject* item = make_neighbor_entry(neighbor_fields(entries[i]));
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list.release();
}

}  // namespace quillmere::py
