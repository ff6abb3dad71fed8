#include "manifest.h"

#include <fcntl.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include <absl/container/flat_hash_set.h>
#include <nlohmann/json.hpp>

#include "failpoint.h"
#include "file_util.h"
#include "utf8.h"

namespace quillmere {
namespace {

using Json = nlohmann::json;

// ---- Numbers -----------------------------------------------------------------

// double -> float with round-to-nearest; values beyond the float range become
// the largest float or infinity exactly as the rounding rule says, rather than
// relying on an out-of-range conversion.
float narrow_to_f32(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (std::isnan(d) || std::fabs(d) <= kMax) return static_cast<float>(d);
  constexpr double kHalfwayToInfinity = kMax + 0x1p103;  // half an ulp above the largest float
  float magnitude = std::fabs(d) < kHalfwayToInfinity ? std::numeric_limits<float>::max()
                                                      : std::numeric_limits<float>::infinity();
  return std::signbit(d) ? -magnitude : magnitude;
}

// A weight is read back as a 64-bit number narrowed to 32 bits; the text
// written must survive exactly that path.
bool reads_back_as(const char* first, const char* last, float weight) {
  double d = 0;
  auto [ptr, ec] = std::from_chars(first, last, d);
  return ec == std::errc() && ptr == last && narrow_to_f32(d) == weight;
}

void append_u64(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

void append_i64(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

// The shortest decimal that reads back as `weight`, always with a decimal
// point or an exponent (1.0, 0.25, 1e+10). The float's own shortest form is
// the answer for every finite float but two (+-7.038531e-26, which narrowing
// through a double rounds to a neighbour); those get the shortest longer
// form that works.
void append_weight(std::string& out, float weight) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), weight);
  for (int precision = 1; !reads_back_as(buf, r.ptr, weight) && precision <= 17; ++precision) {
    r = std::to_chars(buf, buf + sizeof(buf), weight, std::chars_format::general, precision);
  }
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  out.append(text);
  if (text.find_first_of(".e") == std::string_view::npos) out.append(".0");
}

// ---- Rendering -----------------------------------------------------------------

void indent(std::string& out, int level) { out.append(static_cast<size_t>(level) * 2, ' '); }

void append_key(std::string& out, int level, std::string_view key) {
  indent(out, level);
  out.push_back('"');
  out.append(key);
  out.append("\": ");
}

void append_segment(std::string& out, const SegmentInfo& segment) {
  indent(out, 2);
  out.append("{\n");
  append_key(out, 3, "id");
  append_u64(out, segment.id);
  out.append(",\n");
  append_key(out, 3, "node_count");
  append_u64(out, segment.node_count);
  out.append(",\n");
  append_key(out, 3, "edge_count");
  append_u64(out, segment.edge_count);
  out.push_back('\n');
  indent(out, 2);
  out.push_back('}');
}

// Policy names are caller text: escaped by the JSON library, which refuses
// invalid UTF-8 (reported by render_manifest as a serialize failure).
Status append_policy(std::string& out, const std::string& name, const PrunePolicy& policy) {
  indent(out, 2);
  try {
    out.append(Json(name).dump());
  } catch (const Json::exception& e) {
    return fail(EngineError::manifest(std::string("serialize: ") + e.what()));
  }
  out.append(": {\n");
  append_key(out, 3, "max_age_ms");
  if (policy.max_age_ms) append_i64(out, *policy.max_age_ms);
  else out.append("null");
  out.append(",\n");
  append_key(out, 3, "max_weight");
  if (policy.max_weight && std::isfinite(*policy.max_weight)) append_weight(out, *policy.max_weight);
  else out.append("null");
  out.append(",\n");
  append_key(out, 3, "type_id");
  if (policy.type_id) append_u64(out, *policy.type_id);
  else out.append("null");
  out.push_back('\n');
  indent(out, 2);
  out.push_back('}');
  return {};
}

// ---- Parsing -------------------------------------------------------------------
// Parse failures travel as Manifest errors carrying the reason; load turns
// them into the corrupt-manifest warning.

// The JSON library keeps the last of repeated keys silently; a manifest with a
// repeated key is ambiguous and therefore refused. Tracks the keys of every
// open object during the parse and remembers the first repetition.
class DuplicateKeyDetector {
 public:
  bool operator()(int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects_.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects_.empty()) open_objects_.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects_.empty() && !open_objects_.back().insert(parsed.get_ref<const std::string&>()).second &&
            !duplicate_) {
          duplicate_ = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    return true;
  }

