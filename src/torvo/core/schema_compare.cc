/*
 * Decides whether one list of fields fits an expected one and, when it does not, says why. Two
 * walks do this: compare_fields and field_matches call each other down the tree and stop at the
 * first difference, while describe_field_differences goes through the same tree and collects text.
 * check_compatible starts the second walk only after a failure, so a match builds no text. Both
 * walks share the predicates for nullability, dictionaries and metadata; a rule written outside
 * those has to be changed in both.
 */
#include "torvo/core/schema_compare.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <unordered_map>
#include <unordered_set>

namespace torvo {

namespace {

bool nullability_passes(const Field& actual, const Field& expected, NullabilityRule rule) {
  switch (rule) {
    case NullabilityRule::kExact:
      return actual.nullable == expected.nullable;
    case NullabilityRule::kStricterAllowed:
      // Refuses just one pairing: a nullable actual field where the expected one is not, since its
      // data could hold nulls that the expected field rules out.
      return !actual.nullable || expected.nullable;
    case NullabilityRule::kIgnore:
      return true;
  }
  return true;
}

bool dictionaries_pass(const Field& actual, const Field& expected) {
  if (actual.dictionary) {
    return expected.dictionary && dictionary_values_eq(*actual.dictionary, *expected.dictionary);
  }
  return !expected.dictionary;
}

// Any of these makes compare_fields match by name instead of by place. Only allow_any_order also
// drops the order check, so allow_missing_nullable alone still refuses [b, a] for [a, b].
bool relaxed(const SchemaMatchOptions& o) {
  return o.allow_missing_nullable || o.allow_any_order || o.allow_missing_fields;
}

std::string metadata_debug(const Metadata& m) {
  std::vector<std::pair<DebugValue, DebugValue>> entries;
  for (const auto& [k, v] : m) entries.emplace_back(DebugValue::text(k), DebugValue::text(v));
  return DebugValue::map(std::move(entries)).render(false);
}

// True when both lists hold the same names in the same order and no name is repeated. Long lists
// are left to the caller's lookups.
bool same_unique_names_in_order(const std::vector<Field>& a, const std::vector<Field>& b) {
  // Up to 32 fields the repeat check costs at most 32 * 31 / 2 = 496 name comparisons and
  // allocates nothing. For a longer list false means not examined, so it must not be taken as a
  // mismatch.
  constexpr size_t kPairwise = 32;
  if (a.size() != b.size() || a.size() > kPairwise) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name) return false;
    for (size_t j = 0; j < i; ++j) {
      // [a: int64, a: int32] against [a: int32, a: int32] shows why repeats are turned away: by
      // place the first pair fails, but the lookup finds the last `a` both times and matches.
      if (a[j].name == a[i].name) return false;
    }
  }
  return true;
}

}  // namespace

bool string_map_eq(const Metadata& a, const Metadata& b) {
  // Keys are unique within a map, so equal sizes plus every entry of `a` found in `b` prove
  // equality.
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end() || it->second != v) return false;
  }
  return true;
}

bool dictionary_values_eq(const Dictionary& a, const Dictionary& b) {
  // Absent values equal nothing, not even other absent values.
  if (!a.values || !b.values) return false;
  return a.values->equals(*b.values);
}

// `o` goes down unchanged to the children, so an allowance such as any order holds inside structs
// too. Ids, dictionaries and metadata are looked at only after name, type, nullability and the
// whole subtree agree.
bool field_matches(const Field& actual, const Field& expected, const SchemaMatchOptions& o) {
  return actual.name == expected.name && actual.logical_type == expected.logical_type &&
         nullability_passes(actual, expected, o.nullability) &&
         compare_fields(actual.children, expected.children, o) &&
         (!o.check_field_ids || actual.id == expected.id) &&
         (!o.check_dictionaries || dictionaries_pass(actual, expected)) &&
         (!o.check_metadata || string_map_eq(actual.metadata, expected.metadata));
}

bool compare_fields(const std::vector<Field>& actual, const std::vector<Field>& expected,
                    const SchemaMatchOptions& o) {
  if (!relaxed(o)) {
    if (actual.size() != expected.size()) return false;
    for (size_t i = 0; i < actual.size(); ++i) {
      if (!field_matches(actual[i], expected[i], o)) return false;
    }
    return true;
  }
  if (expected.empty()) return actual.empty();
  // The same names in the same order, none repeated: each field is matched with the one in its
  // place, which is what the lookups below find.
  if (same_unique_names_in_order(actual, expected)) {
    for (size_t i = 0; i < actual.size(); ++i) {
      if (!field_matches(actual[i], expected[i], o)) return false;
    }
    return true;
  }
  std::unordered_set<std::string_view> expected_names;
  for (const auto& e : expected) expected_names.insert(e.name);
  std::unordered_map<std::string_view, size_t> index;
  for (size_t i = 0; i < actual.size(); ++i) {
    // An actual field that is not expected fails whatever the options: the allowances cover
    // missing fields, not extra ones.
    if (!expected_names.contains(actual[i].name)) return false;
    // Overwrites on a repeated name, so the last place wins.
    index[actual[i].name] = i;
  }
  size_t last = 0;
  for (const auto& e : expected) {
    auto it = index.find(e.name);
    if (it == index.end()) {
      // Leaves `last` alone, so a skipped field has no effect on the order check.
      if (o.allow_missing_fields || (o.allow_missing_nullable && e.nullable)) continue;
      return false;
    }
    if (!field_matches(actual[it->second], e, o)) return false;
    if (!o.allow_any_order) {
      // With actual [b, a] and expected [a, b], `a` sets last to 1 and `b` at 0 fails. Equal
      // places pass, since a name repeated in `expected` finds the same field again.
      if (it->second < last) return false;
      last = it->second;
    }
  }
  return true;
}

