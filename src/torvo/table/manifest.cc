/*
 * Builds manifests, converts them to and from their stored protobuf message, and derives their
 * feature flags, largest fragment id and memory weight. Stored bytes are read either from the
 * parsed message or straight from the wire through WireManifest; both end in the template
 * manifest_from, which holds the shared checks. The wire road gives up with nullopt on anything it
 * does not take. New versions start in create or next_from, after which apply_feature_flags and
 * update_max_fragment_id fill in what depends on the final contents, and to_pb writes the result.
 * The version parser at the top serves WriterVersion.
 */
#include "torvo/table/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "torvo/encoding/proto/wire.h"
#include "torvo/file/datatypes.h"
#include "torvo/table/records.h"

namespace torvo::table {

namespace {

// Written into each new manifest and compared by older_than. A changed name would make older_than
// answer false for manifests recorded under the old one.
constexpr const char* kLibraryName = "torvo";
// Must stay text that parse_semver accepts, because WriterVersion::current uses the parsed result
// without testing it.
constexpr const char* kLibraryVersion = "4.0.0";

// A version split into its ordered parts. Build metadata is checked while parsing but not kept,
// since it takes no part in ordering.
struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;
};

// Takes plain decimal digits filling the whole of s. "0" passes and "01" does not; a sign,
// trailing text or a value past 64 bits fails too, as from_chars reports an error or stops before
// the end.
bool parse_number(std::string_view s, uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Checks a dot-separated list of non-empty parts made of letters, digits and hyphens. "rc.1"
// passes, while "", "a..b" and "a." fail because one part is empty.
bool valid_identifiers(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      // isalnum is undefined for negative values other than EOF, which a plain char above 127 can
      // become, hence the cast.
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// A numeric pre-release identifier may not start with 0 (build metadata may: it is not ordered).
bool has_zero_led_number(std::string_view dotted) {
  // "rc.01" gives true; "0" is a single digit and "01a" holds a letter, so neither counts. Taking
  // a missing dot as the end of the text puts start past the size, which ends the loop after the
  // last part.
  size_t start = 0;
  while (start <= dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string_view::npos) dot = dotted.size();
    std::string_view part = dotted.substr(start, dot - start);
    if (part.size() > 1 && part[0] == '0' &&
        part.find_first_not_of("0123456789") == std::string_view::npos) {
      return true;
    }
    start = dot + 1;
  }
  return false;
}

// Peels the text from the right: "1.2.3-rc.1+b-7" loses "b-7", then gives "rc.1" as pre, then 1, 2
// and 3. The plus must be handled before the dash, or a hyphen inside the build metadata of
// "1.2.3+b-7" would be taken for the start of a pre-release.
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
    if (!valid_identifiers(v.pre) || has_zero_led_number(v.pre)) return std::nullopt;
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
  // A pre-release is recorded twice, inside the version text and as its own part. With "beta.1"
  // the text would end in "-beta.1" and prerelease would hold "beta.1"; without one, prerelease
  // stays unset rather than empty, since older_than takes an empty recorded part as unreadable.
  if (!v->pre.empty()) {
    out.version += "-" + v->pre;
    out.prerelease = v->pre;
  }
  return out;
}

bool WriterVersion::older_than(uint64_t major, uint64_t minor, uint64_t patch) const {
  // Another library's version numbers cannot be compared with ours, so the answer is false
  // whatever they are.
  if (library != kLibraryName) return false;
  // The version text may hold its own pre-release and build parts; a recorded part, when there,
  // is read on its own and stands for the text's. A part that is there but does not read as one
  // (empty, say) means what that writer recorded is not trusted.
  auto v = parse_semver(version);
  if (!v) return true;
  if (prerelease) {
    if (!valid_identifiers(*prerelease) || has_zero_led_number(*prerelease)) return true;
    v->pre = *prerelease;
  }
  if (build_metadata && !valid_identifiers(*build_metadata)) return true;
  auto a = std::tie(v->major, v->minor, v->patch);
  auto b = std::tie(major, minor, patch);
  if (a != b) return a < b;
  // With equal numbers a pre-release comes before its release: "4.0.0-beta.1" is older than 4.0.0,
  // while "4.0.0" is not. Build metadata has no say in the order.
  return !v->pre.empty();
}

// kStable and kNext are resolved to concrete versions before the text is made, so a stored
// manifest names a fixed format and keeps its meaning if the aliases later point elsewhere.
DataStorageFormat::DataStorageFormat(encoding::TorvoFileVersion v) : file_format("torvo") {
  using encoding::TorvoFileVersion;
  if (v == TorvoFileVersion::kStable) v = TorvoFileVersion::kV2_0;
  if (v == TorvoFileVersion::kNext) v = TorvoFileVersion::kV2_3;
  version = std::string(encoding::to_string(v));
}

Result<encoding::TorvoFileVersion> DataStorageFormat::file_version() const {
  return encoding::parse_file_version(version);
}

// Starts a table at version 1. The fragments pointer must not be null, as it is dereferenced for
// the offsets. Feature flags are left at zero and max_fragment_id unset until apply_feature_flags
// and update_max_fragment_id are called.
Manifest Manifest::create(Schema schema, FragmentList fragments, DataStorageFormat format,
                          std::map<uint32_t, BasePath> base_paths) {
  Manifest m;
  m.schema = std::move(schema);
  m.fragments = std::move(fragments);
  // The offsets are derived from the list and must be rebuilt whenever it is replaced. The
  // namespace is spelled out because the member of the same name hides the function.
  m.fragment_offsets = table::fragment_offsets(*m.fragments);
  m.version = 1;
  m.writer_version = WriterVersion::current();
  m.data_format = std::move(format);
  m.base_paths = std::move(base_paths);
  return m;
}

// Carries over what belongs to the table across versions: config, metadata, base paths, branch,
// format and id counters. What describes a single version (commit time, tag, index and transaction
// positions, transaction file, feature flags) stays at its default, so the caller must set it
// anew.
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
  // Kept even if the new list lacks the fragment with that id; update_max_fragment_id raises it
  // from here and does not lower it.
  m.max_fragment_id = previous.max_fragment_id;
  m.next_row_id = previous.next_row_id;
  return m;
}

