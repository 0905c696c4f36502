// Feeds arbitrary bytes to both IPC readers: every input must end in batches or an error.
#include <cstddef>
#include <cstdint>

#include "platform/arrow/ipc/reader.h"

namespace {

void touch(const arrow::RecordBatch& batch) {
  for (const auto& column : batch.columns()) (void)column->to_string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const arrow::BufferRef bytes = arrow::Buffer::wrap(data, static_cast<int64_t>(size), nullptr);
  if (auto stream = arrow::ipc::StreamReader::open(bytes)) {
    for (int i = 0; i < 10000; ++i) {
      auto batch = (*stream)->next();
      if (!batch || !*batch) break;
      touch(**batch);
    }
  }
  if (auto file = arrow::ipc::FileReader::open(bytes)) {
    for (int i = 0; i < (*file)->num_record_batches(); ++i) {
      if (auto batch = (*file)->read_record_batch(i)) touch(*batch);
    }
  }
  return 0;
}
