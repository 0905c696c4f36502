#include "torvo/core/schema.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "torvo/core/field_path.h"
#include "torvo/core/row_addr_tree_map.h"
#include "torvo/core/utf8.h"

namespace torvo {

FieldPreorder::FieldPreorder(const std::vector<Field>& fields) {
  stack_.reserve(fields.size() * 2);
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) stack_.push_back(&*it);
}

const Field* FieldPreorder::next() {
  if (stack_.empty()) return nullptr;
  const Field* f = stack_.back();
  stack_.pop_back();
  for (auto it = f->children.rbegin(); it != f->children.rend(); ++it) stack_.push_back(&*it);
  return f;
}

std::vector<int32_t> field_ids_pre_order(const std::vector<Field>& fields) {
  std::vector<int32_t> ids;
  ids.reserve(4);
  FieldPreorder walk(fields);
  while (const Field* f = walk.next()) ids.push_back(f->id);
  return ids;
}

namespace {

// Calls `visit` with the chain of each field down from its top-level field, depth first and the
// last field first, until `visit` returns true. A field is taken off the stack only after every
// field pushed above it, so the chain's last field at the depth above is always its parent.
template <class Visit>
void walk_chains(const std::vector<Field>& fields, Visit visit) {
  std::vector<std::pair<const Field*, size_t>> stack;
  stack.reserve(fields.size());
  for (const auto& f : fields) stack.emplace_back(&f, 0);
  std::vector<const Field*> chain;
  while (!stack.empty()) {
    auto [field, depth] = stack.back();
    stack.pop_back();
    chain.resize(depth);
    chain.push_back(field);
    if (visit(chain)) return;
    for (const auto& c : field->children) stack.emplace_back(&c, depth + 1);
  }
}

}  // namespace

namespace {

// The first field of `fields` and their descendants with this id, in walk_chains' order (the
// last field first, each field before its children), and its ancestors: the chain is written
// from the field up, starting at `depth`, the depth of `fields`. Recursive rather than with a
// stack of its own: a schema is never deeper than `Field::kMaxNesting`, which bounds the frames.
bool chain_up_from(const std::vector<Field>& fields, int32_t id, size_t depth,
                   std::vector<const Field*>& chain) {
  for (auto f = fields.rbegin(); f != fields.rend(); ++f) {
    if (f->id == id) {
      chain.reserve(depth + 1);
    } else if (f->children.empty() || !chain_up_from(f->children, id, depth + 1, chain)) {
      continue;
    }
    chain.push_back(&*f);
    return true;
  }
  return false;
}

}  // namespace

std::optional<std::vector<const Field*>> field_ancestry(const std::vector<Field>& fields,
                                                        int32_t id) {
  std::vector<const Field*> chain;
  if (!chain_up_from(fields, id, 0, chain)) return std::nullopt;
  std::ranges::reverse(chain);
  return chain;
}

namespace {

std::string joined_names(const std::vector<const Field*>& chain) {
  std::string out;
  for (size_t i = 0; i < chain.size(); ++i) {
    if (i > 0) out += '.';
    out += chain[i]->name;
  }
  return out;
}

Result<void> check_primary_key_column(const std::vector<Field>& fields, const Field& column) {
  if (!column.children.empty()) {
    return fail(TorvoError::schema("Primary key column must be a leaf: " + column.to_string()));
  }
  auto chain = field_ancestry(fields, column.id);
  if (!chain) return {};
  for (const Field* a : *chain) {
    if (a->nullable) {
      return fail(TorvoError::schema(
          "Primary key column and all its ancestors must not be nullable: " + a->to_string()));
    }
    if (a->logical_type.is_map()) {
      return fail(
          TorvoError::schema("Primary key column must not be in a map type: " + a->to_string()));
    }
    if (a->logical_type.is_list()) {
      return fail(
          TorvoError::schema("Primary key column must not be in a list type: " + a->to_string()));
    }
  }
  return {};
}

}  // namespace

Result<Schema> Schema::try_from_arrow(const arrow::Schema& arrow_schema) {
  Schema schema;
  schema.fields.reserve(arrow_schema.fields().size());
  for (const auto& af : arrow_schema.fields()) {
    TRY_ASSIGN(auto f, Field::try_from_arrow(af));
    schema.fields.push_back(std::move(f));
  }
  schema.metadata = arrow_schema.metadata();
  TRY(assign_field_ids(schema.fields));
  TRY(schema.validate());
  for (const Field* column : schema.unenforced_primary_key()) {
    TRY(check_primary_key_column(schema.fields, *column));
  }
  return schema;
}

