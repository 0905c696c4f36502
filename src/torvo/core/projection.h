// Projection: which columns a read produces, as field ids of a base schema plus flags for the
// system columns and the way blob columns are delivered.
//
//   auto p = Projection::with_all_fields(dataset).union_fields({row_addr_field});
//   Schema s = p.to_schema_with_meta_columns().value();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/arrow/type.h"
#include "torvo/core/error.h"
#include "torvo/core/schema.h"

namespace torvo {

// Whatever the ids refer to (the dataset). Outlives every projection that holds it.
class ProjectionBase {
 public:
  virtual ~ProjectionBase() = default;
  virtual std::string debug_string() const = 0;
  virtual const Schema& schema() const = 0;
};

struct BlobReadMode {
  enum class Kind : uint8_t {
    kAllBinary,
    kBlobsDescriptions,
    kAllDescriptions,
    kSomeBlobsBinary,
    kSomeBinary,
  };
  Kind kind = Kind::kBlobsDescriptions;
  std::unordered_set<uint32_t> ids;  // for the two "Some" kinds

  std::string debug_string() const;
  friend bool operator==(const BlobReadMode&, const BlobReadMode&) = default;
};

class Projection {
 public:
  explicit Projection(std::shared_ptr<const ProjectionBase> base) : base(std::move(base)) {}
  static Projection with_all_fields(std::shared_ptr<const ProjectionBase> base);

  // Adds the fields and all their descendants; system columns (negative ids) set their flags.
  Projection union_fields(const std::vector<Field>& fields) &&;
  // Adds the base's fields named by the Arrow schema's top-level fields.
  Result<Projection> union_arrow_columns(const arrow::Schema& schema) &&;
  // Adds what a column name stands for: a system column's flag, or else, for a field path of the
  // base ("s.a"), every field on the way down to the addressed one and all its descendants (s and
  // s.a and a's children, not s.b). A name that stands for nothing fails, "Column <name> does not
  // exist"; the projection is dropped with the error.
  Result<Projection> union_column(std::string_view name) &&;

  Schema to_schema() const;
  // Followed by the requested system columns: _rowid, _rowaddr, _row_last_updated_at_version,
  // _row_created_at_version. A selected stored column with one of those names is an error.
  Result<Schema> to_schema_with_meta_columns() const;
  Result<arrow::Schema> to_arrow_schema() const;

  std::string debug_string(bool pretty = false) const;

  std::shared_ptr<const ProjectionBase> base;
  std::unordered_set<int32_t> field_ids;
  bool with_row_id = false;
  bool with_row_addr = false;
  bool with_row_last_updated_at_version = false;
  bool with_row_created_at_version = false;
  BlobReadMode blob_handling;
};

// The projection with every name added as union_column adds it, in order; with `ignore_missing` a
// name that stands for nothing is passed over instead of failing the call.
Result<Projection> widen_projection_by_columns(Projection projection,
                                               std::span<const std::string> names,
                                               bool ignore_missing);

// The part of the field the projection selects, with blob columns handled per its mode.
std::optional<Field> project_by_projection(const Field& field, const Projection& projection);

// Inserts the ids of all descendants of the field (not its own).
void collect_descendant_ids(std::unordered_set<int32_t>& ids, const Field& field);

}  // namespace torvo
