/*
 * Builds the layer's errors, turns them into text and converts foreign errors into them. Each
 * named constructor fills just the fields its kind uses, and to_string, debug_string and source
 * switch on the kind to know which fields to read, so a new kind must be handled in all three. The
 * from_ functions call one another: each takes off a wrapper and hands the payload to the function
 * for its type, until nothing is left to unwrap. What remains is returned as it is or placed in
 * the Torvo, Arrow or External kind.
 */
#include "torvodb/error.h"

#include <fmt/format.h>

#include <utility>

namespace torvodb {

namespace {

// A query-engine error held whole, when it is neither Arrow nor external.
struct HeldQueryError {
  // The wrapper is a type from_boxed does not look for. Converting such a box again therefore
  // keeps the same box, where a bare QueryError would go back through from_query and be boxed
  // anew.
  query::QueryError error;
  std::string to_string() const { return error.to_string(); }
};

}  // namespace

// The views point at string literals, so they stay valid for the life of the program. The switch
// has no default, which lets a compiler warn when an enumerator is added without a name.
std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInvalidTableName:
      return "InvalidTableName";
    case ErrorKind::kInvalidInput:
      return "InvalidInput";
    case ErrorKind::kTableNotFound:
      return "TableNotFound";
    case ErrorKind::kDatabaseNotFound:
      return "DatabaseNotFound";
    case ErrorKind::kDatabaseAlreadyExists:
      return "DatabaseAlreadyExists";
    case ErrorKind::kIndexNotFound:
      return "IndexNotFound";
    case ErrorKind::kEmbeddingFunctionNotFound:
      return "EmbeddingFunctionNotFound";
    case ErrorKind::kTableAlreadyExists:
      return "TableAlreadyExists";
    case ErrorKind::kCreateDir:
      return "CreateDir";
    case ErrorKind::kSchema:
      return "Schema";
    case ErrorKind::kRuntime:
      return "Runtime";
    case ErrorKind::kTimeout:
      return "Timeout";
    case ErrorKind::kObjectStore:
      return "ObjectStore";
    case ErrorKind::kTorvo:
      return "Torvo";
    case ErrorKind::kArrow:
      return "Arrow";
    case ErrorKind::kNotSupported:
      return "NotSupported";
    case ErrorKind::kExternal:
      return "External";
    case ErrorKind::kOther:
      return "Other";
  }
  // Reached only by a value that matches no enumerator, such as one cast from an integer.
  return "Unknown";
}

Error Error::invalid_table_name(std::string name, std::string reason) {
  Error e(Kind::kInvalidTableName);
  e.name_ = std::move(name);
  e.message_ = std::move(reason);
  return e;
}
Error Error::invalid_input(std::string message) {
  Error e(Kind::kInvalidInput);
  e.message_ = std::move(message);
  return e;
}
// The source may be null: to_string does not read it, debug_string prints None for it, and
// source() returns null.
Error Error::table_not_found(std::string name, torvo::ErrorBox source) {
  Error e(Kind::kTableNotFound);
  e.name_ = std::move(name);
  e.box_ = std::move(source);
  return e;
}
Error Error::database_not_found(std::string name) {
  Error e(Kind::kDatabaseNotFound);
  e.name_ = std::move(name);
  return e;
}
Error Error::database_already_exists(std::string name) {
  Error e(Kind::kDatabaseAlreadyExists);
  e.name_ = std::move(name);
  return e;
}
Error Error::index_not_found(std::string name) {
  Error e(Kind::kIndexNotFound);
  e.name_ = std::move(name);
  return e;
}
Error Error::embedding_function_not_found(std::string name, std::string reason) {
  Error e(Kind::kEmbeddingFunctionNotFound);
  e.name_ = std::move(name);
  e.message_ = std::move(reason);
  return e;
}
Error Error::table_already_exists(std::string name) {
  Error e(Kind::kTableAlreadyExists);
  e.name_ = std::move(name);
  return e;
}
// The path is kept in name_. The code is stored twice, raw in io_ and boxed in box_, and to_string
// and debug_string dereference box_ without a null check, so this constructor must fill it.
Error Error::create_dir(std::string path, std::error_code source) {
  Error e(Kind::kCreateDir);
  e.name_ = std::move(path);
  e.io_ = source;
  e.box_ = torvo::box_error(source);
  return e;
}
Error Error::schema(std::string message) {
  Error e(Kind::kSchema);
  e.message_ = std::move(message);
  return e;
}
Error Error::runtime(std::string message) {
  Error e(Kind::kRuntime);
  e.message_ = std::move(message);
  return e;
}
Error Error::timeout(std::string message) {
  Error e(Kind::kTimeout);
  e.message_ = std::move(message);
  return e;
}
Error Error::object_store(torvo::io::ClientError source) {
  Error e(Kind::kObjectStore);
  // Boxing comes before the move below, which leaves source in an unspecified state. The torvo and
  // arrow constructors keep the same order.
  e.box_ = torvo::box_error(source);
  e.client_ = std::move(source);
  return e;
}
// The error is held in two forms: to_string and torvo_error() read the typed copy in torvo_, while
// debug_string and source() use the box.
Error Error::torvo(torvo::TorvoError source) {
  Error e(Kind::kTorvo);
  e.box_ = torvo::box_error(source);
  e.torvo_ = std::move(source);
  return e;
}
Error Error::arrow(arrow::ArrowError source) {
  Error e(Kind::kArrow);
  e.box_ = torvo::box_error(source);
  e.arrow_ = std::move(source);
  return e;
}
Error Error::not_supported(std::string message) {
  Error e(Kind::kNotSupported);
  e.message_ = std::move(message);
  return e;
}
// A null box is accepted, and from_boxed passes one on. Such an error has empty text and no
// source.
Error Error::external(torvo::ErrorBox source) {
  Error e(Kind::kExternal);
  e.box_ = std::move(source);
  return e;
}
// Users see the message alone; the source shows up only through debug_string() and source().
Error Error::other(std::string message, torvo::ErrorBox source) {
  Error e(Kind::kOther);
  e.message_ = std::move(message);
  e.box_ = std::move(source);
  return e;
}

