// The records of a data file in the structural layout (data and index files alike): its footer,
// its offset tables, its file descriptor, its column records, the numbers of its schema
// metadata's JSON texts, and the global buffers that hold an IVF model or a tensor. Each
// record's file is put together again around a changed copy of it.
#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>

#include "torvo/dataset/difftest/boundary.h"
#include "torvo/file/proto/file.pb.h"
#include "torvo/index/vector/vector_index.pb.h"

namespace boundary {
namespace {

struct V2Layout {
  Bytes file;
  uint64_t column_meta_start, cmo_start, gbo_start;
  uint32_t num_global, num_columns;
  std::vector<std::pair<uint64_t, uint64_t>> globals, columns;
};

std::optional<V2Layout> v2_layout(const Bytes& file) {
  if (file.size() < 40 || file.compare(file.size() - 4, 4, "TORV") != 0) return std::nullopt;
  V2Layout l{file, 0, 0, 0, 0, 0, {}, {}};
  const size_t f = file.size() - 40;
  l.column_meta_start = load(file, f, 8);
  l.cmo_start = load(file, f + 8, 8);
  l.gbo_start = load(file, f + 16, 8);
  l.num_global = static_cast<uint32_t>(load(file, f + 24, 4));
  l.num_columns = static_cast<uint32_t>(load(file, f + 28, 4));
  if (load(file, f + 32, 2) == 0 && load(file, f + 34, 2) < 3) return std::nullopt;
  if (l.gbo_start + 16ull * l.num_global > f || l.cmo_start + 16ull * l.num_columns > f) {
    return std::nullopt;
  }
  for (uint32_t i = 0; i < l.num_global; ++i) {
    l.globals.emplace_back(load(file, l.gbo_start + 16 * i, 8),
                           load(file, l.gbo_start + 16 * i + 8, 8));
  }
  for (uint32_t i = 0; i < l.num_columns; ++i) {
    l.columns.emplace_back(load(file, l.cmo_start + 16 * i, 8),
                           load(file, l.cmo_start + 16 * i + 8, 8));
  }
  if (l.globals.empty() || l.globals[0].first > l.column_meta_start) return std::nullopt;
  for (auto [at, size] : l.columns) {
    if (at + size > file.size()) return std::nullopt;
  }
  for (auto [at, size] : l.globals) {
    if (at + size > file.size()) return std::nullopt;
  }
  return l;
}

// The file again from its data region, its descriptor (global buffer 0) and its column
// records: the buffers and records are laid out anew after the data, the tables and footer
// pointing at them; the other global buffers stay where they are unless replaced.
Bytes v2_rebuild(const V2Layout& l, const std::map<uint32_t, Bytes>& globals,
                 const std::map<uint32_t, Bytes>& columns) {
  const uint64_t schema_at = l.globals[0].first;
  Bytes out = l.file.substr(0, schema_at);
  auto global_bytes = [&](uint32_t i) {
    auto it = globals.find(i);
    return it != globals.end() ? it->second
                               : l.file.substr(l.globals[i].first, l.globals[i].second);
  };
  std::vector<std::pair<uint64_t, uint64_t>> gbo = l.globals;
  const Bytes descriptor = global_bytes(0);
  gbo[0] = {out.size(), descriptor.size()};
  out += descriptor;
  for (uint32_t i = 1; i < l.num_global; ++i) {
    if (!globals.count(i)) continue;
    gbo[i] = {out.size(), globals.at(i).size()};
    out += globals.at(i);
  }
  const uint64_t column_meta_start = out.size();
  std::vector<std::pair<uint64_t, uint64_t>> cmo;
  for (uint32_t c = 0; c < l.num_columns; ++c) {
    auto it = columns.find(c);
    const Bytes rec = it != columns.end() ? it->second
                                          : l.file.substr(l.columns[c].first, l.columns[c].second);
    cmo.emplace_back(out.size(), rec.size());
    out += rec;
  }
  const uint64_t cmo_start = out.size();
  for (auto [a, s] : cmo) out += le(a, 8) + le(s, 8);
  const uint64_t gbo_start = out.size();
  for (auto [a, s] : gbo) out += le(a, 8) + le(s, 8);
  Bytes footer = l.file.substr(l.file.size() - 40);
  store(footer, 0, 8, column_meta_start);
  store(footer, 8, 8, cmo_start);
  store(footer, 16, 8, gbo_start);
  return out + footer;
}

// Numbers held in JSON texts of a file's schema metadata (an index file's quantizer records:
// code_dim, num_bits, dimension, sub-vectors, buffer positions, ...): a value that is a JSON
// object, or a JSON list of texts that are. Each number is one field of the record.
void json_numbers(const nlohmann::json& j, const nlohmann::json::json_pointer& at,
                  std::vector<nlohmann::json::json_pointer>& out) {
  if (j.is_number_integer()) {
    out.push_back(at);
  } else if (j.is_object()) {
    for (const auto& [k, v] : j.items()) json_numbers(v, at / k, out);
  } else if (j.is_array()) {
    // The first three elements and the last, as for repeated fields.
    for (size_t i = 0; i < j.size(); ++i) {
      if (i < 3 || i + 1 == j.size()) json_numbers(j[i], at / i, out);
    }
  }
}

void schema_metadata_numbers(const std::shared_ptr<V2Layout>& l, const std::string& where,
                             std::vector<Record>& out) {
  torvo::file::pb::FileDescriptor fd;
  const Bytes descriptor = l->file.substr(l->globals[0].first, l->globals[0].second);
  if (!fd.ParseFromString(descriptor)) return;
  // By key: a protocol-buffer map's order differs from one process to the next, and the cases
  // are listed (and numbered) in the order their records are found.
  const std::map<std::string, std::string> metadata(fd.schema().metadata().begin(),
                                                    fd.schema().metadata().end());
  for (const auto& [key, value] : metadata) {
    const auto doc = nlohmann::json::parse(value, nullptr, false);
    if (doc.is_discarded() || !doc.is_structured()) continue;
    // A list of JSON texts: element i read as JSON itself.
    const bool nested = doc.is_array() && !doc.empty() && doc.back().is_string();
    std::vector<std::pair<std::optional<size_t>, nlohmann::json::json_pointer>> found;
    if (nested) {
      for (size_t i = 0; i < doc.size(); ++i) {
        if (!doc[i].is_string()) continue;
        const auto inner = nlohmann::json::parse(doc[i].get<std::string>(), nullptr, false);
        if (inner.is_discarded()) continue;
        std::vector<nlohmann::json::json_pointer> ps;
        json_numbers(inner, nlohmann::json::json_pointer(), ps);
        for (auto& p : ps) found.emplace_back(i, std::move(p));
      }
    } else {
      std::vector<nlohmann::json::json_pointer> ps;
      json_numbers(doc, nlohmann::json::json_pointer(), ps);
      for (auto& p : ps) found.emplace_back(std::nullopt, std::move(p));
    }
    if (found.empty()) continue;
    Record r{fmt::format("{} schema metadata {}", where, key), nullptr, value, {}, nullptr};
    for (const auto& [i, p] : found) {
      r.numbers.push_back(i ? fmt::format("[{}]{}", *i, p.to_string()) : p.to_string());
    }
    r.set_number = [found, doc, nested](size_t n, uint64_t v) {
      nlohmann::json changed = doc;
      const auto& [i, p] = found[n];
      if (nested) {
        auto inner = nlohmann::json::parse(changed[*i].get<std::string>());
        inner[p] = v;
        changed[*i] = inner.dump();
      } else {
        changed[p] = v;
      }
      return Bytes(changed.dump());
    };
    r.rebuild = [l, fd, key](const Bytes& b) {
      torvo::file::pb::FileDescriptor copy = fd;
      (*copy.mutable_schema()->mutable_metadata())[key] = b;
      return v2_rebuild(*l, {{0, copy.SerializeAsString()}}, {});
    };
    out.push_back(std::move(r));
  }
}

}  // namespace

bool v2_records(const Bytes& file, const std::string& where, std::vector<Record>& out) {
  auto layout = v2_layout(file);
  if (!layout) return false;
  auto l = std::make_shared<V2Layout>(std::move(*layout));
  Record footer{where + " footer", nullptr, file.substr(file.size() - 40), {}, nullptr};
  footer.words = {{0, 8, "column_meta_start"},          {8, 8, "column_meta_offsets_start"},
                  {16, 8, "global_buff_offsets_start"}, {24, 4, "num_global_buffers"},
                  {28, 4, "num_columns"},               {32, 2, "major_version"},
                  {34, 2, "minor_version"}};
  footer.rebuild = [l](const Bytes& b) { return l->file.substr(0, l->file.size() - 40) + b; };
  out.push_back(std::move(footer));
  Record tables{where + " offset tables", nullptr,
                file.substr(l->cmo_start, file.size() - 40 - l->cmo_start), {}, nullptr};
  for (uint32_t c = 0; c < l->num_columns && c < 4; ++c) {
    tables.words.emplace_back(16 * c, 8, fmt::format("column {} position", c));
    tables.words.emplace_back(16 * c + 8, 8, fmt::format("column {} size", c));
  }
  const size_t g0 = l->gbo_start - l->cmo_start;
  for (uint32_t g = 0; g < l->num_global && g < 4; ++g) {
    tables.words.emplace_back(g0 + 16 * g, 8, fmt::format("global buffer {} position", g));
    tables.words.emplace_back(g0 + 16 * g + 8, 8, fmt::format("global buffer {} size", g));
  }
  tables.rebuild = [l](const Bytes& b) {
    return l->file.substr(0, l->cmo_start) + b + l->file.substr(l->file.size() - 40);
  };
  out.push_back(std::move(tables));
  out.push_back({where + " file descriptor", torvo::file::pb::FileDescriptor::descriptor(),
                 file.substr(l->globals[0].first, l->globals[0].second), {},
                 [l](const Bytes& b) { return v2_rebuild(*l, {{0, b}}, {}); }});
  for (uint32_t c = 0; c < l->num_columns; ++c) {
    out.push_back({fmt::format("{} column {}", where, c),
                   torvo::file::pb::ColumnMetadata::descriptor(),
                   file.substr(l->columns[c].first, l->columns[c].second), {},
                   [l, c](const Bytes& b) { return v2_rebuild(*l, {}, {{c, b}}); }});
  }
  schema_metadata_numbers(l, where, out);
  // An index file's IVF model sits in a global buffer of its own, and so do a PQ codebook and a
  // RaBitQ rotation (tensors: a whole message of no other fields, of two dimensions).
  for (uint32_t g = 1; g < l->num_global; ++g) {
    const Bytes bytes = file.substr(l->globals[g].first, l->globals[g].second);
    torvo::index::pb::Tensor tensor;
    if (!bytes.empty() && tensor.ParseFromString(bytes) && tensor.SerializeAsString() == bytes &&
        tensor.GetReflection()->GetUnknownFields(tensor).empty() && tensor.shape_size() == 2) {
      out.push_back({fmt::format("{} global buffer {}", where, g),
                     torvo::index::pb::Tensor::descriptor(),
                     bytes,
                     {},
                     [l, g](const Bytes& b) {
                       return v2_rebuild(*l, {{g, b}}, {});
                     }});
      continue;
    }
    torvo::index::pb::Ivf ivf;
    if (bytes.empty() || !ivf.ParseFromString(bytes) || ivf.SerializeAsString() != bytes) continue;
    out.push_back({fmt::format("{} global buffer {}", where, g),
                   torvo::index::pb::Ivf::descriptor(), bytes, {},
                   [l, g](const Bytes& b) { return v2_rebuild(*l, {{g, b}}, {}); }});
  }
  return true;
}

}  // namespace boundary
