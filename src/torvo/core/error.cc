/*
 * Builds the engine's errors, carries them into and out of Arrow's error type, and renders them as
 * user text and as debug text. Nearly all factories end in make(), which stores the payload as
 * plain text, as a shared box around another error, or both. source(), to_string() and
 * debug_string() later switch on the kind to decide which of those fields count, so a new kind has
 * to be added to the enum, the name table and these switches together. Boxes are const and shared,
 * so copying an error does not copy its cause.
 */
#include "torvo/core/error.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

#include "torvo/core/utf8.h"

namespace torvo {

namespace {

constexpr std::string_view kIssueTracker = "https://github.com/kevrilon/kevrilon/issues";

// What box_text() puts in a box. Display gives the message as it stands, so it can be set into a
// longer sentence; only the debug form quotes it.
class TextError final : public BoxedError {
 public:
  explicit TextError(std::string message) : message_(std::move(message)) {}
  std::string to_string() const override { return message_; }
  std::string debug_string() const override;

 private:
  std::string message_;
};

// Keeps the code itself and looks its message up when printing, so both the number and the
// category stay available.
class SystemError final : public BoxedError {
 public:
  explicit SystemError(std::error_code code) : code_(code) {}
  std::string to_string() const override {
    // The number is shown only for the two categories whose values are operating-system codes; in
    // another category it would be misread as one. On Linux, ENOENT gives "No such file or
    // directory (os error 2)".
    if (code_.category() == std::system_category() || code_.category() == std::generic_category())
      return fmt::format("{} (os error {})", code_.message(), code_.value());
    return code_.message();
  }
  std::string debug_string() const override {
    // Doubled braces are fmt's escape for literal ones; the same holds for the other debug formats
    // below.
    return fmt::format("Os {{ code: {}, message: \"{}\" }}", code_.value(), code_.message());
  }

 private:
  std::error_code code_;
};

std::string TextError::debug_string() const { return debug_quote(message_); }

std::string location_debug(const Location& loc) {
  return fmt::format("Location {{ file: {}, line: {}, column: {} }}", debug_quote(loc.file),
                     loc.line, loc.column);
}

// Edit distance between two code point sequences, keeping two rows of the table instead of all of
// it. prev[j] is the cost of turning the part of a read so far into the first j elements of b. For
// "ab" and "b", prev goes from [0, 1] to [1, 1] to [2, 1], and the answer is 1.
size_t levenshtein(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
  if (a.empty()) return b.size();
  if (b.empty()) return a.size();
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  // Before any of a is read, reaching the first j elements of b takes j insertions.
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 0; i < a.size(); ++i) {
    cur[0] = i + 1;
    for (size_t j = 0; j < b.size(); ++j) {
      size_t substitution = prev[j] + (a[i] == b[j] ? 0 : 1);
      // The three choices are dropping a[i], inserting b[j], and replacing one by the other, which
      // is free when they match. cur[j] must already be filled, so j has to run upwards.
      cur[j + 1] = std::min({prev[j + 1] + 1, cur[j] + 1, substitution});
    }
    // The finished row becomes prev, which is why the result is read from prev after the loop.
    // What is left in cur is stale and gets overwritten from index 0 in the next round.
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

}  // namespace

ErrorBox box_text(std::string message) {
  return std::make_shared<const TextError>(std::move(message));
}

// Chosen over the header's box_error template, since a non-template overload wins on an equal
// match. The template would accept std::error_code as well, through its message(), but would lose
// the code number from the text.
ErrorBox box_error(std::error_code code) { return std::make_shared<const SystemError>(code); }

std::string FieldNotFoundError::to_string() const {
  std::string out = fmt::format("Field '{}' not found.", field_name);
  // Compared as code points, not bytes, so one changed accented letter costs one edit.
  std::vector<char32_t> name = decode_utf8(field_name);
  if (!name.empty()) {
    // Integer division: a six-letter name tolerates two edits, while a name of one or two letters
    // gets 0 and matches only an equal candidate.
    size_t threshold = name.size() / 3;
    const std::string* best = nullptr;
    size_t best_distance = 0;
    for (const auto& candidate : candidates) {
      size_t d = levenshtein(name, decode_utf8(candidate));
      // The strict comparison keeps the earliest candidate when several are equally near.
      if (d <= threshold && (best == nullptr || d < best_distance)) {
        best = &candidate;
        best_distance = d;
      }
    }
    if (best != nullptr) out += fmt::format(" Did you mean '{}'?", *best);
  }
  out += "\nAvailable fields: [";
  // At most ten names are listed. With 12 candidates the text ends in ", ... and 2 more]", so each
  // branch below writes the closing bracket itself.
  size_t shown = std::min<size_t>(candidates.size(), 10);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("'{}'", candidates[i]);
  }
  if (candidates.size() > 10) {
    out += fmt::format(", ... and {} more]", candidates.size() - 10);
  } else {
    out += "]";
  }
  return out;
}

// Unlike the display text, this lists all the candidates, without the limit of ten, and makes no
// suggestion.
std::string FieldNotFoundError::debug_string() const {
  std::string list;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) list += ", ";
    list += debug_quote(candidates[i]);
  }
  return fmt::format("FieldNotFoundError {{ field_name: {}, candidates: [{}] }}",
                     debug_quote(field_name), list);
}

