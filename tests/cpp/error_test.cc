/*
 * Checks the display text that fmt() gives for each EngineError constructor, and that
 * QM_ASSIGN_OR_RETURN unwraps a successful Result while a failed one ends up as the caller's
 * error.
 */
#include "error.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

TEST(EngineError, DisplayTexts) {
  // Each case pairs an error with its whole fmt() text. A change to a prefix, or to how the OS
  // message and errno number follow an I/O error, shows up as a mismatch.
  struct Case {
    EngineError error;
    const char* text;
  } cases[] = {
      {EngineError::io(ENOENT), "I/O error: No such file or directory (os error 2)"},
      {EngineError::io_message("failed to fill whole buffer"), "I/O error: failed to fill whole buffer"},
      {EngineError::corrupt_record("x"), "corrupt record: x"},
      {EngineError::corrupt_wal("x"), "corrupt WAL: x"},
      {EngineError::serialization("x"), "serialization error: x"},
      {EngineError::manifest("x"), "manifest error: x"},
      {EngineError::database_not_found("/tmp/db"), "database not found: /tmp/db"},
      {EngineError::invalid_operation("x"), "invalid operation: x"},
      {EngineError::compaction_cancelled(), "compaction cancelled by callback"},
      {EngineError::wal_sync_failed("WAL sync failed after 5 attempts"),
       "WAL sync failed: WAL sync failed after 5 attempts"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.fmt(), c.text);
}

// Fails on any odd input, so quarter(x) succeeds only when x divides by four.
Result<int> half(int x) {
  if (x % 2) return fail(EngineError::invalid_operation("odd"));
  return x / 2;
}

Result<int> quarter(int x) {
  // quarter(8) runs 8 to 4 to 2. For quarter(6), half(6) gives 3, so the failure comes from the
  // final half(3) and not from the macro.
  QM_ASSIGN_OR_RETURN(int h, half(x));
  return half(h);
}

TEST(EngineError, PropagationMacros) {
  EXPECT_EQ(*quarter(8), 2);
  ASSERT_FALSE(quarter(6).has_value());
  EXPECT_EQ(quarter(6).error().fmt(), "invalid operation: odd");
}

}  // namespace
}  // namespace quillmere
