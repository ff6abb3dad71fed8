// Engine::open, close and teardown, and the clock.

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <filesystem>

#include "engine/engine.h"
#include "failpoint.h"
#include "segment_format.h"
#include "wal_codec.h"

namespace quillmere {

namespace {

std::atomic<int64_t (*)()> g_test_clock{nullptr};

int64_t wall_clock_ms() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// n + 1, staying at the largest value when n already is it.
uint64_t saturating_next(uint64_t n) { return n == UINT64_MAX ? n : n + 1; }

// The segment id a name under segments/ stands for: "seg_" then an optional
// "+" and decimal digits that fit 64 bits. Any other name stands for none.
std::optional<uint64_t> parse_segment_name(std::string_view name) {
  constexpr std::string_view prefix = "seg_";
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  if (name.starts_with('+')) name.remove_prefix(1);
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return id;
}

// The entries of segments/ that open cares about; a missing or unreadable
// directory has none.
struct SegmentDirScan {
  // Entries named as a segment ("seg_0007"), with their ids.
  std::vector<std::pair<std::string, uint64_t>> segments;
  // Entries named as a segment's temporary directory ("seg_0007.tmp"):
  // leftovers of a flush or compaction that a crash interrupted. Nothing
  // lists them, and their ids need not come back (a later segment may have
  // taken a higher one), so open removes them or their bytes stay for good.
  std::vector<std::string> leftovers;
};

SegmentDirScan scan_segments_dir(const std::string& db_dir) {
  SegmentDirScan scan;
  auto names = list_dir(segments_root(db_dir));
  if (!names) return scan;
  constexpr std::string_view kTmp = ".tmp";
  for (std::string& name : *names) {
    if (auto id = parse_segment_name(name)) {
      scan.segments.emplace_back(std::move(name), *id);
    } else if (name.ends_with(kTmp) && parse_segment_name(std::string_view(name).substr(0, name.size() - kTmp.size()))) {
      scan.leftovers.push_back(std::move(name));
    }
  }
  return scan;
}

// Creates the database directory when missing (if allowed), making the new
// entry durable in its parent.
Status ensure_database_dir(const std::string& path, bool create_if_missing) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return {};
  if (!create_if_missing) return fail(EngineError::database_not_found(path));
  QM_RETURN_IF_ERROR(create_dir_all(path));
  std::filesystem::path parent = std::filesystem::path(path).lexically_normal().parent_path();
  return fsync_dir(parent.empty() ? "." : parent.string());
}

// The manifest at open: the recovered one, else a fresh one written now. With
// no valid manifest left but segment directories present, a fresh manifest
// would list none of them and the orphan sweep would delete them all, so open
// refuses and changes nothing.
Result<ManifestState> recover_manifest(const std::string& path) {
  QM_ASSIGN_OR_RETURN(std::optional<ManifestState> loaded, load_manifest(path));
  if (loaded) return std::move(*loaded);
  if (!scan_segments_dir(path).segments.empty()) {
    return fail(EngineError::manifest("no valid manifest in " + path +
                                      " but segments/ holds segment directories; refusing to discard them"));
  }
  ManifestState fresh = ManifestState::fresh();
  QM_RETURN_IF_ERROR(fresh.write(path));
  return fresh;
}

// Damage that open works around but that costs data goes to stderr as one
// line, as a corrupt manifest does (manifest.cc): there is no caller to hand
// it to, and the user must hear of it.
void warn(const std::string& text) { std::fprintf(stderr, "warning: %s\n", text.c_str()); }

// A replay that stopped before the end of the log leaves bytes it never read:
// the torn last record of a crash in mid-append (not yet durable), or a
// damaged record, after which every later record, acknowledged or not, is
// lost as well. The two look alike from here, so both are reported. The
// writer cuts those bytes off before its first append; a flush drops them
// with the rest of the log.
void warn_of_unreplayed_log_tail(const std::string& db_dir, const WalReplay& replay) {
  if (replay.good_end == 0 || replay.good_end >= replay.file_size) return;
  warn(join_path(db_dir, WAL_FILE_NAME) + ": replay stopped at offset " + std::to_string(replay.good_end) +
       " of " + std::to_string(replay.file_size) + "; the " + std::to_string(replay.file_size - replay.good_end) +
       " bytes after it (a torn or damaged record and all that follows) were not replayed and are dropped by "
       "the next write or flush");
}

// A segment directory the manifest lists but the disk lacks is skipped and
// stays listed (an open that fell back to manifest.prev can meet the inputs
// of a compaction that went on to remove them); its records are not read.
// One line for all of them.
void warn_of_missing_segments(const std::vector<std::string>& dirs) {
  if (dirs.empty()) return;
  std::string list;
  for (const std::string& dir : dirs) list += (list.empty() ? "" : ", ") + dir;
  if (dirs.size() == 1) {
    warn("segment directory " + list + " is listed in the manifest but missing; opened without its records");
  } else {
    warn(std::to_string(dirs.size()) + " segment directories listed in the manifest are missing; opened without " +
         "their records: " + list);
  }
}

Status check_group_commit_options(const GroupCommitOptions& gc) {
  if (gc.interval_ms == 0) return fail(EngineError::invalid_operation("GroupCommit interval_ms must be > 0"));
  if (gc.soft_trigger_bytes == 0) {
    return fail(EngineError::invalid_operation("GroupCommit soft_trigger_bytes must be > 0"));
  }
  if (gc.hard_cap_bytes == 0) return fail(EngineError::invalid_operation("GroupCommit hard_cap_bytes must be > 0"));
  if (gc.hard_cap_bytes <= gc.soft_trigger_bytes) {
    return fail(EngineError::invalid_operation("GroupCommit hard_cap_bytes (" + std::to_string(gc.hard_cap_bytes) +
                                               ") must be > soft_trigger_bytes (" +
                                               std::to_string(gc.soft_trigger_bytes) + ")"));
  }
  return {};
}

}  // namespace

