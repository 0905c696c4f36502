/*
 * Creates and drops the indices of a dataset. A builder first checks the request, settles the
 * index's name and uuid, and runs the scalar, inverted or vector build that fits the index type
 * and the parameters' family; this writes files and yields a metadata entry. A second step wraps
 * that entry in a CreateIndex transaction, together with the entries it replaces, and commits it.
 * Dropping uses the same operation with removals only. The helpers around them map index types to
 * names, versions and plugins, assemble vector build stages, and resolve uuids and column
 * references.
 */
#include "torvo/dataset/index/create.h"

#include <google/protobuf/any.pb.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "platform/base/ascii.h"
#include "torvo/core/field_path.h"
#include "torvo/core/utf8.h"
#include "torvo/dataset/commit/commit_builder.h"
#include "torvo/dataset/index/inverted_build.h"
#include "torvo/dataset/index/segment_merge.h"
#include "torvo/dataset/index/vector_build.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/index_lookup/location.h"

namespace torvo {

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// out a new type. The final return is reached only by a value that is none of those listed.
std::string_view index_type_debug_name(IndexType type) {
  switch (type) {
    case IndexType::kScalar:
      return "Scalar";
    case IndexType::kBTree:
      return "BTree";
    case IndexType::kBitmap:
      return "Bitmap";
    case IndexType::kLabelList:
      return "LabelList";
    case IndexType::kInverted:
      return "Inverted";
    case IndexType::kNGram:
      return "NGram";
    case IndexType::kFragmentReuse:
      return "FragmentReuse";
    case IndexType::kMemWal:
      return "MemWal";
    case IndexType::kZoneMap:
      return "ZoneMap";
    case IndexType::kBloomFilter:
      return "BloomFilter";
    case IndexType::kRTree:
      return "RTree";
    case IndexType::kVector:
      return "Vector";
    case IndexType::kIvfFlat:
      return "IvfFlat";
    case IndexType::kIvfSq:
      return "IvfSq";
    case IndexType::kIvfPq:
      return "IvfPq";
    case IndexType::kIvfHnswSq:
      return "IvfHnswSq";
    case IndexType::kIvfHnswPq:
      return "IvfHnswPq";
    case IndexType::kIvfHnswFlat:
      return "IvfHnswFlat";
    case IndexType::kIvfRq:
      return "IvfRq";
  }
  return "Unknown";
}

// The generic types show a concrete kind: kScalar prints as BTree and kVector as IVF_PQ. Types
// without a case of their own fall back to the debug name, so kBitmap prints as Bitmap.
std::string_view index_type_display(IndexType type) {
  switch (type) {
    case IndexType::kScalar:
      return "BTree";
    case IndexType::kVector:
    case IndexType::kIvfPq:
      return "IVF_PQ";
    case IndexType::kIvfFlat:
      return "IVF_FLAT";
    case IndexType::kIvfSq:
      return "IVF_SQ";
    case IndexType::kIvfHnswSq:
      return "IVF_HNSW_SQ";
    case IndexType::kIvfHnswPq:
      return "IVF_HNSW_PQ";
    case IndexType::kIvfHnswFlat:
      return "IVF_HNSW_FLAT";
    case IndexType::kIvfRq:
      return "IVF_RQ";
    default:
      return index_type_debug_name(type);
  }
}

// Works on the enumerator's number: 0 to 10 give version 0, 100 to 106 give 1, and the rest, such
// as 11 or 107, give 2. Renumbering an enumerator can therefore change the version recorded for a
// vector index.
int32_t index_type_version(IndexType type) {
  const auto code = static_cast<uint8_t>(type);
  if (code <= 10) return 0;
  if (code >= 100 && code <= 106) return 1;
  return 2;
}

// The match is exact and case-sensitive: "BTree" and "BTREE" are accepted, "btree" is refused. The
// vector kinds are known by their display form, so "IVF_PQ" parses while the debug name "IvfPq"
// does not.
Result<IndexType> parse_index_type(std::string_view text) {
  static constexpr std::pair<std::string_view, IndexType> kForms[] = {
      {"BTree", IndexType::kBTree},
      {"BTREE", IndexType::kBTree},
      {"Bitmap", IndexType::kBitmap},
      {"BITMAP", IndexType::kBitmap},
      {"LabelList", IndexType::kLabelList},
      {"LABELLIST", IndexType::kLabelList},
      {"Inverted", IndexType::kInverted},
      {"INVERTED", IndexType::kInverted},
      {"NGram", IndexType::kNGram},
      {"NGRAM", IndexType::kNGram},
      {"FragmentReuse", IndexType::kFragmentReuse},
      {"MemWal", IndexType::kMemWal},
      {"ZoneMap", IndexType::kZoneMap},
      {"ZONEMAP", IndexType::kZoneMap},
      {"Vector", IndexType::kVector},
      {"VECTOR", IndexType::kVector},
      {"IVF_FLAT", IndexType::kIvfFlat},
      {"IVF_SQ", IndexType::kIvfSq},
      {"IVF_PQ", IndexType::kIvfPq},
      {"IVF_HNSW_SQ", IndexType::kIvfHnswSq},
      {"IVF_HNSW_PQ", IndexType::kIvfHnswPq},
      {"IVF_HNSW_FLAT", IndexType::kIvfHnswFlat},
      {"IVF_RQ", IndexType::kIvfRq},
  };
  for (const auto& [form, type] : kForms) {
    if (form == text) return type;
  }
  return std::unexpected(TorvoError::invalid_input("invalid index type: " + std::string(text)));
}

// The HNSW kinds aim at 1 << 20 = 1048576, far above the 4096 of kIvfFlat; other types, kIvfPq and
// kIvfSq among them, get 8192.
uint64_t target_partition_size(IndexType type) {
  switch (type) {
    case IndexType::kIvfFlat:
      return 4096;
    case IndexType::kIvfHnswSq:
    case IndexType::kIvfHnswPq:
    case IndexType::kIvfHnswFlat:
      return 1 << 20;
    default:
      return 8192;
  }
}

// kScalar is refused here because it stands for no particular plugin: its plugin name comes from
// the caller's parameters, and execute_uncommitted() takes it from there without calling this.
Result<std::string> builtin_scalar_plugin(IndexType type) {
  switch (type) {
    case IndexType::kBTree:
      return std::string("btree");
    case IndexType::kBitmap:
      return std::string("bitmap");
    case IndexType::kLabelList:
      return std::string("labellist");
    case IndexType::kInverted:
      return std::string("inverted");
    case IndexType::kNGram:
      return std::string("ngram");
    case IndexType::kZoneMap:
      return std::string("zonemap");
    case IndexType::kBloomFilter:
      return std::string("bloomfilter");
    case IndexType::kRTree:
      return std::string("rtree");
    default:
      return std::unexpected(TorvoError::index("Invalid index type"));
  }
}

// The JSON parameters are left unset; execute_uncommitted() adds the caller's text afterwards when
// there is any.
Result<ScalarIndexParameters> ScalarIndexParameters::for_builtin(IndexType type) {
  TRY_ASSIGN(auto plugin, builtin_scalar_plugin(type));
  return ScalarIndexParameters(ScalarIndexParams{std::move(plugin), std::nullopt});
}

// Gives the stage with its default parameters. The return after the switch serves only a value
// outside the enumerators.
index::BuildStage default_stage(BuildStageKind kind) {
  switch (kind) {
    case BuildStageKind::kIvf:
      return index::IvfBuildParams{};
    case BuildStageKind::kHnsw:
      return index::HnswBuildParams{};
    case BuildStageKind::kPQ:
      return index::PQBuildParams{};
    case BuildStageKind::kSQ:
      return index::SQBuildParams{};
    case BuildStageKind::kRQ:
      return index::RQBuildParams{};
  }
  return index::IvfBuildParams{};
}

// The kind is worked out from the stages on each call and not stored, so it follows any later
// change to them.
IndexType VectorIndexParameters::derived_kind() const {
  return derive_vector_kind(stages);
}

namespace {

// Shared by the makers below. The stages keep the order given, which is IVF first, then HNSW where
// used, then the quantizer, and the file version is set to 1 for all of them.
VectorIndexParameters with_stages(std::vector<index::BuildStage> stages,
                                  linalg::DistanceType distance) {
  VectorIndexParameters params;
  params.stages = std::move(stages);
  params.distance_type = distance;
  params.index_file_version = 1;
  return params;
}

}  // namespace

VectorIndexParameters VectorIndexParameters::ivf_flat(index::IvfBuildParams ivf,
                                                      linalg::DistanceType distance) {
  return with_stages({std::move(ivf)}, distance);
}

VectorIndexParameters VectorIndexParameters::ivf_pq(index::IvfBuildParams ivf,
                                                    index::PQBuildParams pq,
                                                    linalg::DistanceType distance) {
  return with_stages({std::move(ivf), std::move(pq)}, distance);
}

// Eight bits is fixed here and in ivf_hnsw_sq(); the caller chooses only the sample rate.
VectorIndexParameters VectorIndexParameters::ivf_sq(index::IvfBuildParams ivf,
                                                    uint64_t sample_rate,
                                                    linalg::DistanceType distance) {
  return with_stages({std::move(ivf), index::SQBuildParams{.num_bits = 8, .sample_rate = sample_rate}},
                     distance);
}

// The caller chooses the bit width, but the rotation is always the fast one.
VectorIndexParameters VectorIndexParameters::ivf_rq(index::IvfBuildParams ivf, uint8_t num_bits,
                                                    linalg::DistanceType distance) {
  return with_stages(
      {std::move(ivf),
       index::RQBuildParams{.num_bits = num_bits, .rotation_type = index::RabitRotationType::kFast}},
      distance);
}

VectorIndexParameters VectorIndexParameters::ivf_hnsw_pq(index::IvfBuildParams ivf,
                                                         index::HnswBuildParams hnsw,
                                                         index::PQBuildParams pq,
                                                         linalg::DistanceType distance) {
  return with_stages({std::move(ivf), hnsw, std::move(pq)}, distance);
}

VectorIndexParameters VectorIndexParameters::ivf_hnsw_sq(index::IvfBuildParams ivf,
                                                         index::HnswBuildParams hnsw,
                                                         uint64_t sample_rate,
                                                         linalg::DistanceType distance) {
  return with_stages(
      {std::move(ivf), hnsw, index::SQBuildParams{.num_bits = 8, .sample_rate = sample_rate}},
      distance);
}

// Takes the hyphenated form of 36 characters or the plain form of 32, in either letter case; other
// lengths are refused. Both forms are reduced to 32 hex digits first, so a single loop decodes
// them.
Result<table::Uuid> parse_uuid(std::string_view text) {
  std::string hex;
  if (text.size() == 36) {
    for (size_t i = 0; i < text.size(); ++i) {
      // Groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18 and 23. The comparison
      // catches a missing dash as well as a stray one, and it guarantees that 36 - 4 = 32
      // characters remain. The position in the error counts from 1, so a missing first dash is
      // reported at 9.
      const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
      if ((text[i] == '-') != dash_place) {
        return std::unexpected(
            TorvoError::index("Invalid UUID string provided: invalid group format at position " +
                              std::to_string(i + 1)));
      }
      if (!dash_place) hex.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    hex = text;
  } else {
    return std::unexpected(TorvoError::index(
        "Invalid UUID string provided: invalid length: expected length 32 for simple format or "
        "36 for hyphenated format, found " +
        std::to_string(text.size())));
  }
  table::Uuid uuid{};
  for (size_t i = 0; i < 32; ++i) {
    const char c = base::ascii_lower(hex[i]);
    // Stays -1 for a character that is not a hex digit, which is how the check below recognises
    // it.
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (v < 0) {
      return std::unexpected(TorvoError::index("Invalid UUID string provided: invalid character '" +
                                               std::string(1, hex[i]) + "'"));
    }
    // Two digits make one byte, the high half first: "a7" sets 10 << 4 = 160 at the even index,
    // then adds 7 at the odd one, giving 167. This relies on the bytes starting at zero.
    uuid[i / 2] = static_cast<uint8_t>(uuid[i / 2] | (i % 2 == 0 ? v << 4 : v));
  }
  return uuid;
}

namespace {

// The fields a column reference names: at each level the exact name, else the first that
// matches ignoring ASCII case. Empty when any component is missing or the text does not parse.
std::vector<const Field*> resolve_column(const std::vector<Field>& fields,
                                         std::string_view reference) {
  auto components = parse_field_path(reference);
  if (!components || components->empty()) return {};
  std::vector<const Field*> path;
  const std::vector<Field>* level = &fields;
  for (const auto& component : *components) {
    const Field* found = nullptr;
    // The whole level is searched for the exact name before case is ignored. With fields "ID" and
    // "id", the reference "id" finds the second, although the first would match without regard to
    // case.
    for (const auto& f : *level) {
      if (f.name == component) {
        found = &f;
        break;
      }
    }
    if (found == nullptr) {
      for (const auto& f : *level) {
        if (base::ascii_iequals(f.name, component)) {
          found = &f;
          break;
        }
      }
    }
    if (found == nullptr) return {};
    // These pointers lead into the caller's fields, so the path is usable only while that vector
    // lives unchanged.
    path.push_back(found);
    level = &found->children;
  }
  return path;
}

// True only for an index over this one field; an index over several fields does not count, even if
// this field is among them.
bool on_field(const table::IndexMetadata& index, int32_t field_id) {
  return index.fields.size() == 1 && index.fields[0] == field_id;
}

// The details arrive as a type URL and bytes that are already serialized, so both are set directly
// instead of packing a message.
std::shared_ptr<const google::protobuf::Any> details_any(const index::IndexDetails& details) {
  auto any = std::make_shared<google::protobuf::Any>();
  any->set_type_url(details.type_url);
  any->set_value(details.value);
  return any;
}

// Shared by drop_index() and execute(). The dataset's session is handed on to the commit, and the
// retry limit is set to 20. The result is the dataset that the commit returns; the one passed in
// is not replaced here.
Result<std::shared_ptr<Dataset>> commit_index_change(const std::shared_ptr<Dataset>& dataset,
                                                     table::Transaction transaction) {
  commit::CommitBuilder builder{std::shared_ptr<const Dataset>(dataset)};
  builder.session = dataset->session();
  builder.commit_options.retry_limit = 20;
  return std::move(builder).execute(std::move(transaction));
}

}  // namespace

// Removes every entry with this name, since one index may be listed as several segments that share
// it. Only the metadata change is committed; this function deletes no index file. An unknown name
// is an error, not an empty commit.
Result<std::shared_ptr<Dataset>> drop_index(const std::shared_ptr<Dataset>& dataset,
                                            const std::string& name) {
  TRY_ASSIGN(auto indices, commit::load_indices(*dataset));
  table::op::CreateIndex operation;
  for (const auto& idx : *indices) {
    if (idx.name == name) operation.removed_indices.push_back(idx);
  }
  if (operation.removed_indices.empty()) {
    return std::unexpected(TorvoError::index_not_found("name=" + name));
  }
  return commit_index_change(dataset,
                             table::Transaction::create(dataset->version(), std::move(operation)));
}

CreateIndexBuilder::CreateIndexBuilder(std::shared_ptr<Dataset> dataset,
                                       std::vector<std::string> columns, IndexType index_type,
                                       std::shared_ptr<const IndexParams> params)
    : dataset(std::move(dataset)),
      columns(std::move(columns)),
      index_type(index_type),
      params(std::move(params)) {}

// Writes the index files and returns the entry that describes them, without committing it. The
// cheap checks come first, so a request they refuse leaves no files behind. The call uses up a
// name set on the builder, and may use up the preprocessed stream, so a second call on the same
// builder would not repeat the same build.
Result<table::IndexMetadata> CreateIndexBuilder::execute_uncommitted() {
  progress = index::guard_progress(std::move(progress));
  // Refused before any index file is built: the commit would refuse them afterwards.
  if (name) TRY(check_utf8_text(*name, "Index name"));
  if (transaction_properties) {
    TRY(table::check_text_map(*transaction_properties, "Transaction property"));
  }
  if (columns.size() != 1) {
    return std::unexpected(
        TorvoError::index("Only support building index on 1 column at the moment"));
  }
  const auto path = resolve_column(dataset->manifest().schema.fields, columns[0]);
  if (path.empty()) {
    return std::unexpected(
        TorvoError::index("CreateIndex: column '" + columns[0] + "' does not exist"));
  }
  // The path is spelled again with the schema's own names: a reference "RT" that matched a field
  // "rt" only by ignoring case continues as "rt". The builds and the default index name then see
  // one spelling.
  std::vector<std::string> names;
  for (const Field* f : path) names.push_back(f->name);
  const std::string column = format_field_path(names);
  // The index is recorded against the innermost field of the path, not its parents.
  const int32_t field_id = path.back()->id;

  // Stays false when the caller turned training off or the table has no rows. Rows are counted
  // only when the answer matters. A false value reaches the scalar and inverted builds and gives
  // the entry an empty fragment bitmap.
  bool training = false;
  if (train) {
    TRY_ASSIGN(auto rows, dataset->count_rows());
    training = rows != 0;
  }
  // The table's fragment-reuse index is not opened: every build here reads the current rows,
  // whose addresses need no remapping, and nothing of an older index is carried over.
  TRY_ASSIGN(auto indices, commit::load_indices(*dataset));

  std::string index_name;
  if (name) {
    index_name = std::move(*name);
    name.reset();
  } else {
    // Nested names are normally joined with dots: "a" and "b" give "a.b_idx". If a name itself
    // contains a dot, that join could not be told from a nested path, so the text from
    // format_field_path() is used instead.
    const bool any_dot =
        std::any_of(names.begin(), names.end(), [](const auto& n) { return n.contains('.'); });
    std::string joined;
    for (size_t i = 0; i < names.size(); ++i) joined += (i ? "." : "") + names[i];
    const std::string base = (any_dot ? column : joined) + "_idx";
    index_name = base;
    // A default name taken by an index on another column moves on to base_2, base_3, ...
    for (int n = 2;; ++n) {
      // Only an index on other fields is a clash. If "rt_idx" belongs to another column, the name
      // becomes "rt_idx_2" and is tested in turn. If that one is already on this column, the loop
      // stops there and the replace check below decides.
      const bool clash = std::any_of(indices->begin(), indices->end(), [&](const auto& idx) {
        return idx.name == index_name && idx.fields != std::vector<int32_t>{field_id};
      });
      if (!clash) break;
      index_name = base + "_" + std::to_string(n);
    }
  }
  // Several entries may share the name, so all of them are looked at. The error about different
  // fields can arise only for a name the caller chose, because the loop above has already moved a
  // default name past such entries.
  bool exists = false;
  for (const auto& idx : *indices) {
    if (idx.name != index_name) continue;
    if (!on_field(idx, field_id)) {
      return std::unexpected(TorvoError::index(
          "Index name '" + index_name +
          "' already exists with different fields, please specify a different name"));
    }
    exists = true;
  }
  // Refused before the build, so that no files are written for an index that could not take the
  // name.
  if (exists && !replace) {
    return std::unexpected(
        TorvoError::index("Index name '" + index_name +
                          "' already exists, please specify a different name or use replace=True"));
  }

  table::Uuid uuid{};
  if (index_uuid) {
    // Read once, here, and refused as an index error whichever build follows: the segment build
    // of a distributed index is given the canonical text and has no identifier left to refuse,
    // so its own refusal ("Invalid index UUID '...'", after the rows are counted) never arises.
    TRY_ASSIGN(uuid, parse_uuid(*index_uuid));
  } else {
    uuid = table::new_uuid();
  }
  // The directory is named from the parsed value, so a uuid given without dashes or in capitals
  // leads to the same directory as its usual form.
  const std::string uuid_text = table::uuid_to_string(uuid);
  // The entry lists what the build writes, as it is finished: a listing afterwards would miss
  // what a cleanup took meanwhile, and the commit would then check, and name, too little.
  const auto record =
      dsindex::record_index_files(*dataset, dsindex::index_dir(*dataset, uuid_text));

  // Without parameters the family is empty text. The casts in the branches below then yield null,
  // which they turn into an error instead of using it.
  const std::string_view family = params ? params->index_name() : std::string_view();
  const auto code = static_cast<uint8_t>(index_type);
  // These ranges depend on the enumerators' numbers. A type added to them also needs a case in
  // builtin_scalar_plugin(), or its build ends with "Invalid index type".
  const bool builtin_scalar = (code >= 1 && code <= 5) || (code >= 8 && code <= 10);
  index::IndexBuildResult built;
  if (family == kScalarIndexFamily && (builtin_scalar || index_type == IndexType::kScalar)) {
    // No as_any accessor on IndexParams: C++ recovers the concrete type by cast.
    const auto* scalar = dynamic_cast<const ScalarIndexParameters*>(params.get());
    ScalarIndexParams build_params;
    query::exec::SendableRecordBatchStream preprocessed;
    if (index_type == IndexType::kScalar) {
      if (scalar == nullptr) {
        return std::unexpected(
            TorvoError::index("Scalar index type must take a ScalarIndexParams"));
      }
      // For kScalar the caller's plugin name and JSON text are both taken as they stand.
      build_params = scalar->params;
    } else {
      // Checked before the stream is moved out of the builder, so a refused request leaves it in
      // place.
      if (preprocessed_data && index_type != IndexType::kBTree) {
        return std::unexpected(TorvoError::invalid_input(
            "Preprocessed data stream can only be provided for B-Tree index type at the "
            "moment."));
      }
      TRY_ASSIGN(auto builtin, ScalarIndexParameters::for_builtin(index_type));
      // The plugin is decided by index_type; a plugin name in the caller's parameters is not used
      // here, only their JSON text.
      build_params = builtin.params;
      if (scalar != nullptr && scalar->params.params) {
        // Text that is not JSON leaves the built-in parameters as they are.
        auto json = nlohmann::json::parse(*scalar->params.params, nullptr, false);
        // The arguments to parse() make it return a discarded value for bad text instead of
        // throwing. Good text is written out again by dump(), so its whitespace is not kept.
        if (!json.is_discarded()) build_params.params = json.dump();
      }
      preprocessed = std::move(preprocessed_data);
    }
    TRY_ASSIGN(built, build_scalar_index(ScalarIndexBuild{
                          .dataset = dataset,
                          .column = column,
                          .uuid = uuid_text,
                          .params = std::move(build_params),
                          .train = training,
                          .fragments = fragments,
                          .preprocessed = std::move(preprocessed),
                          .progress = progress,
                      }));
  } else if (family != kScalarIndexFamily && index_type == IndexType::kInverted) {
    // An inverted index comes here only if its parameters are not of the scalar family, and they
    // must then be InvertedIndexParameters.
    const auto* inverted = dynamic_cast<const InvertedIndexParameters*>(params.get());
    if (inverted == nullptr) {
      return std::unexpected(
          TorvoError::index("Inverted index type must take a InvertedIndexParams"));
    }
    TRY_ASSIGN(built, build_inverted_index_files(InvertedIndexBuild{
                          .dataset = dataset,
                          .column = column,
                          .uuid = uuid_text,
                          .params_json = inverted->params_json,
                          .train = training,
                          .fragments = fragments,
                          .progress = progress,
                      }));
  } else if (family == kVectorIndexFamily && is_vector_kind(index_type)) {
    const auto* vector = dynamic_cast<const VectorIndexParameters*>(params.get());
    if (vector == nullptr) {
      return std::unexpected(TorvoError::index("Vector index type must take a VectorIndexParams"));
    }
    // This tests the caller's train and not training: an empty table has training false although
    // the caller asked for it, and it has to get past this check to reach the build.
    if (!train) {
      return std::unexpected(TorvoError::not_supported(
          "Creating empty vector indices with train=False is not yet implemented. Index '" +
          index_name + "' for column '" + column + "' cannot be created without training."));
    }
    // An empty table is trained all the same: the build refuses it with a clear text.
    training = true;
    TRY_ASSIGN(auto vector_built, build_vector_index(VectorIndexBuild{
                                      .dataset = dataset,
                                      .column = column,
                                      .uuid = uuid_text,
                                      .params = vector,
                                      .fragments = fragments,
                                      .progress = progress,
                                      .before_finish = vector_before_finish,
                                      .name = index_name,
                                  }));
    // The vector build's result does not supply these two values, so they are set here: a type URL
    // with no bytes, and the version that belongs to the kind actually built, which may be more
    // specific than the requested index_type.
    built.index_details = {"/torvo.table.VectorIndexDetails", ""};
    built.index_version = static_cast<uint32_t>(index_type_version(vector_built.kind));
  } else if (index_type == IndexType::kFragmentReuse) {
    return std::unexpected(
        TorvoError::index("Fragment reuse index can only be created through compaction"));
  } else {
    return std::unexpected(
        TorvoError::index("Index type " + std::string(index_type_display(index_type)) +
                          " with name " + std::string(family) + " is not supported"));
  }

  table::IndexMetadata entry;
  entry.uuid = uuid;
  entry.fields = {field_id};
  entry.name = std::move(index_name);
  // The version the build read. execute() later uses it as the base of its transaction.
  entry.dataset_version = dataset->version();
  // The bitmap states which fragments the index covers. An untrained index covers none, even if
  // fragments were named, so that test comes first. Named fragments such as 4, 7 and 4 give the
  // set {4, 7}; otherwise the bitmap is that of the whole dataset.
  if (!training) {
    entry.fragment_bitmap = std::make_shared<const RoaringBitmap>();
  } else if (fragments) {
    RoaringBitmap bitmap;
    for (uint32_t id : *fragments) bitmap.add(id);
    entry.fragment_bitmap = std::make_shared<const RoaringBitmap>(std::move(bitmap));
  } else {
    entry.fragment_bitmap = std::make_shared<const RoaringBitmap>(dataset->fragment_bitmap());
  }
  entry.index_details = details_any(built.index_details);
  entry.index_version = static_cast<int32_t>(built.index_version);
  entry.created_at = std::chrono::system_clock::now();
  // Read only now, after the build has returned, so that the list includes the last files it
  // wrote.
  entry.files = dsindex::recorded_index_files(*record);
  return entry;
}

// Builds the index, commits it and returns its entry as the new version lists it. On success the
// builder's dataset becomes the committed version.
Result<table::IndexMetadata> CreateIndexBuilder::execute() {
  TRY_ASSIGN(auto entry, execute_uncommitted());
  table::op::CreateIndex operation;
  // Old entries of the name are removed in the same transaction that adds the new ones, so no
  // version lies between them without the index. Without replace there is nothing to collect,
  // because execute_uncommitted() has refused a name already in use.
  if (replace) {
    TRY_ASSIGN(auto indices, commit::load_indices(*dataset));
    for (const auto& idx : *indices) {
      if (idx.name == entry.name) operation.removed_indices.push_back(idx);
    }
  }
  // Both values are copied out first, because the entry is moved into the operation below, while
  // the uuid is still needed after the commit.
  const table::Uuid uuid = entry.uuid;
  const uint64_t read_version = entry.dataset_version;
  if (is_vector_kind(index_type)) {
    // A vector index is committed as its segments: here the one the build wrote.
    if (entry.fields.empty()) {
      return std::unexpected(
          TorvoError::internal("Index '" + entry.name + "' is missing field ids after build"));
    }
    // The entry is copied into the list, so its name and field are still there for the next call.
    TRY_ASSIGN(auto segments, build_index_segments(*dataset, {entry}, std::nullopt));
    TRY_ASSIGN(auto entries,
               index_metadata_from_segments(*dataset, entry.name, entry.fields.front(), segments));
    for (auto& e : entries) operation.new_indices.push_back(std::move(e));
  } else {
    operation.new_indices.push_back(std::move(entry));
  }
  // Based on the version the index was built from, which is what tells the commit which state of
  // the table the new entry describes.
  auto transaction = table::Transaction::create(read_version, std::move(operation));
  transaction.transaction_properties = transaction_properties;

  // The member is replaced by the new version, so the lookup below reads the indices as committed.
  TRY_ASSIGN(dataset, commit_index_change(dataset, std::move(transaction)));
  TRY_ASSIGN(auto indices, commit::load_indices(*dataset));
  // The entry is looked up by uuid and not by name, since several segments may share a name. For a
  // vector index this relies on a committed segment keeping the uuid of the build; otherwise the
  // internal error below is returned although the commit has taken place.
  for (const auto& idx : *indices) {
    if (idx.uuid == uuid) return idx;
  }
  return std::unexpected(TorvoError::internal("Index with UUID " + table::uuid_to_string(uuid) +
                                              " not found after commit"));
}

}  // namespace torvo
