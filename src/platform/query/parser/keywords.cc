#include "platform/query/parser/keywords.h"

#include <array>
#include <utility>

#include "platform/base/ascii.h"

namespace query::sql {

namespace {

constexpr std::string_view kReserved[] = {
    "AND",  "AS",    "BETWEEN", "BY",     "CASE",  "ELSE",      "END",   "EXCEPT",
    "FROM", "GROUP", "HAVING",  "ILIKE",  "IN",    "INTERSECT", "IS",    "JOIN",
    "LIKE", "LIMIT", "NOT",     "OFFSET", "ON",    "OR",        "ORDER", "SELECT",
    "THEN", "UNION", "VALUES",  "WHEN",   "WHERE", "WITH",
};

constexpr std::pair<std::string_view, DataTypeKind> kTypeKeywords[] = {
    {"INT", DataTypeKind::kInt},
    {"INTEGER", DataTypeKind::kInteger},
    {"TINYINT", DataTypeKind::kTinyInt},
    {"SMALLINT", DataTypeKind::kSmallInt},
    {"BIGINT", DataTypeKind::kBigInt},
    {"INT2", DataTypeKind::kInt2},
    {"INT4", DataTypeKind::kInt4},
    {"INT8", DataTypeKind::kInt8},
    {"FLOAT", DataTypeKind::kFloat},
    {"FLOAT4", DataTypeKind::kFloat4},
    {"FLOAT8", DataTypeKind::kFloat8},
    {"REAL", DataTypeKind::kReal},
    {"DOUBLE", DataTypeKind::kDouble},
    {"BOOLEAN", DataTypeKind::kBoolean},
    {"BOOL", DataTypeKind::kBool},
    {"STRING", DataTypeKind::kString},
    {"TEXT", DataTypeKind::kText},
    {"VARCHAR", DataTypeKind::kVarchar},
    {"CHAR", DataTypeKind::kChar},
    {"CHARACTER", DataTypeKind::kCharacter},
    {"BINARY", DataTypeKind::kBinary},
    {"VARBINARY", DataTypeKind::kVarbinary},
    {"BLOB", DataTypeKind::kBlob},
    {"BYTEA", DataTypeKind::kBytea},
    {"DATE", DataTypeKind::kDate},
    {"TIME", DataTypeKind::kTime},
    {"DATETIME", DataTypeKind::kDatetime},
    {"TIMESTAMP", DataTypeKind::kTimestamp},
    {"TIMESTAMPTZ", DataTypeKind::kTimestampTz},
    {"DECIMAL", DataTypeKind::kDecimal},
    {"NUMERIC", DataTypeKind::kNumeric},
    {"DEC", DataTypeKind::kDec},
    {"JSON", DataTypeKind::kJson},
    {"JSONB", DataTypeKind::kJsonb},
    {"UUID", DataTypeKind::kUuid},
    {"INTERVAL", DataTypeKind::kInterval},
    {"ARRAY", DataTypeKind::kArray},
};

}  // namespace

bool is_reserved_word(std::string_view word) {
  for (std::string_view r : kReserved) {
    if (base::ascii_iequals(word, r)) return true;
  }
  return false;
}

std::optional<DataTypeKind> type_keyword(std::string_view word) {
  for (const auto& [name, kind] : kTypeKeywords) {
    if (base::ascii_iequals(word, name)) return kind;
  }
  return std::nullopt;
}

}  // namespace query::sql
