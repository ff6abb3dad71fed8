// The class Quillmere (one open database) and the call protocol that every
// engine method follows:
//   1. the arguments are converted while the interpreter lock is held (a bad
//      argument changes nothing, even on a closed database);
//   2. the call takes a reference to the SharedEngine, releases the
//      interpreter lock and takes the engine mutex; in a fork() child of the
//      process that opened the database it takes nothing and raises
//      QuillmereError "Database was opened by another process: ...";
//   3. poisoned mutex: RuntimeError "Lock poisoned: ..."; empty slot:
//      QuillmereError "Database is closed";
//   4. the engine operation runs; an EngineError becomes QuillmereError;
//   5. the mutex is released, the reference dropped, the interpreter lock
//      re-acquired, and the Python result is built.
// call_engine does steps 2 to 5 for one operation given as a lambda on
// Engine&, so a method is its argument conversions, one call_engine and its
// result building.
//
// Thread-safety: method entries run with the interpreter lock held; the
// operation passed to call_engine runs without it and must not touch Python
// objects.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "error.h"
#include "errors.h"
#include "python_api.h"
#include "shared_engine.h"

namespace quillmere::py {

// The class Quillmere, created on first call and kept for the life of the
// process (borrowed), or null with a Python exception set.
PyObject* database_class();

// The SharedEngine of a Quillmere object (which the method descriptor has
// already type-checked).
const std::shared_ptr<SharedEngine>& shared_engine_of(PyObject* self);

// Raises the Python exception for a slot access that did not run the
// operation (or whose operation threw).
void raise_slot_failure(SlotAccess access, const SlotFault& fault);

// Releases the interpreter lock for the lifetime of the object.
class AllowThreads {
 public:
  AllowThreads() : state_(PyEval_SaveThread()) {}
  ~AllowThreads() { PyEval_RestoreThread(state_); }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* state_;
};

template <class R>
struct EngineValue {  // an operation answering a plain value
  using type = R;
};
template <class T>
struct EngineValue<Result<T>> {
  using type = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
};

// Runs `operation` (Engine& -> Result<T>, Status or a plain value) under the
// call protocol. Returns its value, or nullopt with a Python exception set.
template <class Operation>
auto call_engine(PyObject* self, Operation&& operation)
    -> std::optional<typename EngineValue<std::invoke_result_t<Operation&, Engine&>>::type> {
  using R = std::invoke_result_t<Operation&, Engine&>;
  using T = typename EngineValue<R>::type;
  std::optional<T> value;
  std::optional<EngineError> error;
  SlotFault fault;
  SlotAccess access;
  {
    std::shared_ptr<SharedEngine> holder = shared_engine_of(self);
    AllowThreads unlocked;
    access = holder->with_engine(
        [&](Engine& engine) {
          if constexpr (std::is_same_v<T, R>) {
            value.emplace(operation(engine));
          } else {
            R result = operation(engine);
            if (!result) {
              error.emplace(std::move(result).error());
            } else if constexpr (std::is_same_v<T, std::monostate>) {
              value.emplace();
            } else {
              value.emplace(std::move(*result));
            }
          }
        },
        &fault);
    holder.reset();  // never the last reference: `self` holds one
  }
  if (access != SlotAccess::Ran) {
    raise_slot_failure(access, fault);
    return std::nullopt;
  }
  if (error) {
    raise_engine_error(*error);
    return std::nullopt;
  }
  return value;
}

}  // namespace quillmere::py
