/*
 * Turns each kind of parameter text into its typed struct by describing the expected fields in a
 * static spec and leaving the parsing and its errors to `read_struct`. The values come back in
 * spec order, so each parser picks them up by position, and that same order is the one an array's
 * elements follow. Reordering a spec's fields therefore means changing the `v[i]` uses below it
 * and the array form users write.
 */
#include "torvo/index/params_json.h"

#include <string>
#include <variant>

#include "torvo/core/json_reader.h"

namespace torvo::index {
namespace {

using json::FieldKind;
using json::FieldValue;
using json::read_struct;
using json::StructSpec;

// Carries an absent field through as absent; std::get needs the field to be declared kU64 or kU32
// in its spec.
std::optional<uint64_t> as_u64(const FieldValue& v) {
  if (!v) return std::nullopt;
  return std::get<uint64_t>(*v);
}

}  // namespace

Result<BTreeParameters> parse_btree_parameters(std::string_view text) {
  // The closing 2 is the least array length, so `[2048]` is refused while an object may leave out
  // either field.
  static const StructSpec spec{"struct BTreeParameters",
                               {{"zone_size", FieldKind::kU64, true},
                                {"range_id", FieldKind::kU32, true}},
                               2};
  TRY_ASSIGN(auto v, read_struct(text, spec));
  BTreeParameters out;
  out.zone_size = as_u64(v[0]);
  // A kU32 field also arrives as uint64_t; the reader has already refused numbers too large for
  // it, so the narrowing loses nothing.
  if (auto r = as_u64(v[1])) out.range_id = static_cast<uint32_t>(*r);
  return out;
}

Result<ZoneMapParameters> parse_zone_map_parameters(std::string_view text) {
  // With a least length of 0, `[]` is taken like `{}` and leaves rows_per_zone absent.
  static const StructSpec spec{
      "struct ZoneMapIndexBuilderParams", {{"rows_per_zone", FieldKind::kU64, false}}, 0};
  TRY_ASSIGN(auto v, read_struct(text, spec));
  return ZoneMapParameters{as_u64(v[0])};
}

Result<BloomFilterParameters> parse_bloom_filter_parameters(std::string_view text) {
  static const StructSpec spec{"struct BloomFilterIndexBuilderParams",
                               {{"number_of_items", FieldKind::kU64, false},
                                {"probability", FieldKind::kF64, false}},
                               0};
  TRY_ASSIGN(auto v, read_struct(text, spec));
  BloomFilterParameters out;
  out.number_of_items = as_u64(v[0]);
  if (v[1]) out.probability = std::get<double>(*v[1]);
  return out;
}

Result<JsonIndexParameterText> parse_json_index_parameters(std::string_view text) {
  static const StructSpec spec{"struct JsonIndexParameters",
                               {{"target_index_type", FieldKind::kString, false, true},
                                {"target_index_parameters", FieldKind::kString, true},
                                {"path", FieldKind::kString, false, true}},
                               3};
  TRY_ASSIGN(auto v, read_struct(text, spec));
  JsonIndexParameterText out;
  // Dereferenced without a check because the spec marks this field and `path` as required, so
  // reading fails before here if either is missing.
  out.target_index_type = std::get<std::string>(*v[0]);
  if (v[1]) out.target_index_parameters = std::get<std::string>(*v[1]);
  out.path = std::get<std::string>(*v[2]);
  return out;
}

Result<TagFileRecord> parse_tag_file_record(std::string_view text) {
  static const StructSpec spec{"struct TagContents",
                               {{"branch", FieldKind::kString, true},
                                {"version", FieldKind::kU64, false, true},
                                {"manifestSize", FieldKind::kU64, false, true}},
                               3};
  TRY_ASSIGN(auto v, read_struct(text, spec));
  TagFileRecord out;
  if (v[0]) out.branch = std::get<std::string>(*v[0]);
  out.version = std::get<uint64_t>(*v[1]);
  out.manifest_size = std::get<uint64_t>(*v[2]);
  return out;
}

}  // namespace torvo::index