std::string_view kind_name(TorvoErrorKind kind) {
  // Indexed by the enum's numeric value, so the entries must stay in the order of TorvoErrorKind.
  // Inserting or moving a kind in only one of the two shifts the names after it.
  static constexpr std::array<std::string_view, 33> kNames = {
      "InvalidInput",
      "DatasetAlreadyExists",
      "SchemaMismatch",
      "DatasetNotFound",
      "CorruptFile",
      "NotSupported",
      "CommitConflict",
      "IncompatibleTransaction",
      "RetryableCommitConflict",
      "TooMuchWriteContention",
      "Internal",
      "PrerequisiteFailed",
      "Unprocessable",
      "Arrow",
      "Schema",
      "NotFound",
      "IO",
      "Index",
      "IndexNotFound",
      "InvalidTableLocation",
      "Stop",
      "Wrapped",
      "Cloned",
      "Execution",
      "InvalidRef",
      "RefConflict",
      "RefNotFound",
      "Cleanup",
      "VersionNotFound",
      "VersionConflict",
      "Namespace",
      "External",
      "FieldNotFound",
  };
  return kNames[static_cast<size_t>(kind)];
}

// Sets only the fields that most kinds share. Version numbers stay 0 and the field detail stays
// null unless the factory fills them in afterwards. Passing std::nullopt for loc makes an error
// without a location.
TorvoError TorvoError::make(Kind kind, std::string text, ErrorBox box,
                            std::optional<Location> loc) {
  TorvoError e(kind);
  e.text_ = std::move(text);
  e.box_ = std::move(box);
  e.location_ = loc;
  return e;
}

using K = TorvoErrorKind;

