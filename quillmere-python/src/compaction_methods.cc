// Compaction methods: compact and compact_with_progress, with the bridge that
// carries the engine's progress reports to a Python callback.
//
// The callback runs on the calling thread while the compaction holds the
// engine mutex; the bridge re-acquires the interpreter lock for each call. A
// call back into the same database from there is refused by the
// SharedEngine's re-entry guard with RuntimeError (waiting for the mutex
// would never end). An exception the callback raises cancels the compaction
// and is raised from compact_with_progress in place of the engine's error.

#include <cstring>
#include <mutex>
#include <optional>

#include "database.h"
#include "engine/engine.h"
#include "methods.h"
#include "pyref.h"
#include "results.h"

namespace quillmere::py {
namespace {

// The exception raised by the callback, kept from the bridge (engine mutex
// held) until the method raises it (engine mutex released). A later one
// replaces an earlier one.
class ProgressErrorSlot {
 public:
  // Takes the current Python exception (interpreter lock held).
  void store_current() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    std::lock_guard<std::mutex> lock(mutex_);
    type_ = PyRef::steal(type);
    value_ = PyRef::steal(value);
    traceback_ = PyRef::steal(traceback);
  }

  bool holds() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(type_);
  }

  // Sets the kept exception as the current one; false when none was kept.
  bool restore() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!type_) return false;
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
    return true;
  }

 private:
  std::mutex mutex_;
  PyRef type_;
  PyRef value_;
  PyRef traceback_;
};

// Holds the interpreter lock for its lifetime (from a thread that released it).
class WithInterpreterLock {
 public:
  WithInterpreterLock() : state_(PyGILState_Ensure()) {}
  ~WithInterpreterLock() { PyGILState_Release(state_); }
  WithInterpreterLock(const WithInterpreterLock&) = delete;
  WithInterpreterLock& operator=(const WithInterpreterLock&) = delete;

 private:
  PyGILState_STATE state_;
};

// A NumPy boolean (numpy.bool_, numpy.bool), told by its type's module and
// name since the module is not a dependency.
bool is_numpy_bool(PyObject* value) {
  PyRef type = PyRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(value)));
  PyRef module = PyRef::steal(PyObject_GetAttrString(type.get(), "__module__"));
  PyRef name = PyRef::steal(PyObject_GetAttrString(type.get(), "__name__"));
  if (!module || !name) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_Check(module.get()) && PyUnicode_Check(name.get()) &&
         PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
         (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
          PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0);
}

// Only False (or a NumPy false) cancels; None, True, 0 and anything else go on.
bool answers_cancel(PyObject* answer) {
  if (answer == Py_False) return true;
  if (answer == Py_True || answer == Py_None || !is_numpy_bool(answer)) return false;
  const int truth = PyObject_IsTrue(answer);
  if (truth < 0) {
    PyErr_Clear();
    return false;
  }
  return truth == 0;
}

// The bridge: one progress report to the callback. True continues.
bool report_progress(PyObject* callback, ProgressErrorSlot& slot, const CompactionProgress& progress) {
  WithInterpreterLock locked;
  PyRef report = PyRef::steal(make_compaction_progress(CompactionProgressFields{
      compaction_phase_name(progress.phase), progress.segments_processed, progress.total_segments,
      progress.records_processed, progress.total_records}));
  PyRef answer;
  if (report) answer = PyRef::steal(PyObject_CallFunctionObjArgs(callback, report.get(), nullptr));
  if (!answer) {
    slot.store_current();
    return false;
  }
  return !answers_cancel(answer.get());
}

PyObject* stats_or_none(const std::optional<CompactionStats>& stats) {
  if (!stats) Py_RETURN_NONE;
  return make_compaction_stats(CompactionStatsFields{stats->segments_merged, stats->nodes_kept, stats->nodes_removed,
                                                     stats->edges_kept, stats->edges_removed, stats->duration_ms,
                                                     stats->output_segment_id, stats->nodes_auto_pruned,
                                                     stats->edges_auto_pruned});
}

}  // namespace

PyObject* db_compact(PyObject* self, PyObject*) {
  return guarded([self]() -> PyObject* {
    std::optional<std::optional<CompactionStats>> stats =
        call_engine(self, [](Engine& engine) { return engine.compact(); });
    if (!stats) return nullptr;
    return stats_or_none(*stats);
  });
}

PyObject* db_compact_with_progress(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature<1> kSignature{"Quillmere.compact_with_progress", {"callback"}, 1};
  return run_method(kSignature, args, kwargs, [self](const BoundArgs<1>& arg) -> PyObject* {
    PyObject* callback = arg[0];  // kept alive by the bound arguments
    ProgressErrorSlot slot;
    const ProgressCallback bridge = [callback, &slot](const CompactionProgress& progress) {
      return report_progress(callback, slot, progress);
    };
    std::optional<std::optional<CompactionStats>> stats =
        call_engine(self, [&bridge](Engine& engine) { return engine.compact_with_progress(bridge); });
    // The callback's own exception wins over the engine's answer (normally
    // "compaction cancelled by callback").
    if (slot.holds()) {
      PyErr_Clear();
      slot.restore();
      return nullptr;
    }
    if (!stats) return nullptr;
    return stats_or_none(*stats);
  });
}

}  // namespace quillmere::py
