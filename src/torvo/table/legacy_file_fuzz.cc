// Feeds arbitrary bytes to the legacy data-file reader, opened both by itself (its embedded
// schema) and with a fixed schema of every kind of column, the latter also through a reader that
// reads as a local file does (runs of pages at once): every input must end in a value or an
// error, never a read outside the file.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "torvo/table/legacy_file.h"

namespace {

// The store's reader, taken for a local file: the legacy reader then reads runs of pages at once
// and straight into columns, as it does from a file on disk.
class LocalLike final : public torvo::io::RangeReader {
 public:
  explicit LocalLike(std::shared_ptr<torvo::io::RangeReader> inner) : inner_(std::move(inner)) {}
  std::string debug_string() const override { return inner_->debug_string(); }
  const torvo::io::ObjectPath& path() const override { return inner_->path(); }
  uint64_t block_size() const override { return 4096; }
  uint64_t io_parallelism() const override { return 8; }
  bool reads_small_ranges_inline() const override { return true; }
  torvo::io::ClientResult<uint64_t> size() override { return inner_->size(); }
  torvo::io::ClientResult<torvo::io::Bytes> read_range(torvo::io::ByteRange range) override {
    return inner_->read_range(range);
  }
  torvo::io::ClientResult<torvo::io::Bytes> read_all() override { return inner_->read_all(); }

 protected:
  size_t record_size() const override { return sizeof(*this); }

 private:
  std::shared_ptr<torvo::io::RangeReader> inner_;
};

const torvo::Schema& fixed_schema() {
  static const torvo::Schema schema = [] {
    using arrow::DataType;
    auto st = DataType::struct_(
        {arrow::Field("a", DataType::int64(), false), arrow::Field("b", DataType::utf8(), true)});
    arrow::Schema s({arrow::Field("i", DataType::int32(), false),
                     arrow::Field("s", DataType::utf8(), true),
                     arrow::Field("l", DataType::list(DataType::int16()), true),
                     arrow::Field("v", DataType::fixed_size_list(DataType::float32(), 2), false),
                     arrow::Field("b", DataType::boolean(), false), arrow::Field("st", st, false)});
    return *torvo::Schema::try_from_arrow(s);
  }();
  return schema;
}

void read_everything(const torvo::file::legacy::LegacyFileReader& reader,
                     const torvo::Schema& schema) {
  if (schema.fields.empty()) return;
  const uint64_t rows = std::min<uint64_t>(reader.num_rows(), 4096);
  (void)reader.read_range(0, rows, schema);
  std::vector<uint32_t> take{0, static_cast<uint32_t>(rows / 2), 0};
  if (rows > 0) (void)reader.take(take, schema);
  std::vector<int32_t> ids{0, 1, 2, 3, 4, 5, 6, 7};
  (void)reader.read_page_stats(ids);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto store = torvo::io::ObjectStore::memory();
  auto path = torvo::io::ObjectPath::from_lenient("f.torvo");
  if (!store->put(path, std::span<const uint8_t>(data, size))) return 0;
  if (auto reader = torvo::table::open_self_described(*store, path, nullptr)) {
    read_everything(**reader, (*reader)->schema());
  }
  if (auto reader = torvo::file::legacy::LegacyFileReader::open(*store, path, fixed_schema(), 0, 0,
                                                                8, nullptr)) {
    read_everything(**reader, fixed_schema());
  }
  if (auto inner = store->open_reader(path)) {
    if (auto reader = torvo::file::legacy::LegacyFileReader::open_with_reader(
            std::make_shared<LocalLike>(std::move(*inner)), nullptr, fixed_schema(), 0, 0, 8,
            nullptr)) {
      read_everything(**reader, fixed_schema());
    }
  }
  return 0;
}
