/*
 * Classifies single words by linear scans over three constant tables: reserved words, type
 * keywords, and words with a special reading at the start of an expression. The bare-identifier
 * test applies its own character rules and the third table first, then falls back on the other two
 * lookups, so a word added to any table is also refused as a bare identifier. No state changes
 * between calls, so they can be made in any order.
 */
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

// Keys are single words, so kDoublePrecision, kCharacterVarying and kCustom have no entry: DOUBLE
// and CHARACTER yield kDouble and kCharacter, whatever word follows them.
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

// Words with a reading of their own at the start of an expression, or before '(' or '['.
constexpr std::string_view kPrefixWords[] = {
    "true",         "false",
    "null",         "not",
    "case",         "interval",
    "array",        "cast",
    "try_cast",     "safe_cast",
    "exists",       "extract",
    "ceil",         "floor",
    "position",     "substring",
    "trim",         "convert",
    "match",        "current_date",
    "current_time", "current_timestamp",
    "localtime",    "localtimestamp",
    "unknown",      "xor",
    "div",          "at",
    "collate",      "member",
    "similar",      "rlike",
    "regexp",       "unnest",
    "distinct",     "all",
    "any",          "some",
    "filter",       "over",
};

}  // namespace

// Cheap character checks run before the table scans. For example, "col_1" passes every step, "2x"
// stops at its leading digit, "Date" at its capital D, and "date" gets as far as the type lookup
// before it is refused.
bool reads_as_identifier(std::string_view word) {
  if (word.empty() || (word[0] >= '0' && word[0] <= '9')) return false;
  for (char c : word) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  // This comparison is exact, unlike the other two lookups. It suffices because the loop above has
  // already refused upper-case letters, but it means entries of kPrefixWords must be written in
  // lower case or they would never match.
  for (std::string_view w : kPrefixWords) {
    if (word == w) return false;
  }
  return !is_reserved_word(word) && !type_keyword(word);
}

// Compares whole words without regard to ASCII case, so "order" matches ORDER but "orders" does
// not; an empty word matches nothing.
bool is_reserved_word(std::string_view word) {
  for (std::string_view r : kReserved) {
    if (base::ascii_iequals(word, r)) return true;
  }
  return false;
}

// Table order does not matter, since the whole word must match: "int8" finds INT8 even though INT
// comes earlier.
std::optional<DataTypeKind> type_keyword(std::string_view word) {
  for (const auto& [name, kind] : kTypeKeywords) {
    if (base::ascii_iequals(word, name)) return kind;
  }
  return std::nullopt;
}

}  // namespace query::sql