  const std::optional<std::string>& duplicate() const { return duplicate_; }

 private:
  std::vector<absl::flat_hash_set<std::string>> open_objects_;
  std::optional<std::string> duplicate_;
};

std::unexpected<EngineError> invalid(const std::string& where, std::string_view expected) {
  return fail(EngineError::manifest("invalid value for \"" + where + "\": expected " + std::string(expected)));
}

std::unexpected<EngineError> missing(const std::string& where) {
  return fail(EngineError::manifest("missing key \"" + where + "\""));
}

const Json* find_member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// An integer literal in [0, max]; floats, negative numbers and anything else
// are refused.
Result<uint64_t> unsigned_value(const Json& v, const std::string& where, uint64_t max, std::string_view expected) {
  uint64_t value;
  if (v.type() == Json::value_t::number_unsigned) {
    value = v.get<uint64_t>();
  } else if (v.type() == Json::value_t::number_integer && v.get<int64_t>() >= 0) {
    value = static_cast<uint64_t>(v.get<int64_t>());
  } else {
    return invalid(where, expected);
  }
  if (value > max) return invalid(where, expected);
  return value;
}

Result<uint64_t> required_u64(const Json& object, const char* key, const std::string& prefix) {
  std::string where = prefix + key;
  const Json* v = find_member(object, key);
  if (v == nullptr) return missing(where);
  return unsigned_value(*v, where, std::numeric_limits<uint64_t>::max(), "an unsigned 64-bit integer");
}

Result<SegmentInfo> segment_value(const Json& v, const std::string& where) {
  if (!v.is_object()) return invalid(where, "an object");
  std::string prefix = where + ".";
  SegmentInfo segment;
  QM_ASSIGN_OR_RETURN(segment.id, required_u64(v, "id", prefix));
  QM_ASSIGN_OR_RETURN(segment.node_count, required_u64(v, "node_count", prefix));
  QM_ASSIGN_OR_RETURN(segment.edge_count, required_u64(v, "edge_count", prefix));
  return segment;
}

