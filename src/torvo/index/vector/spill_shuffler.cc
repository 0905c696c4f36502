/*
 * Sets up the directory a shuffler spills to, and regroups a spill that is read back in runs into
 * one Arrow list per partition. Appending copies a batch's raw values to the byte buffers of the
 * partition its first row names; finishing turns these buffers into arrays, joins them in a struct
 * and wraps that in a one-entry list. The announced partition sizes decide which partitions take
 * rows, and the first batch with rows fixes the fields that later ones must match in number and
 * type.
 */
#include "torvo/index/vector/spill_shuffler.h"

#include <fmt/format.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "platform/arrow/buffer.h"
#include "torvo/index/vector/vector_values.h"

namespace torvo::index {
namespace {

using arrow::TypeId;

std::string random_suffix() {
  // sizeof counts the closing NUL too: 63 for 62 characters, so the modulus below is 62 and the
  // NUL is never picked.
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::string s;
  for (int i = 0; i < 6; ++i) s += kChars[rd() % (sizeof(kChars) - 1)];
  return s;
}

}  // namespace

Result<SpillPartitionShuffler> SpillPartitionShuffler::try_new(
    uint32_t num_partitions, std::optional<std::string> output_dir,
    std::optional<std::string> output_root) {
  SpillPartitionShuffler s;
  s.num_partitions_ = num_partitions;
  s.output_root_ = output_root.value_or("sorted");
  // The spilled partitions are written and read back by this process with the file system's own
  // calls and never leave this machine, so the directory is a local path, not a store location.
  // A random name that is taken already is tried again, a few times.
  if (output_dir) {
    // A given directory is taken as it stands, neither created nor checked here.
    s.output_dir_ = *output_dir;
    return s;
  }
  // With an error_code the file system calls report failure through it instead of throwing, so it
  // can be returned as a Result.
  std::error_code ec;
  const auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(TorvoError::io(box_error(ec)));
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto dir = base / (".tmp" + random_suffix());
    // False without an error means that the directory exists already: the loop goes on to a new
    // name. False with an error ends the search below.
    if (std::filesystem::create_directory(dir, ec)) {
      auto canonical = std::filesystem::canonical(dir, ec);
      if (ec) return fail(TorvoError::io(box_error(ec)));
      s.output_dir_ = canonical.string();
      return s;
    }
    if (ec) return fail(TorvoError::io(box_error(ec)));
  }
  return fail(io_error(IoErrorKind::kAlreadyExists, "could not create a temporary directory"));
}

Result<void> PartitionBuilders::append_partition_batch(const arrow::RecordBatch& batch) {
  // Leaves before the first batch's fields are taken and before row 0 is read, which an empty
  // batch does not have.
  if (batch.num_rows() == 0) return {};
  if (!started_) {
    started_ = true;
    fields_ = batch.schema()->fields();
    partitions_.resize(sizes_.size());
    for (size_t p = 0; p < sizes_.size(); ++p) {
      // Partitions announced with no rows stay unset, which is how a batch for one is recognised
      // below and how finishing knows to skip it.
      if (sizes_[p] > 0) partitions_[p].emplace().columns.resize(fields_.size());
    }
  }
  auto ids = batch.column_by_name("__ivf_part_id");
  const auto* part_ids = ids ? ids->try_as<arrow::UInt32Array>() : nullptr;
  if (part_ids == nullptr) return fail(TorvoError::index("shuffled batch has no __ivf_part_id"));
  // The first row's id stands for the whole batch, so a batch must hold rows of a single
  // partition.
  const uint32_t p = part_ids->value(0);
  // With sizes {3, 0, 1}, id 3 fails the range test and id 1 finds an unset partition; both get
  // the same error.
  if (p >= partitions_.size() || !partitions_[p]) {
    return fail(TorvoError::index("partition size was zero but received data for partition " +
                                  std::to_string(p)));
  }
  Partition& part = *partitions_[p];
  // A partition's columns are concatenated byte by byte, each to its own buffer, so a batch is
  // checked whole before anything is appended: one with other columns than the first batch's,
  // in number or type, would leave the lists of one partition at different lengths, and the
  // part id names a batch that carries none.
  if (static_cast<size_t>(batch.num_columns()) != part.columns.size()) {
    return fail(
        TorvoError::index(fmt::format("shuffled batch has {} columns where the first batch had {}",
                                      batch.num_columns(), part.columns.size())));
  }
  const size_t cols = part.columns.size();
  for (size_t c = 0; c < cols; ++c) {
    const arrow::Array& a = *batch.column(static_cast<int>(c));
    if (a.type_id() == TypeId::kFixedSizeList) {
      if (a.as<arrow::FixedSizeListArray>().value_type().id() != TypeId::kUInt8) {
        return fail(TorvoError::index("Unexpected fixed size list item type in shuffled file"));
      }
    } else if (a.type_id() != TypeId::kUInt32 && a.type_id() != TypeId::kUInt64) {
      return fail(TorvoError::index("Unexpected column type in shuffled file"));
    }
    // Needed besides the test above: a UInt32 column where the first batch had UInt64 is an
    // accepted type, but would mix 4-byte values into a buffer of 8-byte ones.
    if (!(a.type() == fields_[c].type())) {
      return fail(TorvoError::index("Unexpected column type in shuffled file"));
    }
  }
  // Counted only once every check has passed, so a refused batch changes neither the row count nor
  // the bytes.
  part.rows += static_cast<uint64_t>(batch.num_rows());
  for (size_t c = 0; c < cols; ++c) {
    const arrow::Array& a = *batch.column(static_cast<int>(c));
    Column& out = part.columns[c];
    std::span<const uint8_t> bytes;
    if (a.type_id() == TypeId::kFixedSizeList) {
      const auto& list = a.as<arrow::FixedSizeListArray>();
      out.list_size = list.list_size();
      bytes = list_values<uint8_t>(list);
    } else if (a.type_id() == TypeId::kUInt32) {
      auto v = a.as<arrow::UInt32Array>().values();
      bytes = {reinterpret_cast<const uint8_t*>(v.data()), v.size_bytes()};
    } else {
      auto v = a.as<arrow::UInt64Array>().values();
      bytes = {reinterpret_cast<const uint8_t*>(v.data()), v.size_bytes()};
    }
    // Bytes per row times the announced rows: two rows holding 4 bytes, in a partition of 3,
    // reserve 6. Later batches then append without reallocating as long as the announced size
    // holds.
    if (out.bytes.empty()) out.bytes.reserve(bytes.size() / static_cast<size_t>(batch.num_rows()) * sizes_[p]);
    out.bytes.insert(out.bytes.end(), bytes.begin(), bytes.end());
  }
  return {};
}