std::string Error::to_string() const {
  switch (kind_) {
    case Kind::kInvalidTableName:
      return fmt::format("Invalid table name (\"{}\"): {}", name_, message_);
    case Kind::kInvalidInput:
      return "Invalid input, " + message_;
    case Kind::kTableNotFound:
      return fmt::format("Table '{}' was not found", name_);
    case Kind::kDatabaseNotFound:
      return fmt::format("Database '{}' was not found", name_);
    case Kind::kDatabaseAlreadyExists:
      return fmt::format("Database '{}' already exists.", name_);
    case Kind::kIndexNotFound:
      return fmt::format("Index '{}' was not found", name_);
    case Kind::kEmbeddingFunctionNotFound:
      return fmt::format("Embedding function '{}' was not found. : {}", name_, message_);
    case Kind::kTableAlreadyExists:
      return fmt::format("Table '{}' already exists", name_);
    case Kind::kCreateDir:
      // This kind comes only from create_dir, which sets box_. The object-store, Torvo and Arrow
      // cases below rely on their constructors in the same way.
      return "Unable to created torvo dataset at " + name_ + ": " + box_->to_string();
    case Kind::kSchema:
      return "Schema Error: " + message_;
    case Kind::kRuntime:
      return "Runtime error: " + message_;
    case Kind::kTimeout:
      return "Timeout error: " + message_;
    case Kind::kObjectStore:
      return "object store client error: " + box_->to_string();
    case Kind::kTorvo:
      return "torvo error: " + torvo_->to_string();
    case Kind::kArrow:
      return "Arrow error: " + arrow_->to_string();
    case Kind::kNotSupported:
      return "TorvoDBError: not supported: " + message_;
    case Kind::kExternal:
      // External adds no prefix, so the held error reads as if it had never been wrapped.
      return box_ ? box_->to_string() : std::string();
    case Kind::kOther:
      return message_;
  }
  return message_;
}

// Writes the kind's name and its fields in braces. For table_not_found("t", nullptr), add gives
// name: "t", the source step appends None, and the result is TableNotFound { name: "t", source:
// None }.
std::string Error::debug_string() const {
  std::string fields;
  auto add = [&](std::string_view field, const std::string& value) {
    if (!fields.empty()) fields += ", ";
    // The {:?} format quotes the value and escapes quotes and control characters, so a value
    // cannot be mistaken for the text around it.
    fields += fmt::format("{}: {:?}", field, value);
  };
  switch (kind_) {
    case Kind::kInvalidTableName:
    case Kind::kEmbeddingFunctionNotFound:
      add("name", name_);
      add("reason", message_);
      break;
    case Kind::kTableNotFound:
      add("name", name_);
      // Appended directly, since add would quote and escape the nested debug text a second time.
      fields += ", source: " + (box_ ? box_->debug_string() : std::string("None"));
      break;
    case Kind::kDatabaseNotFound:
    case Kind::kDatabaseAlreadyExists:
    case Kind::kIndexNotFound:
    case Kind::kTableAlreadyExists:
      add("name", name_);
      break;
    case Kind::kCreateDir:
      add("path", name_);
      fields += ", source: " + box_->debug_string();
      break;
    case Kind::kInvalidInput:
    case Kind::kSchema:
    case Kind::kRuntime:
    case Kind::kTimeout:
    case Kind::kNotSupported:
      add("message", message_);
      break;
    case Kind::kOther:
      add("message", message_);
      fields += ", source: " + (box_ ? box_->debug_string() : std::string("None"));
      break;
    case Kind::kObjectStore:
    case Kind::kTorvo:
    case Kind::kArrow:
    case Kind::kExternal:
      fields = "source: " + (box_ ? box_->debug_string() : std::string("None"));
      break;
  }
  return fmt::format("{} {{ {} }}", kind_name(kind_), fields);
}