Result<std::optional<int64_t>> optional_i64(const Json& object, const char* key, const std::string& where) {
  const Json* v = find_member(object, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (v->type() == Json::value_t::number_integer) return v->get<int64_t>();
  if (v->type() == Json::value_t::number_unsigned &&
      v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(v->get<uint64_t>());
  }
  return invalid(where, "a signed 64-bit integer or null");
}

Result<std::optional<float>> optional_f32(const Json& object, const char* key, const std::string& where) {
  const Json* v = find_member(object, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_number()) return invalid(where, "a number or null");
  return narrow_to_f32(v->get<double>());
}

Result<std::optional<uint32_t>> optional_u32(const Json& object, const char* key, const std::string& where) {
  const Json* v = find_member(object, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  QM_ASSIGN_OR_RETURN(uint64_t value,
                      unsigned_value(*v, where, std::numeric_limits<uint32_t>::max(),
                                     "an unsigned 32-bit integer or null"));
  return static_cast<uint32_t>(value);
}

Result<PrunePolicy> policy_value(const Json& v, const std::string& where) {
  if (!v.is_object()) return invalid(where, "an object");
  PrunePolicy policy;
  QM_ASSIGN_OR_RETURN(policy.max_age_ms, optional_i64(v, "max_age_ms", where + ".max_age_ms"));
  QM_ASSIGN_OR_RETURN(policy.max_weight, optional_f32(v, "max_weight", where + ".max_weight"));
  QM_ASSIGN_OR_RETURN(policy.type_id, optional_u32(v, "type_id", where + ".type_id"));
  return policy;
}

Result<ManifestState> manifest_value(const Json& doc) {
  if (!doc.is_object()) return fail(EngineError::manifest("expected a JSON object"));
  ManifestState state;

  const Json* version = find_member(doc, "version");
  if (version == nullptr) return missing("version");
  QM_ASSIGN_OR_RETURN(uint64_t v, unsigned_value(*version, "version", std::numeric_limits<uint32_t>::max(),
                                                 "an unsigned 32-bit integer"));
  state.version = static_cast<uint32_t>(v);

  const Json* segments = find_member(doc, "segments");
  if (segments == nullptr) return missing("segments");
  if (!segments->is_array()) return invalid("segments", "an array");
  state.segments.reserve(segments->size());
  for (size_t i = 0; i < segments->size(); ++i) {
    QM_ASSIGN_OR_RETURN(SegmentInfo segment,
                        segment_value((*segments)[i], "segments[" + std::to_string(i) + "]"));
    state.segments.push_back(segment);
  }

  QM_ASSIGN_OR_RETURN(state.next_node_id, required_u64(doc, "next_node_id", ""));
  QM_ASSIGN_OR_RETURN(state.next_edge_id, required_u64(doc, "next_edge_id", ""));

  if (const Json* policies = find_member(doc, "prune_policies")) {
    if (!policies->is_object()) return invalid("prune_policies", "an object");
    for (const auto& [name, value] : policies->items()) {
      QM_ASSIGN_OR_RETURN(PrunePolicy policy, policy_value(value, "prune_policies." + name));
      state.prune_policies.emplace_hint(state.prune_policies.end(), name, policy);
    }
  }
  return state;
}

// ---- Files ---------------------------------------------------------------------

// Writes `text` to db_dir/manifest.tmp (created or truncated) and fsyncs it.
Status write_tmp(const std::string& db_dir, std::string_view text) {
  QM_ASSIGN_OR_RETURN(UniqueFd fd, open_file(join_path(db_dir, MANIFEST_TMP), O_WRONLY | O_CREAT | O_TRUNC, 0666));
  QM_RETURN_IF_ERROR(write_all(fd.get(), text));
  return fsync_fd(fd.get());
}

// Makes `state` the current manifest. With `keep_current_as_prev`, an existing
// manifest.current first replaces manifest.prev; the rename is atomic, so at
// every instant a complete manifest stands under current, tmp or prev.
Status install(const std::string& db_dir, const ManifestState& state, bool keep_current_as_prev) {
  QM_ASSIGN_OR_RETURN(std::string text, render_manifest(state));
  QM_RETURN_IF_ERROR(write_tmp(db_dir, text));
  QM_FAILPOINT("manifest_tmp_written");
  std::string current = join_path(db_dir, MANIFEST_CURRENT);
  if (keep_current_as_prev) {
    QM_ASSIGN_OR_RETURN(bool has_current, path_exists(current));
    if (has_current) QM_RETURN_IF_ERROR(rename_path(current, join_path(db_dir, MANIFEST_PREV)));
    QM_FAILPOINT("manifest_current_rotated");
  }
  QM_RETURN_IF_ERROR(rename_path(join_path(db_dir, MANIFEST_TMP), current));
  QM_FAILPOINT("manifest_tmp_renamed");
  return fsync_dir(db_dir);
}

}  // namespace

Result<std::string> render_manifest(const ManifestState& state) {
  std::string out;
  out.reserve(160 + state.segments.size() * 80 + state.prune_policies.size() * 120);
  out.append("{\n");
  append_key(out, 1, "version");
  append_u64(out, state.version);
  out.append(",\n");
  append_key(out, 1, "segments");
  if (state.segments.empty()) {
    out.append("[]");
  } else {
    out.append("[\n");
    for (size_t i = 0; i < state.segments.size(); ++i) {
      append_segment(out, state.segments[i]);
      out.append(i + 1 < state.segments.size() ? ",\n" : "\n");
    }
    indent(out, 1);
    out.push_back(']');
  }
  out.append(",\n");
  append_key(out, 1, "next_node_id");
  append_u64(out, state.next_node_id);
  out.append(",\n");
  append_key(out, 1, "next_edge_id");
  append_u64(out, state.next_edge_id);
  out.append(",\n");
  append_key(out, 1, "prune_policies");
  if (state.prune_policies.empty()) {
    out.append("{}");
  } else {
    out.append("{\n");
    size_t remaining = state.prune_policies.size();
    for (const auto& [name, policy] : state.prune_policies) {
      QM_RETURN_IF_ERROR(append_policy(out, name, policy));
      out.append(--remaining > 0 ? ",\n" : "\n");
    }
    indent(out, 1);
    out.push_back('}');
  }
  out.append("\n}");
  return out;
}

Result<ManifestState> parse_manifest(std::string_view text) {
  DuplicateKeyDetector detector;
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end(), std::ref(detector));
  } catch (const Json::exception& e) {
    return fail(EngineError::manifest(e.what()));
  }
  if (detector.duplicate()) return fail(EngineError::manifest("duplicate key \"" + *detector.duplicate() + "\""));
  return manifest_value(doc);
}