bool schema_matches(const Schema& actual, const Schema& expected, const SchemaMatchOptions& o) {
  return compare_fields(actual.fields, expected.fields, o) &&
         (!o.check_metadata || string_map_eq(actual.metadata, expected.metadata));
}

Result<void> check_compatible(const Schema& actual, const Schema& expected,
                              const SchemaMatchOptions& o, Location loc) {
  bool metadata_ok = !o.check_metadata || string_map_eq(actual.metadata, expected.metadata);
  if (compare_fields(actual.fields, expected.fields, o) && metadata_ok) return {};
  std::vector<std::string> differences =
      describe_field_differences(actual.fields, expected.fields, o);
  if (!metadata_ok) {
    differences.push_back(fmt::format("metadata did not match, expected: {}, actual: {}",
                                      metadata_debug(expected.metadata),
                                      metadata_debug(actual.metadata)));
  }
  // The list can be empty though the comparison failed: strict [a, a] against [a] differs in size,
  // yet no name is missing or unexpected and the one pair agrees.
  std::string text =
      differences.empty() ? "unknown reason" : fmt::format("{}", fmt::join(differences, ", "));
  return fail(TorvoError::schema_mismatch(std::move(text), loc));
}

std::vector<std::string> describe_field_differences(const std::vector<Field>& actual,
                                                    const std::vector<Field>& expected,
                                                    const SchemaMatchOptions& o,
                                                    std::optional<std::string_view> prefix) {
  auto qualified = [&](std::string_view name) {
    return prefix ? fmt::format("{}.{}", *prefix, name) : std::string(name);
  };
  std::unordered_set<std::string_view> expected_names;
  for (const auto& e : expected) expected_names.insert(e.name);
  std::unordered_set<std::string_view> actual_names;
  for (const auto& a : actual) actual_names.insert(a.name);

  std::vector<std::string> out;
  std::vector<std::string> unexpected;
  std::unordered_set<std::string_view> seen;
  for (const auto& a : actual) {
    // `seen` keeps a repeated name from being listed twice.
    if (!expected_names.contains(a.name) && seen.insert(a.name).second) {
      unexpected.push_back(qualified(a.name));
    }
  }
  std::vector<std::string> missing;
  if (!o.allow_missing_fields) {
    seen.clear();
    for (const auto& e : expected) {
      if (actual_names.contains(e.name) || !seen.insert(e.name).second) continue;
      if (o.allow_missing_nullable && e.nullable) continue;
      missing.push_back(qualified(e.name));
    }
  }
  if (!missing.empty() || !unexpected.empty()) {
    out.push_back(fmt::format("fields did not match, missing=[{}], unexpected=[{}]",
                              fmt::join(missing, ", "), fmt::join(unexpected, ", ")));
  }
  // Built in the expected order, so positions that never step back mean the order agrees; missing
  // fields are simply not in the list. A repeated actual name is paired at its first place.
  std::vector<std::pair<const Field*, size_t>> pairs;  // expected field, actual position
  if (!actual.empty() && !expected.empty()) {
    for (const auto& e : expected) {
      for (size_t i = 0; i < actual.size(); ++i) {
        if (actual[i].name == e.name) {
          pairs.emplace_back(&e, i);
          break;
        }
      }
    }
  }
  if (!o.allow_any_order) {
    for (size_t i = 1; i < pairs.size(); ++i) {
      // The text shows both whole lists, so the first step back is enough.
      if (pairs[i].second < pairs[i - 1].second) {
        std::vector<std::string_view> e_names, a_names;
        for (const auto& e : expected) e_names.push_back(e.name);
        for (const auto& a : actual) a_names.push_back(a.name);
        out.push_back(fmt::format("fields in different order, expected: [{}], actual: [{}]",
                                  fmt::join(e_names, ", "), fmt::join(a_names, ", ")));
        break;
      }
    }
  }
  for (const auto& [e, position] : pairs) {
    const Field& a = actual[position];
    std::string path = qualified(a.name);
    std::vector<std::string> notes;
    if (o.check_field_ids && e->id != a.id) {
      notes.push_back(fmt::format("`{}` should have id {} but id was {}", path, e->id, a.id));
    }
    if (e->logical_type != a.logical_type) {
      notes.push_back(fmt::format("`{}` should have type {} but type was {}", path,
                                  e->logical_type.text(), a.logical_type.text()));
    }
    if (!nullability_passes(a, *e, o.nullability)) {
      notes.push_back(fmt::format("`{}` should have nullable={} but nullable={}", path, e->nullable,
                                  a.nullable));
    }
    if (o.check_dictionaries && !dictionaries_pass(a, *e)) {
      notes.push_back(fmt::format("dictionary for `{}` did not match expected dictionary", path));
    }
    if (o.check_metadata && !string_map_eq(a.metadata, e->metadata)) {
      notes.push_back(fmt::format("metadata for `{}` did not match expected metadata", path));
    }
    // The full path becomes the children's prefix: below `s` the child x is reported as `s.x`, and
    // the nested list becomes one note of `s`.
    auto children = describe_field_differences(a.children, e->children, o, path);
    if (!children.empty()) {
      notes.push_back(
          fmt::format("`{}` had mismatched children: {}", path, fmt::join(children, ", ")));
    }
    if (!notes.empty()) out.push_back(fmt::format("{}", fmt::join(notes, ", ")));
  }
  return out;
}

}  // namespace torvo