Result<arrow::Schema> Schema::to_arrow() const {
  TRY_ASSIGN(auto arrow_fields, fields_to_arrow(fields));
  return arrow::Schema(std::move(arrow_fields), metadata);
}

Result<void> Schema::assign_field_ids(std::vector<Field>& fields, std::optional<int32_t> floor) {
  int32_t max_id = -1;
  for (const auto& f : fields) max_id = std::max(max_id, f.max_id());
  if (floor && *floor > max_id) max_id = *floor;
  // Counted in 64 bits: after an id of 2^31 - 1 the next one is not a 32-bit id.
  int64_t next_id = int64_t{max_id} + 1;
  for (auto& f : fields) TRY(f.assign_ids(-1, &next_id));
  return {};
}

namespace {

// True when no field, at any depth, has a negative id or shares its id with another field.
bool ids_non_negative_and_unique(const std::vector<Field>& fields) {
  std::vector<int32_t> ids;
  ids.reserve(fields.size() * 2);
  FieldPreorder walk(fields);
  while (const Field* f = walk.next()) {
    if (f->id < 0) return false;
    ids.push_back(f->id);
  }
  std::sort(ids.begin(), ids.end());
  return std::adjacent_find(ids.begin(), ids.end()) == ids.end();
}

// The index of the first top-level field whose name an earlier one already has.
std::optional<size_t> first_repeated_name(const std::vector<Field>& fields) {
  // Up to 64 fields every pair is compared, which costs less than building a set of the names;
  // past that a set of them finds the same field.
  constexpr size_t kPairwise = 64;
  if (fields.size() <= kPairwise) {
    for (size_t i = 1; i < fields.size(); ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (fields[j].name == fields[i].name) return i;
      }
    }
    return std::nullopt;
  }
  std::unordered_set<std::string_view> seen;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!seen.insert(fields[i].name).second) return i;
  }
  return std::nullopt;
}

}  // namespace

Result<void> check_metadata_text(const Metadata& metadata, std::string_view owner) {
  for (const auto& [key, value] : metadata) {
    TRY(check_utf8_text(key, fmt::format("{} metadata key", owner)));
    TRY(check_utf8_text(value, fmt::format("{} metadata value of {}", owner, debug_quote(key))));
  }
  return {};
}

Result<void> check_schema_text(const std::vector<Field>& fields, const Metadata& metadata) {
  FieldPreorder walk(fields);
  while (const Field* f = walk.next()) {
    TRY(check_utf8_text(f->name, "Field name"));
    const std::string owner = fmt::format("Field {}", debug_quote(f->name));
    TRY(check_utf8_text(f->logical_type.text(), owner + " logical type"));
    TRY(check_metadata_text(f->metadata, owner));
  }
  return check_metadata_text(metadata, "Schema");
}

