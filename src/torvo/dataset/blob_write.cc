/*
 * Rewrites incoming blob v2 columns into the struct a data file stores, and moves larger values
 * out into blob files next to it. make_blob_write_setup opens the registered bases beforehand, and
 * the finished setup is then only read. A BlobWriteState takes batches whose columns match its
 * schema in order and chooses a storage kind row by row from the value's length and its reference.
 * The id counter and the open pack carry over from batch to batch, so finish() must follow the
 * last one to shut the final pack down.
 */
#include "torvo/dataset/blob_write.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

#include "platform/arrow/builder.h"
#include "torvo/io/traits.h"
#include "torvo/io/url.h"

namespace torvo {
namespace {

using arrow::DataType;

// The order is that of the builder list at the end of rewrite_column; the two are matched by
// position.
const std::vector<arrow::Field>& storage_fields() {
  static const std::vector<arrow::Field> fields = {
      arrow::Field("kind", DataType::uint8(), true),
      arrow::Field("data", DataType::large_binary(), true),
      arrow::Field("uri", DataType::utf8(), true),
      arrow::Field("blob_id", DataType::uint32(), true),
      arrow::Field("blob_size", DataType::uint64(), true),
      arrow::Field("position", DataType::uint64(), true),
  };
  return fields;
}

// Falls back to the default unless the whole text is a positive number: `4096` and `+4096` give
// 4096, while `4k`, `0`, `-5` and an empty text give the default.
uint64_t threshold_of(const arrow::Metadata& metadata) {
  auto it = metadata.find(kBlobDedicatedThresholdKey);
  if (it == metadata.end()) return kDefaultBlobDedicatedThreshold;
  std::string_view text = it->second;
  // std::from_chars takes no leading plus sign, so one is removed by hand.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) {
    return kDefaultBlobDedicatedThreshold;
  }
  return static_cast<uint64_t>(value);
}

// A write that made no progress keeps its own error kind, so that callers can still tell it from
// other I/O failures.
TorvoError write_failure(const io::WriteError& error) {
  if (error.kind == io::WriteError::Kind::kWriteZero) {
    return io_error(IoErrorKind::kWriteZero, error.message.empty() ? "write zero" : error.message);
  }
  return TorvoError::io(error.message);
}

Result<void> write_bytes(io::PositionedWriter& writer, std::string_view bytes) {
  auto span = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (auto r = io::write_all(writer, span); !r) return fail(write_failure(r.error()));
  return {};
}

// Splits at slashes and drops empty pieces: `/a//b/` gives `a` and `b`. The views point into
// `text`, which must outlive them.
std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Finds a child by name with the expected type; nullptr when absent.
template <class A>
Result<const A*> typed_child(const arrow::StructArray& st, std::string_view name,
                             std::string_view type_name, bool required) {
  // A member of the wrong type is an error even when it is optional; only a missing optional
  // member gives nullptr, which callers have to test for.
  arrow::ArrayRef child = st.field_by_name(name);
  if (child == nullptr) {
    if (!required) return nullptr;
    return fail(TorvoError::invalid_input(fmt::format("Blob struct missing `{}` field", name)));
  }
  const auto* typed = child->try_as<A>();
  if (typed == nullptr) {
    return fail(TorvoError::invalid_input(fmt::format("Blob struct field `{}` must be {}, got {}",
                                                      name, type_name, child->type().to_string())));
  }
  return typed;
}

}  // namespace

// Matches `children` to `fields` by position and finishes the builders, so each must already hold
// `length` entries. `nulls` marks null rows of the struct itself, apart from the nulls inside its
// members.
Result<arrow::ArrayRef> finish_struct(std::vector<arrow::Field> fields,
                                      std::initializer_list<arrow::ArrayBuilder*> children,
                                      int64_t length, std::optional<arrow::NullBuffer> nulls) {
  std::vector<arrow::ArrayRef> arrays;
  arrays.reserve(children.size());
  for (arrow::ArrayBuilder* b : children) {
    auto finished = b->finish();
    if (!finished) return fail(TorvoError::arrow(finished.error().to_string()));
    arrays.push_back(std::move(*finished));
  }
  auto made =
      arrow::StructArray::make(std::move(fields), std::move(arrays), length, std::move(nulls));
  if (!made) return fail(TorvoError::arrow(made.error().to_string()));
  return arrow::ArrayRef(std::move(*made));
}

