/*
 * Maps the shared traversal arguments to engine values: direction text to Direction, decay_lambda
 * to an optional float.
 */
#include "query_args.h"

#include "args.h"

namespace quillmere::py {

bool parse_direction(const std::string& text, PyObject* text_object, Direction* out) {
  if (text == "outgoing") {
    *out = Direction::Outgoing;
  } else if (text == "incoming") {
    *out = Direction::Incoming;
  } else if (text == "both") {
    *out = Direction::Both;
  } else {
    PyErr_Format(PyExc_ValueError, "Invalid direction '%U'. Must be 'outgoing', 'incoming', or 'both'.",
                 text_object);
    return false;
  }
  return true;
}

bool opt_decay_lambda(PyObject* object, std::optional<float>* out) {
  std::optional<double> wide;
  if (!opt_f64(object, "decay_lambda", &wide)) return false;
  // Cleared first, so an empty result leaves it empty; a failed conversion returns earlier with
  // out untouched.
  out->reset();
  if (wide) *out = narrow_to_f32(*wide);
  return true;
}

}  // namespace quillmere::py