namespace {

Result<Fragment> fragment_of(const pb::DataFragment& message) { return fragment_from_pb(message); }
BasePath base_path_of(const pb::BasePath& message) { return base_path_from_pb(message); }
// This overload has to stand above manifest_from. BasePath is not declared in this unnamed
// namespace, so argument-dependent lookup would not find an overload placed after the template.
// The overloads for the Wire types can follow it, because those types live here.
const BasePath& base_path_of(const BasePath& base) { return base; }  // read with the wire form
Result<Schema> schema_of(const pb::Manifest& message) {
  return file::schema_from_pb(message.fields(), message.schema_metadata());
}

// Gives nanoseconds since 1970, with 0 for "not recorded": 1 second and 500000000 nanos give
// 1500000000. The seconds are widened before the multiplication because the largest int64 times a
// thousand million is far past 64 bits.
template <class StoredManifest>
unsigned __int128 timestamp_of(const StoredManifest& message) {
  if (!message.has_timestamp()) return 0;
  const auto& ts = message.timestamp();
  // Negative times cannot come from a commit (a commit time before 1970 is refused before any
  // byte is written, and times are kept unsigned throughout); a stored one reads as "not
  // recorded", which cleanup and version listings already take as a time they cannot use.
  if (ts.seconds() < 0 || ts.nanos() < 0) return 0;
  return static_cast<unsigned __int128>(ts.seconds()) * 1000000000u +
         static_cast<unsigned>(ts.nanos());
}

// A manifest from its message or from its wire form read apart (a type with the message's
// accessors), so both roads give the same manifest.
template <class StoredManifest>
Result<Manifest> manifest_from(const StoredManifest& message) {
  Manifest m;
  m.timestamp_nanos = timestamp_of(message);
  if (message.has_writer_version()) {
    const auto& w = message.writer_version();
    m.writer_version = WriterVersion{std::string(w.library()), std::string(w.version()), {}, {}};
    // Presence is copied apart from the text: a part recorded as empty stays present, and
    // older_than treats that differently from an absent one.
    if (w.has_prerelease()) m.writer_version->prerelease = w.prerelease();
    if (w.has_build_metadata()) m.writer_version->build_metadata = w.build_metadata();
  }
  auto fragments = std::make_shared<std::vector<Fragment>>();
  fragments->reserve(message.fragments_size());
  for (const auto& f : message.fragments()) {
    TRY_ASSIGN(auto fragment, fragment_of(f));
    // Row addresses, index fragment sets and deletion masks hold a fragment id in 32 bits: a
    // stored id past them would read as another fragment's. No writer makes one (the manifest's
    // largest id is 32-bit too), so it is damage.
    if (fragment.id > UINT32_MAX) {
      return fail(TorvoError::invalid_input(fmt::format(
          "fragment id {} does not fit the 32-bit fragment ids of row addresses", fragment.id)));
    }
    fragments->push_back(std::move(fragment));
  }
  // Rows that add up past 2^64 - 1 are a damaged record, refused here: no table holds that
  // many, and the offsets below, and every count over them, would wrap.
  TRY(check_rows_total(*fragments));
  m.fragment_offsets = table::fragment_offsets(*fragments);
  // Only the reader flag is consulted. Readers of a table with stable row ids rely on each
  // fragment having them, so one fragment without them refuses the whole manifest.
  if (message.reader_feature_flags() & FEATURE_STABLE_ROW_IDS) {
    for (const auto& f : *fragments) {
      if (!f.row_id_meta) return fail(TorvoError::internal("All fragments must have row ids"));
    }
  }
  if (message.has_data_format()) {
    m.data_format = DataStorageFormat(std::string(message.data_format().file_format()),
                                      std::string(message.data_format().version()));
  } else {
    // Reached only when no format was recorded, which to_pb does not produce. The fragments' files
    // are asked first; if they settle nothing, for instance when there are none, the writer flag
    // chooses between 2.0 and the legacy format.
    TRY_ASSIGN(auto inferred, infer_file_version(*fragments));
    if (!inferred) {
      inferred = (message.writer_feature_flags() & FEATURE_V2_FORMAT)
                     ? encoding::TorvoFileVersion::kV2_0
                     : encoding::TorvoFileVersion::kLegacy;
    }
    m.data_format = DataStorageFormat(*inferred);
  }
  // The local pointer is null after this move, so the checks, the offsets and the format inference
  // that read *fragments must come before it.
  m.fragments = std::move(fragments);
  TRY_ASSIGN(m.schema, schema_of(message));
  for (const auto& b : message.base_paths()) {
    BasePath base = base_path_of(b);
    // The id is read before base is moved from. If two entries share an id, the later one replaces
    // the earlier.
    const uint32_t id = base.id;
    m.base_paths[id] = std::move(base);
  }
  // Tag and transaction file are read without a presence test, so empty text stands for absent.
  // The branch has presence, and an empty one is kept as set.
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
  for (const auto& [key, value] : message.config()) m.config.emplace(key, value);
  for (const auto& [key, value] : message.table_metadata()) m.table_metadata.emplace(key, value);
  return m;
}

// ---- the wire form of a manifest ----

using encoding::Wire;

struct WireTimestamp {
  int64_t seconds_ = 0;
  int32_t nanos_ = 0;
  int64_t seconds() const { return seconds_; }
  int32_t nanos() const { return nanos_; }
};

// The views own no text. They must not outlive the bytes being read; manifest_from copies them
// into strings before from_wire returns.
struct WireWriterVersion {
  std::string_view library_, version_, prerelease_, build_metadata_;
  bool has_prerelease_ = false, has_build_metadata_ = false;
  std::string_view library() const { return library_; }
  std::string_view version() const { return version_; }
  bool has_prerelease() const { return has_prerelease_; }
  std::string_view prerelease() const { return prerelease_; }
  bool has_build_metadata() const { return has_build_metadata_; }
  std::string_view build_metadata() const { return build_metadata_; }
};

struct WireFormat {
  std::string_view file_format_, version_;
  std::string_view file_format() const { return file_format_; }
  std::string_view version() const { return version_; }
};

// A fragment entry, converted on the conversion's turn.
struct WireFragmentEntry {
  std::span<const uint8_t> bytes;
};

// Offers the accessors manifest_from calls, under the names the protobuf message uses, so a new
// field read there needs an accessor here and a case in read(). Schema fields and fragments stay
// as undecoded spans, which is what keeps stamp_from_wire cheap.
struct WireManifest {
  std::vector<std::span<const uint8_t>> fields_;
  encoding::Entries schema_metadata_, config_, table_metadata_;
  std::vector<WireFragmentEntry> fragments_;
  std::vector<BasePath> base_paths_;
  WireTimestamp timestamp_;
  WireWriterVersion writer_version_;
  WireFormat data_format_;
  std::string_view tag_, transaction_file_, branch_;
  uint64_t version_ = 0, version_aux_data_ = 0, index_section_ = 0, reader_feature_flags_ = 0,
           writer_feature_flags_ = 0, next_row_id_ = 0, transaction_section_ = 0;
  uint32_t max_fragment_id_ = 0;
  bool has_timestamp_ = false, has_writer_version_ = false, has_data_format_ = false,
       has_branch_ = false, has_index_section_ = false, has_transaction_section_ = false,
       has_max_fragment_id_ = false;

