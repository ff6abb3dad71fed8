// Helpers shared by the WAL tests: a temporary directory that names its log,
// whole logs built from operations, and the ids a replay yields. Each object
// belongs to the thread that made it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "coding.h"
#include "records.h"
#include "support/temp_dir.h"
#include "wal_codec.h"

namespace quillmere::testing {

// A temporary directory whose log is wal().
class WalDir : public TempDir {
 public:
  std::string wal() const { return file(WAL_FILE_NAME); }
};

// The smallest logged operation: 25 bytes with its framing.
inline WalOp delete_node(uint64_t id) { return DeleteNodeOp{id, 1000}; }

// The id of the record `op` writes or deletes.
inline uint64_t op_id(const WalOp& op) {
  return std::visit(
      [](const auto& o) -> uint64_t {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, UpsertNodeOp>) return o.node.id;
        else if constexpr (std::is_same_v<T, UpsertEdgeOp>) return o.edge.id;
        else return o.id;
      },
      op);
}

// The ids of the operations a replay of the log in `dir` yields, in order; a
// failed replay fails the current test and yields none.
inline std::vector<uint64_t> replayed_ids(const std::string& dir) {
  Result<WalReplay> replay = replay_wal(dir);
  EXPECT_TRUE(replay) << replay.error().fmt();
  std::vector<uint64_t> ids;
  if (replay) {
    for (const WalOp& op : replay->ops) ids.push_back(op_id(op));
  }
  return ids;
}

// `op` as one framed log record.
inline std::string framed(const WalOp& op) {
  std::string out;
  Status appended = append_wal_record(op, out);
  EXPECT_TRUE(appended) << appended.error().fmt();
  return out;
}

// `payload` framed as a log record (length, CRC-32, payload), whatever it holds.
inline std::string frame_payload(std::string_view payload) {
  std::string out;
  put_u32(out, static_cast<uint32_t>(payload.size()));
  put_u32(out, wal_crc32(payload));
  out.append(payload);
  return out;
}

// A whole log: the header, then `ops` framed in order.
inline std::string log_of(const std::vector<WalOp>& ops) {
  std::string log = wal_header_bytes();
  for (const WalOp& op : ops) log += framed(op);
  return log;
}

}  // namespace quillmere::testing
