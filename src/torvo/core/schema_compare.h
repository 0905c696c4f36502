// Comparing an incoming schema with a table's: yes-or-no matches, and check_compatible, whose
// SchemaMismatch error lists every difference.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/core/schema.h"

namespace torvo {

// kExact needs equal flags, kStricterAllowed also takes a non-nullable actual field where a
// nullable one is expected, and kIgnore takes any pairing.
enum class NullabilityRule : uint8_t { kExact, kStricterAllowed, kIgnore };

// With the defaults, fields are compared place by place on name, logical type, nullability and
// children; the check_ flags add further comparisons.
struct SchemaMatchOptions {
  bool check_metadata = false;
  bool check_dictionaries = false;
  bool check_field_ids = false;
  // Setting any allow_ flag switches every level to matching by name. A field that the expected
  // list lacks is refused under all three.
  bool allow_missing_nullable = false;
  bool allow_any_order = false;
  bool allow_missing_fields = false;
  NullabilityRule nullability = NullabilityRule::kExact;
};

bool string_map_eq(const Metadata& a, const Metadata& b);
bool dictionary_values_eq(const Dictionary& a, const Dictionary& b);

bool field_matches(const Field& actual, const Field& expected, const SchemaMatchOptions& options);
bool compare_fields(const std::vector<Field>& actual, const std::vector<Field>& expected,
                    const SchemaMatchOptions& options);
bool schema_matches(const Schema& actual, const Schema& expected,
                    const SchemaMatchOptions& options);
// SchemaMismatch listing every difference.
Result<void> check_compatible(const Schema& actual, const Schema& expected,
                              const SchemaMatchOptions& options,
                              Location loc = Location::current());
// Empty when no difference was found. `prefix` is the parent's path, put before each name with a
// dot.
std::vector<std::string> describe_field_differences(const std::vector<Field>& actual,
                                                    const std::vector<Field>& expected,
                                                    const SchemaMatchOptions& options,
                                                    std::optional<std::string_view> prefix = {});

}  // namespace torvo