// The pattern for kinds whose payload is a cause: the text stays empty and the box holds
// everything, so message() returns an empty string for them.
TorvoError TorvoError::invalid_input(ErrorBox source, Location loc) {
  return make(K::kInvalidInput, {}, std::move(source), loc);
}
TorvoError TorvoError::invalid_input(std::string message, Location loc) {
  // loc is handed on explicitly; left to its default argument, it would record this line instead
  // of the caller's. The other message overloads do the same.
  return invalid_input(box_text(std::move(message)), loc);
}
TorvoError TorvoError::dataset_already_exists(std::string uri, Location loc) {
  return make(K::kDatasetAlreadyExists, std::move(uri), nullptr, loc);
}
TorvoError TorvoError::schema_mismatch(std::string difference, Location loc) {
  return make(K::kSchemaMismatch, std::move(difference), nullptr, loc);
}
TorvoError TorvoError::dataset_not_found(std::string path, ErrorBox source, Location loc) {
  // One of the two kinds that fill both fields: the path goes into the text and the cause into the
  // box.
  return make(K::kDatasetNotFound, std::move(path), std::move(source), loc);
}
TorvoError TorvoError::dataset_not_found(std::string path, std::string message, Location loc) {
  return dataset_not_found(std::move(path), box_text(std::move(message)), loc);
}
TorvoError TorvoError::corrupt_file(std::string path, ErrorBox source, Location loc) {
  return make(K::kCorruptFile, std::move(path), std::move(source), loc);
}
TorvoError TorvoError::corrupt_file(std::string path, std::string message, Location loc) {
  return corrupt_file(std::move(path), box_text(std::move(message)), loc);
}
TorvoError TorvoError::not_supported(ErrorBox source, Location loc) {
  return make(K::kNotSupported, {}, std::move(source), loc);
}
TorvoError TorvoError::not_supported(std::string message, Location loc) {
  return not_supported(box_text(std::move(message)), loc);
}
TorvoError TorvoError::commit_conflict(uint64_t version, ErrorBox source, Location loc) {
  TorvoError e = make(K::kCommitConflict, {}, std::move(source), loc);
  // make() takes no version, so it is set here; without this the error would report version 0.
  e.version_ = version;
  return e;
}
TorvoError TorvoError::commit_conflict(uint64_t version, std::string message, Location loc) {
  return commit_conflict(version, box_text(std::move(message)), loc);
}
TorvoError TorvoError::incompatible_transaction(ErrorBox source, Location loc) {
  return make(K::kIncompatibleTransaction, {}, std::move(source), loc);
}
TorvoError TorvoError::incompatible_transaction(std::string message, Location loc) {
  return incompatible_transaction(box_text(std::move(message)), loc);
}
TorvoError TorvoError::retryable_commit_conflict(uint64_t version, ErrorBox source, Location loc) {
  TorvoError e = make(K::kRetryableCommitConflict, {}, std::move(source), loc);
  e.version_ = version;
  return e;
}
TorvoError TorvoError::retryable_commit_conflict(uint64_t version, std::string message,
                                                 Location loc) {
  return retryable_commit_conflict(version, box_text(std::move(message)), loc);
}
TorvoError TorvoError::too_much_write_contention(std::string message, Location loc) {
  return make(K::kTooMuchWriteContention, std::move(message), nullptr, loc);
}
TorvoError TorvoError::internal(std::string message, Location loc) {
  // The message is stored as text and not boxed, so source() returns null for this kind.
  return make(K::kInternal, std::move(message), nullptr, loc);
}
TorvoError TorvoError::prerequisite_failed(std::string message, Location loc) {
  return make(K::kPrerequisiteFailed, std::move(message), nullptr, loc);
}
TorvoError TorvoError::unprocessable(std::string message, Location loc) {
  return make(K::kUnprocessable, std::move(message), nullptr, loc);
}
TorvoError TorvoError::arrow(std::string message, Location loc) {
  return make(K::kArrow, std::move(message), nullptr, loc);
}
TorvoError TorvoError::schema(std::string message, Location loc) {
  return make(K::kSchema, std::move(message), nullptr, loc);
}
TorvoError TorvoError::not_found(std::string uri, Location loc) {
  return make(K::kNotFound, std::move(uri), nullptr, loc);
}
TorvoError TorvoError::io(ErrorBox source, Location loc) {
  return make(K::kIO, {}, std::move(source), loc);
}
TorvoError TorvoError::io(std::string message, Location loc) {
  return io(box_text(std::move(message)), loc);
}
TorvoError TorvoError::index(std::string message, Location loc) {
  return make(K::kIndex, std::move(message), nullptr, loc);
}
TorvoError TorvoError::index_not_found(std::string identity, Location loc) {
  return make(K::kIndexNotFound, std::move(identity), nullptr, loc);
}
TorvoError TorvoError::invalid_table_location(std::string message) {
  // This kind carries no location, and there is no loc parameter through which a caller could
  // supply one.
  return make(K::kInvalidTableLocation, std::move(message), nullptr, std::nullopt);
}
// Carries nothing but its kind, so two of these always compare equal.
TorvoError TorvoError::stop() { return TorvoError(K::kStop); }
TorvoError TorvoError::wrapped(ErrorBox error, Location loc) {
  // The box is reachable through boxed(), but source() does not report it for this kind.
  return make(K::kWrapped, {}, std::move(error), loc);
}
TorvoError TorvoError::cloned(std::string message, Location loc) {
  return make(K::kCloned, std::move(message), nullptr, loc);
}
TorvoError TorvoError::execution(std::string message, Location loc) {
  return make(K::kExecution, std::move(message), nullptr, loc);
}
TorvoError TorvoError::invalid_ref(std::string message) {
  return make(K::kInvalidRef, std::move(message), nullptr, std::nullopt);
}
TorvoError TorvoError::ref_conflict(std::string message) {
  return make(K::kRefConflict, std::move(message), nullptr, std::nullopt);
}
TorvoError TorvoError::ref_not_found(std::string message) {
  return make(K::kRefNotFound, std::move(message), nullptr, std::nullopt);
}
TorvoError TorvoError::cleanup(std::string message) {
  return make(K::kCleanup, std::move(message), nullptr, std::nullopt);
}
TorvoError TorvoError::version_not_found(std::string message) {
  return make(K::kVersionNotFound, std::move(message), nullptr, std::nullopt);
}
TorvoError TorvoError::version_conflict(std::string message, uint16_t major_version,
                                        uint16_t minor_version, Location loc) {
  TorvoError e = make(K::kVersionConflict, std::move(message), nullptr, loc);
  // These two numbers show up in the accessors and the debug text; the display text prints only
  // the message, so a caller who wants users to see them must put them there.
  e.major_ = major_version;
  e.minor_ = minor_version;
  return e;
}
TorvoError TorvoError::namespace_error(ErrorBox source, Location loc) {
  return make(K::kNamespace, {}, std::move(source), loc);
}
TorvoError TorvoError::namespace_error(std::string message, Location loc) {
  return namespace_error(box_text(std::move(message)), loc);
}
TorvoError TorvoError::external(ErrorBox source) {
  return make(K::kExternal, {}, std::move(source), std::nullopt);
}
TorvoError TorvoError::field_not_found(FieldNotFoundError source) {
  TorvoError e(K::kFieldNotFound);
  // Kept in its own shared pointer and not in the box, so boxed() and source() are null for this
  // kind and the details come from field_not_found_detail().
  e.field_ = std::make_shared<const FieldNotFoundError>(std::move(source));
  return e;
}

