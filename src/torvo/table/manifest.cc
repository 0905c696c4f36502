#include "torvo/table/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "torvo/file/datatypes.h"
#include "torvo/table/records.h"

namespace torvo::table {

namespace {

constexpr const char* kLibraryName = "torvo";
constexpr const char* kLibraryVersion = "4.0.0";

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;
};

bool parse_number(std::string_view s, uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool valid_identifiers(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  size_t plus = text.find('+');
  if (plus != text.npos) {
    if (!valid_identifiers(text.substr(plus + 1))) return std::nullopt;
    text = text.substr(0, plus);
  }
  size_t dash = text.find('-');
  if (dash != text.npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre)) return std::nullopt;
    text = text.substr(0, dash);
  }
  size_t d1 = text.find('.');
  if (d1 == text.npos) return std::nullopt;
  size_t d2 = text.find('.', d1 + 1);
  if (d2 == text.npos) return std::nullopt;
  if (!parse_number(text.substr(0, d1), v.major) ||
      !parse_number(text.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(text.substr(d2 + 1), v.patch)) {
    return std::nullopt;
  }
  return v;
}

}  // namespace

WriterVersion WriterVersion::current() {
  auto v = parse_semver(kLibraryVersion);
  // Made for every manifest written: joined as text, without a format string.
  WriterVersion out{kLibraryName,
                    std::to_string(v->major) + '.' + std::to_string(v->minor) + '.' +
                        std::to_string(v->patch),
                    {},
                    {}};
  if (!v->pre.empty()) {
    out.version += "-" + v->pre;
    out.prerelease = v->pre;
  }
  return out;
}

bool WriterVersion::older_than(uint64_t major, uint64_t minor, uint64_t patch) const {
  if (library != kLibraryName) return false;
  auto v = parse_semver(version);
  if (!v) return true;
  if (prerelease) {
    if (!prerelease->empty() && !valid_identifiers(*prerelease)) return true;
    v->pre = *prerelease;
  }
  if (build_metadata && !build_metadata->empty() && !valid_identifiers(*build_metadata)) {
    return true;
  }
  auto a = std::tie(v->major, v->minor, v->patch);
  auto b = std::tie(major, minor, patch);
  if (a != b) return a < b;
  return !v->pre.empty();
}

DataStorageFormat::DataStorageFormat(encoding::TorvoFileVersion v) : file_format("torvo") {
  using encoding::TorvoFileVersion;
  if (v == TorvoFileVersion::kStable) v = TorvoFileVersion::kV2_0;
  if (v == TorvoFileVersion::kNext) v = TorvoFileVersion::kV2_3;
  version = std::string(encoding::to_string(v));
}

Result<encoding::TorvoFileVersion> DataStorageFormat::file_version() const {
  return encoding::parse_file_version(version);
}

Manifest Manifest::create(Schema schema, FragmentList fragments, DataStorageFormat format,
                          std::map<uint32_t, BasePath> base_paths) {
  Manifest m;
  m.schema = std::move(schema);
  m.fragments = std::move(fragments);
  m.fragment_offsets = table::fragment_offsets(*m.fragments);
  m.version = 1;
  m.writer_version = WriterVersion::current();
  m.data_format = std::move(format);
  m.base_paths = std::move(base_paths);
  return m;
}

Manifest Manifest::next_from(const Manifest& previous, Schema schema, FragmentList fragments) {
  Manifest m;
  m.schema = std::move(schema);
  m.fragments = std::move(fragments);
  m.fragment_offsets = table::fragment_offsets(*m.fragments);
  m.version = previous.version + 1;
  m.writer_version = WriterVersion::current();
  m.config = previous.config;
  m.table_metadata = previous.table_metadata;
  m.base_paths = previous.base_paths;
  m.branch = previous.branch;
  m.data_format = previous.data_format;
  m.max_fragment_id = previous.max_fragment_id;
  m.next_row_id = previous.next_row_id;
  return m;
}