Result<std::vector<arrow::ArrayRef>> PartitionBuilders::finish_partition_lists() && {
  std::vector<arrow::ArrayRef> out;
  for (auto& part : partitions_) {
    // An entry's place in the result is therefore not its partition number: sizes {3, 0, 1} give
    // two entries, for partitions 0 and 2.
    if (!part) continue;
    // The list offsets below are 32-bit, and the last of them is the row count.
    if (part->rows > static_cast<uint64_t>(INT32_MAX)) {
      return fail(TorvoError::index("partition holds more rows than a list can"));
    }
    const auto rows = static_cast<int64_t>(part->rows);
    std::vector<arrow::ArrayRef> children;
    for (size_t c = 0; c < part->columns.size(); ++c) {
      Column& col = part->columns[c];
      const arrow::DataType& type = fields_[c].type();
      auto buffer = arrow::Buffer::copy(col.bytes.data(), static_cast<int64_t>(col.bytes.size()));
      if (type.id() == TypeId::kUInt32) {
        children.push_back(arrow::UInt32Array::make(type, buffer, rows));
      } else if (type.id() == TypeId::kUInt64) {
        children.push_back(arrow::UInt64Array::make(type, buffer, rows));
      } else {
        // The child array counts single bytes, not rows: 3 rows of 2-byte lists make 6 values,
        // which the list type cuts back into 3 rows.
        auto values = arrow::UInt8Array::make(arrow::DataType::uint8(), buffer,
                                              static_cast<int64_t>(col.bytes.size()));
        auto list = arrow::FixedSizeListArray::make(type.value_field(), type.list_size(), values,
                                                    rows, std::nullopt);
        if (!list) return fail(TorvoError(list.error()));
        children.push_back(*list);
      }
    }
    std::vector<arrow::Field> fields;
    // Names and types are those of the first batch, but each field is made nullable whatever that
    // batch declared.
    for (const auto& f : fields_) fields.emplace_back(f.name(), f.type(), true);
    auto st = arrow::StructArray::make(fields, children, rows, std::nullopt);
    if (!st) return fail(TorvoError(st.error()));
    // Two offsets bound one list entry: with 3 rows, {0, 3} puts all of them into entry 0.
    std::vector<int32_t> offsets{0, static_cast<int32_t>(rows)};
    auto list = arrow::ListArray::make(arrow::Field("item", (*st)->type(), true),
                                       arrow::Buffer::from_vector(offsets), *st);
    if (!list) return fail(TorvoError(list.error()));
    out.push_back(*list);
  }
  return out;
}

}  // namespace torvo::index