  bool has_timestamp() const { return has_timestamp_; }
  const WireTimestamp& timestamp() const { return timestamp_; }
  bool has_writer_version() const { return has_writer_version_; }
  const WireWriterVersion& writer_version() const { return writer_version_; }
  size_t fragments_size() const { return fragments_.size(); }
  const std::vector<WireFragmentEntry>& fragments() const { return fragments_; }
  uint64_t reader_feature_flags() const { return reader_feature_flags_; }
  uint64_t writer_feature_flags() const { return writer_feature_flags_; }
  bool has_data_format() const { return has_data_format_; }
  const WireFormat& data_format() const { return data_format_; }
  const std::vector<BasePath>& base_paths() const { return base_paths_; }
  std::string_view tag() const { return tag_; }
  std::string_view transaction_file() const { return transaction_file_; }
  bool has_branch() const { return has_branch_; }
  std::string_view branch() const { return branch_; }
  bool has_index_section() const { return has_index_section_; }
  uint64_t index_section() const { return index_section_; }
  bool has_transaction_section() const { return has_transaction_section_; }
  uint64_t transaction_section() const { return transaction_section_; }
  bool has_max_fragment_id() const { return has_max_fragment_id_; }
  uint32_t max_fragment_id() const { return max_fragment_id_; }
  uint64_t version() const { return version_; }
  uint64_t version_aux_data() const { return version_aux_data_; }
  uint64_t next_row_id() const { return next_row_id_; }
  const encoding::Entries& config() const { return config_; }
  const encoding::Entries& table_metadata() const { return table_metadata_; }