Result<Manifest> Manifest::from_pb(const pb::Manifest& message) {
  Manifest m;
  if (message.has_timestamp()) {
    const auto& ts = message.timestamp();
    // Negative times cannot come from a commit; they read as "not recorded".
    if (ts.seconds() >= 0 && ts.nanos() >= 0) {
      m.timestamp_nanos = static_cast<unsigned __int128>(ts.seconds()) * 1000000000u +
                          static_cast<unsigned>(ts.nanos());
    }
  }
  if (message.has_writer_version()) {
    const auto& w = message.writer_version();
    m.writer_version = WriterVersion{w.library(), w.version(), {}, {}};
    if (w.has_prerelease()) m.writer_version->prerelease = w.prerelease();
    if (w.has_build_metadata()) m.writer_version->build_metadata = w.build_metadata();
  }
  auto fragments = std::make_shared<std::vector<Fragment>>();
  fragments->reserve(message.fragments_size());
  for (const auto& f : message.fragments()) {
    TRY_ASSIGN(auto fragment, fragment_from_pb(f));
    fragments->push_back(std::move(fragment));
  }
  m.fragment_offsets = table::fragment_offsets(*fragments);
  if (message.reader_feature_flags() & FEATURE_STABLE_ROW_IDS) {
    for (const auto& f : *fragments) {
      if (!f.row_id_meta) return fail(TorvoError::internal("All fragments must have row ids"));
    }
  }
  if (message.has_data_format()) {
    m.data_format =
        DataStorageFormat(message.data_format().file_format(), message.data_format().version());
  } else {
    TRY_ASSIGN(auto inferred, infer_file_version(*fragments));
    if (!inferred) {
      inferred = (message.writer_feature_flags() & FEATURE_V2_FORMAT)
                     ? encoding::TorvoFileVersion::kV2_0
                     : encoding::TorvoFileVersion::kLegacy;
    }
    m.data_format = DataStorageFormat(*inferred);
  }
  m.fragments = std::move(fragments);
  TRY_ASSIGN(m.schema, file::schema_from_pb(message.fields(), message.schema_metadata()));
  for (const auto& b : message.base_paths()) m.base_paths[b.id()] = base_path_from_pb(b);
  if (!message.tag().empty()) m.tag = message.tag();
  if (!message.transaction_file().empty()) m.transaction_file = message.transaction_file();
  if (message.has_branch()) m.branch = message.branch();
  if (message.has_index_section()) m.index_section = message.index_section();
  if (message.has_transaction_section()) m.transaction_section = message.transaction_section();
  if (message.has_max_fragment_id()) m.max_fragment_id = message.max_fragment_id();
  m.version = message.version();
  m.version_aux_data = message.version_aux_data();
  m.reader_feature_flags = message.reader_feature_flags();
  m.writer_feature_flags = message.writer_feature_flags();
  m.next_row_id = message.next_row_id();
  m.config.insert(message.config().begin(), message.config().end());
  m.table_metadata.insert(message.table_metadata().begin(), message.table_metadata().end());
  return m;
}

pb::Manifest Manifest::to_pb() const {
  pb::Manifest out;
  if (timestamp_nanos != 0) {
    auto* ts = out.mutable_timestamp();
    ts->set_seconds(static_cast<int64_t>(timestamp_nanos / 1000000000u));
    ts->set_nanos(static_cast<int32_t>(timestamp_nanos % 1000000000u));
  }
  file::fields_to_pb(schema.fields, *out.mutable_fields());
  for (const auto& [key, value] : schema.metadata) (*out.mutable_schema_metadata())[key] = value;
  for (const auto& f : *fragments) *out.add_fragments() = fragment_to_pb(f);
  if (writer_version) {
    auto* w = out.mutable_writer_version();
    w->set_library(writer_version->library);
    w->set_version(writer_version->version);
    if (writer_version->prerelease) w->set_prerelease(*writer_version->prerelease);
    if (writer_version->build_metadata) w->set_build_metadata(*writer_version->build_metadata);
  }
  out.mutable_data_format()->set_file_format(data_format.file_format);
  out.mutable_data_format()->set_version(data_format.version);
  if (tag) out.set_tag(*tag);
  if (transaction_file) out.set_transaction_file(*transaction_file);
  if (branch) out.set_branch(*branch);
  for (const auto& [id, base] : base_paths) *out.add_base_paths() = base_path_to_pb(base);
  out.set_version(version);
  out.set_version_aux_data(version_aux_data);
  if (index_section) out.set_index_section(*index_section);
  if (transaction_section) out.set_transaction_section(*transaction_section);
  out.set_reader_feature_flags(reader_feature_flags);
  out.set_writer_feature_flags(writer_feature_flags);
  if (max_fragment_id) out.set_max_fragment_id(*max_fragment_id);
  out.set_next_row_id(next_row_id);
  out.mutable_config()->insert(config.begin(), config.end());
  out.mutable_table_metadata()->insert(table_metadata.begin(), table_metadata.end());
  return out;
}

