// Stored numbers and settings at the edges of their range. Tables written by the engine (legacy,
// 2.0, 2.1 and 2.2 data files; B-tree, bitmap, zone-map, bloom-filter, label-list, JSON, n-gram,
// full-text, IVF flat/PQ/SQ/RaBitQ and HNSW indexes; deletions, stable row ids and a fragment-reuse
// record) are copied, one integer of one stored record is set to 0, 1, 2^31 - 1, 2^31, 2^32 - 1,
// 2^32, 2^63 - 1, 2^63 or 2^64 - 1, and a child process opens, counts, reads, scans, takes and
// searches the copy. Every read must end in an error or in the answer of the untouched table:
// a child killed by a signal, one that runs past the time limit, or one whose allocation goes
// past its address-space cap fails the run, with the field's path and the value.
//
// The records are found in their files and rewritten whole: the manifest and its index section,
// the transaction files, the data files' footers, offset tables, file descriptors and column
// records (with the encodings they wrap), a legacy file's metadata and footer, the index files
// (which are data files; a global buffer that holds the IVF model too) and the deletion files
// (4- and 8-byte words). Each protocol-buffer record's integer fields are found through its
// descriptor, down through nested messages, repeated fields, Any values and the byte fields
// that hold messages. The same reads also run on the untouched tables under each setting at its
// edges (environment settings, the store's block size, scan, take and search parameters; an
// append, a vector index build and a compaction under their own parameters), where an answer or
// an error is expected, never a crash.
//
//   torvo_boundary_driver [--sample N] [--seed S] [--jobs J] [--timeout SECONDS] [--list]
//                         [--only TEXT] [--work DIR] [--save DIR] [--pids FILE]
//     --sample N: N cases drawn with the seed from all of them (default: every case), each
//     record kind and each setting at least once; --only: the cases whose text holds TEXT;
//     --work: where the tables are written (kept, and taken again by a later run); --save:
//     where each failing case's table is copied; --pids: each child's process id and case, a
//     line each, to trace the per-process logs of the integer checks' build back to their cases.
//   torvo_boundary_driver --child DIR [--set NAME=VALUE]...   (the reads of one case)
//
// Output: one line per failing case ("case <text>: <what happened>"), lines "changed <text>:
// <op>" for reads that answered differently without an error, then a summary; exit status 1
// when a case failed.
#include <fcntl.h>
#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/arrow/builder.h"
#include "platform/jsonb/jsonb.h"
#include "platform/query/exec/stream.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/index/index_test_util.h"
#include "torvo/dataset/index/statistics.h"
#include "torvo/dataset/index_lookup/frag_reuse.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/optimize/compaction.h"
#include "torvo/dataset/scan/scan_request.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/take/take_rows.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/file/proto/file.pb.h"
#include "torvo/index/inverted/params.h"
#include "torvo/index/scalar/json.h"
#include "torvo/index/vector/vector_index.pb.h"
#include "torvo/table/proto/table.pb.h"

