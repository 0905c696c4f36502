/*
 * Collects which columns a read wants and turns that choice into a schema. Table fields are
 * gathered as ids in field_ids, and system columns as one switch each. The union methods consume
 * the projection and return it widened, so calls are chained on a moved value. to_schema then
 * walks the base schema and prunes it against the ids, applying the blob mode on the way, and the
 * later schema methods add the system columns and convert to Arrow.
 */
#include "torvo/core/projection.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <algorithm>

#include "torvo/core/blob.h"
#include "torvo/core/field_path.h"
#include "torvo/core/system_columns.h"

namespace torvo {

// The doubled braces print as literal ones, so a set holding just 3 gives SomeBlobsBinary({3}).
std::string BlobReadMode::debug_string() const {
  switch (kind) {
    case Kind::kAllBinary:
      return "AllBinary";
    case Kind::kBlobsDescriptions:
      return "BlobsDescriptions";
    case Kind::kAllDescriptions:
      return "AllDescriptions";
    case Kind::kSomeBlobsBinary:
      return fmt::format("SomeBlobsBinary({{{}}})", fmt::join(ids, ", "));
    case Kind::kSomeBinary:
      return fmt::format("SomeBinary({{{}}})", fmt::join(ids, ", "));
  }
  return {};
}

namespace {

// The switch a system column's name stands for (matched exactly), or null for any other name.
bool* system_flag(Projection& projection, std::string_view name) {
  if (name == kRowIdColumn) return &projection.with_row_id;
  if (name == kRowAddrColumn) return &projection.with_row_addr;
  if (name == kRowCreatedAtVersionColumn) return &projection.with_row_created_at_version;
  if (name == kRowLastUpdatedAtVersionColumn) return &projection.with_row_last_updated_at_version;
  return nullptr;
}

// Adds the name to the projection as union_column describes; false when it stands for nothing
// (the projection then is as it was).
bool add_column(Projection& projection, std::string_view name) {
  // System names are tried first, so a table field of the same name cannot be picked through here.
  if (bool* flag = system_flag(projection, name)) {
    *flag = true;
    return true;
  }
  std::vector<const Field*> chain;
  if (auto components = parse_field_path(name)) {
    const std::vector<Field>* level = &projection.base->schema().fields;
    for (const auto& component : *components) {
      auto at = std::find_if(level->begin(), level->end(),
                             [&](const Field& f) { return f.name == component; });
      if (at == level->end()) {
        // Drops the part already matched: for a.b where a exists without b, picking a alone would
        // quietly read the wrong thing.
        chain.clear();
        break;
      }
      chain.push_back(&*at);
      level = &at->children;
    }
  }
  // A text that is no path may still be a top-level name as it is (one holding a lone backtick).
  if (chain.empty()) {
    if (const Field* whole = projection.base->schema().field(name)) chain.push_back(whole);
  }
  if (chain.empty()) return false;
  // Ancestors and the whole subtree below the target are listed. With a holding b and e, and b
  // holding c and d, the name a.b adds the ids of a, b, c and d but not e. The subtree is needed
  // because project_by_projection drops children that are not listed.
  for (const Field* f : chain) projection.field_ids.insert(f->id);
  collect_descendant_ids(projection.field_ids, *chain.back());
  return true;
}

TorvoError missing_column(std::string_view name) {
  return TorvoError::invalid_input(fmt::format("Column {} does not exist", name));
}

}  // namespace

Projection Projection::with_all_fields(std::shared_ptr<const ProjectionBase> base) {
  // The fields are copied before base is moved from on the next line; afterwards it could no
  // longer be read.
  std::vector<Field> fields = base->schema().fields;
  return Projection(std::move(base)).union_fields(fields);
}

// A field with an id of 0 or more is added by that id. A negative id is never inserted: such a
// field counts only if its name is that of a system column, and is otherwise passed over.
Projection Projection::union_fields(const std::vector<Field>& fields) && {
  FieldPreorder walk(fields);
  while (const Field* f = walk.next()) {
    if (f->id >= 0) {
      field_ids.insert(f->id);
    } else if (bool* flag = system_flag(*this, f->name)) {
      *flag = true;
    }
  }
  return std::move(*this);
}

Result<Projection> Projection::union_arrow_columns(const arrow::Schema& schema) && {
  for (const auto& f : schema.fields()) {
    if (bool* flag = system_flag(*this, f.name())) *flag = true;
  }
  // Columns are picked by name and read in the table's types: a wanted type that differs does
  // not change which field is read, so it is not compared. A name the table lacks still fails.
  TRY_ASSIGN(auto projected, base->schema().project_by_schema(schema, false, false));
  return std::move(*this).union_fields(projected.fields);
}

// A failed lookup leaves nothing half added, so the error is about the name alone.
Result<Projection> Projection::union_column(std::string_view name) && {
  if (!add_column(*this, name)) return fail(missing_column(name));
  return std::move(*this);
}

Result<Projection> widen_projection_by_columns(Projection projection,
                                               std::span<const std::string> names,
                                               bool ignore_missing) {
  for (const auto& name : names) {
    // add_column has to stand first in the condition: it does the adding, and with the flag tested
    // before it, ignore_missing would skip every name.
    if (!add_column(projection, name) && !ignore_missing) return fail(missing_column(name));
  }
  return projection;
}

// Decides bottom up, outside the map branch: a parent is kept when any child is, even if its own
// id is not listed. If only b is listed in a struct a of b and c, the result is a with b as its
// one child. An empty optional means the field is dropped.
std::optional<Field> project_by_projection(const Field& field, const Projection& projection) {
  std::vector<Field> kids;
  if (field.logical_type.is_map()) {
    kids = field.children;
  } else {
    for (const auto& c : field.children) {
      if (auto p = project_by_projection(c, projection)) kids.push_back(std::move(*p));
    }
  }
  std::optional<Field> out;
  if (!kids.empty()) {
    out = field;
    out->children = std::move(kids);
  } else if (projection.field_ids.contains(field.id)) {
    // A listed field whose children were all dropped keeps none; callers list whole subtrees.
    out = field;
    out->children.clear();
  } else {
    return std::nullopt;
  }
  // The type may be unavailable, hence the test before it is dereferenced; a blob field still
  // reaches the mode switch without one.
  auto type = out->data_type();
  bool binary =
      type && (type->id() == arrow::TypeId::kBinary || type->id() == arrow::TypeId::kLargeBinary ||
               type->id() == arrow::TypeId::kUtf8 || type->id() == arrow::TypeId::kLargeUtf8);
  // String columns count as binary here, so modes that look past blobs affect them too. Under
  // kSomeBinary with ids {7}, a string field with id 3 is described while field 7 keeps its bytes.
  if (binary || out->is_blob()) {
    const auto& mode = projection.blob_handling;
    auto id = static_cast<uint32_t>(out->id);
    bool describe = false;
    switch (mode.kind) {
      case BlobReadMode::Kind::kAllBinary:
        describe = false;
        break;
      case BlobReadMode::Kind::kBlobsDescriptions:
        describe = out->is_blob();
        break;
      case BlobReadMode::Kind::kAllDescriptions:
        describe = true;
        break;
      case BlobReadMode::Kind::kSomeBlobsBinary:
        describe = out->is_blob() && !mode.ids.contains(id);
        break;
      case BlobReadMode::Kind::kSomeBinary:
        describe = !mode.ids.contains(id);
        break;
    }
    if (describe) to_blob_description(*out);
  }
  return out;
}

// Fields come out in the base schema's order, whatever order they were added in, because the
// unordered id set is only consulted for membership. System columns are not included.
Schema Projection::to_schema() const {
  const Schema& schema = base->schema();
  Schema out;
  for (const auto& f : schema.fields) {
    if (auto p = project_by_projection(f, *this)) out.fields.push_back(std::move(*p));
  }
  out.metadata = schema.metadata;
  return out;
}

// System columns follow the table's fields in a fixed order: row id, row address, last updated
// version, created version. Changing the order of these lines changes the column positions callers
// see.
Result<Schema> Projection::to_schema_with_meta_columns() const {
  Schema s = to_schema();
  std::vector<arrow::Field> meta;
  if (with_row_id) meta.push_back(ROW_ID_FIELD());
  if (with_row_addr) meta.push_back(ROW_ADDR_FIELD());
  if (with_row_last_updated_at_version) meta.push_back(ROW_LAST_UPDATED_AT_VERSION_FIELD());
  if (with_row_created_at_version) meta.push_back(ROW_CREATED_AT_VERSION_FIELD());
  TRY(s.append_arrow_fields(meta));
  return s;
}

Result<arrow::Schema> Projection::to_arrow_schema() const {
  TRY_ASSIGN(auto s, to_schema_with_meta_columns());
  return s.to_arrow();
}

// The field's own id is left out, so a caller wanting it must insert it as add_column does.
void collect_descendant_ids(std::unordered_set<int32_t>& ids, const Field& field) {
  for (const auto& c : field.children) {
    ids.insert(c.id);
    collect_descendant_ids(ids, c);
  }
}

std::string Projection::debug_string(bool pretty) const {
  auto flag = [](bool b) { return DebugValue::atom(b ? "true" : "false"); };
  // Generic because field ids and blob ids are held in separate sets, both printed the same way.
  auto id_set = [](const auto& ids) {
    std::vector<DebugValue> items;
    for (const auto id : ids) items.push_back(DebugValue::integer(id));
    return DebugValue::set(std::move(items));
  };
  // The two modes that carry ids print them as a set, one id a line in the pretty form.
  DebugValue blobs = DebugValue::atom(blob_handling.debug_string());
  if (blob_handling.kind == BlobReadMode::Kind::kSomeBlobsBinary) {
    blobs = DebugValue::tuple("SomeBlobsBinary", {id_set(blob_handling.ids)});
  } else if (blob_handling.kind == BlobReadMode::Kind::kSomeBinary) {
    blobs = DebugValue::tuple("SomeBinary", {id_set(blob_handling.ids)});
  }
  return DebugValue::record(
             "Projection",
             {{"field_ids", id_set(field_ids)},
              {"with_row_id", flag(with_row_id)},
              {"with_row_addr", flag(with_row_addr)},
              {"with_row_last_updated_at_version", flag(with_row_last_updated_at_version)},
              {"with_row_created_at_version", flag(with_row_created_at_version)},
              {"blob_handling", std::move(blobs)}})
      .render(pretty);
}

}  // namespace torvo