Result<std::optional<ManifestState>> ManifestState::load(const std::string& path) {
  QM_ASSIGN_OR_RETURN(bool exists, path_exists(path));
  if (!exists) return std::nullopt;
  QM_ASSIGN_OR_RETURN(std::string text, read_whole_file(path));
  if (!is_valid_utf8(text)) return fail(EngineError::io_message("stream did not contain valid UTF-8"));
  auto parsed = parse_manifest(text);
  if (!parsed) {
    std::fprintf(stderr, "warning: corrupt manifest at %s: %s\n", path.c_str(), parsed.error().message().c_str());
    return std::nullopt;
  }
  return std::move(*parsed);
}

Status ManifestState::write(const std::string& db_dir) const {
  return install(db_dir, *this, /*keep_current_as_prev=*/true);
}

Result<std::optional<ManifestState>> load_manifest(const std::string& db_dir) {
  std::string current = join_path(db_dir, MANIFEST_CURRENT);
  QM_ASSIGN_OR_RETURN(std::optional<ManifestState> state, ManifestState::load(current));
  if (state) return state;

  // A complete manifest.tmp exists only once its write was fsynced, so it is
  // at least as new as manifest.prev.
  std::string tmp = join_path(db_dir, MANIFEST_TMP);
  QM_ASSIGN_OR_RETURN(state, ManifestState::load(tmp));
  if (state) {
    QM_RETURN_IF_ERROR(rename_path(tmp, current));
    QM_RETURN_IF_ERROR(fsync_dir(db_dir));
    return state;
  }

  // manifest.current is absent or corrupt here: moving it over the good
  // manifest.prev would leave a single good copy, so prev stays as it is.
  QM_ASSIGN_OR_RETURN(state, ManifestState::load(join_path(db_dir, MANIFEST_PREV)));
  if (state) {
    QM_RETURN_IF_ERROR(install(db_dir, *state, /*keep_current_as_prev=*/false));
    return state;
  }
  return std::nullopt;
}

Result<bool> any_manifest_file_exists(const std::string& db_dir) {
  for (std::string_view name : {MANIFEST_CURRENT, MANIFEST_TMP, MANIFEST_PREV}) {
    QM_ASSIGN_OR_RETURN(bool exists, path_exists(join_path(db_dir, name)));
    if (exists) return true;
  }
  return false;
}

}  // namespace quillmere