  // Fills the members from the bytes and returns false at the first thing outside the plain form.
  // The members may then be half filled, so the object has to be dropped after a failure.
  bool read(std::span<const uint8_t> bytes) {
    using namespace encoding;
    return fields_once(
        bytes,
        [&](uint32_t field, uint32_t type, Wire& w) {
          std::span<const uint8_t> message;
          switch (field) {
            case 1:
              return message_field(w, type, fields_.emplace_back());
            case 2:
              return message_field(w, type, fragments_.emplace_back().bytes);
            case 3:
              return uint_field(w, type, version_);
            case 4:
              return uint_field(w, type, version_aux_data_);
            case 5:
              return map_entry(w, type, schema_metadata_, false);
            case 6:
              has_index_section_ = true;
              return uint_field(w, type, index_section_);
            case 7:
              // Presence is noted before the value is read. This does no harm on a bad value,
              // because the failure discards the whole object.
              has_timestamp_ = true;
              return message_field(w, type, message) &&
                     fields_once(message, [&](uint32_t f, uint32_t t, Wire& in) {
                       // seconds up to the largest int64 (a negative one goes to the parse)
                       uint64_t s = 0;
                       if (f == 2) return int32_field(in, t, timestamp_.nanos_);
                       if (f != 1 || !small_varint(in, t, INT64_MAX, s)) return false;
                       timestamp_.seconds_ = static_cast<int64_t>(s);
                       return true;
                     });
            case 8:
              return ascii_field(w, type, tag_);
            case 9:
              return uint_field(w, type, reader_feature_flags_);
            case 10:
              return uint_field(w, type, writer_feature_flags_);
            case 11:
              has_max_fragment_id_ = true;
              return uint_field(w, type, max_fragment_id_);
            case 12:
              return ascii_field(w, type, transaction_file_);
            case 13: {
              has_writer_version_ = true;
              auto& v = writer_version_;
              return message_field(w, type, message) &&
                     fields_once(message, [&](uint32_t f, uint32_t t, Wire& in) {
                       switch (f) {
                         case 1:
                           return ascii_field(in, t, v.library_);
                         case 2:
                           return ascii_field(in, t, v.version_);
                         case 3:
                           v.has_prerelease_ = true;
                           return ascii_field(in, t, v.prerelease_);
                         case 4:
                           v.has_build_metadata_ = true;
                           return ascii_field(in, t, v.build_metadata_);
                         default:
                           return false;
                       }
                     });
            }
            case 14:
              return uint_field(w, type, next_row_id_);
            case 15:
              has_data_format_ = true;
              return message_field(w, type, message) &&
                     fields_once(message, [&](uint32_t f, uint32_t t, Wire& in) {
                       if (f == 1) return ascii_field(in, t, data_format_.file_format_);
                       return f == 2 && ascii_field(in, t, data_format_.version_);
                     });
            case 16:
              return map_entry(w, type, config_, true);
            case 18: {
              // Base paths are decoded at once, unlike fragments, so a malformed one also makes
              // stamp_from_wire give up.
              std::optional<BasePath> base;
              if (!message_field(w, type, message) || !(base = base_path_from_wire(message))) {
                return false;
              }
              base_paths_.push_back(std::move(*base));
              return true;
            }
            case 19:
              return map_entry(w, type, table_metadata_, true);
            case 20:
              has_branch_ = true;
              return ascii_field(w, type, branch_);
            case 21:
              has_transaction_section_ = true;
              return uint_field(w, type, transaction_section_);
            // An unknown field fails the read instead of being skipped, so bytes holding something
            // this switch does not handle go to the full parse. A field added to the message needs
            // its own case to keep the fast road.
            default:
              return false;
          }
        },
        uint64_t{1} << 1 | uint64_t{1} << 2 | uint64_t{1} << 5 | uint64_t{1} << 16 |
            uint64_t{1} << 18 | uint64_t{1} << 19);
  }
};

// Any failure on the wire road hands the bytes to the parse, which gives the error it gives.
Result<Fragment> fragment_of(const WireFragmentEntry& entry) {
  // The error text does not reach a caller: from_wire turns every failure of manifest_from into
  // nullopt.
  auto fragment = fragment_from_wire(entry.bytes);
  if (!fragment) return fail(TorvoError::internal("not the plain form"));
  return std::move(*fragment);
}

Result<Schema> schema_of(const WireManifest& message) {
  auto schema = file::schema_from_wire(message.fields_, message.schema_metadata_);
  if (!schema) return fail(TorvoError::internal("not the plain form"));
  return std::move(*schema);
}

}  // namespace