std::string Error::description() const { return fmt::format("Error :: {}", kind_name(kind_)); }

// The returned pointer is borrowed from the box, so keep this Error alive while using it. Kinds
// without a source give null.
const torvo::BoxedError* Error::source() const {
  switch (kind_) {
    case Kind::kTableNotFound:
    case Kind::kCreateDir:
    case Kind::kObjectStore:
    case Kind::kTorvo:
    case Kind::kArrow:
    case Kind::kOther:
      return box_.get();
    case Kind::kExternal:
      // to_string already shows the held error's text, so returning that error here would repeat
      // it in a printed chain of causes. Its own source comes next instead.
      return box_ ? box_->source() : nullptr;
    default:
      return nullptr;
  }
}

Error from_torvo(const torvo::TorvoError& error) {
  using K = torvo::TorvoErrorKind;
  // A wrapped or external error with a null box has nothing to convert and stays in the Torvo
  // kind.
  if ((error.kind() == K::kWrapped || error.kind() == K::kExternal) && error.boxed()) {
    return from_boxed(error.boxed());
  }
  return Error::torvo(error);
}

Error from_arrow(const arrow::ArrowError& error) {
  if (error.kind() == arrow::ArrowErrorKind::kExternal) {
    if (const auto* inner = error.downcast<Error>()) {
      // An External found inside is opened again, so wrappers do not pile up. One with a null box
      // is returned as it stands.
      return inner->kind() == ErrorKind::kExternal && inner->boxed() ? from_boxed(inner->boxed())
                                                                     : *inner;
    }
    if (const auto* inner = error.downcast<torvo::TorvoError>()) return from_torvo(*inner);
    if (const auto* inner = error.downcast<query::QueryError>()) return from_query(*inner);
    if (const auto* inner = error.downcast<torvo::ErrorBox>()) return from_boxed(*inner);
    // Any other payload is the engine's to read: an engine External error in Arrow form holds
    // its box in a shell of the engine's own, and what it boxes (an Error of this layer among
    // them) must come back, not the Arrow text around it. A payload the engine does not know
    // either comes back as External holding it.
    return from_torvo(torvo::TorvoError(error));
  }
  return Error::arrow(error);
}

Error from_query(const query::QueryError& error) {
  using K = query::QueryErrorKind;
  // If the payload is not an ArrowError, control falls past both blocks and the query error is
  // held whole at the end.
  if (error.kind() == K::kArrow) {
    if (const auto* inner = error.downcast<arrow::ArrowError>()) return from_arrow(*inner);
  }
  if (error.kind() == K::kExternal) {
    if (const auto* inner = error.downcast<Error>()) {
      return inner->kind() == ErrorKind::kExternal && inner->boxed() ? from_boxed(inner->boxed())
                                                                     : *inner;
    }
    if (const auto* inner = error.downcast<torvo::TorvoError>()) return from_torvo(*inner);
    if (const auto* inner = error.downcast<arrow::ArrowError>()) return from_arrow(*inner);
    // Query errors may nest; each call removes one level, so the recursion ends with the
    // innermost.
    if (const auto* inner = error.downcast<query::QueryError>()) return from_query(*inner);
    if (const auto* inner = error.downcast<torvo::ErrorBox>()) return from_boxed(*inner);
    // A payload of a type none of the layers knows cannot be taken out of the engine's box,
    // which keeps only its type's identity and its text: the query error itself is held, so
    // its text ("External error: " and the payload's own) still names the cause.
  }
  // Other kinds, such as a plan error, arrive here too and keep their full text.
  return Error::external(torvo::box_error(HeldQueryError{error}));
}

// Tries each known type in turn and passes a match to that type's converter, which may call back
// here with a box from further inside.
Error from_boxed(const torvo::ErrorBox& box) {
  if (!box) return Error::external(box);
  if (const auto* e = torvo::unbox<Error>(box.get())) {
    // For External around External around TableNotFound, this line runs twice and the third call
    // returns the TableNotFound.
    if (e->kind() == ErrorKind::kExternal && e->boxed()) return from_boxed(e->boxed());
    return *e;
  }
  if (const auto* e = torvo::unbox<torvo::TorvoError>(box.get())) return from_torvo(*e);
  if (const auto* e = torvo::unbox<arrow::ArrowError>(box.get())) return from_arrow(*e);
  if (const auto* e = torvo::unbox<query::QueryError>(box.get())) return from_query(*e);
  // The incoming box is reused, not boxed again, so its text and source stay reachable.
  return Error::external(box);
}

Error poisoned_lock_error() { return Error::runtime("poisoned lock: another task failed inside"); }

// The Error itself is the payload, which from_query finds by its type, so kind, name and source
// survive the trip. An External error with a box is unwrapped on return.
query::QueryError to_query_error(Error error) {
  return query::QueryError::external(std::move(error));
}

}  // namespace torvodb