TorvoError TorvoError::from_io(std::error_code code, Location loc) {
  return io(box_error(code), loc);
}

TorvoError TorvoError::from_json(std::string_view description, uint64_t line, uint64_t column,
                                 Location loc) {
  if (line == 0) return arrow(std::string(description), loc);
  return arrow(fmt::format("{} at line {} column {}", description, line, column), loc);
}

namespace {

// The wrapped error of an External, as it travels inside an Arrow error.
struct ExternalShell {
  // A type of its own lets the converting constructor recognise an External that came from
  // to_arrow() and take the same box back out, instead of wrapping it a second time.
  ErrorBox box;
  std::string to_string() const { return box->to_string(); }
};

// An Arrow external error whose payload is not ours: kept whole, shown by its text.
struct ForeignArrowError {
  arrow::ArrowError error;
  std::string to_string() const { return error.message(); }
};

}  // namespace

// The kind given here is provisional, since each branch below replaces the whole object. Only the
// last branch uses loc: an external error either brings back the location it had or becomes
// External, which has none.
TorvoError::TorvoError(const arrow::ArrowError& error, Location loc) : kind_(K::kArrow) {
  if (error.kind() == arrow::ArrowErrorKind::kExternal) {
    // Has to come before the general external case, which would otherwise bury an engine error in
    // an External and hide its kind from callers that test for it.
    if (const TorvoError* inner = error.downcast<TorvoError>()) {
      *this = *inner;
      return;
    }
    if (const ExternalShell* shell = error.downcast<ExternalShell>()) {
      *this = external(shell->box);
      return;
    }
    *this = external(box_error(ForeignArrowError{error}));
    return;
  }
  *this = arrow(error.to_string(), loc);
  // Our files are named relative to the source tree; an absolute name is a library header,
  // where `std::expected`'s converting constructor turned an Arrow result into one of ours.
  // That place says nothing of where the error was met, so none is kept.
  if (loc.file[0] == '/') location_.reset();
}

arrow::ArrowError TorvoError::to_arrow() const {
  // Only the text crosses over. The location is dropped, and converting the result back gives the
  // Arrow kind, not Schema.
  if (kind_ == K::kSchema) return arrow::ArrowError::schema(text_);
  if (kind_ == K::kExternal) return arrow::ArrowError::external(ExternalShell{box_});
  // A full copy travels inside the Arrow error, so the constructor above can restore its kind,
  // fields and location.
  return arrow::ArrowError::external(*this);
}

