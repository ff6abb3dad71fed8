// The segment reader over a mutated segment directory. The input is a packed
// segment (see fuzz_util.h), so mutations reach every file, their lengths and
// their presence. The segment is opened and read through every lookup, asked
// about what the seed segment holds; each must answer or fail with
// CorruptRecord (opening may also fail with Io for an absent required file),
// and none may read outside a mapping.

#include <cstdint>

#include "file_util.h"
#include "fuzz_util.h"
#include "segment_reader.h"
#include "segment_test_util.h"

using namespace quillmere;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const testing::SegmentQueries queries = testing::segment_queries(fuzz::seed_memtable());
  static const std::string dir = [] {
    std::string made = join_path(fuzz::scratch_dir(), "seg");
    fuzz::require(create_dir_all(made).has_value(), "create segment directory");
    return made;
  }();
  fuzz::unpack_segment(fuzz::as_bytes(data, size), dir);

  Result<SegmentReader> reader = SegmentReader::open(dir, 1);
  if (!reader) {
    const ErrorKind kind = reader.error().kind();
    fuzz::require(kind == ErrorKind::CorruptRecord || kind == ErrorKind::Io, "open: " + reader.error().fmt());
    return 0;
  }
  testing::exercise_segment(*reader, queries, [](const auto& result, const char* what) {
    fuzz::require_ok_or(result, ErrorKind::CorruptRecord, what);
  });
  return 0;
}
