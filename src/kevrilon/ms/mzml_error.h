// MzmlError: the one error type of the mzML reader. The display text starts with the variant's
// prefix; the ingest puts the name of its phase in front of it.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "kevrilon/records/store_error.h"
#include "platform/base/result.h"

namespace kevrilon::ms {

class MzmlError {
 public:
  enum class Kind : uint8_t { kIo, kCore, kXml, kBase64, kMalformed, kUnsupported, kJson };

  MzmlError(IoError e) : kind_(Kind::kIo), payload_(std::move(e)) {}       // NOLINT
  MzmlError(StoreError e) : kind_(Kind::kCore), payload_(std::move(e)) {}  // NOLINT

  static MzmlError xml(std::string text) { return {Kind::kXml, std::move(text)}; }
  static MzmlError base64(std::string text) { return {Kind::kBase64, std::move(text)}; }
  static MzmlError malformed(std::string text) { return {Kind::kMalformed, std::move(text)}; }
  static MzmlError unsupported(std::string text) { return {Kind::kUnsupported, std::move(text)}; }
  static MzmlError json(std::string text) { return {Kind::kJson, std::move(text)}; }

  Kind kind() const { return kind_; }
  const IoError* io() const { return std::get_if<IoError>(&payload_); }
  const StoreError* core() const { return std::get_if<StoreError>(&payload_); }
  // The text of the Xml, Base64, Malformed, Unsupported and Json variants; empty otherwise.
  const std::string& text() const;

  std::string to_string() const;

 private:
  MzmlError(Kind kind, std::string text) : kind_(kind), payload_(std::move(text)) {}

  Kind kind_;
  std::variant<std::string, IoError, StoreError> payload_;
};

template <class T>
using MzmlResult = base::Result<T, MzmlError>;

inline std::unexpected<MzmlError> fail(MzmlError e) { return std::unexpected(std::move(e)); }

// A JSON writer's message as the Json variant: the description, with " at line L column C"
// appended when the writer reports a nonzero line.
MzmlError json_error_to_mzml(const std::string& description, size_t line = 0, size_t column = 0);

MzmlError malformed_no_chromatogram_list_end();

}  // namespace kevrilon::ms