const BoxedError* TorvoError::source() const {
  switch (kind_) {
    case K::kInvalidInput:
    case K::kDatasetNotFound:
    case K::kCorruptFile:
    case K::kNotSupported:
    case K::kCommitConflict:
    case K::kIncompatibleTransaction:
    case K::kRetryableCommitConflict:
    case K::kIO:
    case K::kNamespace:
      return box_.get();
    case K::kExternal:
      // An External already shows the wrapped error's text as its own, so reporting that error as
      // the cause would print it twice; the chain continues with the next cause down.
      return box_ ? box_->source() : nullptr;
    default:
      // Wrapped ends up here too, although it owns a box; use boxed() to reach that one.
      return nullptr;
  }
}

std::string TorvoError::to_string() const {
  // Both parts are worked out before the switch and are empty when absent. Kinds with a box print
  // src, the others print text_, and the lookups that fill both print the two together.
  std::string src = box_ ? box_->to_string() : std::string();
  std::string loc = location_ ? location_->to_string() : std::string();
  switch (kind_) {
    case K::kInvalidInput:
      return fmt::format("Invalid user input: {}, {}", src, loc);
    case K::kDatasetAlreadyExists:
      return fmt::format("Dataset already exists: {}, {}", text_, loc);
    case K::kSchemaMismatch:
      return fmt::format("Append with different schema: {}, location: {}", text_, loc);
    case K::kDatasetNotFound:
      return fmt::format("Dataset at path {} was not found: {}, {}", text_, src, loc);
    case K::kCorruptFile:
      return fmt::format("Encountered corrupt file {}: {}, {}", text_, src, loc);
    case K::kNotSupported:
      return fmt::format("Not supported: {}, {}", src, loc);
    case K::kCommitConflict:
      return fmt::format("Commit conflict for version {}: {}, {}", version_, src, loc);
    case K::kIncompatibleTransaction:
      return fmt::format("Incompatible transaction: {}, {}", src, loc);
    case K::kRetryableCommitConflict:
      return fmt::format("Retryable commit conflict for version {}: {}, {}", version_, src, loc);
    case K::kTooMuchWriteContention:
      return fmt::format("Too many concurrent writers. {}, {}", text_, loc);
    case K::kInternal:
      return fmt::format("Encountered internal error. Please file a bug report at {}. {}, {}",
                         kIssueTracker, text_, loc);
    case K::kPrerequisiteFailed:
      return fmt::format("A prerequisite task failed: {}, {}", text_, loc);
    case K::kUnprocessable:
      return fmt::format("Unprocessable: {}, {}", text_, loc);
    case K::kArrow:
      // One made inside a library's conversion keeps no location (see the constructor).
      if (!location_) return fmt::format("TorvoError(Arrow): {}", text_);
      return fmt::format("TorvoError(Arrow): {}, {}", text_, loc);
    case K::kSchema:
      return fmt::format("TorvoError(Schema): {}, {}", text_, loc);
    case K::kNotFound:
      return fmt::format("Not found: {}, {}", text_, loc);
    case K::kIO:
      return fmt::format("TorvoError(IO): {}, {}", src, loc);
    case K::kIndex:
      return fmt::format("TorvoError(Index): {}, {}", text_, loc);
    case K::kIndexNotFound:
      return fmt::format("Torvo index not found: {}, {}", text_, loc);
    case K::kInvalidTableLocation:
      return fmt::format("Cannot infer storage location from: {}", text_);
    case K::kStop:
      return "Stream early stop";
    case K::kWrapped:
      return fmt::format("Wrapped error: {}, {}", src, loc);
    case K::kCloned:
      return fmt::format("Cloned error: {}, {}", text_, loc);
    case K::kExecution:
      return fmt::format("Query Execution error: {}, {}", text_, loc);
    case K::kInvalidRef:
      return fmt::format("Ref is invalid: {}", text_);
    case K::kRefConflict:
      return fmt::format("Ref conflict error: {}", text_);
    case K::kRefNotFound:
      return fmt::format("Ref not found error: {}", text_);
    case K::kCleanup:
      return fmt::format("Cleanup error: {}", text_);
    case K::kVersionNotFound:
      return fmt::format("Version not found error: {}", text_);
    case K::kVersionConflict:
      return fmt::format("Version conflict error: {}", text_);
    case K::kNamespace:
      return fmt::format("Namespace error: {}, {}", src, loc);
    case K::kExternal:
      // Adds no prefix and no location, so the wrapped error reads as if it had never been boxed.
      return src;
    case K::kFieldNotFound:
      return field_ ? field_->to_string() : std::string();
  }
  // Every kind returns inside the switch; this line only serves a value outside the enum.
  return {};
}

