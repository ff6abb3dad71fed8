// Helpers shared by the libFuzzer targets and the seed generator: a scratch
// directory per process, the container that packs a segment directory into
// one fuzz input, WAL framing repair, and the memtable that the segment seeds
// are written from. A broken invariant is a finding: require() prints
// it and aborts, which libFuzzer reports as a crash and saves the input.
//
// Thread-safety: each fuzz process is single-threaded; these helpers keep
// per-process state (the scratch directory) without locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "memtable.h"
#include "props.h"

namespace quillmere::fuzz {

// Aborts with `what` when `ok` is false.
void require(bool ok, std::string_view what);

// A failed result must carry `kind`; a successful one passes.
template <class R>
void require_ok_or(const R& result, ErrorKind kind, std::string_view what) {
  if (!result.has_value() && result.error().kind() != kind) {
    require(false, std::string(what) + ": unexpected error " + result.error().fmt());
  }
}

// The bytes of `data`, for the fuzzer's entry point.
inline std::string_view as_bytes(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A directory private to this process (under /dev/shm when it exists, so that
// files cost no disk), created on first use and removed at exit.
const std::string& scratch_dir();

// Replaces the file at `path` with `bytes`; aborts on failure (the scratch
// directory is ours, so a failure is the harness's, not the input's).
void write_file_or_die(const std::string& path, std::string_view bytes);

// ---- Segment directories as one input -------------------------------------
//
// A packed segment is a sequence of entries
//   u8 file number | u32 length | bytes
// where the file number indexes kSegmentFiles (modulo its size) and a length
// beyond the bytes left takes what is left. A later entry for the same file
// replaces the earlier one; a file without an entry is absent.

// Packs every file of the segment in `dir`.
std::string pack_segment(const std::string& dir);
// Writes the files of `packed` into `dir` (which must exist), removing every
// segment file that `packed` does not hold.
void unpack_segment(std::string_view packed, const std::string& dir);

// The memtable the segment seeds are written from; the segment target asks
// about what it holds.
Memtable seed_memtable();

// ---- WAL framing ------------------------------------------------------------

// `log` with the CRC of every whole record recomputed over its payload, so
// that mutations reach the payload decoder instead of stopping at the CRC.
// The header and a torn tail are left as they are.
std::string with_fixed_wal_crcs(std::string_view log);

// encode_props(props) or abort: for values that must be storable.
std::string encode_or_die(const Props& props, std::string_view what);

}  // namespace quillmere::fuzz