Result<void> Schema::validate() const {
  TRY(check_schema_text(fields, metadata));
  // With every id non-negative and unique, the only field carrying a top-level field's id is that
  // field, so its path is its own name and the id checks below cannot fail: the top-level names
  // are all there is to check, in the same order and with the same messages.
  if (ids_non_negative_and_unique(fields)) {
    // Fields after the first repeated name are never reached: that name fails first.
    const std::optional<size_t> repeated = first_repeated_name(fields);
    const size_t last = repeated ? *repeated + 1 : fields.size();
    for (size_t i = 0; i < last; ++i) {
      if (fields[i].name.find('.') != std::string::npos) {
        return fail(TorvoError::schema(fmt::format(
            "Top level field {} cannot contain `.`. Maybe you meant to create a struct field?",
            fields[i].name)));
      }
    }
    if (!repeated) return {};
    return fail(TorvoError::schema(fmt::format("Duplicate field name \"{}\" in schema:\n {}",
                                               fields[*repeated].name, debug_string(true))));
  }
  // Each top-level field is known by the path of the field field_ancestry finds for its id, the
  // first one with that id in its search; all are found in one walk.
  std::unordered_map<int32_t, std::string> path_of_id;
  walk_chains(fields, [&](const std::vector<const Field*>& chain) {
    if (!path_of_id.contains(chain.back()->id)) {
      path_of_id.emplace(chain.back()->id, joined_names(chain));
    }
    return false;
  });
  std::unordered_set<std::string> seen_paths;
  for (const auto& f : fields) {
    if (f.name.find('.') != std::string::npos) {
      return fail(TorvoError::schema(fmt::format(
          "Top level field {} cannot contain `.`. Maybe you meant to create a struct field?",
          f.name)));
    }
    const std::string& path = path_of_id.at(f.id);
    if (!seen_paths.insert(path).second) {
      return fail(TorvoError::schema(
          fmt::format("Duplicate field name \"{}\" in schema:\n {}", path, debug_string(true))));
    }
  }
  std::unordered_set<int32_t> seen_ids;
  FieldPreorder walk(fields);
  while (const Field* f = walk.next()) {
    if (f->id < 0) {
      return fail(TorvoError::schema(fmt::format("Field {} has a negative id {}", f->name, f->id)));
    }
    if (!seen_ids.insert(f->id).second) {
      return fail(TorvoError::schema(
          fmt::format("Duplicate field id {} in schema {}", f->id, debug_string(false))));
    }
  }
  return {};
}

std::vector<const Field*> Schema::unenforced_primary_key() const {
  std::vector<const Field*> keys;
  FieldPreorder walk(fields);
  while (const Field* f = walk.next()) {
    if (f->unenforced_primary_key_position) keys.push_back(f);
  }
  // Whether a column has a position is judged on the stored unsigned value; the positions then
  // order as signed 32-bit values, so one past 2^31 sorts first instead of losing its place.
  auto sort_key = [](const Field* f) {
    const uint32_t stored = *f->unenforced_primary_key_position;
    return stored > 0 ? std::make_tuple(0, static_cast<int32_t>(stored), f->id)
                      : std::make_tuple(1, f->id, f->id);
  };
  std::stable_sort(keys.begin(), keys.end(),
                   [&](const Field* a, const Field* b) { return sort_key(a) < sort_key(b); });
  return keys;
}

bool Schema::all_fields_nullable() const {
  FieldPreorder walk(fields);
  while (const Field* f = walk.next()) {
    if (!f->nullable) return false;
  }
  return true;
}