// The type in the rewritten schema and the arrays built by rewrite_column both come from
// storage_fields(), so they agree.
const arrow::DataType& BLOB_V2_STORAGE_TYPE() {
  static const DataType type = DataType::struct_(storage_fields());
  return type;
}

Result<std::shared_ptr<const BlobWriteSetup>> make_blob_write_setup(
    std::shared_ptr<io::ObjectStoreRegistry> registry, const io::ObjectStoreParams& params,
    const std::vector<table::BasePath>& base_paths) {
  auto setup = std::make_shared<BlobWriteSetup>();
  setup->storage_options = params.initial_storage_options();
  std::set<uint32_t> seen;
  for (const table::BasePath& base : base_paths) {
    // Every base is opened before any is passed over: one this write cannot reach fails it,
    // a root or a second entry of an id included, rather than failing a later write that does
    // use it.
    TRY_ASSIGN(auto opened, io::from_uri_and_params(*registry, base.path, params));
    // A URI below the dataset root therefore matches no base on account of the root, and counts as
    // outside unless another base covers it.
    if (base.is_dataset_root) continue;
    // Of several entries with one id, the first that is not a root is kept.
    if (!seen.insert(base.id).second) continue;
    setup->external_bases.push_back(
        ExternalBase{opened.first->store_prefix, opened.second.as_str(), base.id});
  }
  // Moved only now, because the loop above still opens bases through it.
  setup->registry = std::move(registry);
  return std::shared_ptr<const BlobWriteSetup>(std::move(setup));
}

BlobWriteState::BlobWriteState(std::shared_ptr<io::ObjectStore> object_store,
                               io::ObjectPath data_dir, std::string file_stem,
                               const Schema& write_schema,
                               std::shared_ptr<const BlobWriteSetup> setup,
                               bool allow_external_blob_outside_bases)
    : store_(std::move(object_store)),
      data_dir_(std::move(data_dir)),
      stem_(std::move(file_stem)),
      setup_(std::move(setup)),
      allow_outside_(allow_external_blob_outside_bases) {
  // One entry per schema field, in schema order; preprocess_batch finds a column's rules by its
  // index alone.
  columns_.reserve(write_schema.fields.size());
  for (const Field& field : write_schema.fields) {
    columns_.push_back(Column{field.is_blob_v2(), threshold_of(field.metadata), field.metadata});
  }
}

Result<std::vector<arrow::RecordBatch>> BlobWriteState::preprocess_batches(
    std::span<const arrow::RecordBatch> batches) {
  std::vector<arrow::RecordBatch> out;
  out.reserve(batches.size());
  for (const auto& batch : batches) {
    TRY_ASSIGN(auto rewritten, preprocess_batch(batch));
    out.push_back(std::move(rewritten));
  }
  return out;
}