int64_t now_ms() {
  if (auto clock = g_test_clock.load(std::memory_order_relaxed)) return clock();
  return wall_clock_ms();
}

void set_clock_for_testing(int64_t (*clock)()) { g_test_clock.store(clock); }

Result<std::unique_ptr<Engine>> Engine::open(const std::string& path, const DbOptions& options) {
  QM_RETURN_IF_ERROR(ensure_database_dir(path, options.create_if_missing));
  std::unique_ptr<Engine> engine(new Engine());
  // An exclusive lock on the directory itself, so that a second open, in this
  // process or another, fails instead of corrupting the first one's files.
  QM_ASSIGN_OR_RETURN(engine->dir_lock_, DirLock::acquire(path));
  engine->path_ = path;
  QM_ASSIGN_OR_RETURN(engine->manifest_, recover_manifest(path));

  QM_ASSIGN_OR_RETURN(WalReplay replay, replay_wal(path));
  warn_of_unreplayed_log_tail(path, replay);
  engine->memtable_.apply_batch(std::move(replay.ops));
  engine->init_id_counters();
  QM_RETURN_IF_ERROR(engine->open_listed_segments());
  engine->settle_segment_directories();

  QM_ASSIGN_OR_RETURN(WalWriter wal, WalWriter::open(path, replay.good_end, options.wal_file_ops));
  if (!replay.file_existed) QM_RETURN_IF_ERROR(fsync_dir(path));
  engine->wal_bytes_since_flush_ = replay.good_end > WAL_HEADER_LEN ? replay.good_end - WAL_HEADER_LEN : 0;

  engine->wal_sync_mode_ = options.wal_sync_mode;
  if (options.wal_sync_mode.is_immediate()) {
    engine->wal_writer_.emplace(std::move(wal));
  } else {
    const GroupCommitOptions& gc = options.wal_sync_mode.group_commit;
    QM_RETURN_IF_ERROR(check_group_commit_options(gc));
    engine->group_commit_ = std::make_shared<GroupCommitState>(std::move(wal), gc.soft_trigger_bytes, gc.hard_cap_bytes);
  }
  engine->memtable_flush_threshold_ = options.memtable_flush_threshold;
  engine->memtable_hard_cap_bytes_ = options.memtable_hard_cap_bytes;
  engine->compact_after_n_flushes_ = options.compact_after_n_flushes;
  engine->edge_uniqueness_ = options.edge_uniqueness;
  // Last, so that a failed open never leaves a thread behind.
  if (engine->group_commit_) {
    engine->sync_thread_ = start_wal_sync_thread(engine->group_commit_, options.wal_sync_mode.group_commit.interval_ms);
  }
  // A replayed log at or past the flush threshold (written under larger
  // limits, none, or by a version whose limits did not count the log) is
  // flushed now, so that later opens do not replay it again. Its failure is
  // not the open's: the records stay in the log and the memtable, and the
  // next write's flush tries again and reports it.
  (void)engine->maybe_flush();
  return engine;
}

void Engine::init_id_counters() {
  uint64_t max_node = 0;
  uint64_t max_edge = 0;
  for (const auto& [id, node] : memtable_.nodes()) max_node = std::max(max_node, id);
  for (const auto& [id, time] : memtable_.deleted_nodes()) max_node = std::max(max_node, id);
  for (const auto& [id, edge] : memtable_.edges()) max_edge = std::max(max_edge, id);
  for (const auto& [id, time] : memtable_.deleted_edges()) max_edge = std::max(max_edge, id);
  next_node_id_ = std::max(manifest_.next_node_id, saturating_next(max_node));
  next_edge_id_ = std::max(manifest_.next_edge_id, saturating_next(max_edge));
}