const Field* Schema::field(std::string_view name) const {
  // A schema names its fields, it does not write paths to them: matching one schema's fields in
  // another by parsing the names would lose a field whose name holds a backtick, or find a child
  // of another name for one holding a dot.
  for (const auto& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Result<std::string> Schema::field_path_of_id(int32_t id) const {
  auto chain = field_ancestry(fields, id);
  if (!chain) {
    return fail(TorvoError::index(fmt::format("Could not find field ancestry for id {}", id)));
  }
  std::vector<std::string> names;
  for (const Field* f : *chain) names.push_back(f->name);
  return format_field_path(names);
}

namespace {

std::unexpected<TorvoError> dotted_projection(std::string_view name) {
  return fail(TorvoError::schema(fmt::format(
      "Field '{}' contains dots. project_by_schema only accepts top-level fields. Use "
      "project() method for nested field paths.",
      name)));
}

}  // namespace

Result<Schema> Schema::project_by_schema(const arrow::Schema& wanted, bool ignore_missing,
                                         bool error_on_type_mismatch) const {
  // A dotted name is refused as this projection refuses it, before the conversion would refuse
  // it in the words of a schema being made. The conversion refuses a repeated top-level name
  // too: a projection naming a column twice would make a schema with two fields of one id.
  for (const auto& w : wanted.fields()) {
    if (w.name().find('.') != std::string::npos) return dotted_projection(w.name());
  }
  TRY_ASSIGN(auto converted, try_from_arrow(wanted));
  return project_by_schema(converted, ignore_missing, error_on_type_mismatch);
}

Result<Schema> Schema::project_by_schema(const Schema& wanted, bool ignore_missing,
                                         bool error_on_type_mismatch) const {
  // Wanting exactly these fields, in this order, gives this schema back.
  if (!error_on_type_mismatch && wanted.fields.size() == fields.size()) {
    bool same = true;
    for (size_t i = 0; same && i < fields.size(); ++i) {
      const Field& w = wanted.fields[i];
      same = w.name.find('.') == std::string::npos && field(w.name) == &fields[i] &&
             fields[i].projects_onto_itself(w);
    }
    if (same) return *this;
  }
  Schema out;
  for (const auto& w : wanted.fields) {
    if (w.name.find('.') != std::string::npos) return dotted_projection(w.name);
    const Field* found = field(w.name);
    if (found == nullptr) {
      if (ignore_missing) continue;
      return fail(TorvoError::schema(fmt::format("Field {} not found", w.name)));
    }
    TRY_ASSIGN(auto projected, found->project(w, error_on_type_mismatch));
    out.fields.push_back(std::move(projected));
  }
  out.metadata = metadata;
  return out;
}

Result<Schema> Schema::intersection(const Schema& other, bool ignore_types) const {
  Schema out;
  for (const auto& o : other.fields) {
    const Field* found = field(o.name);
    if (found == nullptr) continue;
    TRY_ASSIGN(auto both, found->intersection(o, ignore_types));
    out.fields.push_back(std::move(both));
  }
  out.metadata = metadata;
  return out;
}

Schema Schema::project_by_ids(std::span<const int32_t> ids, bool include_all_children) const {
  Schema out;
  for (const auto& f : fields) {
    if (auto p = f.project_by_ids(ids, include_all_children)) out.fields.push_back(std::move(*p));
  }
  out.metadata = metadata;
  return out;
}

Result<void> Schema::append_arrow_fields(const std::vector<arrow::Field>& added) {
  for (const auto& af : added) {
    TRY_ASSIGN(auto f, Field::try_from_arrow(af));
    fields.push_back(std::move(f));
  }
  std::unordered_set<std::string_view> names;
  for (const auto& f : fields) names.insert(f.name);
  if (names.size() < fields.size()) {
    std::vector<std::string> quoted;
    for (const auto& af : added) quoted.push_back(debug_quote(af.name()));
    return fail(TorvoError::internal(
        fmt::format("Attempt to add fields [{}] would lead to duplicate field names",
                    "[" + fmt::format("{}", fmt::join(quoted, ", ")) + "]")));
  }
  return {};
}

Result<Schema> Schema::merge_with(const arrow::Schema& other) const {
  TRY_ASSIGN(Schema theirs, Schema::try_from_arrow(other));
  for (auto& f : theirs.fields) f.reset_ids();
  auto by_name = [](std::vector<Field>& fields, std::string_view name) -> Field* {
    for (auto& f : fields) {
      if (f.name == name) return &f;
    }
    return nullptr;
  };
  Schema out;
  out.fields.reserve(fields.size() + theirs.fields.size());
  // Top-level fields meet by their exact names: a dotted name read as a field path would merge
  // a child of another column into this one.
  for (const Field& mine : fields) {
    Field copy = mine;
    if (const Field* match = by_name(theirs.fields, mine.name)) TRY(copy.merge(*match));
    out.fields.push_back(std::move(copy));
  }
  for (Field& f : theirs.fields) {
    if (by_name(out.fields, f.name) == nullptr) out.fields.push_back(std::move(f));
  }
  out.metadata = metadata;
  for (auto& [key, value] : theirs.metadata) out.metadata.insert_or_assign(key, value);
  return out;
}

uint64_t row_addr_tree_map_deep_size(const RowAddrTreeMap& set) {
  uint64_t size = set.inner.size() * (sizeof(uint32_t) + sizeof(FragmentSelection));
  for (const auto& [fragment, selection] : set.inner) {
    if (!selection.is_full()) size += selection.bitmap().getSizeInBytes(true);
  }
  return size;
}

TorvoError clone_error(const TorvoError& error, Location loc) {
  return TorvoError::cloned(error.to_string(), loc);
}

DebugValue Schema::debug_value() const {
  std::vector<DebugValue> fs;
  for (const auto& f : fields) fs.push_back(f.debug_value());
  std::vector<std::pair<DebugValue, DebugValue>> entries;
  for (const auto& [k, v] : metadata)
    entries.emplace_back(DebugValue::text(k), DebugValue::text(v));
  return DebugValue::record("Schema", {{"fields", DebugValue::list(std::move(fs))},
                                       {"metadata", DebugValue::map(std::move(entries))}});
}

}  // namespace torvo