// The count is checked first because columns are paired with their rules by index. A batch for a
// schema without blob v2 columns is returned as it came, and otherwise only the blob v2 columns
// are replaced.
Result<arrow::RecordBatch> BlobWriteState::preprocess_batch(const arrow::RecordBatch& batch) {
  if (static_cast<size_t>(batch.num_columns()) != columns_.size()) {
    return fail(
        TorvoError::invalid_input(fmt::format("Unexpected number of columns: expected {}, got {}",
                                              columns_.size(), batch.num_columns())));
  }
  bool any = false;
  for (const Column& c : columns_) any = any || c.is_blob_v2;
  if (!any) return batch;
  const arrow::Schema& in = *batch.schema();
  std::vector<arrow::Field> fields;
  std::vector<arrow::ArrayRef> columns;
  fields.reserve(columns_.size());
  columns.reserve(columns_.size());
  for (size_t i = 0; i < columns_.size(); ++i) {
    const int index = static_cast<int>(i);
    const arrow::Field& field = in.field(index);
    if (!columns_[i].is_blob_v2) {
      fields.push_back(field);
      columns.push_back(batch.column(index));
      continue;
    }
    TRY_ASSIGN(auto rewritten, rewrite_column(batch.column(index), columns_[i]));
    // Name and nullability come from the batch, but the metadata comes from the write schema,
    // whatever the batch's own field carried.
    fields.emplace_back(field.name(), BLOB_V2_STORAGE_TYPE(), field.nullable(),
                        columns_[i].metadata);
    columns.push_back(std::move(rewritten));
  }
  auto made = arrow::RecordBatch::make(arrow::Schema::make(std::move(fields), in.metadata()),
                                       std::move(columns));
  if (!made) return fail(TorvoError::invalid_input(made.error().to_string()));
  return std::move(*made);
}

