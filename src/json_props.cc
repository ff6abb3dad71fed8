#include "json_props.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>
#include <nlohmann/json.hpp>

#include "utf8.h"

namespace quillmere {
namespace {

using Json = nlohmann::json;

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// " at line {L} column {C}" for the position after `chars_read` bytes, as the
// parser counts it: lines from 1, columns as the bytes read on the current
// line (a reading that ends on a line feed is column 0 of the next line).
std::string location(std::string_view text, size_t chars_read) {
  const size_t seen = std::min(chars_read, text.size());
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < seen; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(chars_read - line_start);
}

// The parser quotes the bytes it read last, which may be invalid UTF-8; each
// byte of an invalid sequence is written as \xNN so the message stays text.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::optional<Utf8Error> error = find_utf8_error(text);
    if (!error) {
      out.append(text);
      break;
    }
    out.append(text.substr(0, error->valid_up_to));
    const size_t bad = error->error_len == 0 ? text.size() - error->valid_up_to : error->error_len;
    for (size_t i = 0; i < bad; ++i) {
      static constexpr char HEX[] = "0123456789ABCDEF";
      const auto b = static_cast<uint8_t>(text[error->valid_up_to + i]);
      out += "\\x";
      out += HEX[b >> 4];
      out += HEX[b & 0xf];
    }
    text.remove_prefix(error->valid_up_to + bad);
  }
  return out;
}

// The problem part of a parser exception's text: without the
// "[json.exception.parse_error.101] parse error at line 1, column 2: " prefix.
std::string problem_of(std::string_view what) {
  const size_t tag_end = what.find("] ");
  if (what.starts_with("[json.exception.") && tag_end != std::string_view::npos) what.remove_prefix(tag_end + 2);
  if (what.starts_with("parse error")) {
    const size_t column = what.find("column ");
    const size_t colon = what.find(": ", column == std::string_view::npos ? 0 : column);
    if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
  }
  return printable(what);
}

JsonPropsError invalid(std::string problem, std::string_view text, size_t chars_read) {
  return JsonPropsError{JsonPropsError::Kind::InvalidJson, problem + location(text, chars_read)};
}

// Builds property values straight from the parser's events. The open
// containers form a stack; a value's depth is one more than the number of
// containers around it, and a value (or an object key, whose value would
// follow) deeper than MSGPACK_DEPTH_LIMIT stops the parse.
//
// Pointers into the tree stay valid: a container only grows while it is the
// innermost open one, so no element holding an open container ever moves.
class PropsBuilder {
 public:
  bool null() { return put(PropValue()); }
  bool boolean(bool b) { return put(PropValue(b)); }
  // Non-negative literals arrive as unsigned, so a signed zero is the
  // literal -0, which keeps its sign as a float.
  bool number_integer(int64_t n) { return put(n == 0 ? PropValue::make_float(-0.0) : PropValue::make_int(n)); }
  bool number_unsigned(uint64_t n) {
    if (n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return put(PropValue::make_int(static_cast<int64_t>(n)));
    }
    return put(PropValue::make_float(static_cast<double>(n)));
  }
  bool number_float(double x, const std::string&) { return put(PropValue::make_float(x)); }
  bool string(std::string& s) { return put(PropValue::make_string(std::move(s))); }
  bool binary(Json::binary_t&) { return false; }  // JSON text has none

  bool start_object(size_t) {
    PropValue* slot = next_slot();
    if (slot == nullptr) return false;
    open_.push_back(Open{nullptr, &slot->v.emplace<PropMap>()});
    return true;
  }
  bool key(std::string& name) {
    if (too_deep()) return false;
    open_.back().map->push_back(PropEntry{std::move(name), PropValue()});
    return true;
  }
  bool end_object() {
    PropMap& map = *open_.back().map;
    map = make_props(std::move(map));
    open_.pop_back();
    return true;
  }
  bool start_array(size_t) {
    PropValue* slot = next_slot();
    if (slot == nullptr) return false;
    open_.push_back(Open{&slot->v.emplace<PropArray>(), nullptr});
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }

