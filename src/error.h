// EngineError: the engine's one error type, and Result<T>, the value every
// fallible engine operation returns. Errors never cross the engine API as
// exceptions; the only exception is BrokenInvariant (see below).
//
// Thread-safety: plain values; any thread may create, copy or move them.
#pragma once

#include <expected>
#include <stdexcept>
#include <string>
#include <utility>

namespace quillmere {

enum class ErrorKind {
  Io,
  CorruptRecord,
  CorruptWal,
  Serialization,
  Manifest,
  DatabaseNotFound,
  InvalidOperation,
  CompactionCancelled,
  WalSyncFailed,
};

class EngineError {
 public:
  EngineError(ErrorKind kind, std::string message)
      : kind_(kind), message_(std::move(message)) {}

  // An operating-system failure: "No such file or directory (os error 2)".
  static EngineError io(int errno_value);
  // An I/O failure the engine describes itself ("failed to fill whole buffer").
  static EngineError io_message(std::string message) { return {ErrorKind::Io, std::move(message)}; }
  static EngineError corrupt_record(std::string m) { return {ErrorKind::CorruptRecord, std::move(m)}; }
  static EngineError corrupt_wal(std::string m) { return {ErrorKind::CorruptWal, std::move(m)}; }
  static EngineError serialization(std::string m) { return {ErrorKind::Serialization, std::move(m)}; }
  static EngineError manifest(std::string m) { return {ErrorKind::Manifest, std::move(m)}; }
  static EngineError database_not_found(std::string path) { return {ErrorKind::DatabaseNotFound, std::move(path)}; }
  static EngineError invalid_operation(std::string m) { return {ErrorKind::InvalidOperation, std::move(m)}; }
  static EngineError compaction_cancelled() { return {ErrorKind::CompactionCancelled, {}}; }
  static EngineError wal_sync_failed(std::string m) { return {ErrorKind::WalSyncFailed, std::move(m)}; }

  // MessagePack failures become Serialization carrying the library's message.
  static EngineError from_record_encode_error(std::string m) { return serialization(std::move(m)); }
  static EngineError from_wal_encode_error(std::string m) { return serialization(std::move(m)); }
  static EngineError from_decode_error(std::string m) { return serialization(std::move(m)); }

  ErrorKind kind() const { return kind_; }
  // The carried text alone, without the kind's prefix.
  const std::string& message() const { return message_; }
  // The display text: the kind's prefix followed by the carried text.
  std::string fmt() const;

  bool operator==(const EngineError&) const = default;

 private:
  ErrorKind kind_;
  std::string message_;
};

template <class T>
using Result = std::expected<T, EngineError>;
using Status = Result<void>;

inline std::unexpected<EngineError> fail(EngineError error) {
  return std::unexpected<EngineError>(std::move(error));
}

// The outcome of `result` without its value.
template <class T>
Status to_status(const Result<T>& result) {
  if (result) return {};
  return fail(result.error());
}

// Raised only for a broken internal invariant (a state the engine's own code
// must never reach). The Python binding catches it at the boundary, poisons the
// database and raises a Python exception; nothing may abort the process.
class BrokenInvariant : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace quillmere

#define QM_CONCAT_INNER(a, b) a##b
#define QM_CONCAT(a, b) QM_CONCAT_INNER(a, b)

// Returns the error of a failed Result/Status from the enclosing function.
#define QM_RETURN_IF_ERROR(expr)                                        \
  do {                                                                  \
    auto&& qm_status_ = (expr);                                         \
    if (!qm_status_) return ::quillmere::fail(std::move(qm_status_).error()); \
  } while (0)

// Declares or assigns `lhs` from a Result, returning its error on failure.
#define QM_ASSIGN_OR_RETURN(lhs, expr) \
  QM_ASSIGN_OR_RETURN_IMPL(QM_CONCAT(qm_result_, __LINE__), lhs, expr)
#define QM_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                   \
  auto tmp = (expr);                                               \
  if (!tmp) return ::quillmere::fail(std::move(tmp).error());      \
  lhs = std::move(*tmp)
