// Files and the records in them: manifests (with their index and transaction sections),
// transaction files, legacy data files' metadata and footers, and the fixed words of small
// binary files (deletion files). Which files of a table are looked at, and a record changed.
#include <fmt/format.h>

#include "torvo/dataset/difftest/boundary.h"
#include "torvo/file/proto/file.pb.h"
#include "torvo/table/proto/table.pb.h"

namespace boundary {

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

namespace {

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

}  // namespace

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
    if (!v2_records(bytes, where, out)) legacy_records(bytes, where, out);
  } else if (ext == ".arrow" || ext == ".bin") {
    word_records(bytes, where, out);
  }
  return out;
}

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
    c.absent ? drop(*m, *c.field) : apply(*m, *c.field, c.value);
    bytes = m->SerializeAsString();
  } else if (c.word) {
    const auto& [at, width, _] = r.words[*c.word];
    store(bytes, at, width, c.value);
  } else if (c.number) {
    bytes = r.set_number(*c.number, c.value);
  }
  return r.rebuild(bytes);
}

}  // namespace boundary
