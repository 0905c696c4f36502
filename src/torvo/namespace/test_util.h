// Helpers of the namespace tests: temporary roots and Arrow IPC request data.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/arrow/builder.h"
#include "platform/arrow/ipc/writer.h"
#include "platform/arrow/record_batch.h"

namespace torvo::ns::testing {

class TempRoot {
 public:
  TempRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "torvo-ns-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's writable buffer and not
    // a constant.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempRoot() {
    // With an error code, a failed removal is ignored; the throwing overload could end the test
    // process from this destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string str() const { return path_.string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline arrow::SchemaRef rows_schema() {
  return arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                              arrow::Field("name", arrow::DataType::utf8(), true)});
}

// Rows id = first .. first + n - 1, name = "r<id>".
inline arrow::RecordBatch rows_batch(int64_t first, int64_t n) {
  arrow::Int64Builder ids;
  arrow::StringBuilder names;
  // rows_batch(5, 2) gives ids 5 and 6 with names "r5" and "r6"; n = 0 gives a batch without rows.
  for (int64_t i = first; i < first + n; ++i) {
    ids.append(i);
    names.append("r" + std::to_string(i));
  }
  return *arrow::RecordBatch::make(rows_schema(), {*ids.finish(), *names.finish()});
}

// The schema is passed apart from the batches, so an empty list still has one to write. The bytes
// are copied out because the buffer is released on return.
inline std::vector<uint8_t> ipc_bytes(const std::vector<arrow::RecordBatch>& batches,
                                      arrow::SchemaRef schema = rows_schema()) {
  auto buffer = *arrow::ipc::write_stream(schema, batches);
  return std::vector<uint8_t>(buffer->data(), buffer->data() + buffer->size());
}

}  // namespace torvo::ns::testing
