/*
 * Turns a table transaction, or just its operation, into debug text in two stages: the code first
 * builds a tree of DebugValue nodes, then calls render on the root. Small helpers in the unnamed
 * namespace make the leaves and shared sub-records, and the debug_value overloads combine them
 * into larger records, with the Transaction overload calling the Operation one. Record and field
 * names are string literals, so renaming a C++ type or member leaves the text unchanged. No state
 * is kept between calls; the inputs are taken by const reference and only read.
 */
#include "torvo/dataset/commit/transaction_text.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>

#include "platform/base/overloaded.h"
#include "torvo/table/records.h"

namespace torvo::commit {

namespace {

using Members = std::vector<std::pair<std::string, DebugValue>>;

// Takes unsigned values; narrower unsigned types widen without change. A negative argument would
// wrap, so -1 would print as 18446744073709551615. Signed fields go through snum instead.
DebugValue num(uint64_t v) { return DebugValue::atom(fmt::format("{}", v)); }
DebugValue snum(int64_t v) { return DebugValue::atom(fmt::format("{}", v)); }
DebugValue flag(bool v) { return DebugValue::atom(v ? "true" : "false"); }
DebugValue none() { return DebugValue::atom("None"); }
// Together with none(), this keeps absent and empty apart: a missing string gives None, while a
// present but empty one gives Some around an empty text.
DebugValue some(DebugValue v) { return DebugValue::tuple("Some", {std::move(v)}); }
DebugValue uuid(const table::Uuid& id) { return DebugValue::atom(table::uuid_to_string(id)); }

// Calls render only when v holds a value, so render never has to deal with the absent case. Pass a
// function or lambda that takes the contained type and returns the bare value; the Some wrapper is
// added here.
template <typename T, typename F>
DebugValue optional(const std::optional<T>& v, F&& render) {
  return v ? some(render(*v)) : none();
}
// Keeps the order of the vector, and an empty vector gives an empty list, not None.
template <typename T, typename F>
DebugValue list(const std::vector<T>& items, F&& render) {
  std::vector<DebugValue> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(render(item));
  return DebugValue::list(std::move(out));
}
// std::map iterates in key order, so equal maps give the same entry order whatever order they were
// filled in.
DebugValue text_map(const std::map<std::string, std::string>& m) {
  std::vector<std::pair<DebugValue, DebugValue>> entries;
  for (const auto& [k, v] : m) entries.emplace_back(DebugValue::text(k), DebugValue::text(v));
  return DebugValue::map(std::move(entries));
}
DebugValue text(const std::string& s) { return DebugValue::text(s); }
// Uses the bitmap library's own string form as one atom, so the set is a single leaf and not a
// list of child nodes.
DebugValue bitmap(const RoaringBitmap& b) { return DebugValue::atom(b.toString()); }

// Bytes as the list of their values in decimal.
DebugValue byte_list(std::string_view bytes) {
  std::vector<DebugValue> items;
  items.reserve(bytes.size());
  // The cast must come before the widening in num. Where char is signed, the byte 0xFF is -1 and
  // would print as 18446744073709551615; through unsigned char it prints as 255.
  for (char c : bytes) items.push_back(num(static_cast<unsigned char>(c)));
  return DebugValue::list(std::move(items));
}

// The schema builds its own subtree, so its layout is decided in Schema and not here.
DebugValue schema(const Schema& s) { return s.debug_value(); }

// Shared by Overwrite's initial_bases and UpdateBases, so a change here alters the text of both.
DebugValue base_path(const table::BasePath& b) {
  return DebugValue::record("BasePath", Members{{"id", num(b.id)},
                                                {"name", optional(b.name, text)},
                                                {"is_dataset_root", flag(b.is_dataset_root)},
                                                {"path", text(b.path)}});
}

// Shared by the files of an index and the new_index_files of a rewritten index.
DebugValue index_file(const table::IndexFile& f) {
  return DebugValue::record("IndexFile",
                            Members{{"path", text(f.path)}, {"size_bytes", num(f.size_bytes)}});
}

// The payload is not decoded: type_url appears as text and the value as an escaped byte literal,
// so details of an unknown type can still be printed.
DebugValue typed_details(const table::TypedDetails& d) {
  return DebugValue::record("Any",
                            Members{{"type_url", text(d.type_url)},
                                    {"value", DebugValue::atom(byte_string_literal(d.value))}});
}

DebugValue merged_generation(const table::MergedGeneration& g) {
  return DebugValue::record("MergedGeneration", Members{{"region_id", uuid(g.region_id)},
                                                        {"generation", num(g.generation)}});
}

DebugValue update_map(const table::UpdateMap& m) {
  return DebugValue::record(
      "UpdateMap",
      Members{{"update_entries", list(m.update_entries,
                                      [](const table::UpdateMapEntry& e) {
                                        // An entry without a value stays in the list with its key
                                        // and shows None, which differs from an entry whose value
                                        // is the empty string.
                                        return DebugValue::record(
                                            "UpdateMapEntry",
                                            Members{{"key", text(e.key)},
                                                    {"value", optional(e.value, text)}});
                                      })},
              {"replace", flag(m.replace)}});
}

DebugValue fragments(const std::vector<table::Fragment>& v) {
  // debug_value is overloaded, so its bare name can't be deduced as list's render argument. The
  // lambda lets the element type pick the overload.
  return list(v, [](const table::Fragment& f) { return debug_value(f); });
}
DebugValue u64s(const std::vector<uint64_t>& v) { return list(v, num); }
DebugValue u32s(const std::vector<uint32_t>& v) {
  return list(v, [](uint32_t x) { return num(x); });
}
DebugValue indices(const std::vector<table::IndexMetadata>& v) {
  return list(v, [](const table::IndexMetadata& i) { return debug_value(i); });
}

DebugValue key_filter(const table::KeyExistenceFilter& f) {
  // Both lambdas must return DebugValue, because std::visit needs one common result type. The two
  // shapes differ: ExactSet is a tuple around a named record, while Bloom is itself the record.
  DebugValue inner = std::visit(
      base::Overloaded{
          [](const table::ExactKeySetFilter& e) {
            // list accepts only a std::vector, whereas this loop needs just something iterable.
            // The hashes appear in the container's iteration order and are not sorted here.
            std::vector<DebugValue> hashes;
            for (uint64_t h : e.key_hashes) hashes.push_back(num(h));
            return DebugValue::tuple(
                "ExactSet",
                {DebugValue::record("ExactKeySetFilter",
                                    Members{{"key_hashes", DebugValue::list(std::move(hashes))}})});
          },
          [](const table::BloomKeyFilter& b) {
            // The bitmap is written out byte by byte in decimal, so the text grows with the
            // filter. The probability has no fixed precision, so fmt picks the shortest digits
            // that read back to the same value, such as 0.1.
            return DebugValue::record(
                "Bloom",
                Members{{"bitmap", byte_list(b.bitmap)},
                        {"num_bits", num(b.num_bits)},
                        {"number_of_items", num(b.number_of_items)},
                        {"probability", DebugValue::atom(fmt::format("{}", b.probability))}});
          }},
      f.filter);
  return DebugValue::record(
      "KeyExistenceFilter",
      Members{{"field_ids", list(f.field_ids, [](int32_t x) { return snum(x); })},
              {"filter", std::move(inner)}});
}

}  // namespace

// Gives code outside this unit access to key_filter, which has internal linkage.
DebugValue debug_value(const table::KeyExistenceFilter& filter) { return key_filter(filter); }

DebugValue debug_value(const table::IndexMetadata& i) {
  DebugValue details = none();
  if (i.index_details) {
    // The braces fill TypedDetails by position, type URL first and then the payload. Both are
    // strings, so swapping them would still compile and give wrong text.
    details = some(typed_details({i.index_details->type_url(), i.index_details->value()}));
  }
  DebugValue created = none();
  if (i.created_at) {
    // floor rounds towards the past, which keeps the remainder between 0 and 999999 microseconds
    // even before 1970. A time 0.25 s before the epoch becomes second -1 plus 250000 and prints as
    // 1969-12-31T23:59:59.250000Z; a truncating cast would give second 0 and -250000.
    auto secs = std::chrono::floor<std::chrono::seconds>(*i.created_at);
    auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(*i.created_at - secs).count();
    // gmtime yields UTC, which the literal Z relies on. The zero padding to six digits is needed
    // for the fraction to read correctly: 1500 microseconds must print as .001500, since .1500
    // would mean 150 milliseconds.
    created = some(DebugValue::atom(
        fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z",
                    fmt::gmtime(std::chrono::system_clock::to_time_t(secs)), micros)));
  }
  // details and created are moved into the record, so neither may be read after this statement.
  return DebugValue::record(
      "IndexMetadata",
      Members{{"uuid", uuid(i.uuid)},
              {"fields", list(i.fields, [](int32_t x) { return snum(x); })},
              {"name", text(i.name)},
              {"dataset_version", num(i.dataset_version)},
              {"fragment_bitmap", i.fragment_bitmap ? some(bitmap(*i.fragment_bitmap)) : none()},
              {"index_details", std::move(details)},
              {"index_version", snum(i.index_version)},
              {"created_at", std::move(created)},
              {"base_id", optional(i.base_id, [](uint32_t v) { return num(v); })},
              {"files", optional(i.files, [](const std::vector<table::IndexFile>& files) {
                 return list(files, index_file);
               })}});
}

