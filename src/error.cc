/*
 * Builds the display text of engine errors. io turns an errno value into the system's description
 * followed by the number. fmt puts a fixed phrase for the kind in front of the carried message.
 */
#include "error.h"

#include <cstring>
#include <string>

namespace quillmere {

EngineError EngineError::io(int errno_value) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not be `buffer`.
  const char* text = strerror_r(errno_value, buffer, sizeof(buffer));
  return {ErrorKind::Io, std::string(text) + " (os error " + std::to_string(errno_value) + ")"};
}

std::string EngineError::fmt() const {
  switch (kind_) {
    case ErrorKind::Io: return "I/O error: " + message_;
    case ErrorKind::CorruptRecord: return "corrupt record: " + message_;
    case ErrorKind::CorruptWal: return "corrupt WAL: " + message_;
    case ErrorKind::Serialization: return "serialization error: " + message_;
    case ErrorKind::Manifest: return "manifest error: " + message_;
    case ErrorKind::DatabaseNotFound: return "database not found: " + message_;
    case ErrorKind::InvalidOperation: return "invalid operation: " + message_;
    // This kind carries no message, so its text is fixed.
    case ErrorKind::CompactionCancelled: return "compaction cancelled by callback";
    case ErrorKind::WalSyncFailed: return "WAL sync failed: " + message_;
  }
  // Reached only for a value outside the listed kinds; the carried text is then returned with no
  // prefix.
  return message_;
}

}  // namespace quillmere