void Engine::raise_id_counters(const WalOp& op) {
  if (const auto* del = std::get_if<DeleteNodeOp>(&op)) {
    next_node_id_ = std::max(next_node_id_, saturating_next(del->id));
  } else if (const auto* del = std::get_if<DeleteEdgeOp>(&op)) {
    next_edge_id_ = std::max(next_edge_id_, saturating_next(del->id));
  }
}

Status Engine::open_listed_segments() {
  std::vector<std::shared_ptr<const SegmentReader>> readers;
  std::vector<std::string> missing;  // newest first, as opened
  for (auto it = manifest_.segments.rbegin(); it != manifest_.segments.rend(); ++it) {
    const std::string dir = segment_dir(path_, it->id);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
      missing.push_back(dir);
      continue;
    }
    QM_ASSIGN_OR_RETURN(SegmentReader reader, SegmentReader::open(dir, it->id));
    readers.push_back(std::make_shared<const SegmentReader>(std::move(reader)));
  }
  warn_of_missing_segments(missing);
  set_segments(std::move(readers));
  return {};
}

void Engine::settle_segment_directories() {
  uint64_t highest = 0;
  absl::flat_hash_set<uint64_t> listed;
  for (const SegmentInfo& info : manifest_.segments) {
    highest = std::max(highest, info.id);
    listed.insert(info.id);
  }
  const SegmentDirScan found = scan_segments_dir(path_);
  for (const auto& [name, id] : found.segments) highest = std::max(highest, id);
  next_segment_id_ = saturating_next(highest);
  for (const auto& [name, id] : found.segments) {
    // A directory no manifest lists is left over from a crash; removal is best effort.
    if (!listed.contains(id)) (void)remove_tree(join_path(segments_root(path_), name));
  }
  // Temporary directories do not raise the next id; removal is best effort.
  for (const std::string& name : found.leftovers) {
    (void)remove_tree(join_path(segments_root(path_), name));
  }
}

void Engine::set_segments(std::vector<std::shared_ptr<const SegmentReader>> segments) {
  segments_ = std::move(segments);
  segment_deleted_nodes_.clear();
  segment_deleted_edges_.clear();
  for (const auto& segment : segments_) {
    segment_deleted_nodes_.insert(segment->deleted_nodes().begin(), segment->deleted_nodes().end());
    segment_deleted_edges_.insert(segment->deleted_edges().begin(), segment->deleted_edges().end());
  }
}

uint64_t Engine::pending_wal_bytes() const { return group_commit_ ? group_commit_->pending_bytes() : 0; }

std::optional<std::string> Engine::wal_standing_error() const {
  return group_commit_ ? group_commit_->standing_error() : std::nullopt;
}

Status Engine::close(std::unique_ptr<Engine>& slot, bool force) {
  std::unique_ptr<Engine> engine = std::move(slot);
  if (!engine) return {};
  if (force) {
    engine->cancel_background_compaction();
  } else {
    (void)engine->finish_background_compaction();
  }
  Status wal = engine->shut_down_wal();
  if (!wal) return wal;
  engine->manifest_.next_node_id = engine->next_node_id_;
  engine->manifest_.next_edge_id = engine->next_edge_id_;
  QM_RETURN_IF_ERROR(engine->manifest_.write(engine->path_));
  // Once the sync thread has given up, an fsync failed: the kernel may have
  // dropped dirty pages of acknowledged writes that the last sync above no
  // longer covers, so the close must not report success.
  if (auto standing = engine->wal_standing_error()) return fail(EngineError::wal_sync_failed(*standing));
  return {};
}

Status Engine::shut_down_wal() {
  if (group_commit_) return group_commit_->shutdown(sync_thread_);
  if (wal_writer_) return wal_writer_->sync();
  return {};
}

Engine::~Engine() {
  // Teardown without close: a background job is installed (waiting for its
  // thread, so that no joinable thread is ever destroyed), then the last
  // sync, and nothing reported.
  if (background_compaction_) {
    try {
      (void)finish_background_compaction();
    } catch (...) {
      // A broken invariant while installing: the thread was joined first.
    }
  }
  if (group_commit_ && sync_thread_.joinable()) (void)group_commit_->shutdown(sync_thread_);
  if (sync_thread_.joinable()) sync_thread_.detach();
}

}  // namespace quillmere
