// JSON paths of the SQL JSON functions: `$`, then `.name`, `["name"]`, `[n]`, `.*`, `[*]`,
// `..name` and filter `[?(...)]` steps, parsed once per call and matched against stored documents.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvo/sql/json_decode.h"

namespace torvo::sql::json {

struct FilterExpr;

struct PathStep {
  enum class Kind : uint8_t { kMember, kIndex, kWildcard, kDescendant, kFilter };
  Kind kind;
  std::string name;
  uint64_t index = 0;
  std::shared_ptr<const FilterExpr> filter;  // kFilter: the children it keeps
  bool filter_reads_document = false;        // the filter names `$`
};
using Path = std::vector<PathStep>;

// One side of a comparison in a filter: a path from the current item (`@`) or from the
// document (`$`), or a literal value.
struct FilterOperand {
  bool is_path = false;
  bool from_root = false;
  Path path;
  Value literal;
};

enum class CompareOp : uint8_t { kEq, kNe, kLt, kLe, kGt, kGe };

// A filter predicate `[?(...)]`: comparisons and existence tests joined by && || and !.
struct FilterExpr {
  enum class Kind : uint8_t { kOr, kAnd, kNot, kCompare, kExists };
  Kind kind = Kind::kExists;
  std::vector<FilterExpr> parts;  // kOr, kAnd: the operands; kNot: the one negated
  CompareOp op = CompareOp::kEq;
  FilterOperand left;   // kCompare, kExists (a path)
  FilterOperand right;  // kCompare
};

// The path a text names; nullopt when it is not one.
std::optional<Path> parse_path(std::string_view text);

// The items `path` selects from `root`, reading only what the path passes through.
JsonResult<std::vector<RawItem>> select_raw(const RawItem& root, const Path& path);

}  // namespace torvo::sql::json
