// Arguments shared by the traversal methods. The direction text is parsed
// after every argument has been extracted and before the database is looked
// at, so a bad direction on a closed database is still a ValueError.
//
// Thread-safety: call with the interpreter lock held.
#pragma once

#include <optional>
#include <string>

#include "python_api.h"
#include "records.h"

namespace quillmere::py {

// "outgoing", "incoming" or "both", compared exactly; anything else raises
// ValueError quoting `text_object` (the str the caller gave).
bool parse_direction(const std::string& text, PyObject* text_object, Direction* out);

// decay_lambda as the traversals take it: narrowed to a 32-bit float before
// any check, so a magnitude beyond the float range becomes an infinity.
bool opt_decay_lambda(PyObject* object, std::optional<float>* out);

}  // namespace quillmere::py