  bool parse_error(size_t chars_read, const std::string&, const nlohmann::detail::exception& e) {
    parse_error_ = true;
    error_chars_read_ = chars_read;
    error_problem_ = problem_of(e.what());
    return false;
  }

  bool failed_to_parse() const { return parse_error_; }
  size_t error_chars_read() const { return error_chars_read_; }
  std::string take_error_problem() { return std::move(error_problem_); }
  PropValue& root() { return root_; }

 private:
  struct Open {
    PropArray* array;  // exactly one of the two is set
    PropMap* map;
  };

  bool too_deep() const { return open_.size() + 1 > MSGPACK_DEPTH_LIMIT; }

  // Where the next value goes (an object's entry was added by key()), or
  // null when it would be too deep.
  PropValue* next_slot() {
    if (too_deep()) return nullptr;
    if (open_.empty()) return &root_;
    const Open& top = open_.back();
    if (top.map != nullptr) return &top.map->back().value;
    return &top.array->emplace_back();
  }

  bool put(PropValue value) {
    PropValue* slot = next_slot();
    if (slot == nullptr) return false;
    *slot = std::move(value);
    return true;
  }

  PropValue root_;
  // Room for the usual shallow nesting without a heap allocation.
  absl::InlinedVector<Open, 8> open_;
  bool parse_error_ = false;
  size_t error_chars_read_ = 0;
  std::string error_problem_;
};

// The offset of the first token that starts a value (or a key) deeper than
// MSGPACK_DEPTH_LIMIT in text that parses cleanly up to it: where the
// builder stopped.
size_t too_deep_at(std::string_view text) {
  size_t open = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case ' ': case '\t': case '\n': case '\r': case ',': case ':':
        continue;
      case ']': case '}':
        --open;
        continue;
      default:
        if (open + 1 > MSGPACK_DEPTH_LIMIT) return i;
        if (c == '[' || c == '{') ++open;
        if (c == '"') in_string = true;
    }
  }
  return text.size();
}

// Parses `text`, which holds no NUL byte (the parser takes one for the end).
std::expected<PropValue, JsonPropsError> parse_value(std::string_view text) {
  PropsBuilder builder;
  const bool parsed = Json::sax_parse(text.data(), text.data() + text.size(), &builder, Json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  if (parsed) return std::move(builder.root());
  if (builder.failed_to_parse()) {
    return std::unexpected(invalid(builder.take_error_problem(), text, builder.error_chars_read()));
  }
  return std::unexpected(invalid("recursion limit exceeded", text, too_deep_at(text) + 1));
}

}  // namespace

std::expected<Props, JsonPropsError> parse_json_props(std::string_view text) {
  // The parser skips a byte order mark, which is not whitespace.
  if (text.starts_with(BYTE_ORDER_MARK)) {
    return std::unexpected(invalid(
        "syntax error while parsing value - unexpected byte order mark; expected '[', '{', or a literal", text, 1));
  }
  // The parser takes a NUL byte for the end of the text, which would let
  // anything after it pass; a NUL is never valid JSON outside a string
  // (nor raw inside one), so the text before it must fail on its own or is
  // followed by this stray byte.
  const size_t nul = text.find('\0');
  const std::string_view head = text.substr(0, nul);
  std::expected<PropValue, JsonPropsError> value = parse_value(head);
  if (value && nul != std::string_view::npos) {
    return std::unexpected(
        invalid("syntax error while parsing value - unexpected NUL byte; expected end of input", text, nul + 1));
  }
  if (!value) return std::unexpected(std::move(value).error());
  if (auto* map = std::get_if<PropMap>(&value->v)) return std::move(*map);
  return std::unexpected(JsonPropsError{JsonPropsError::Kind::NotObject, {}});
}

}  // namespace quillmere
