#include "torvo/dataset/test_util.h"

#include <algorithm>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/concat.h"
#include "torvo/cache/torvo_cache.h"
#include "torvo/file/reader.h"
#include "torvo/file/reading.h"
#include "torvo/io/scheduler.h"

namespace torvo::testing {

arrow::SchemaRef mixed_schema() {
  using arrow::DataType;
  return arrow::Schema::make({
      arrow::Field("id", DataType::int64(), false),
      arrow::Field("name", DataType::utf8(), true),
      arrow::Field("score", DataType::float64(), true),
      arrow::Field("values", DataType::list(DataType::float64()), true),
  });
}

arrow::RecordBatch mixed_batch(int64_t start, int64_t n) {
  arrow::Int64Builder ids;
  arrow::StringBuilder names;
  arrow::Float64Builder scores;
  arrow::ListBuilder values(std::make_unique<arrow::Float64Builder>());
  for (int64_t i = start; i < start + n; ++i) {
    ids.append(i);
    if (i % 7 == 3) {
      names.append_null();
    } else {
      names.append("row-" + std::to_string(i));
    }
    if (i % 5 == 1) {
      scores.append_null();
    } else {
      scores.append(static_cast<double>(i) * 0.5);
    }
    if (i % 11 == 4) {
      values.append_null();
    } else {
      for (int64_t k = 0; k < i % 4; ++k) {
        values.values_as<arrow::Float64Builder>().append(static_cast<double>(i + k));
      }
      values.append(true);
    }
  }
  std::vector<arrow::ArrayRef> columns = {*ids.finish(), *names.finish(), *scores.finish(),
                                          *values.finish()};
  return arrow::RecordBatch::make_unchecked(mixed_schema(), std::move(columns), n);
}

std::vector<arrow::RecordBatch> mixed_batches(const std::vector<int64_t>& sizes) {
  std::vector<arrow::RecordBatch> out;
  int64_t start = 0;
  for (int64_t n : sizes) {
    out.push_back(mixed_batch(start, n));
    start += n;
  }
  return out;
}

query::exec::SendableRecordBatchStream stream_of(arrow::SchemaRef schema,
                                                 std::vector<arrow::RecordBatch> batches) {
  return query::exec::MemoryStream::make(std::move(schema), std::move(batches));
}

Result<arrow::RecordBatch> read_data_file(const std::shared_ptr<io::ObjectStore>& store,
                                          const io::ObjectPath& path) {
  TRY_ASSIGN(auto config, io::SchedulerConfig::for_io_parallelism(*store));
  TRY_ASSIGN(auto scheduler, io::ScanScheduler::make(store, config));
  io::CachedFileSize size;
  TRY_ASSIGN(io::FileScheduler file, scheduler->open_file(path, size));
  TRY_ASSIGN(auto reader,
             file::FileReader::open(file, std::nullopt, TorvoCache::with_capacity(1 << 20)));
  TRY_ASSIGN(
      auto batches,
      file::read_all(*reader, file::ReadBatchParams::RangeFull{}, 1024));
  if (!batches.empty()) return concat(batches);
  return fail(TorvoError::internal("file holds no batch"));
}

arrow::RecordBatch concat(const std::vector<arrow::RecordBatch>& batches) {
  auto out = arrow::compute::concat_batches(batches.front().schema(), batches);
  EXPECT_TRUE(out.has_value());
  return *out;
}

std::vector<std::string> list_objects(const io::ObjectStore& store) {
  std::vector<std::string> out;
  auto stream = store.list(std::nullopt);
  while (auto item = stream.next()) {
    if (item->has_value()) out.push_back((*item)->location.as_str());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace torvo::testing