// Tries the kinds in a fixed order: null, dedicated, packed, external, inline. A row with both
// bytes and a reference thus keeps its bytes when they are large enough for a blob file, and is
// stored as the reference otherwise. Blob files are written while the rows are walked, before the
// array is finished.
Result<arrow::ArrayRef> BlobWriteState::rewrite_column(const arrow::ArrayRef& column,
                                                       const Column& info) {
  const auto* st = column->try_as<arrow::StructArray>();
  if (st == nullptr) return fail(TorvoError::invalid_input("Blob column was not a struct array"));
  TRY_ASSIGN(const auto* data,
             typed_child<arrow::LargeBinaryArray>(*st, "data", "LargeBinary", true));
  TRY_ASSIGN(const auto* uris, typed_child<arrow::StringArray>(*st, "uri", "Utf8", true));
  TRY_ASSIGN(const auto* positions,
             typed_child<arrow::UInt64Array>(*st, "position", "UInt64", false));
  TRY_ASSIGN(const auto* sizes, typed_child<arrow::UInt64Array>(*st, "size", "UInt64", false));

  const int64_t n = st->length();
  arrow::UInt8Builder kind(n);
  arrow::LargeBinaryBuilder bytes(n);
  arrow::StringBuilder uri(n);
  arrow::UInt32Builder blob_id(n);
  arrow::UInt64Builder blob_size(n);
  arrow::UInt64Builder position(n);
  // Rows that name no value at all (neither bytes nor a reference) are stored as null rows:
  // left valid, they would read back as empty inline values.
  std::vector<bool> valid(static_cast<size_t>(n), true);
  bool nulled = false;
  // Each builder gets an entry for a null row too, as the children must stay equally long.
  auto append_null_row = [&](int64_t r) {
    kind.append_null();
    bytes.append_null();
    uri.append_null();
    blob_id.append_null();
    blob_size.append_null();
    position.append_null();
    valid[static_cast<size_t>(r)] = false;
    nulled = true;
  };
  // Some appends come before the range checks. That does no harm, since an error abandons the
  // whole column and the uneven builders are never finished.
  auto append_external = [&](int64_t r) -> Result<void> {
    TRY_ASSIGN(External ext, resolve_external_uri(uris->value(r)));
    kind.append(static_cast<uint8_t>(BlobStorageKind::kExternal));
    bytes.append_null();
    uri.append(ext.uri);
    blob_id.append(ext.blob_id);
    // A range counts only when both position and size are present and valid; otherwise the
    // reference stands for the whole object.
    if (positions && sizes && positions->is_valid(r) && sizes->is_valid(r)) {
      // A stored size of 0 means "the whole object" (a reference given without a range is
      // stored so), so a range of no bytes would read back as every byte of the object.
      if (sizes->value(r) == 0) {
        return fail(TorvoError::invalid_input(fmt::format(
            "External blob reference '{}' has a range of 0 bytes at position {}; give no position "
            "and size to reference the whole object, or the value's bytes for an empty value",
            std::string(uris->value(r)), positions->value(r))));
      }
      // A range past the largest position names no bytes an object can hold; its end would
      // wrap to a small position when read.
      if (sizes->value(r) > UINT64_MAX - positions->value(r)) {
        // The test subtracts so that it cannot overflow itself: at position UINT64_MAX - 9 there
        // is room for 9, so a size of 20 is refused.
        return fail(TorvoError::invalid_input(fmt::format(
            "External blob reference '{}' has a range of {} bytes at position {}, which ends "
            "past the largest position",
            std::string(uris->value(r)), sizes->value(r), positions->value(r))));
      }
      blob_size.append(sizes->value(r));
      position.append(positions->value(r));
    } else {
      blob_size.append_null();
      position.append_null();
    }
    return {};
  };
  for (int64_t r = 0; r < n; ++r) {
    // Validity counts here, not length: an empty but valid value is data, and without a reference
    // it is stored inline as zero bytes.
    const bool has_data = data->is_valid(r);
    const bool has_uri = uris->is_valid(r);
    if (st->is_null(r) || (!has_data && !has_uri)) {
      append_null_row(r);
      continue;
    }
    if (!has_data) {
      TRY(append_external(r));
      continue;
    }
    const std::string_view value = data->value(r);
    const uint64_t length = value.size();
    // Tested before the inline limit, so a column's threshold can send even small values to files
    // of their own. The comparison is strict: with a threshold of 1000, a value of 1000 bytes goes
    // on to the tests below and one of 1001 gets its own file.
    if (length > info.threshold) {
      TRY_ASSIGN(uint32_t id, write_dedicated(value));
      kind.append(static_cast<uint8_t>(BlobStorageKind::kDedicated));
      bytes.append_null();
      uri.append_null();
      blob_id.append(id);
      blob_size.append(length);
      // The value fills its file from the first byte, and the reader starts at 0 without asking
      // for a position.
      position.append_null();
    } else if (length > kBlobInlineLimit) {
      TRY_ASSIGN(auto placed, write_packed(value));
      kind.append(static_cast<uint8_t>(BlobStorageKind::kPacked));
      bytes.append_null();
      uri.append_null();
      blob_id.append(placed.first);
      blob_size.append(length);
      position.append(placed.second);
    } else if (has_uri) {
      TRY(append_external(r));
    } else {
      kind.append(static_cast<uint8_t>(BlobStorageKind::kInline));
      bytes.append(value);
      uri.append_null();
      blob_id.append_null();
      blob_size.append_null();
      position.append_null();
    }
  }
  // A utf8 array addresses its text with signed 32-bit offsets, so a larger total could not be
  // represented. It is checked before the builder is finished.
  if (uri.value_data_length() > INT32_MAX) {
    return fail(TorvoError::invalid_input(
        "the external references of one blob column of one batch exceed 2 GiB"));
  }
  std::optional<arrow::NullBuffer> nulls = st->nulls();
  // `valid` also has the rows that were null on input, as they went through append_null_row, so
  // the new bitmap can replace the input's.
  if (nulled) nulls = arrow::NullBuffer::from_bools(valid);
  return finish_struct(storage_fields(), {&kind, &bytes, &uri, &blob_id, &blob_size, &position}, n,
                       std::move(nulls));
}

// Takes its id from the counter that packs use as well: both kinds of file are named by directory,
// stem and id, and a shared id would make them one file. The id is returned only after the
// shutdown has succeeded.
Result<uint32_t> BlobWriteState::write_dedicated(std::string_view bytes) {
  const uint32_t id = next_blob_id_++;
  TRY_ASSIGN(auto writer, store_->create_writer(io::blob_file_path(data_dir_, stem_, id)));
  TRY(write_bytes(*writer, bytes));
  TRY(writer->shutdown());
  return id;
}