namespace {

namespace fs = std::filesystem;
namespace pb = google::protobuf;
using Bytes = std::string;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr uint64_t kEdges[] = {0,
                               1,
                               (1ull << 31) - 1,
                               1ull << 31,
                               (1ull << 32) - 1,
                               1ull << 32,
                               (1ull << 63) - 1,
                               1ull << 63,
                               ~0ull};

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(b.data(), static_cast<std::streamsize>(b.size()));
}
uint64_t load(const Bytes& b, size_t at, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= uint64_t{static_cast<uint8_t>(b[at + i])} << (8 * i);
  return v;
}
void store(Bytes& b, size_t at, int width, uint64_t v) {
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
Bytes le(uint64_t v, int width) {
  Bytes out(width, '\0');
  store(out, 0, width, v);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Integer fields of protocol-buffer records.

pb::DynamicMessageFactory& factory() {
  static auto* f = new pb::DynamicMessageFactory(pb::DescriptorPool::generated_pool());
  return *f;
}

// The message type an Any's URL names: a generated type, or one of the index details whose
// descriptors the index package builds itself.
const pb::Descriptor* type_of_url(const std::string& url) {
  const std::string name = url.substr(url.rfind('/') + 1);
  if (const auto* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(name)) return d;
  // The system indexes' URLs name their package without the ".pb" of the generated types.
  const auto dot = name.rfind('.');
  if (dot != std::string::npos) {
    const std::string generated = name.substr(0, dot) + ".pb" + name.substr(dot);
    if (const auto* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(generated)) {
      return d;
    }
  }
  for (const pb::Descriptor* d : {&torvo::index::InvertedIndexDetails::message_type(),
                                  &torvo::index::JsonIndexDetails::message_type()}) {
    if (d->full_name() == name) return d;
  }
  return nullptr;
}

// Byte fields that hold a message of their own.
const pb::Descriptor* embedded_type(const pb::FieldDescriptor& field) {
  static const std::map<std::string, const pb::Descriptor*> kinds = {
      {"torvo.table.pb.DataFragment.inline_row_ids", torvo::table::pb::RowIdSequence::descriptor()},
      {"torvo.table.pb.DataFragment.inline_last_updated_at_versions",
       torvo::table::pb::RowDatasetVersionSequence::descriptor()},
      {"torvo.table.pb.DataFragment.inline_created_at_versions",
       torvo::table::pb::RowDatasetVersionSequence::descriptor()},
      {"torvo.file.pb.DirectEncoding.encoding", pb::Any::descriptor()},
  };
  auto it = kinds.find(field.full_name());
  return it == kinds.end() ? nullptr : it->second;
}

struct Step {
  const pb::FieldDescriptor* field;
  int index;                        // -1: a singular field
  const pb::Descriptor* embedded;   // the message the byte field holds
};
using FieldPath = std::vector<Step>;

bool integer_field(const pb::FieldDescriptor& f) {
  switch (f.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
    case pb::FieldDescriptor::CPPTYPE_INT64:
    case pb::FieldDescriptor::CPPTYPE_UINT32:
    case pb::FieldDescriptor::CPPTYPE_UINT64:
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      return true;
    default:
      return false;
  }
}
bool wide_field(const pb::FieldDescriptor& f) {
  return f.cpp_type() == pb::FieldDescriptor::CPPTYPE_INT64 ||
         f.cpp_type() == pb::FieldDescriptor::CPPTYPE_UINT64;
}

std::unique_ptr<pb::Message> parse_as(const pb::Descriptor& type, const Bytes& bytes) {
  std::unique_ptr<pb::Message> m(factory().GetPrototype(&type)->New());
  if (!m->ParseFromString(bytes)) return nullptr;
  return m;
}

// Repeated elements looked at: the first three and the last.
std::vector<int> elements(int size) {
  std::vector<int> out;
  for (int i = 0; i < size && i < 3; ++i) out.push_back(i);
  if (size > 3) out.push_back(size - 1);
  return out;
}

void integer_paths(const pb::Message& m, FieldPath& prefix, std::vector<FieldPath>& out,
                   int depth = 0) {
  if (depth > 12) return;
  const pb::Descriptor& d = *m.GetDescriptor();
  const pb::Reflection& r = *m.GetReflection();
  const bool any = d.full_name() == "google.protobuf.Any";
  for (int i = 0; i < d.field_count(); ++i) {
    const pb::FieldDescriptor& f = *d.field(i);
    if (f.is_map()) continue;
    if (integer_field(f)) {
      if (f.is_repeated()) {
        for (int e : elements(r.FieldSize(m, &f))) {
          prefix.push_back({&f, e, nullptr});
          out.push_back(prefix);
          prefix.pop_back();
        }
      } else if (r.HasField(m, &f) || f.real_containing_oneof() == nullptr) {
        prefix.push_back({&f, -1, nullptr});
        out.push_back(prefix);
        prefix.pop_back();
      }
      continue;
    }
    if (f.cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f.is_repeated()) {
        for (int e : elements(r.FieldSize(m, &f))) {
          prefix.push_back({&f, e, nullptr});
          integer_paths(r.GetRepeatedMessage(m, &f, e), prefix, out, depth + 1);
          prefix.pop_back();
        }
      } else if (r.HasField(m, &f)) {
        prefix.push_back({&f, -1, nullptr});
        integer_paths(r.GetMessage(m, &f), prefix, out, depth + 1);
        prefix.pop_back();
      }
      continue;
    }
    if (f.cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING || f.is_repeated()) continue;
    const pb::Descriptor* inner = embedded_type(f);
    if (any && f.name() == "value") {
      inner = type_of_url(r.GetString(m, d.FindFieldByName("type_url")));
    }
    if (inner == nullptr || !r.HasField(m, &f)) continue;
    auto sub = parse_as(*inner, r.GetString(m, &f));
    if (!sub) continue;
    prefix.push_back({&f, -1, inner});
    integer_paths(*sub, prefix, out, depth + 1);
    prefix.pop_back();
  }
}

std::string path_text(const FieldPath& path) {
  std::string out;
  for (const Step& s : path) {
    if (!out.empty()) out += '.';
    out += s.field->name();
    if (s.index >= 0) out += "[" + std::to_string(s.index) + "]";
    if (s.embedded != nullptr) out += "{" + s.embedded->name() + "}";
  }
  return out;
}

void set_integer(pb::Message& m, const pb::FieldDescriptor& f, int index, uint64_t v) {
  const pb::Reflection& r = *m.GetReflection();
  const bool rep = index >= 0;
  switch (f.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      rep ? r.SetRepeatedInt32(&m, &f, index, static_cast<int32_t>(v))
          : r.SetInt32(&m, &f, static_cast<int32_t>(v));
      break;
    case pb::FieldDescriptor::CPPTYPE_INT64:
      rep ? r.SetRepeatedInt64(&m, &f, index, static_cast<int64_t>(v))
          : r.SetInt64(&m, &f, static_cast<int64_t>(v));
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      rep ? r.SetRepeatedUInt32(&m, &f, index, static_cast<uint32_t>(v))
          : r.SetUInt32(&m, &f, static_cast<uint32_t>(v));
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      rep ? r.SetRepeatedUInt64(&m, &f, index, v) : r.SetUInt64(&m, &f, v);
      break;
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      rep ? r.SetRepeatedEnumValue(&m, &f, index, static_cast<int>(v))
          : r.SetEnumValue(&m, &f, static_cast<int>(v));
      break;
    default:
      break;
  }
}

void apply(pb::Message& m, std::span<const Step> path, uint64_t v) {
  const Step& s = path.front();
  const pb::Reflection& r = *m.GetReflection();
  if (path.size() == 1) return set_integer(m, *s.field, s.index, v);
  if (s.embedded != nullptr) {
    auto sub = parse_as(*s.embedded, r.GetString(m, s.field));
    apply(*sub, path.subspan(1), v);
    r.SetString(&m, s.field, sub->SerializeAsString());
    return;
  }
  pb::Message* sub = s.index >= 0 ? r.MutableRepeatedMessage(&m, s.field, s.index)
                                  : r.MutableMessage(&m, s.field);
  apply(*sub, path.subspan(1), v);
}

// The values a field of its width takes: a 32-bit field takes the 32-bit edges (the wider
// values would be the same bits again).
std::vector<uint64_t> values_for(bool wide) {
  std::vector<uint64_t> out;
  for (uint64_t v : kEdges) {
    if (wide || v <= 0xFFFFFFFFull) out.push_back(v);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Files and the records in them. A record is read out of its file, changed, and the file is put
// together again around it.

struct Record {
  std::string name;  // the record kind and where it sits
  const pb::Descriptor* type = nullptr;  // null: fixed-width words
  Bytes bytes;
  // Fixed words: (offset in `bytes`, width, name).
  std::vector<std::tuple<size_t, int, std::string>> words;
  // The whole file with this record's bytes replaced.
  std::function<Bytes(const Bytes&)> rebuild;
  // Or the numbers of JSON texts the record holds (by name), and the record with number i set.
  std::vector<std::string> numbers = {};
  std::function<Bytes(size_t, uint64_t)> set_number = {};
};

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
  for (const auto& [key, value] : fd.schema().metadata()) {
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

void v2_records(const Bytes& file, const std::string& where, std::vector<Record>& out) {
  auto layout = v2_layout(file);
  if (!layout) return;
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
}

// A file that ends in a 16-byte footer (position of a length-prefixed message, two version
// numbers, a magic) with the message at that position: a manifest or a legacy data file.
struct Trailed {
  Bytes file;
  uint64_t position;
};
std::optional<Trailed> trailed(const Bytes& file) {
  if (file.size() < 20) return std::nullopt;
  const uint64_t at = load(file, file.size() - 16, 8);
  if (at + 4 > file.size() - 16) return std::nullopt;
  if (load(file, at, 4) != file.size() - 16 - at - 4) return std::nullopt;
  return Trailed{file, at};
}
Bytes framed(const Bytes& m) { return le(m.size(), 4) + m; }

void trailer_record(const std::shared_ptr<Trailed>& t, const std::string& where,
                    std::vector<Record>& out) {
  Record footer{where + " footer", nullptr, t->file.substr(t->file.size() - 16), {}, nullptr};
  footer.words = {{0, 8, "metadata_position"}, {8, 2, "major_version"}, {10, 2, "minor_version"}};
  footer.rebuild = [t](const Bytes& b) { return t->file.substr(0, t->file.size() - 16) + b; };
  out.push_back(std::move(footer));
}

void manifest_records(const Bytes& file, std::vector<Record>& out) {
  auto found = trailed(file);
  if (!found) return;
  auto t = std::make_shared<Trailed>(std::move(*found));
  const Bytes body = file.substr(t->position + 4, file.size() - 16 - t->position - 4);
  const Bytes tail = file.substr(file.size() - 16);
  auto rebuild_with = [t, tail](const Bytes& manifest) {
    return t->file.substr(0, t->position) + framed(manifest) + tail;
  };
  out.push_back({"manifest", torvo::table::pb::Manifest::descriptor(), body, {}, rebuild_with});
  trailer_record(t, "manifest", out);
  torvo::table::pb::Manifest manifest;
  if (!manifest.ParseFromString(body)) return;
  for (auto [present, section, type] :
       {std::tuple{manifest.has_index_section(), manifest.index_section(),
                   torvo::table::pb::IndexSection::descriptor()},
        std::tuple{manifest.has_transaction_section(), manifest.transaction_section(),
                   torvo::table::pb::Transaction::descriptor()}}) {
    if (!present || section + 4 > t->position) continue;
    const uint64_t len = load(file, section, 4);
    if (section + 4 + len > t->position) continue;
    const bool index = type == torvo::table::pb::IndexSection::descriptor();
    // The changed section goes after the others, the manifest after it pointing at it.
    out.push_back({index ? "manifest index section" : "manifest transaction section", type,
                   file.substr(section + 4, len), {},
                   [t, tail, manifest, index](const Bytes& b) {
                     Bytes head = t->file.substr(0, t->position);
                     torvo::table::pb::Manifest m = manifest;
                     const uint64_t at = head.size();
                     head += framed(b);
                     index ? m.set_index_section(at) : m.set_transaction_section(at);
                     const Bytes body = m.SerializeAsString();
                     Bytes tail2 = tail;
                     store(tail2, 0, 8, head.size());
                     return head + framed(body) + tail2;
                   }});
  }
}

void legacy_records(const Bytes& file, const std::string& where, std::vector<Record>& out) {
  auto found = trailed(file);
  if (!found) return;
  auto t = std::make_shared<Trailed>(std::move(*found));
  const Bytes tail = file.substr(file.size() - 16);
  out.push_back({where + " metadata", torvo::file::pb::Metadata::descriptor(),
                 file.substr(t->position + 4, file.size() - 16 - t->position - 4), {},
                 [t, tail](const Bytes& m) {
                   return t->file.substr(0, t->position) + framed(m) + tail;
                 }});
  trailer_record(t, where, out);
}

// Fixed-width words of a small binary file: its 4-byte words as 32-bit numbers and its 8-byte
// words as 64-bit ones, the first 32 and 16.
void word_records(const Bytes& file, const std::string& where, std::vector<Record>& out) {
  Record r{where, nullptr, file, {}, [](const Bytes& b) { return b; }};
  for (size_t at = 0; at + 4 <= file.size() && at < 32 * 4; at += 4) {
    r.words.emplace_back(at, 4, fmt::format("u32 at {}", at));
  }
  for (size_t at = 0; at + 8 <= file.size() && at < 16 * 8; at += 8) {
    r.words.emplace_back(at, 8, fmt::format("u64 at {}", at));
  }
  out.push_back(std::move(r));
}

std::vector<Record> records_of(const fs::path& file, const std::string& where) {
  std::vector<Record> out;
  const Bytes bytes = read_file(file);
  const std::string ext = file.extension().string();
  if (ext == ".manifest") {
    manifest_records(bytes, out);
  } else if (ext == ".txn") {
    out.push_back({where, torvo::table::pb::Transaction::descriptor(), bytes, {},
                   [](const Bytes& b) { return b; }});
  } else if (ext == ".torvo" || ext == ".idx" || ext == ".lance") {
    if (v2_layout(bytes)) {
      v2_records(bytes, where, out);
    } else {
      legacy_records(bytes, where, out);
    }
  } else if (ext == ".arrow" || ext == ".bin") {
    word_records(bytes, where, out);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The tables.

using torvo::Dataset;
constexpr int kRows = 300;
constexpr int kDim = 8;

arrow::RecordBatch rows(int vector_columns, bool nulls) {
  std::mt19937 rng(98);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  arrow::Int64Builder id, z, b;
  arrow::Int32Builder i;
  arrow::StringBuilder cat, body, word, wide;
  arrow::LargeBinaryBuilder js;
  arrow::ListBuilder tags(std::make_unique<arrow::StringBuilder>());
  for (int r = 0; r < kRows; ++r) {
    (void)id.append(r);
    (void)z.append(r * 3);
    (void)b.append(r % 50);
    nulls && r % 17 == 0 ? (void)i.append_null() : (void)i.append(r % 40);
    (void)cat.append("c" + std::to_string(r % 6));
    std::string text;
    for (int w = 0; w < 1 + r % 5; ++w) text += (w ? " " : "") + ("w" + std::to_string((r + w) % 9));
    (void)body.append(text);
    (void)word.append("ab" + std::to_string(r % 13) + "cd");
    // Values this long go to full-zip pages in the structural versions.
    (void)wide.append(std::string(300 + r % 50, static_cast<char>('a' + r % 26)));
    auto doc = jsonb::encode_json_text("{\"a\": " + std::to_string(r % 7) + "}");
    (void)js.append(std::string_view(reinterpret_cast<const char*>(doc->data()), doc->size()));
    for (int t = 0; t < r % 3; ++t) {
      (void)tags.values_as<arrow::StringBuilder>().append("t" + std::to_string((r + t) % 4));
    }
    (void)tags.append(true);
  }
  std::vector<arrow::Field> fields = {arrow::Field("id", arrow::DataType::int64(), false),
                                      arrow::Field("i", arrow::DataType::int32(), true),
                                      arrow::Field("z", arrow::DataType::int64(), true),
                                      arrow::Field("b", arrow::DataType::int64(), true),
                                      arrow::Field("cat", arrow::DataType::utf8(), true),
                                      arrow::Field("body", arrow::DataType::utf8(), true),
                                      arrow::Field("word", arrow::DataType::utf8(), true),
                                      arrow::Field("js", arrow::DataType::large_binary(), true),
                                      arrow::Field("wide", arrow::DataType::utf8(), true)};
  std::vector<arrow::ArrayRef> columns = {*id.finish(),   *i.finish(),    *z.finish(),
                                          *b.finish(),    *cat.finish(),  *body.finish(),
                                          *word.finish(), *js.finish(),   *wide.finish()};
  auto tag_array = *tags.finish();
  fields.push_back(arrow::Field("tags", tag_array->type(), true));
  columns.push_back(tag_array);
  for (int v = 0; v < vector_columns; ++v) {
    std::vector<float> values;
    for (int r = 0; r < kRows * kDim; ++r) values.push_back(noise(rng));
    auto vectors = *arrow::FixedSizeListArray::make(
        arrow::Field("item", arrow::DataType::float32(), true), kDim,
        arrow::Float32Array::from_values(values));
    fields.push_back(arrow::Field("v" + std::to_string(v), vectors->type(), true));
    columns.push_back(vectors);
  }
  return *arrow::RecordBatch::make(arrow::Schema::make(fields), columns);
}

torvo::Result<std::shared_ptr<Dataset>> scalar_index(std::shared_ptr<Dataset> ds,
                                                     const std::string& column,
                                                     torvo::IndexType type,
                                                     const std::string& params = "{}",
                                                     const std::string& name = "") {
  std::shared_ptr<const torvo::IndexParameters> p;
  if (type == torvo::IndexType::kInverted) {
    auto inverted = std::make_shared<torvo::InvertedIndexParameters>();
    inverted->params_json = params;
    p = inverted;
  } else if (type == torvo::IndexType::kScalar) {
    p = std::make_shared<torvo::ScalarIndexParameters>(torvo::ScalarIndexParams{"json", params});
  } else {
    TRY_ASSIGN(auto builtin, torvo::ScalarIndexParameters::for_builtin(type));
    builtin.params.params = params;
    p = std::make_shared<torvo::ScalarIndexParameters>(builtin);
  }
  torvo::CreateIndexBuilder builder(ds, {column}, type, p);
  builder.name = name.empty() ? column + "_idx" : name;
  TRY(builder.execute());
  return builder.dataset;
}

struct TableShape {
  std::string name;
  std::string version;
  bool stable_row_ids;
  std::vector<std::string> vector_kinds;  // one vector column each
  bool scalar_indexes;
  bool frag_reuse;
};

const std::vector<TableShape>& table_shapes() {
  static const std::vector<TableShape> shapes = {
      {"legacy", "legacy", false, {"IVF_HNSW_FLAT"}, true, false},
      {"v2_0", "2.0", false, {"IVF_FLAT", "IVF_PQ"}, true, true},
      {"v2_1", "2.1", true, {"IVF_SQ", "IVF_HNSW_PQ"}, true, false},
      {"v2_2", "2.2", false, {"IVF_RQ", "IVF_HNSW_SQ"}, true, false},
  };
  return shapes;
}

torvo::Result<void> write_table(const fs::path& dir, const TableShape& shape) {
  torvo::WriteParams params;
  params.mode = torvo::WriteMode::kCreate;
  params.max_rows_per_file = 100;
  params.enable_stable_row_ids = shape.stable_row_ids;
  TRY_ASSIGN(params.data_storage_version, torvo::encoding::parse_file_version(shape.version));
  // Legacy pages keep no validity: nulls only in the newer versions.
  const auto batch = rows(static_cast<int>(shape.vector_kinds.size()), shape.version != "legacy");
  TRY_ASSIGN(auto engine, torvo::Schema::try_from_arrow(*batch.schema()));
  TRY_ASSIGN(auto ds, torvo::InsertBuilder(dir.string())
                          .with_params(params)
                          .insert_stream(query::exec::MemoryStream::make(batch.schema(), {batch}),
                                         std::move(engine)));
  TRY_ASSIGN(auto deleted, torvo::delete_rows(ds, "id % 10 = 3"));
  ds = deleted.new_dataset;
  if (shape.scalar_indexes) {
    TRY_ASSIGN(ds, scalar_index(ds, "i", torvo::IndexType::kBTree));
    TRY_ASSIGN(ds, scalar_index(ds, "cat", torvo::IndexType::kBitmap));
    TRY_ASSIGN(ds, scalar_index(ds, "z", torvo::IndexType::kZoneMap, R"({"rows_per_zone": 16})"));
    TRY_ASSIGN(ds, scalar_index(ds, "b", torvo::IndexType::kBloomFilter,
                                R"({"number_of_items": 32})"));
    TRY_ASSIGN(ds, scalar_index(ds, "tags", torvo::IndexType::kLabelList));
    TRY_ASSIGN(ds, scalar_index(ds, "word", torvo::IndexType::kNGram));
    TRY_ASSIGN(ds, scalar_index(ds, "js", torvo::IndexType::kScalar,
                                R"({"target_index_type": "btree", "path": "$.a"})"));
    TRY_ASSIGN(ds, scalar_index(ds, "body", torvo::IndexType::kInverted,
                                R"({"with_position": true, "stem": false})"));
  }
  for (size_t v = 0; v < shape.vector_kinds.size(); ++v) {
    torvo::testing::VectorIndexSpec vector;
    vector.type = shape.vector_kinds[v];
    vector.num_partitions = 2;
    vector.pq_sub_vectors = 4;
    vector.kmeans_iters = 5;
    const std::string column = "v" + std::to_string(v);
    TRY_ASSIGN(ds, torvo::testing::create_vector_index(ds, column, column + "_idx", vector));
  }
  if (shape.frag_reuse) {
    TRY_ASSIGN(ds, torvo::testing::delete_then_compact_deferring_remap(ds, "id % 10 = 5"));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// The child: every read of the table, one line each.

std::string digest(const arrow::RecordBatch& batch) {
  return fmt::format("{}:{:016x}", batch.num_rows(), std::hash<std::string>{}(batch.to_string()));
}

struct Settings {
  std::map<std::string, std::string> values;
  std::optional<uint64_t> u64(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return std::stoull(it->second);
  }
};

template <class T>
void report(const std::string& op, const torvo::Result<T>& r,
            const std::function<std::string(const T&)>& text) {
  if (r) {
    std::cout << op << "\tok\t" << text(*r) << "\n" << std::flush;
  } else {
    std::string message = r.error().to_string();
    std::replace(message.begin(), message.end(), '\n', ' ');
    std::cout << op << "\terror\t" << message.substr(0, 300) << "\n" << std::flush;
  }
}

const std::vector<std::pair<std::string, std::string>>& filters() {
  static const std::vector<std::pair<std::string, std::string>> f = {
      {"i", "i = 7"},
      {"cat", "cat = 'c3'"},
      {"z", "z > 250 AND z < 600"},
      {"b", "b = 42"},
      {"tags", "array_has_any(tags, ['t1'])"},
      {"word", "contains(word, 'b7c')"},
      {"js", "json_get_int(js, 'a') = 3"},
  };
  return f;
}

// The write, build and optimize parameters a caller gives, each run only when one of its
// settings is set (the reads above are the answers every case compares): an append under the
// write sizes, a vector index build under its training and graph sizes, and a compaction under
// its sizes. Each writes a new version, which the parent removes after the case.
bool any_set(const Settings& settings, std::initializer_list<const char*> names) {
  return std::any_of(names.begin(), names.end(),
                     [&](const char* n) { return settings.values.contains(n); });
}

void write_settings_ops(std::shared_ptr<Dataset> ds, const Settings& settings) {
  if (any_set(settings, {"write_max_rows_per_file", "write_max_rows_per_group",
                         "write_max_bytes_per_file"})) {
    torvo::WriteParams params;
    params.mode = torvo::WriteMode::kAppend;
    if (auto v = settings.u64("write_max_rows_per_file")) params.max_rows_per_file = *v;
    if (auto v = settings.u64("write_max_rows_per_group")) params.max_rows_per_group = *v;
    if (auto v = settings.u64("write_max_bytes_per_file")) params.max_bytes_per_file = *v;
    int vectors = 0;
    for (const auto& f : ds->manifest().schema.fields) vectors += f.name.starts_with("v");
    auto batch = rows(vectors, false).slice(0, 20);
    auto engine = torvo::Schema::try_from_arrow(*batch.schema());
    auto appended =
        engine ? torvo::InsertBuilder(ds).with_params(params).insert_stream(
                     query::exec::MemoryStream::make(batch.schema(), {batch}), *engine)
               : torvo::Result<std::shared_ptr<Dataset>>(torvo::fail(engine.error()));
    report<std::shared_ptr<Dataset>>("append", appended,
                                     [](const auto& d) { return std::to_string(d->version()); });
  }
  const bool has_vector = std::any_of(
      ds->manifest().schema.fields.begin(), ds->manifest().schema.fields.end(),
      [](const torvo::Field& f) { return f.name == "v0"; });
  if (has_vector &&
      any_set(settings, {"ivf_num_partitions", "ivf_target_partition_size", "ivf_max_iters",
                         "ivf_sample_rate", "ivf_shuffle_batches", "pq_num_sub_vectors",
                         "pq_num_bits", "pq_max_iters", "pq_sample_rate", "hnsw_m",
                         "hnsw_ef_construction", "hnsw_max_level"})) {
    torvo::index::IvfBuildParams ivf;
    ivf.num_partitions = settings.u64("ivf_num_partitions").value_or(2);
    ivf.target_partition_size = settings.u64("ivf_target_partition_size");
    if (ivf.target_partition_size) ivf.num_partitions.reset();
    ivf.max_iters = settings.u64("ivf_max_iters").value_or(5);
    if (auto v = settings.u64("ivf_sample_rate")) ivf.sample_rate = *v;
    if (auto v = settings.u64("ivf_shuffle_batches")) ivf.shuffle_partition_batches = *v;
    torvo::index::PQBuildParams pq;
    pq.num_sub_vectors = settings.u64("pq_num_sub_vectors").value_or(4);
    if (auto v = settings.u64("pq_num_bits")) pq.num_bits = *v;
    pq.max_iters = settings.u64("pq_max_iters").value_or(5);
    if (auto v = settings.u64("pq_sample_rate")) pq.sample_rate = *v;
    torvo::index::HnswBuildParams hnsw;
    if (auto v = settings.u64("hnsw_m")) hnsw.m = *v;
    if (auto v = settings.u64("hnsw_ef_construction")) hnsw.ef_construction = *v;
    if (auto v = settings.u64("hnsw_max_level")) {
      hnsw.max_level = static_cast<uint16_t>(std::min<uint64_t>(*v, UINT16_MAX));
    }
    const bool graph = any_set(settings, {"hnsw_m", "hnsw_ef_construction", "hnsw_max_level"});
    auto params = std::make_shared<torvo::VectorIndexParameters>(
        graph ? torvo::VectorIndexParameters::ivf_hnsw_pq(ivf, hnsw, pq, torvo::linalg::DistanceType::kL2)
              : torvo::VectorIndexParameters::ivf_pq(ivf, pq, torvo::linalg::DistanceType::kL2));
    torvo::CreateIndexBuilder builder(ds, {"v0"}, torvo::IndexType::kVector, params);
    builder.name = "sweep_idx";
    report<torvo::table::IndexMetadata>("vector index build", builder.execute(),
                                        [](const auto& m) { return m.name; });
  }
  // Scalar index builds under a size of their parameters (a JSON number, as callers give it).
  const std::tuple<const char*, const char*, torvo::IndexType, const char*> scalar[] = {
      {"zonemap_rows_per_zone", "z", torvo::IndexType::kZoneMap, "rows_per_zone"},
      {"bloom_number_of_items", "b", torvo::IndexType::kBloomFilter, "number_of_items"},
      {"inverted_max_token_length", "body", torvo::IndexType::kInverted, "max_token_length"},
      {"inverted_min_ngram_length", "body", torvo::IndexType::kInverted, "min_ngram_length"},
      {"inverted_max_ngram_length", "body", torvo::IndexType::kInverted, "max_ngram_length"},
      {"inverted_memory_limit", "body", torvo::IndexType::kInverted, "memory_limit"},
      {"inverted_num_workers", "body", torvo::IndexType::kInverted, "num_workers"},
  };
  for (const auto& [name, column, type, key] : scalar) {
    auto v = settings.u64(name);
    if (!v) continue;
    auto built =
        scalar_index(ds, column, type, fmt::format(R"({{"{}": {}}})", key, *v), "sweep_idx");
    report<std::shared_ptr<Dataset>>(std::string("index build ") + name, built,
                                     [](const auto& d) { return std::to_string(d->version()); });
  }
  if (any_set(settings, {"compact_target_rows", "compact_max_rows_per_group",
                         "compact_max_bytes_per_file", "compact_max_concurrent_tasks",
                         "compact_batch_size", "compact_source_fragment_cap"})) {
    torvo::optimize::CompactionSettings compaction;
    if (auto v = settings.u64("compact_target_rows")) compaction.target_rows = *v;
    if (auto v = settings.u64("compact_max_rows_per_group")) compaction.max_rows_per_group = *v;
    compaction.max_bytes_per_file = settings.u64("compact_max_bytes_per_file");
    compaction.max_concurrent_tasks = settings.u64("compact_max_concurrent_tasks");
    compaction.batch_size = settings.u64("compact_batch_size");
    compaction.source_fragment_cap = settings.u64("compact_source_fragment_cap");
    report<torvo::optimize::CompactionCounts>(
        "compact", torvo::optimize::compact_dataset(ds, compaction),
        [](const auto& c) { return std::to_string(c.fragments_written); });
  }
}

int child(const std::string& dir, const Settings& settings) {
  // The stores the process settings shape, made before any table is opened.
  for (const auto& [name, make] :
       {std::pair{"local store", &torvo::io::ObjectStore::local},
        std::pair{"memory store", &torvo::io::ObjectStore::memory}}) {
    auto made = make();
    std::cout << name << "\tok\t" << (made ? made->max_iop_size : 0) << "\n" << std::flush;
  }
  torvo::OpenOptions options;
  if (auto bs = settings.u64("block_size")) {
    torvo::io::ObjectStoreParams params;
    params.block_size = *bs;
    options.store_params = params;
  }
  auto opened = Dataset::open(dir, options);
  report<std::shared_ptr<Dataset>>("open", opened, [](const auto& d) {
    return std::to_string(d->version());
  });
  if (!opened) return 0;
  std::shared_ptr<const Dataset> ds = *opened;
  report<uint64_t>("count", ds->count_rows(), [](uint64_t n) { return std::to_string(n); });
  torvo::ReadOptions read;
  read.with_row_id = true;
  if (auto b = settings.u64("read_batch_size")) read.batch_size = static_cast<uint32_t>(*b);
  report<arrow::RecordBatch>("read", ds->read_all({}, read), digest);
  auto scan_request = [&] {
    torvo::scan::ScanRequest req;
    if (auto v = settings.u64("batch_size")) req.batch_size = static_cast<uint32_t>(*v);
    if (auto v = settings.u64("fragment_readahead")) req.fragment_readahead = *v;
    if (auto v = settings.u64("io_buffer_size")) req.io_buffer_size = *v;
    return req;
  };
  {
    auto req = scan_request();
    req.with_row_address = true;
    if (auto v = settings.u64("limit")) req.limit = *v;
    if (auto v = settings.u64("offset")) req.offset = *v;
    report<arrow::RecordBatch>("scan", torvo::scan::scan_all(ds, req), digest);
  }
  {
    std::vector<uint64_t> offsets = {0, 1, 150, 200};
    if (auto v = settings.u64("take_offset")) offsets = {*v};
    report<arrow::RecordBatch>(
        "take",
        torvo::take::take(ds, offsets, torvo::take::ProjectionSpec::columns({{"id", "id"},
                                                                              {"cat", "cat"}})),
        digest);
  }
  const auto& schema = ds->manifest().schema;
  auto has = [&](const std::string& name) {
    return std::any_of(schema.fields.begin(), schema.fields.end(),
                       [&](const torvo::Field& f) { return f.name == name; });
  };
  for (const auto& [column, filter] : filters()) {
    if (!has(column)) continue;
    auto req = scan_request();
    req.columns = {"id"};
    req.filter = filter;
    report<uint64_t>("count " + filter, torvo::scan::count_rows(ds, filter),
                     [](uint64_t n) { return std::to_string(n); });
    report<arrow::RecordBatch>("filter " + filter, torvo::scan::scan_all(ds, req), digest);
  }
  for (int v = 0; v < 4; ++v) {
    const std::string column = "v" + std::to_string(v);
    if (!has(column)) continue;
    auto req = scan_request();
    req.columns = {"id"};
    std::vector<float> key(kDim, 0.25f);
    auto set = torvo::scan::set_vector_query(req, *ds, column, arrow::Float32Array::from_values(key),
                                             settings.u64("k").value_or(5));
    if (set && req.nearest) {
      req.nearest->minimum_nprobes = settings.u64("nprobes").value_or(2);
      if (auto e = settings.u64("ef")) req.nearest->ef = *e;
      if (auto r = settings.u64("refine_factor")) req.nearest->refine_factor = static_cast<uint32_t>(*r);
    }
    report<arrow::RecordBatch>("search " + column,
                               set ? torvo::scan::scan_all(ds, req)
                                   : torvo::Result<arrow::RecordBatch>(torvo::fail(set.error())),
                               digest);
  }
  if (has("body")) {
    auto req = scan_request();
    req.columns = {"id"};
    auto set = torvo::scan::set_full_text_query(
        req, *ds,
        torvo::index::FullTextSearchQuery{torvo::index::MatchQuery::from_text("w3", "body"), std::nullopt, std::nullopt});
    if (set && settings.u64("k")) req.limit = *settings.u64("k");
    report<arrow::RecordBatch>("full text", set ? torvo::scan::scan_all(ds, req)
                                                : torvo::Result<arrow::RecordBatch>(
                                                      torvo::fail(set.error())),
                               digest);
  }
  {
    // A take by row address: fragment 0's rows, or the one address a setting names, which
    // must be refused unless it names a row of that fragment.
    const auto& first = ds->manifest().fragments->front();
    const uint64_t base = first.id << 32, rows = first.physical_rows.value_or(0);
    std::vector<uint64_t> addrs = {base, base + 5, base + rows / 2};
    // An offset within the first fragment, or past the 32 bits of offsets a whole address.
    std::optional<uint64_t> address = settings.u64("take_address");
    if (address && *address <= 0xFFFFFFFFull) address = base | *address;
    if (address) addrs = {*address};
    auto plan = torvo::take::ProjectionSpec::columns({{"id", "id"}}).into_plan(ds);
    auto taken = plan ? torvo::take::take_rows(torvo::take::TakeRequest::by_row_addrs(
                            ds, addrs, std::make_shared<const torvo::sql::ProjectionPlan>(*plan)))
                      : torvo::Result<arrow::RecordBatch>(torvo::fail(plan.error()));
    if (address && taken && (*address >> 32) == first.id && (*address & 0xFFFFFFFFull) >= rows &&
        taken->num_rows() == 0) {
      std::cout << "take address\twrong\tno rows and no error for an address past the first "
                   "fragment's rows\n";
    } else {
      report<arrow::RecordBatch>("take address", taken, digest);
    }
  }
  auto indices = torvo::commit::load_indices(*ds);
  report<torvo::commit::IndexList>("index list", indices, [](const auto& l) {
    return std::to_string(l->size());
  });
  std::set<std::string> names;
  if (indices) {
    for (const auto& index : **indices) names.insert(index.name);
  }
  for (const auto& name : names) {
    report<std::string>("statistics " + name, torvo::dsindex::index_statistics(ds, name),
                        // Their texts hold figures that vary between runs (the vector
                        // indexes' loaded parts): whether they answer is what counts.
                        [](const std::string&) { return std::string("answered"); });
  }
  report<std::shared_ptr<const torvo::index::FragReuseIndex>>(
      "fragment reuse", torvo::dsindex::get_frag_reuse_index(*ds),
      [](const auto& r) { return r ? std::string("some") : std::string("none"); });
  report<std::optional<torvo::table::pb::Transaction>>(
      "transaction", ds->read_transaction(),
      [](const auto& t) { return t ? std::to_string(t->read_version()) : "none"; });
  // A commit from the version before reads the latest one's transaction to rule out a conflict.
  auto commit = [&]() -> torvo::Result<uint64_t> {
    TRY_ASSIGN(auto before, ds->checkout_version(ds->version() - 1));
    TRY_ASSIGN(auto outcome, torvo::delete_rows(before, "id < 0"));
    return outcome.new_dataset->version();
  };
  report<uint64_t>("commit from the version before", commit(),
                   [](uint64_t v) { return std::to_string(v); });
  write_settings_ops(*opened, settings);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The parent: cases, children, verdicts.

struct Case {
  std::string table;
  fs::path file;                  // relative to the table
  size_t record = 0;              // into records_of(file)
  std::optional<FieldPath> field; // a protocol-buffer field
  std::optional<size_t> word;     // or a fixed word of the record
  std::optional<size_t> number;   // or a number of its JSON texts
  uint64_t value = 0;
  std::vector<std::string> sets;  // child --set arguments
  std::vector<std::string> env;   // NAME=VALUE added to the child's environment
  std::string text;
  std::string kind;               // the record kind or setting, for the sample's spread
};

struct Outcome {
  std::string verdict;  // empty: an answer or an error, as required
  std::map<std::string, std::string> lines;
};

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

// --pids: "<pid>\t<case>" for each child.
std::mutex pids_lock;
std::ofstream pids_out;

// Runs the reads on `dir` in a child process; returns its verdict and its lines.
Outcome run_child(const fs::path& dir, const Case& c, int timeout_seconds) {
  const fs::path out_path = dir.string() + ".out", err_path = dir.string() + ".err";
  std::vector<std::string> args = {self_path(), "--child", dir.string()};
  for (const auto& s : c.sets) {
    args.push_back("--set");
    args.push_back(s);
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.emplace_back("MALLOC_ARENA_MAX=2");
  if (kSanitized) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.emplace_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                     "max_allocation_size_mb=4096:detect_leaks=0");
  }
  for (const auto& e : c.env) env.push_back(e);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    if (!kSanitized) {
      // A read's allocations stay within a few hundred megabytes of tables this small.
      struct rlimit cap {4ull << 30, 4ull << 30};
      setrlimit(RLIMIT_AS, &cap);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (pids_out.is_open()) {
    std::lock_guard g(pids_lock);
    pids_out << pid << '\t' << (c.text.empty() ? c.table + " untouched" : c.text) << '\n'
             << std::flush;
  }
  Outcome o;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  bool hung = false;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      hung = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::ifstream in(out_path);
  for (std::string line; std::getline(in, line);) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos) o.lines[line.substr(0, tab)] = line.substr(tab + 1);
  }
  std::string err = read_file(err_path);
  const bool over = err.find("bad_alloc") != std::string::npos ||
                    err.find("bad_array_new_length") != std::string::npos ||
                    err.find("allocation-size-too-big") != std::string::npos ||
                    err.find("out of memory") != std::string::npos;
  std::string last_op = o.lines.empty() ? "before open" : "after " + std::to_string(o.lines.size()) + " reads";
  if (hung) {
    o.verdict = fmt::format("ran past {} s ({})", timeout_seconds, last_op);
  } else if (WIFSIGNALED(status)) {
    o.verdict = fmt::format("{} signal {} ({})", over ? "allocation beyond the cap:" : "killed by",
                            WTERMSIG(status), last_op);
  } else if (WEXITSTATUS(status) != 0) {
    o.verdict = fmt::format("{}exit {} ({})", over ? "allocation beyond the cap: " : "",
                            WEXITSTATUS(status), last_op);
  }
  if (!o.verdict.empty()) {
    std::string tail = err.substr(err.size() > 400 ? err.size() - 400 : 0);
    std::replace(tail.begin(), tail.end(), '\n', ' ');
    o.verdict += ": " + tail;
  }
  std::error_code ec;
  fs::remove(out_path, ec);
  fs::remove(err_path, ec);
  return o;
}

struct Fixture {
  fs::path root;
  std::map<std::string, std::vector<fs::path>> files;  // per table, relative
  std::map<std::pair<std::string, fs::path>, std::vector<Record>> records;
  std::map<std::string, std::set<fs::path>> every_file;  // per table, relative
  std::map<std::string, std::map<std::string, std::string>> baseline;
};

std::vector<fs::path> table_files(const fs::path& table) {
  std::vector<fs::path> out, txns;
  fs::path latest;
  uint64_t latest_version = 0;
  for (const auto& e : fs::recursive_directory_iterator(table)) {
    if (!e.is_regular_file()) continue;
    const fs::path rel = fs::relative(e.path(), table);
    const std::string ext = rel.extension().string();
    if (ext == ".manifest") {
      // The version a manifest's name gives: only the latest one is read.
      torvo::table::pb::Manifest m;
      auto t = trailed(read_file(e.path()));
      if (!t) continue;
      const Bytes bytes = read_file(e.path());
      if (m.ParseFromString(bytes.substr(t->position + 4, bytes.size() - 20 - t->position)) &&
          m.version() >= latest_version) {
        latest_version = m.version();
        latest = rel;
      }
      continue;
    }
    if (ext == ".txn") {
      // Only the transactions of the latest version are read (by the reads and by a commit
      // from the version before it).
      txns.push_back(rel);
      continue;
    }
    if (ext == ".torvo" || ext == ".idx" || ext == ".lance" || ext == ".arrow" ||
        ext == ".bin") {
      out.push_back(rel);
    }
  }
  for (const fs::path& t : txns) {
    if (std::stoull(t.filename().string()) + 1 >= latest_version) out.push_back(t);
  }
  std::sort(out.begin(), out.end());
  if (!latest.empty()) out.insert(out.begin(), latest);
  return out;
}

Bytes mutated(const Record& r, const Case& c) {
  Bytes bytes = r.bytes;
  if (c.field) {
    auto m = parse_as(*r.type, bytes);
    apply(*m, *c.field, c.value);
    bytes = m->SerializeAsString();
  } else if (c.word) {
    const auto& [at, width, _] = r.words[*c.word];
    store(bytes, at, width, c.value);
  } else if (c.number) {
    bytes = r.set_number(*c.number, c.value);
  }
  return r.rebuild(bytes);
}

void copy_table(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::remove_all(to, ec);
  fs::copy(from, to, fs::copy_options::recursive);
}

std::string kind_of(const std::string& where) {
  std::string k = where;
  // "data/x.torvo column 3" -> "data file column"; keeps the spread by kind, not by file.
  for (const char* word : {" column ", " global buffer "}) {
    auto at = k.find(word);
    if (at != std::string::npos) k = k.substr(0, at + std::strlen(word) - 1);
  }
  return k;
}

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
  // Settings at their edges, on the untouched tables of the oldest and a structural version.
  const std::vector<std::string> numbers = {"0",          "1",          "2147483647",
                                            "2147483648", "4294967295", "4294967296",
                                            "4294967297", "9223372036854775807",
                                            "9223372036854775808", "18446744073709551615"};
  const std::vector<std::string> texts = {"18446744073709551616", "-1", "abc", "", "1e3",
                                          " 7", "\xff\xfe"};
  const std::vector<std::string> env_names = {
      "TORVO_MAX_IOP_SIZE",           "TORVO_IO_THREADS",
      "TORVO_DEFAULT_FRAGMENT_READAHEAD", "TORVO_DEFAULT_IO_BUFFER_SIZE",
      "TORVO_DEFAULT_BATCH_SIZE",     "TORVO_PROCESS_IO_THREADS_LIMIT",
      "TORVO_USE_LITE_SCHEDULER",     "TORVO_READ_CACHE_REPETITION_INDEX",
      "TORVO_FLAT_SEARCH_PERCENT_THRESHOLD", "TORVO_CPU_THREADS",
      "TORVO_IO_CORE_RESERVATION",    "TORVO_SESSION_CACHE_SIZE",
      "TORVO_MEM_POOL_SIZE",          "TORVO_MAX_TEMP_DIRECTORY_SIZE",
      "TORVO_XTR_OVERFETCH",          "TORVO_FTS_FORMAT_VERSION"};
  const std::vector<std::string> caller = {"block_size", "read_batch_size", "batch_size",
                                           "fragment_readahead", "io_buffer_size", "limit",
                                           "offset", "take_offset", "take_address", "k",
                                           "nprobes", "ef",
                                           "refine_factor",
                                           // the write, build and optimize parameters
                                           "write_max_rows_per_file", "write_max_rows_per_group",
                                           "write_max_bytes_per_file", "ivf_num_partitions",
                                           "ivf_target_partition_size", "ivf_max_iters",
                                           "ivf_sample_rate", "ivf_shuffle_batches",
                                           "pq_num_sub_vectors", "pq_num_bits", "pq_max_iters",
                                           "pq_sample_rate", "hnsw_m", "hnsw_ef_construction",
                                           "hnsw_max_level", "compact_target_rows",
                                           "compact_max_rows_per_group",
                                           "compact_max_bytes_per_file",
                                           "compact_max_concurrent_tasks", "compact_batch_size",
                                           "compact_source_fragment_cap",
                                           "zonemap_rows_per_zone", "bloom_number_of_items",
                                           "inverted_max_token_length",
                                           "inverted_min_ngram_length",
                                           "inverted_max_ngram_length", "inverted_memory_limit",
                                           "inverted_num_workers"};
  for (const std::string table : {"legacy", "v2_1"}) {
    for (const auto& name : env_names) {
      std::vector<std::string> values = numbers;
      values.insert(values.end(), texts.begin(), texts.end());
      for (const auto& v : values) {
        Case c;
        c.table = table;
        c.env = {name + "=" + v};
        c.kind = "setting " + name;
        c.text = fmt::format("{} environment {}={}", table, name, nlohmann::json(v).dump(
                                                                      -1, ' ', true,
                                                                      nlohmann::json::error_handler_t::replace));
        out.push_back(std::move(c));
      }
    }
    for (const auto& name : caller) {
      for (const auto& v : numbers) {
        Case c;
        c.table = table;
        c.sets = {name + "=" + v};
        c.kind = "setting " + name;
        c.text = fmt::format("{} setting {}={}", table, name, v);
        out.push_back(std::move(c));
      }
    }
  }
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

int parent(int argc, char** argv) {
  std::optional<size_t> sample_size;
  uint64_t seed = 98;
  int jobs = 4, timeout = kSanitized ? 120 : 30;
  bool list = false;
  std::string only;
  std::optional<fs::path> work, save;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    auto next = [&]() -> std::string {
      if (a + 1 >= argc) {
        std::cerr << "missing value after " << arg << "\n";
        std::exit(2);
      }
      return argv[++a];
    };
    if (arg == "--sample") sample_size = std::stoull(next());
    else if (arg == "--seed") seed = std::stoull(next());
    else if (arg == "--jobs") jobs = std::max(1, std::stoi(next()));
    else if (arg == "--timeout") timeout = std::stoi(next());
    else if (arg == "--list") list = true;
    else if (arg == "--only") only = next();
    else if (arg == "--work") work = next();
    else if (arg == "--save") save = next();
    else if (arg == "--pids") pids_out.open(next());
    else {
      std::cerr << "unknown argument " << arg << "\n";
      return 2;
    }
  }
  Fixture fx;
  char tmpl[] = "/tmp/torvo-boundary-XXXXXX";
  fx.root = work ? *work : fs::path(mkdtemp(tmpl));
  fs::create_directories(fx.root / "tables");
  for (const TableShape& shape : table_shapes()) {
    const fs::path dir = fx.root / "tables" / shape.name;
    if (!fs::exists(dir)) {
      auto written = write_table(dir, shape);
      if (!written) {
        std::cerr << "writing table " << shape.name << ": " << written.error().to_string() << "\n";
        return 2;
      }
    }
    fx.files[shape.name] = table_files(dir);
    for (const fs::path& rel : fx.files[shape.name]) {
      fx.records[{shape.name, rel}] = records_of(dir / rel, rel.string());
    }
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) fx.every_file[shape.name].insert(fs::relative(e.path(), dir));
    }
  }
  fx.root = fx.root / "tables";
  std::vector<Case> cases = all_cases(fx);
  if (!only.empty()) {
    std::erase_if(cases, [&](const Case& c) { return c.text.find(only) == std::string::npos; });
  }
  const size_t total = cases.size();
  if (sample_size) cases = sample(std::move(cases), *sample_size, seed);
  if (list) {
    for (const Case& c : cases) std::cout << c.text << "\n";
    std::cout << cases.size() << " of " << total << " cases\n";
    return 0;
  }
  const fs::path scratch = fx.root.parent_path() / "scratch";
  fs::create_directories(scratch);

  // The untouched tables' answers, and the same after each file is put together again with
  // nothing changed (the rewrite itself must keep the answers).
  int failed = 0;
  for (const TableShape& shape : table_shapes()) {
    Case plain;
    plain.table = shape.name;
    const fs::path copy = scratch / ("identity-" + shape.name);
    copy_table(fx.root / shape.name, copy);
    const Outcome o = run_child(copy, plain, timeout);
    if (!o.verdict.empty() || o.lines.empty() || o.lines.begin()->second.rfind("ok", 0) != 0) {
      std::cout << "case " << shape.name << " untouched: " << o.verdict << "\n";
      return 1;
    }
    for (const auto& [op, line] : o.lines) {
      if (line.rfind("ok", 0) != 0 && line.rfind("error\tNot supported", 0) != 0) {
        std::cout << "case " << shape.name << " untouched: " << op << " " << line << "\n";
        return 1;
      }
    }
    fx.baseline[shape.name] = o.lines;
    copy_table(fx.root / shape.name, copy);
    std::set<std::string> rewritten;
    for (const fs::path& rel : fx.files[shape.name]) {
      // One file of each kind: the kinds share their layouts.
      if (!rewritten.insert(file_kind(rel) + rel.extension().string()).second) continue;
      const auto records = records_of(copy / rel, rel.string());
      Bytes bytes = read_file(copy / rel);
      for (const Record& r : records) {
        if (r.type == nullptr) continue;
        auto m = parse_as(*r.type, r.bytes);
        bytes = r.rebuild(m->SerializeAsString());
        write_file(copy / rel, bytes);
        const Outcome same = run_child(copy, plain, timeout);
        if (same.lines != o.lines) {
          std::cout << "case " << shape.name << " " << r.name
                    << " rewritten unchanged answers differently: the rewrite is wrong\n";
          ++failed;
        }
        copy_table(fx.root / shape.name, copy);
        break;  // one record per file
      }
    }
  }
  if (failed) return 1;

  size_t changed = 0, errors = 0;
  std::vector<std::string> failures;
  std::mutex lock;
  size_t next = 0;
  size_t done = 0;
  // Each worker keeps a copy of one table, puts the changed file back after each case and
  // removes what the case's commit added.
  auto worker = [&](int slot) {
    const fs::path dir = scratch / ("case-" + std::to_string(slot));
    std::string loaded;
    while (true) {
      size_t i;
      {
        std::lock_guard g(lock);
        if (next >= cases.size()) return;
        i = next++;
      }
      const Case& c = cases[i];
      if (loaded != c.table) {
        copy_table(fx.root / c.table, dir);
        loaded = c.table;
      }
      if (c.field || c.word || c.number) {
        write_file(dir / c.file, mutated(fx.records.at({c.table, c.file})[c.record], c));
      }
      const Outcome o = run_child(dir, c, timeout);
      if (save && !o.verdict.empty()) {
        // The failing case's table, for running the reads again by hand.
        std::lock_guard g(lock);
        const fs::path kept = *save / std::to_string(i);
        fs::create_directories(kept.parent_path());
        fs::copy(dir, kept, fs::copy_options::recursive);
        std::cout << "saved " << kept.string() << "\n";
      }
      if (c.field || c.word || c.number)
        fs::copy_file(fx.root / c.table / c.file, dir / c.file,
                      fs::copy_options::overwrite_existing);
      std::vector<fs::path> added;
      for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file() && !fx.every_file[c.table].count(fs::relative(e.path(), dir))) {
          added.push_back(e.path());
        }
      }
      for (const auto& p : added) fs::remove(p);
      std::lock_guard g(lock);
      if (++done % 2000 == 0) std::cerr << done << " cases run\n" << std::flush;
      if (!o.verdict.empty()) {
        failures.push_back("case " + c.text + ": " + o.verdict);
        std::cout << failures.back() << "\n" << std::flush;
        continue;
      }
      const auto& base = fx.baseline[c.table];
      bool any_error = false;
      for (const auto& [op, line] : o.lines) {
        if (line.rfind("wrong", 0) == 0) {
          failures.push_back("case " + c.text + ": " + op + ": " + line.substr(6));
          std::cout << failures.back() << "\n" << std::flush;
          continue;
        }
        if (line.rfind("error", 0) == 0) {
          // A setting's refusals are listed: each must be a configuration error of the call.
          auto was = base.find(op);
          any_error = any_error || was == base.end() || was->second != line;
          if (!c.sets.empty() || !c.env.empty()) {
            if (was == base.end() || was->second != line) {
              std::cout << "refused " << c.text << ": " << op << ": " << line.substr(6, 160)
                        << "\n";
            }
          }
          continue;
        }
        auto it = base.find(op);
        if (it != base.end() && it->second != line && c.env.empty() && c.sets.empty()) {
          std::cout << "changed " << c.text << ": " << op << "\n";
          ++changed;
        }
      }
      errors += any_error;
    }
  };
  std::vector<std::thread> threads;
  for (int j = 0; j < jobs; ++j) threads.emplace_back(worker, j);
  for (auto& t : threads) t.join();
  std::error_code ec;
  if (!work) fs::remove_all(fx.root.parent_path(), ec);
  std::cout << fmt::format(
      "{} cases of {}: {} failed, {} refused by at least one read, {} reads answered "
      "differently\n",
      cases.size(), total, failures.size(), errors, changed);
  return failures.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--child") {
    Settings settings;
    for (int a = 3; a + 1 < argc; a += 2) {
      if (std::string(argv[a]) != "--set") continue;
      const std::string s = argv[a + 1];
      const auto eq = s.find('=');
      settings.values[s.substr(0, eq)] = s.substr(eq + 1);
    }
    return child(argv[2], settings);
  }
  return parent(argc, argv);
}
