// The manifest: the small JSON document that records which segments make up a
// database directory (oldest first), the next node and edge ids and the named
// prune policies. It lives in the directory as "manifest.current"; a new
// version is written to "manifest.tmp" and renamed into place, and the version
// before the latest write is kept as "manifest.prev", so that a crash at any
// point leaves at least one complete manifest that load_manifest recovers.
//
// Thread-safety: ManifestState is a plain value. The functions touching a
// directory must not run concurrently on the same directory (the engine calls
// them under its database mutex); on different directories they may.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace quillmere {

inline constexpr std::string_view MANIFEST_CURRENT = "manifest.current";
inline constexpr std::string_view MANIFEST_TMP = "manifest.tmp";
inline constexpr std::string_view MANIFEST_PREV = "manifest.prev";

// One live segment: its id (which names its directory) and its record counts.
struct SegmentInfo {
  uint64_t id = 0;
  uint64_t node_count = 0;
  uint64_t edge_count = 0;

  bool operator==(const SegmentInfo&) const = default;
};

// A named prune rule; an absent field is an absent criterion.
struct PrunePolicy {
  std::optional<int64_t> max_age_ms;
  std::optional<float> max_weight;  // infinite or NaN is persisted as absent
  std::optional<uint32_t> type_id;

  bool operator==(const PrunePolicy&) const = default;
};

struct ManifestState {
  // Read and written back unchanged; never compared with anything.
  uint32_t version = 1;
  std::vector<SegmentInfo> segments;  // oldest first
  uint64_t next_node_id = 1;
  uint64_t next_edge_id = 1;
  std::map<std::string, PrunePolicy> prune_policies;  // by name, byte-wise

  // The manifest of a new database: version 1, no segments, both next ids 1,
  // no policies.
  static ManifestState fresh() { return ManifestState{}; }

  // Reads one manifest file. None when the file is absent (stat fails with
  // ENOENT or ENOTDIR) or its text is not a valid manifest, in which case one
  // line "warning: corrupt manifest at {path}: {reason}" goes to stderr. Io
  // when the file exists but cannot be stat'ed for another reason, opened or
  // read, or holds bytes that are not UTF-8.
  static Result<std::optional<ManifestState>> load(const std::string& path);

  // Atomically replaces db_dir/manifest.current with this state: writes and
  // fsyncs manifest.tmp, moves an existing manifest.current to manifest.prev,
  // renames manifest.tmp to manifest.current and fsyncs db_dir. Manifest
  // "serialize: ..." when the state cannot be rendered (nothing on disk
  // changes); Io at the failing step otherwise (earlier steps stay done, and
  // load_manifest still finds a complete manifest). Does not change *this.
  Status write(const std::string& db_dir) const;

  bool operator==(const ManifestState&) const = default;
};

// The exact text written: pretty-printed JSON with a two-space indent, keys
// in declaration order, max_weight as the shortest decimal that reads back
// (through a 64-bit float narrowed to 32 bits) as the same float, infinite or
// NaN weights as null, no trailing newline. Manifest "serialize: ..." when a
// policy name is not valid UTF-8.
Result<std::string> render_manifest(const ManifestState& state);

// Parses manifest text. On failure, a Manifest error whose message names the
// problem: the JSON parser's message with line and column (bad JSON, text
// after the document), a duplicate key, a missing key, a value of the wrong
// type or out of range. ManifestState::load reports it as a warning.
Result<ManifestState> parse_manifest(std::string_view text);

// Recovers the manifest of db_dir at open: manifest.current if it loads;
// else manifest.tmp, which is then renamed over manifest.current (and the
// directory fsynced); else manifest.prev, which is then installed again as
// manifest.current (manifest.prev itself is kept); else none. Any Io from a
// load, the rename or the reinstall fails the whole recovery.
Result<std::optional<ManifestState>> load_manifest(const std::string& db_dir);

// True when any of the three manifest files exists in db_dir (whether or not
// it is valid). Lets open tell a new directory from one whose manifests are
// all corrupt. Io when a stat fails other than with ENOENT/ENOTDIR.
Result<bool> any_manifest_file_exists(const std::string& db_dir);

// state.write(db_dir).
inline Status write_manifest(const std::string& db_dir, const ManifestState& state) {
  return state.write(db_dir);
}

}  // namespace quillmere