// Collects "name: value" pairs and joins them in braces, with the text first, then the source,
// then the location. A commit conflict on version 7 with the message x starts as CommitConflict {
// version: 7, source: "x".
std::string TorvoError::debug_string() const {
  // Stop has no fields, so it is printed without braces.
  if (kind_ == K::kStop) return "Stop";
  std::vector<std::string> fields;
  // The text field's name differs by kind.
  auto text_name = [&]() -> std::string_view {
    switch (kind_) {
      case K::kDatasetAlreadyExists:
      case K::kNotFound:
        return "uri";
      case K::kSchemaMismatch:
        return "difference";
      case K::kDatasetNotFound:
      case K::kCorruptFile:
        return "path";
      case K::kIndexNotFound:
        return "identity";
      case K::kInvalidInput:
      case K::kNotSupported:
      case K::kCommitConflict:
      case K::kIncompatibleTransaction:
      case K::kRetryableCommitConflict:
      case K::kIO:
      case K::kWrapped:
      case K::kNamespace:
      case K::kExternal:
      case K::kFieldNotFound:
      case K::kStop:
        // An empty name means the kind has no text field, and none is printed. Kinds with text
        // print it even when it is empty.
        return {};
      default:
        // A kind added to the enum lands here unless it is listed above, and then prints a message
        // field.
        return "message";
    }
  }();
  if (!text_name.empty()) fields.push_back(fmt::format("{}: {}", text_name, debug_quote(text_)));
  if (kind_ == K::kCommitConflict || kind_ == K::kRetryableCommitConflict)
    fields.insert(fields.begin(), fmt::format("version: {}", version_));
  if (kind_ == K::kVersionConflict) {
    fields.push_back(fmt::format("major_version: {}", major_));
    fields.push_back(fmt::format("minor_version: {}", minor_));
  }
  if (box_) {
    // Wrapped calls its box "error"; the others call it "source".
    fields.push_back(
        fmt::format("{}: {}", kind_ == K::kWrapped ? "error" : "source", box_->debug_string()));
  }
  if (kind_ == K::kFieldNotFound && field_)
    fields.push_back(fmt::format("source: {}", field_->debug_string()));
  if (location_) fields.push_back(fmt::format("location: {}", location_debug(*location_)));
  return fmt::format("{} {{ {} }}", kind_name(kind_), fmt::join(fields, ", "));
}

// Boxes are compared by pointer, so two errors built separately from the same message differ when
// the kind boxes it, while a copy equals its original. Kinds that store plain text compare by
// content. The location counts as well, so the same failure raised at two places is not equal.
bool operator==(const TorvoError& a, const TorvoError& b) {
  // The pointer test covers both the case where neither has details and that of copies sharing
  // them; only then are the contents compared.
  bool same_field = a.field_ == b.field_ ||
                    (a.field_ && b.field_ && a.field_->field_name == b.field_->field_name &&
                     a.field_->candidates == b.field_->candidates);
  return a.kind_ == b.kind_ && a.text_ == b.text_ && a.version_ == b.version_ &&
         a.major_ == b.major_ && a.minor_ == b.minor_ && a.box_ == b.box_ &&
         a.location_ == b.location_ && same_field;
}

std::string IoError::debug_string() const {
  // Must follow the order of IoErrorKind, whose value is the index below.
  static constexpr std::array<std::string_view, 7> kNames = {
      "NotFound",  "UnexpectedEof", "InvalidData", "InvalidInput",
      "WriteZero", "AlreadyExists", "Other"};
  return fmt::format("Custom {{ kind: {}, error: {} }}", kNames[static_cast<size_t>(kind)],
                     debug_quote(message));
}

TorvoError io_error(IoErrorKind kind, std::string message, Location loc) {
  // Boxed as an IoError value and not as text, so unbox<IoError>() on the result's source can
  // still read the kind.
  return TorvoError::io(box_error(IoError{kind, std::move(message)}), loc);
}

TorvoError missing_value_error() {
  return TorvoError::internal("Expected option to have value", Location::current());
}

}  // namespace torvo
