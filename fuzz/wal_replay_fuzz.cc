// WAL replay over a mutated log file. The first input byte chooses whether
// the record CRCs are repaired first (odd) or left as mutated (even), so that
// both the framing checks and the payload decoder are reached. Replay must
// stop quietly or fail with CorruptWal; every operation it yields must encode
// again to a payload that decodes to the same bytes, and must apply to a
// memtable. The log cut at the replay's good end (as the writer cuts a torn
// tail) must replay to the same operations.

#include <cstdint>
#include <string>
#include <vector>

#include "file_util.h"
#include "fuzz_util.h"
#include "memtable.h"
#include "wal_codec.h"

using namespace quillmere;

namespace {

// Every op's payload; aborts if one does not encode or decode back the same.
std::vector<std::string> payloads_of(const std::vector<WalOp>& ops) {
  std::vector<std::string> payloads;
  std::string again;
  for (const WalOp& op : ops) {
    std::string payload;
    Status encoded = encode_wal_op(op, payload);
    fuzz::require(encoded.has_value(), "a replayed op does not encode: " + (encoded ? "" : encoded.error().fmt()));
    Result<WalOp> decoded = decode_wal_op(payload);
    fuzz::require(decoded.has_value(), "a re-encoded op does not decode");
    fuzz::require(encode_wal_op(*decoded, again).has_value() && again == payload, "re-encoding is not stable");
    payloads.push_back(std::move(payload));
  }
  return payloads;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input = fuzz::as_bytes(data + 1, size - 1);
  const std::string log = (data[0] & 1) ? fuzz::with_fixed_wal_crcs(input) : std::string(input);
  const std::string& dir = fuzz::scratch_dir();
  fuzz::write_file_or_die(join_path(dir, WAL_FILE_NAME), log);

  Result<WalReplay> replay = replay_wal(dir);
  fuzz::require_ok_or(replay, ErrorKind::CorruptWal, "replay_wal");
  if (!replay) return 0;
  fuzz::require(replay->good_end <= log.size(), "good_end beyond the file");

  const std::vector<std::string> payloads = payloads_of(replay->ops);
  Memtable memtable;
  for (const WalOp& op : replay->ops) memtable.apply(op);

  if (replay->good_end == log.size()) return 0;
  fuzz::write_file_or_die(join_path(dir, WAL_FILE_NAME), std::string_view(log).substr(0, replay->good_end));
  Result<WalReplay> cut = replay_wal(dir);
  fuzz::require(cut.has_value(), "the log cut at its good end does not replay");
  fuzz::require(cut->good_end == replay->good_end, "the cut log ends elsewhere");
  fuzz::require(payloads_of(cut->ops) == payloads, "the cut log replays other operations");
  return 0;
}