Result<Manifest> Manifest::from_pb(const pb::Manifest& message) { return manifest_from(message); }

std::optional<Manifest> Manifest::from_wire(std::span<const uint8_t> bytes) {
  // A protobuf message is limited to 2 GiB, so larger input is left for the parse to judge.
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  WireManifest stored;
  if (!stored.read(bytes)) return std::nullopt;
  auto manifest = manifest_from(stored);
  // Covers refusals by the shared checks too, such as a fragment id past 32 bits. The caller's
  // parse then meets the same check in from_pb and reports the proper error.
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

// Walks the top-level fields of the whole message but does not run manifest_from. A stamp can
// therefore come back for a manifest that from_wire refuses over a damaged fragment or schema.
std::optional<Manifest::Stamp> Manifest::stamp_from_wire(std::span<const uint8_t> bytes) {
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  WireManifest stored;
  if (!stored.read(bytes)) return std::nullopt;
  return Stamp{stored.version(), timestamp_of(stored)};
}

pb::Manifest Manifest::to_pb() const {
  pb::Manifest out;
  to_pb(out);
  return out;
}

void Manifest::to_pb(pb::Manifest& out) const {
  // Zero means no recorded time, so the field is left out, and timestamp_of reads its absence back
  // as zero.
  if (timestamp_nanos != 0) {
    auto* ts = out.mutable_timestamp();
    // A stored time past the last second a timestamp holds (a damaged record's seconds near
    // 2^63 with nanoseconds past a second) is written back as that last moment, not wrapped
    // into a negative time.
    const auto seconds = timestamp_nanos / 1000000000u;
    if (seconds > static_cast<unsigned __int128>(INT64_MAX)) {
      ts->set_seconds(INT64_MAX);
      ts->set_nanos(999999999);
    } else {
      ts->set_seconds(static_cast<int64_t>(seconds));
      ts->set_nanos(static_cast<int32_t>(timestamp_nanos % 1000000000u));
    }
  }
  file::fields_to_pb(schema.fields, *out.mutable_fields());
  for (const auto& [key, value] : schema.metadata) (*out.mutable_schema_metadata())[key] = value;
  // List order is kept, since the offsets follow it. The offsets themselves are not stored;
  // manifest_from computes them again.
  for (const auto& f : *fragments) fragment_to_pb(f, *out.add_fragments());
  if (writer_version) {
    auto* w = out.mutable_writer_version();
    w->set_library(writer_version->library);
    w->set_version(writer_version->version);
    if (writer_version->prerelease) w->set_prerelease(*writer_version->prerelease);
    if (writer_version->build_metadata) w->set_build_metadata(*writer_version->build_metadata);
  }
  // Written unconditionally, so a reader of this message has no need to infer the format from
  // files or flags.
  out.mutable_data_format()->set_file_format(data_format.file_format);
  out.mutable_data_format()->set_version(data_format.version);
  if (tag) out.set_tag(*tag);
  if (transaction_file) out.set_transaction_file(*transaction_file);
  if (branch) out.set_branch(*branch);
  // The map key is not written separately. The id inside each BasePath must equal its key, because
  // reading files the entry under base.id.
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
}

// Works out both flag sets from the current contents and replaces the old ones, so call it once
// fragments, config and base paths are final. One deletion file and a non-empty config give reader
// 1 and writer 1 | 8 = 9. On failure the old flags stay, as the members are assigned last.
Result<void> Manifest::apply_feature_flags(bool stable_row_ids, bool skip_transaction_file) {
  uint64_t reader = 0, writer = 0;
  const auto& frags = *fragments;
  if (std::any_of(frags.begin(), frags.end(), [](const Fragment& f) { return f.deletion_file; })) {
    reader |= FEATURE_DELETION_FILES;
    writer |= FEATURE_DELETION_FILES;
  }
  bool any_row_ids =
      std::any_of(frags.begin(), frags.end(), [](const Fragment& f) { return f.row_id_meta; });
  // Row ids are all or nothing: one fragment with them, or the caller's request, demands them of
  // the rest. An empty list meets the demand, so a new empty table can still be marked as using
  // stable row ids.
  if (any_row_ids || stable_row_ids) {
    if (!std::all_of(frags.begin(), frags.end(),
                     [](const Fragment& f) { return f.row_id_meta.has_value(); })) {
      return fail(TorvoError::invalid_input("All fragments must have row ids"));
    }
    reader |= FEATURE_STABLE_ROW_IDS;
    writer |= FEATURE_STABLE_ROW_IDS;
  }
  // Config sets a writer flag alone: a reader that does not know the feature may still read the
  // table, but a writer must understand it. The same holds for the missing transaction file below.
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

// Raises the stored maximum to the largest id present and never lowers it. With 9 stored, ids {3,
// 7} leave 9 and ids {3, 12} make it 12. An empty list changes nothing, so a maximum that was
// unset stays unset.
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

// Weighs the memory held outside the Manifest object; the object's own size is not added here.
// Capacities are used rather than sizes because reserved but unused space is allocated too.
uint64_t Manifest::deep_size_within(DeepSizeContext& ctx) const {
  auto text = [](const std::optional<std::string>& t) -> uint64_t { return t ? t->capacity() : 0; };
  uint64_t n = data_format.file_format.capacity() + data_format.version.capacity();
  if (writer_version) {
    n += writer_version->library.capacity() + writer_version->version.capacity() +
         text(writer_version->prerelease) + text(writer_version->build_metadata);
  }
  n += schema.fields.capacity() * sizeof(Field);
  for (const auto& f : schema.fields) n += f.deep_size();
  for (const auto& [k, v] : schema.metadata) n += k.capacity() + v.capacity() + 64;
  // Copies of a manifest share one fragment list, so it is weighed only at its first visit within
  // ctx. Counting it per manifest would charge the same memory many times. The offsets below are a
  // plain vector that each copy owns, so they are added outside this branch.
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
        if (!*meta) continue;
        // Each kind of row metadata holds either its bytes inline or a reference to an external
        // file; for the latter only the path text is in memory.
        if (const auto* bytes = std::get_if<std::string>(&(*meta)->value)) {
          n += bytes->capacity();
        } else {
          n += std::get<ExternalFile>((*meta)->value).path.capacity();
        }
      }
    }
  }
  n += fragment_offsets.capacity() * sizeof(uint64_t);
  for (const auto* m : {&config, &table_metadata}) {
    for (const auto& [k, v] : *m) n += k.capacity() + v.capacity() + 64;
  }
  // A base path holds its path text once, so it weighs it once (a weight of twice the text would
  // let the cache hold fewer manifests than its bound allows, for text that is not there); the
  // entry's slot is the 64 bytes every map entry here is counted at, which covers the byte the
  // name's presence takes.
  for (const auto& [id, b] : base_paths) n += b.path.capacity() + text(b.name) + 64;
  return n + text(tag) + text(branch) + text(transaction_file);
}

