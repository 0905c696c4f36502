// The cases of the stored records: every integer of every record of the tables' files at each
// edge its width takes; and the sample of all the cases.
#include <fmt/format.h>

#include <cstring>
#include <map>
#include <random>

#include "torvo/dataset/difftest/boundary.h"

namespace boundary {
namespace {

std::string kind_of(const std::string& where) {
  std::string k = where;
  // "data/x.torvo column 3" -> "data file column"; keeps the spread by kind, not by file.
  for (const char* word : {" column ", " global buffer "}) {
    auto at = k.find(word);
    if (at != std::string::npos) k = k.substr(0, at + std::strlen(word) - 1);
  }
  return k;
}

}  // namespace

std::string file_kind(const fs::path& rel) {
  const std::string s = rel.string();
  if (s.rfind("_versions", 0) == 0) return "manifest";
  if (s.rfind("_transactions", 0) == 0) return "transaction";
  if (s.rfind("_deletions", 0) == 0) return "deletion file";
  if (s.rfind("_indices", 0) == 0) {
    const auto name = rel.filename().string();
    return "index file " + name.substr(0, name.find_first_of("-0123456789.")) +
           rel.extension().string();
  }
  return "data file";
}

std::string member_name(const pb::FieldDescriptor& f) {
  return f.containing_type()->name() + "." + f.name();
}

// The members whose absence the readers give a meaning of its own, each with what an absent
// one reads as; every other member is needed, and its absence must be refused as damage (a
// read may still answer as before where it never looks at the record).
const std::map<std::string, std::string>& members_that_may_be_absent() {
  static const std::map<std::string, std::string> members = {
      // Table records.
      {"DataFragment.deletion_file", "the fragment has no deletions"},
      {"DataFragment.external_row_ids", "no row-id sequence: the rows' ids are their addresses"},
      {"DataFragment.external_last_updated_at_versions", "no recorded versions"},
      {"DataFragment.external_created_at_versions", "no recorded versions"},
      {"IndexMetadata.index_details", "an older entry: its kind is found from its files"},
      {"Manifest.timestamp", "no commit time recorded"},
      {"Manifest.writer_version", "no writer named"},
      {"Manifest.data_format", "the data-file version found from the data files"},
      {"Update.inserted_rows", "no inserted keys recorded"},
      {"UpdateConfig.config_updates", "no change of the config"},
      {"UpdateConfig.table_metadata_updates", "no change of the table metadata"},
      {"UpdateConfig.schema_metadata_updates", "no change of the schema metadata"},
      {"KeyExistenceFilter.exact_set", "an empty exact set"},
      {"KeyExistenceFilter.bloom", "an empty exact set"},
      {"Metadata.statistics", "a legacy file without page statistics"},
      // Page and column descriptions.
      {"Flat.compression", "a 2.0 buffer stored uncompressed"},
      {"Flat.data", "a 2.1 buffer stored uncompressed"},
      {"Variable.values", "the values stored uncompressed"},
      {"InlineBitpacking.values", "the values stored uncompressed"},
      {"MiniBlockLayout.rep_compression", "no repetition levels"},
      {"MiniBlockLayout.def_compression", "no definition levels"},
      {"MiniBlockLayout.dictionary", "no dictionary"},
      {"ConstantLayout.rep_compression", "repetition levels stored plain"},
      {"ConstantLayout.def_compression", "definition levels stored plain"},
      // Vector index records.
      {"Ivf.centroids_tensor", "the centroids in the older list of floats"},
      {"Pq.codebook_tensor", "the codebook in the older list of floats"},
  };
  return members;
}

std::vector<Case> all_cases(const Fixture& fx) {
  std::vector<Case> out;
  for (const auto& [table, files] : fx.files) {
    for (const fs::path& rel : files) {
      const auto& records = fx.records.at({table, rel});
      for (size_t r = 0; r < records.size(); ++r) {
        const Record& rec = records[r];
        const std::string kind =
            file_kind(rel) + ": " + kind_of(rec.name.substr(std::min(rec.name.size(), rel.string().size())));
        // A case of this record at `v`; the caller says what it changes.
        auto record_case = [&](uint64_t v) {
          Case c;
          c.table = table;
          c.file = rel;
          c.record = r;
          c.value = v;
          return c;
        };
        if (rec.type != nullptr) {
          auto m = parse_as(*rec.type, rec.bytes);
          if (!m) continue;
          std::vector<FieldPath> paths;
          FieldPath prefix;
          integer_paths(*m, prefix, paths);
          for (const FieldPath& p : paths) {
            for (uint64_t v : values_for(wide_field(*p.back().field))) {
              Case c = record_case(v);
              c.field = p;
              c.kind = kind + " " + rec.type->name() + "." + p.back().field->name();
              c.text = fmt::format("{} {} {} {}={}", table, rec.name, rec.type->name(),
                                   path_text(p), v);
              out.push_back(std::move(c));
            }
          }
          std::vector<FieldPath> members;
          prefix.clear();
          member_paths(*m, prefix, members);
          for (const FieldPath& p : members) {
            Case c = record_case(0);
            c.field = p;
            c.absent = true;
            c.kind = kind + " " + member_name(*p.back().field) + " absent";
            c.text = fmt::format("{} {} {} {} absent", table, rec.name, rec.type->name(),
                                 path_text(p));
            out.push_back(std::move(c));
          }
        } else if (!rec.numbers.empty()) {
          for (size_t n = 0; n < rec.numbers.size(); ++n) {
            for (uint64_t v : values_for(true)) {
              Case c = record_case(v);
              c.number = n;
              c.kind = kind + " " + rec.numbers[n];
              c.text = fmt::format("{} {} {}={}", table, rec.name, rec.numbers[n], v);
              out.push_back(std::move(c));
            }
          }
        } else {
          for (size_t w = 0; w < rec.words.size(); ++w) {
            const int width = std::get<1>(rec.words[w]);
            for (uint64_t v : values_for(width == 8)) {
              if (width < 4 && v > 0xFFFF) continue;
              Case c = record_case(v);
              c.word = w;
              c.kind = kind + " " + (width == 4 && rec.words.size() > 20 ? "u32" : std::get<2>(rec.words[w]));
              c.text = fmt::format("{} {} {}={}", table, rec.name, std::get<2>(rec.words[w]), v);
              out.push_back(std::move(c));
            }
          }
        }
      }
    }
  }
  setting_cases(out);
  return out;
}

// Every kind once, then draws from the rest until `n` cases.
std::vector<Case> sample(std::vector<Case> cases, size_t n, uint64_t seed) {
  // File names hold random parts: the draw goes by what a case changes, so that one seed
  // draws the same fields and values on every run.
  auto key = [](const Case& c) {
    return c.table + " " + c.kind + " " + (c.field ? path_text(*c.field) : "") +
           (c.word ? std::to_string(*c.word) : "") +
           (c.absent ? " absent" : "=" + std::to_string(c.value)) +
           (c.env.empty() ? "" : c.env[0]) + (c.sets.empty() ? "" : c.sets[0]);
  };
  std::stable_sort(cases.begin(), cases.end(),
                   [&](const Case& a, const Case& b) { return key(a) < key(b); });
  std::mt19937_64 rng(seed);
  std::shuffle(cases.begin(), cases.end(), rng);
  std::vector<Case> out, rest;
  std::set<std::string> seen;
  for (auto& c : cases) {
    if (seen.insert(c.kind).second) {
      out.push_back(std::move(c));
    } else {
      rest.push_back(std::move(c));
    }
  }
  if (out.size() > n) {
    out.resize(n);
    return out;
  }
  for (size_t i = 0; out.size() < n && i < rest.size(); ++i) out.push_back(std::move(rest[i]));
  return out;
}

}  // namespace boundary