Result<void> Manifest::apply_feature_flags(bool stable_row_ids, bool skip_transaction_file) {
  uint64_t reader = 0, writer = 0;
  const auto& frags = *fragments;
  if (std::any_of(frags.begin(), frags.end(), [](const Fragment& f) { return f.deletion_file; })) {
    reader |= FEATURE_DELETION_FILES;
    writer |= FEATURE_DELETION_FILES;
  }
  bool any_row_ids =
      std::any_of(frags.begin(), frags.end(), [](const Fragment& f) { return f.row_id_meta; });
  if (any_row_ids || stable_row_ids) {
    if (!std::all_of(frags.begin(), frags.end(),
                     [](const Fragment& f) { return f.row_id_meta.has_value(); })) {
      return fail(TorvoError::invalid_input("All fragments must have row ids"));
    }
    reader |= FEATURE_STABLE_ROW_IDS;
    writer |= FEATURE_STABLE_ROW_IDS;
  }
  if (!config.empty()) writer |= FEATURE_TABLE_CONFIG;
  if (!base_paths.empty()) {
    reader |= FEATURE_BASE_PATHS;
    writer |= FEATURE_BASE_PATHS;
  }
  if (skip_transaction_file) writer |= FEATURE_NO_TRANSACTION_FILES;
  reader_feature_flags = reader;
  writer_feature_flags = writer;
  return {};
}

Result<void> Manifest::update_max_fragment_id() {
  if (fragments->empty()) return {};
  uint64_t largest = 0;
  for (const auto& f : *fragments) largest = std::max(largest, f.id);
  if (largest > UINT32_MAX) {
    return fail(TorvoError::invalid_input(
        fmt::format("fragment id {} does not fit the manifest's 32-bit max_fragment_id", largest)));
  }
  if (!max_fragment_id || *max_fragment_id < largest) {
    max_fragment_id = static_cast<uint32_t>(largest);
  }
  return {};
}

uint64_t Manifest::deep_size_within(DeepSizeContext& ctx) const {
  uint64_t n = 0;
  for (const auto& f : schema.fields) n += f.deep_size();
  for (const auto& [k, v] : schema.metadata) n += k.capacity() + v.capacity() + 64;
  if (fragments && ctx.first_visit(fragments.get())) {
    n += sizeof(std::vector<Fragment>) + fragments->capacity() * sizeof(Fragment);
    for (const auto& f : *fragments) {
      n += f.files.capacity() * sizeof(DataFile);
      for (const auto& file : f.files) {
        n += file.path.capacity() + (file.fields.capacity() + file.column_indices.capacity()) * 4 +
             sizeof(io::CachedFileSize);
      }
      for (const auto* meta :
           {&f.row_id_meta, &f.created_at_version_meta, &f.last_updated_at_version_meta}) {
        if (*meta) {
          if (auto* s = std::get_if<std::string>(&(*meta)->value)) n += s->capacity();
        }
      }
    }
  }
  n += fragment_offsets.capacity() * sizeof(uint64_t);
  for (const auto* m : {&config, &table_metadata}) {
    for (const auto& [k, v] : *m) n += k.capacity() + v.capacity() + 64;
  }
  for (const auto& [id, b] : base_paths) n += b.path.capacity() + 64;
  return n;
}

bool can_read_manifest(uint64_t flags) { return flags <= KNOWN_FEATURE_MASK; }
bool can_write_manifest(uint64_t flags) { return flags <= KNOWN_FEATURE_MASK; }

Result<void> check_reader_flags(const Manifest& m) {
  if (can_read_manifest(m.reader_feature_flags)) return {};
  return fail(TorvoError::not_supported(fmt::format(
      "This dataset cannot be read by this version of Torvo. Please upgrade Torvo to read this "
      "dataset.\n Flags: {}",
      m.reader_feature_flags)));
}

Result<void> check_writer_flags(const Manifest& m) {
  if (can_write_manifest(m.writer_feature_flags)) return {};
  return fail(TorvoError::not_supported(fmt::format(
      "This dataset cannot be written by this version of Torvo. Please upgrade Torvo to write to "
      "this dataset.\n Flags: {}",
      m.writer_feature_flags)));
}

}  // namespace torvo::table