// The comparison works as a mask test because the known flags fill the low bits without a gap: a
// value up to 63 has no bit above the sixth, while 64 or more has one. The mask must remain of the
// form 2^n - 1 when a flag is added, so a new flag 64 makes it 127.
bool can_read_manifest(uint64_t flags) { return flags <= KNOWN_FEATURE_MASK; }
bool can_write_manifest(uint64_t flags) { return flags <= KNOWN_FEATURE_MASK; }

// Tests the reader flags alone, so a table whose writer flags are unknown can still be opened for
// reading. The raw flag value goes into the message to show which bits were set.
Result<void> check_reader_flags(const Manifest& m) {
  if (can_read_manifest(m.reader_feature_flags)) return {};
  return fail(TorvoError::not_supported(fmt::format(
      "This dataset cannot be read by this version of Torvo. Please upgrade Torvo to read this "
      "dataset.\n Flags: {}",
      m.reader_feature_flags)));
}

// Looks at the writer flags alone; code that reads a version and then writes on top of it needs
// both checks.
Result<void> check_writer_flags(const Manifest& m) {
  if (can_write_manifest(m.writer_feature_flags)) return {};
  return fail(TorvoError::not_supported(fmt::format(
      "This dataset cannot be written by this version of Torvo. Please upgrade Torvo to write to "
      "this dataset.\n Flags: {}",
      m.writer_feature_flags)));
}

}  // namespace torvo::table