// A value is never split between packs. With 100 bytes left below the limit, a value of 100 still
// fits, while one of 150 opens a new pack and lands at offset 0. A value larger than the limit
// itself gets a pack of its own, because the next value then finds no room.
Result<std::pair<uint32_t, uint64_t>> BlobWriteState::write_packed(std::string_view bytes) {
  if (pack_ == nullptr || pack_position_ + bytes.size() > kBlobPackSizeLimit) {
    const uint32_t id = next_blob_id_++;
    // The full pack is shut down before its successor is created, so at most one pack is open at a
    // time.
    TRY(close_pack());
    TRY_ASSIGN(pack_, store_->create_writer(io::blob_file_path(data_dir_, stem_, id)));
    pack_id_ = id;
    pack_position_ = 0;
  }
  // Taken before the position advances, as this is where the value begins.
  const uint64_t offset = pack_position_;
  TRY(write_bytes(*pack_, bytes));
  pack_position_ += bytes.size();
  return std::pair{pack_id_, offset};
}

// The writer is moved out first, so `pack_` is empty even if the shutdown fails. With no pack open
// this does nothing, which lets finish() be called without packed values or a second time.
Result<void> BlobWriteState::close_pack() {
  std::unique_ptr<io::PositionedWriter> writer = std::move(pack_);
  pack_ = nullptr;
  pack_position_ = 0;
  if (writer == nullptr) return {};
  TRY(writer->shutdown());
  return {};
}

Result<void> BlobWriteState::finish() { return close_pack(); }

// Gives the id of a registered base and the path below it, or id 0 and an absolute URI. Nested
// bases are compared by depth: for the object `media/raw/x.bin`, the base `media/raw` (depth 2)
// wins over `media` (depth 1), and `x.bin` is stored.
Result<BlobWriteState::External> BlobWriteState::resolve_external_uri(std::string_view uri) const {
  if (setup_ != nullptr) {
    TRY_ASSIGN(std::string prefix,
               setup_->registry->store_prefix_for_uri(uri, setup_->storage_options));
    TRY_ASSIGN(io::ObjectPath object_path, io::object_path_from_uri(*setup_->registry, uri));
    const std::string& path = object_path.as_str();
    std::optional<External> best;
    size_t best_depth = 0;
    for (const ExternalBase& base : setup_->external_bases) {
      if (base.store_prefix != prefix || !std::string_view(path).starts_with(base.path)) continue;
      std::string_view rest = std::string_view(path).substr(base.path.size());
      if (!base.path.empty()) {
        // A shared prefix must end at a path boundary: the base `media/a` does not contain
        // `media/ab/x`, where the rest is `b/x`.
        if (rest.empty() || rest.front() != '/') continue;
        rest.remove_prefix(1);
      }
      std::string rel;
      for (std::string_view piece : pieces(rest)) {
        if (!rel.empty()) rel += '/';
        rel += piece;
      }
      // A URI that names the base itself leaves no relative path to store, so that base is passed
      // over.
      if (rel.empty()) continue;
      const size_t depth =
          static_cast<size_t>(std::count(base.path.begin(), base.path.end(), '/')) + 1;
      if (!best || depth > best_depth) {
        best = External{base.id, std::move(rel)};
        best_depth = depth;
      }
    }
    if (best) return std::move(*best);
  }
  // Reached when there is no setup or no base matched.
  if (!allow_outside_) {
    return fail(TorvoError::invalid_input(fmt::format(
        "External blob URI '{}' is outside registered external bases (dataset root is not "
        "allowed). Set allow_external_blob_outside_bases=true to store it as absolute external "
        "URI.",
        uri)));
  }
  // A file URL of a relative path is no absolute URI: it names another file from another
  // working directory, as a relative path would, and the stored text is read from any.
  std::optional<io::Url> url = io::Url::parse(uri);
  if (!url || io::is_relative_file_url(*url)) {
    return fail(TorvoError::invalid_input(fmt::format(
        "External URI '{}' is outside registered external bases and is not a valid absolute URI",
        uri)));
  }
  // Id 0 tells external_uri to return the text unchanged. What is stored is the parsed URL written
  // out again, which need not equal the input letter for letter.
  return External{0, url->to_string()};
}

}  // namespace torvo
