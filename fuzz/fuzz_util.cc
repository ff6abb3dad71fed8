/*
 * Implements the fuzz helpers. require() aborts on a broken invariant. scratch_dir() makes one
 * per-process directory on first call and registers its removal at exit. pack_segment and
 * unpack_segment convert between a segment directory and a flat run of index, length and bytes
 * entries keyed by position in kSegmentFiles. with_fixed_wal_crcs walks the WAL records after the
 * header and rewrites each whole record's CRC, stopping at the first record whose length overruns
 * the buffer.
 */
#include "fuzz_util.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "coding.h"
#include "file_util.h"
#include "segment_test_util.h"
#include "wal_codec.h"

namespace quillmere::fuzz {

using testing::kSegmentFiles;
// unpack_segment reduces each entry's index byte modulo this count, so every byte value names some
// file.
constexpr size_t kSegmentFileCount = std::size(kSegmentFiles);

void require(bool ok, std::string_view what) {
  if (ok) return;
  // The %.*s form with the view's size prints `what` without needing a terminating NUL.
  std::fprintf(stderr, "invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

namespace {

std::string make_scratch_dir() {
  // Uses /dev/shm when it is writable, otherwise TMPDIR, and /tmp when TMPDIR is unset.
  const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
  // The pid in the name keeps concurrent fuzz processes out of each other's files.
  std::string dir = join_path(base ? base : "/tmp", "quillmere-fuzz-" + std::to_string(::getpid()));
  require(create_dir_all(dir).has_value(), "create scratch directory");
  return dir;
}

void remove_scratch_dir() { (void)remove_tree(scratch_dir()); }

}  // namespace

const std::string& scratch_dir() {
  // Never destroyed: the exit handler that removes it runs after static
  // destructors would have.
  static const std::string* dir = [] {
    auto* made = new std::string(make_scratch_dir());
    // make_scratch_dir aborts on failure, so the removal handler is registered only once the
    // directory exists.
    std::atexit(remove_scratch_dir);
    return made;
  }();
  return *dir;
}

void write_file_or_die(const std::string& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  require(f != nullptr, "open " + path);
  // An empty write counts as written without calling fwrite. fclose is checked as well, because
  // buffered bytes may only reach the file there.
  const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  require(std::fclose(f) == 0 && written, "write " + path);
}

std::string pack_segment(const std::string& dir) {
  std::string packed;
  for (size_t i = 0; i < kSegmentFileCount; ++i) {
    Result<std::string> bytes = read_whole_file(join_path(dir, kSegmentFiles[i]));
    if (!bytes) continue;  // an absent optional file stays absent
    // Each entry is one index byte, a u32 length and the bytes. A 10-byte file therefore adds 15
    // bytes.
    put_u8(packed, static_cast<uint8_t>(i));
    put_u32(packed, static_cast<uint32_t>(bytes->size()));
    packed += *bytes;
  }
  return packed;
}

void unpack_segment(std::string_view packed, const std::string& dir) {
  std::string_view files[kSegmentFileCount];
  bool present[kSegmentFileCount] = {};
  size_t pos = 0;
  // Every entry needs 5 header bytes, so a trailing fragment shorter than that is ignored.
  while (pos + 5 <= packed.size()) {
    const size_t index = static_cast<uint8_t>(packed[pos]) % kSegmentFileCount;
    const uint64_t declared = decode_fixed32(packed.data() + pos + 1);
    pos += 5;
    // A length past the end is clamped to what remains. With 8 bytes left and 100 declared, the
    // file gets those 8 bytes and the loop ends.
    const size_t len = static_cast<size_t>(std::min<uint64_t>(declared, packed.size() - pos));
    files[index] = packed.substr(pos, len);
    present[index] = true;
    pos += len;
  }
  for (size_t i = 0; i < kSegmentFileCount; ++i) {
    const std::string path = join_path(dir, kSegmentFiles[i]);
    if (present[i]) {
      write_file_or_die(path, files[i]);
    } else {
      // Deleting files that have no entry keeps a file left by the previous input from reaching
      // the reader.
      require(remove_file_if_exists(path).has_value(), "remove " + path);
    }
  }
}

// The seed generator and the segment target both call this, so the target's queries fit the seeds
// only while these arguments are shared.
Memtable seed_memtable() { return testing::random_memtable(1, 12, 20); }

std::string with_fixed_wal_crcs(std::string_view log) {
  std::string fixed(log);
  size_t pos = WAL_HEADER_LEN;
  while (pos + WAL_RECORD_HEADER_LEN <= fixed.size()) {
    // A record header holds the payload length in its first four bytes and the CRC in the next
    // four.
    const uint64_t len = decode_fixed32(fixed.data() + pos);
    // The check is written as a subtraction so a huge length cannot overflow. The loop condition
    // keeps the subtraction from going below zero.
    if (len > fixed.size() - pos - WAL_RECORD_HEADER_LEN) break;
    const std::string_view payload(fixed.data() + pos + WAL_RECORD_HEADER_LEN, len);
    encode_fixed32(fixed.data() + pos + 4, wal_crc32(payload));
    pos += WAL_RECORD_HEADER_LEN + len;
  }
  return fixed;
}

std::string encode_or_die(const Props& props, std::string_view what) {
  std::string out;
  Status encoded = encode_props(props, out);
  // On success encoded.error() is never read, and the message simply ends in an empty string.
  require(encoded.has_value(), std::string(what) + ": " + (encoded ? "" : encoded.error().fmt()));
  return out;
}

}  // namespace quillmere::fuzz
