// The cases of the stored records: every integer of every record of the tables' files at each
// edge its width takes; and the sample of all the cases.
#include <fmt/format.h>

#include <cstring>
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
           (c.word ? std::to_string(*c.word) : "") + "=" + std::to_string(c.value) +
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
