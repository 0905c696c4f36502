// StoreError: the one error type of the store core. Its display text is what a Python caller reads.
#pragma once

#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "platform/arrow/error.h"
#include "platform/base/result.h"

namespace kevrilon {

// An operating-system I/O error, or an I/O-kind failure with its own text (such as a corrupt
// compressed stream), which then replaces the system text.
struct IoError {
  std::error_code code;
  std::string own_text;

  static IoError from_errno(int err) { return {std::error_code(err, std::generic_category()), {}}; }
  static IoError with_text(std::string text) {
    return {std::make_error_code(std::errc::io_error), std::move(text)};
  }
  std::string to_string() const { return own_text.empty() ? code.message() : own_text; }
};

// The database layer's error, carried by its display text. This library is the one the mzML
// reader and every other part below the store core link, none of which links the database layer;
// holding that layer's error itself would make each of them depend on it. Only the store core
// (core/store.cc) makes this payload, from the database layer's error as it stands, and nothing
// reads it back but for its text, which is all a caller of the store sees.
struct DbError {
  std::string text;
  std::string to_string() const { return text; }
};

// A JSON reader or writer error: its message (with " at line L column C" when it has a position).
struct JsonError {
  std::string message;
};

class StoreError {
 public:
  enum class Kind : uint8_t { kIo, kTorvo, kArrow, kJson, kSchemaMismatch, kNotFound, kMessage };

  // Conversions from the wrapped kinds, so TRY hands a lower layer's failure up unchanged.
  StoreError(IoError e) : kind_(Kind::kIo), payload_(std::move(e)) {}     // NOLINT
  StoreError(DbError e) : kind_(Kind::kTorvo), payload_(std::move(e)) {}  // NOLINT
  // The Arrow error's text is taken here, so that only code that makes Arrow errors links Arrow.
  StoreError(arrow::ArrowError e)  // NOLINT
      : kind_(Kind::kArrow), arrow_text_(e.to_string()), payload_(std::move(e)) {}
  StoreError(JsonError e) : kind_(Kind::kJson), payload_(std::move(e)) {}  // NOLINT

  static StoreError schema_mismatch(std::string text) {
    return StoreError(Kind::kSchemaMismatch, std::move(text));
  }
  static StoreError not_found(std::string text) {
    return StoreError(Kind::kNotFound, std::move(text));
  }
  static StoreError message(std::string text) {
    return StoreError(Kind::kMessage, std::move(text));
  }

  Kind kind() const { return kind_; }
  // The payload of the matching kind, else nullptr.
  const IoError* io() const { return std::get_if<IoError>(&payload_); }
  const DbError* torvo() const { return std::get_if<DbError>(&payload_); }
  const arrow::ArrowError* arrow() const { return std::get_if<arrow::ArrowError>(&payload_); }
  const JsonError* json() const { return std::get_if<JsonError>(&payload_); }
  // The text of SchemaMismatch, NotFound and Message; empty for the other kinds.
  const std::string& text() const;

  // The display text: the kind's prefix followed by the payload's own text.
  std::string to_string() const;

 private:
  StoreError(Kind kind, std::string text) : kind_(kind), payload_(std::move(text)) {}

  Kind kind_;
  std::string arrow_text_;
  std::variant<std::string, IoError, DbError, arrow::ArrowError, JsonError> payload_;
};

template <class T>
using StoreResult = base::Result<T, StoreError>;

}  // namespace kevrilon
