// Changing a table's columns without rewriting data: dropping columns, renaming them, changing
// their nullability and adding all-null columns. Each change is one new version whose only
// change is the schema; data files of dropped columns leave the fragments that no longer need
// them.
//
//   TRY_ASSIGN(auto ds2, drop_columns(ds, {"scratch", "meta.note"}));
//   TRY_ASSIGN(auto ds3, alter_columns(ds2, {{.path = "mz", .rename = "mass_to_charge"}}));
//   TRY_ASSIGN(auto ds4, add_null_columns(ds3, {arrow::Field("flag", DataType::boolean(), true)}));
//
// Making a column non-nullable first checks that it holds no null; the check is made again
// whenever a commit that may have added rows lands before this one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/arrow/type.h"
#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/write/retry.h"

namespace torvo {

// Removes the named columns (top-level, or fields inside struct columns, and from storage 2.2
// on inside lists and maps). Every path must name a field; dropping every column is refused.
// One commit on the version `dataset` holds: a concurrent schema change fails it with the
// commit's conflict (RetryableCommitConflict), nothing is run again.
Result<std::shared_ptr<Dataset>> drop_columns(std::shared_ptr<const Dataset> dataset,
                                              const std::vector<std::string>& paths);

struct ColumnAlteration {
  std::string path;
  // A new name (of the last path component); must not clash with a sibling.
  std::optional<std::string> rename;
  std::optional<bool> nullable;
  // A new type of a top-level column or of a field inside (unpacked) structs, within its family
  // (integers, floats, temporal types, binary, text, decimals, lists of such): every value is
  // cast strictly, so one that the new type cannot hold fails the change. The field gets a new
  // field id and new data files, which hold it inside the structs around it.
  std::optional<arrow::DataType> data_type;
};

// Whether a column of type `from` may be changed to `to`.
bool column_cast_allowed(const arrow::DataType& from, const arrow::DataType& to);

Result<std::shared_ptr<Dataset>> alter_columns(std::shared_ptr<const Dataset> dataset,
                                               const std::vector<ColumnAlteration>& alterations,
                                               const RetrySettings& settings = {});

// New columns that read as null in every existing row; they, and every child, must be nullable.
// A field named like a struct column adds sub-columns to it.
Result<std::shared_ptr<Dataset>> add_null_columns(std::shared_ptr<const Dataset> dataset,
                                                  const std::vector<arrow::Field>& fields,
                                                  const RetrySettings& settings = {});

// New columns computed by SQL expressions over each existing row, in the order given as (name,
// expression); an expression named like a struct column adds sub-columns to it (storage 2.2 and
// later). Each fragment gets one new data file holding them for all its rows. Expressions that
// all cast NULL add all-null columns, writing nothing.
Result<std::shared_ptr<Dataset>> add_columns(
    std::shared_ptr<const Dataset> dataset,
    const std::vector<std::pair<std::string, std::string>>& columns,
    const RetrySettings& settings = {});

}  // namespace torvo