DebugValue debug_value(const table::Operation& operation) {
  namespace op = table::op;
  // There is one lambda per operation and no catch-all, so a new alternative in the variant fails
  // to compile until it gets a lambda here. If the variant is valueless after an exception,
  // std::visit throws std::bad_variant_access.
  return std::visit(
      base::Overloaded{
          [](const op::Append& o) {
            return DebugValue::record("Append", Members{{"fragments", fragments(o.fragments)}});
          },
          [](const op::Delete& o) {
            // Updated fragments are printed in full, but deleted ones only by id: ids 4 and 7 give
            // a list of the atoms 4 and 7.
            return DebugValue::record(
                "Delete", Members{{"updated_fragments", fragments(o.updated_fragments)},
                                  {"deleted_fragment_ids", u64s(o.deleted_fragment_ids)},
                                  {"predicate", text(o.predicate)}});
          },
          [](const op::Overwrite& o) {
            return DebugValue::record(
                "Overwrite",
                Members{{"fragments", fragments(o.fragments)},
                        {"schema", schema(o.schema)},
                        {"config_upsert_values", optional(o.config_upsert_values, text_map)},
                        {"initial_bases",
                         optional(o.initial_bases, [](const std::vector<table::BasePath>& v) {
                           return list(v, base_path);
                         })}});
          },
          [](const op::CreateIndex& o) {
            return DebugValue::record("CreateIndex",
                                      Members{{"new_indices", indices(o.new_indices)},
                                              {"removed_indices", indices(o.removed_indices)}});
          },
          [](const op::Rewrite& o) {
            return DebugValue::record(
                "Rewrite",
                Members{
                    {"groups", list(o.groups,
                                    [](const table::RewriteGroup& g) {
                                      // Each group keeps its old and new fragments side by side,
                                      // so the text shows which inputs were replaced by which
                                      // outputs.
                                      return DebugValue::record(
                                          "RewriteGroup",
                                          Members{{"old_fragments", fragments(g.old_fragments)},
                                                  {"new_fragments", fragments(g.new_fragments)}});
                                    })},
                    {"rewritten_indices",
                     list(o.rewritten_indices,
                          [](const table::RewrittenIndex& r) {
                            return DebugValue::record(
                                "RewrittenIndex",
                                Members{{"old_id", uuid(r.old_id)},
                                        {"new_id", uuid(r.new_id)},
                                        {"new_index_details", typed_details(r.new_index_details)},
                                        {"new_index_version", num(r.new_index_version)},
                                        {"new_index_files",
                                         optional(r.new_index_files,
                                                  [](const std::vector<table::IndexFile>& v) {
                                                    return list(v, index_file);
                                                  })}});
                          })},
                    {"frag_reuse_index",
                     optional(o.frag_reuse_index,
                              [](const table::IndexMetadata& i) { return debug_value(i); })}});
          },
          [](const op::DataReplacement& o) {
            return DebugValue::record(
                "DataReplacement",
                Members{
                    {"replacements", list(o.replacements, [](const table::DataReplacementGroup& g) {
                       // A tuple has no field names, so position alone tells the parts apart: the
                       // fragment id first, then its new file. The qualified call selects the
                       // overload in table for that file.
                       return DebugValue::tuple("DataReplacementGroup",
                                                {num(g.fragment_id), table::debug_value(g.new_file)});
                     })}});
          },
          [](const op::Merge& o) {
            return DebugValue::record("Merge", Members{{"fragments", fragments(o.fragments)},
                                                       {"schema", schema(o.schema)}});
          },
          [](const op::Restore& o) {
            return DebugValue::record("Restore", Members{{"version", num(o.version)}});
          },
          [](const op::ReserveFragments& o) {
            return DebugValue::record("ReserveFragments",
                                      Members{{"num_fragments", num(o.num_fragments)}});
          },
          [](const op::Update& o) {
            return DebugValue::record(
                "Update",
                Members{{"removed_fragment_ids", u64s(o.removed_fragment_ids)},
                        {"updated_fragments", fragments(o.updated_fragments)},
                        {"new_fragments", fragments(o.new_fragments)},
                        {"fields_modified", u32s(o.fields_modified)},
                        {"merged_generations", list(o.merged_generations, merged_generation)},
                        {"fields_for_preserving_frag_bitmap",
                         u32s(o.fields_for_preserving_frag_bitmap)},
                        {"update_mode", optional(o.update_mode,
                                                 [](table::UpdateMode m) {
                                                   // Only kRewriteRows is tested and any other value
                                                   // prints RewriteColumns, so a further enumerator
                                                   // would appear under that name until it gets its own
                                                   // case.
                                                   return DebugValue::atom(
                                                       m == table::UpdateMode::kRewriteRows
                                                           ? "RewriteRows"
                                                           : "RewriteColumns");
                                                 })},
                        {"inserted_rows_filter", optional(o.inserted_rows_filter, key_filter)}});
          },
          [](const op::Project& o) {
            return DebugValue::record("Project", Members{{"schema", schema(o.schema)}});
          },
          [](const op::UpdateConfig& o) {
            std::vector<std::pair<DebugValue, DebugValue>> fields;
            // Keys are printed with snum because field ids are treated as signed, as in the index
            // fields above. Entries follow the iteration order of field_metadata_updates, and an
            // empty container gives an empty map.
            for (const auto& [id, m] : o.field_metadata_updates) {
              fields.emplace_back(snum(id), update_map(m));
            }
            return DebugValue::record(
                "UpdateConfig",
                Members{
                    {"config_updates", optional(o.config_updates, update_map)},
                    {"table_metadata_updates", optional(o.table_metadata_updates, update_map)},
                    {"schema_metadata_updates", optional(o.schema_metadata_updates, update_map)},
                    {"field_metadata_updates", DebugValue::map(std::move(fields))}});
          },
          [](const op::UpdateMemWalState& o) {
            return DebugValue::record(
                "UpdateMemWalState",
                Members{{"merged_generations", list(o.merged_generations, merged_generation)}});
          },
          [](const op::Clone& o) {
            return DebugValue::record("Clone",
                                      Members{{"is_shallow", flag(o.is_shallow)},
                                              {"ref_name", optional(o.ref_name, text)},
                                              {"ref_version", num(o.ref_version)},
                                              {"ref_path", text(o.ref_path)},
                                              {"branch_name", optional(o.branch_name, text)}});
          },
          [](const op::UpdateBases& o) {
            return DebugValue::record("UpdateBases",
                                      Members{{"new_bases", list(o.new_bases, base_path)}});
          }},
      operation);
}

// uuid is a string here and goes through text, unlike the table::Uuid values elsewhere that need
// uuid(). Properties that are present but empty give Some around an empty map, while absent ones
// give None.
DebugValue debug_value(const table::Transaction& t) {
  DebugValue properties = none();
  if (t.transaction_properties) properties = some(text_map(*t.transaction_properties));
  return DebugValue::record("Transaction",
                            Members{{"read_version", num(t.read_version)},
                                    {"uuid", text(t.uuid)},
                                    {"operation", debug_value(t.operation)},
                                    {"tag", optional(t.tag, text)},
                                    {"transaction_properties", std::move(properties)}});
}

// The whole tree is built in memory before any text is produced, so cost grows with the number of
// fragments and indices. pretty affects only the rendering, not the tree.
std::string transaction_text(const table::Transaction& transaction, bool pretty) {
  return debug_value(transaction).render(pretty);
}

// Gives the same subtree that transaction_text places under its operation field, without the read
// version, uuid, tag or properties.
std::string operation_text(const table::Operation& operation, bool pretty) {
  return debug_value(operation).render(pretty);
}

}  // namespace torvo::commit
