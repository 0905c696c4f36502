// Write side of the 2.0 layout: field encoders turn arrays of one field into pages of columns.
//
//   CoreFieldEncodingStrategy strategy;  ColumnIndexCounter counter;
//   auto enc = strategy.create_field_encoder(field, counter, options);
//   OutOfLineBuffers external(file_position);
//   enc->maybe_encode(array, external) / flush(external) -> page jobs;  finish(external) -> columns
//   with their final pages; the writer writes external.take() before the pages
// A field takes its column index before its children: struct header, then child columns; list
// offsets, then item columns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/type.h"
#include "torvo/core/error.h"
#include "torvo/encoding/pending.h"
#include "torvo/encoding/proto/encodings.pb.h"
#include "torvo/encoding/proto/encodings21.pb.h"
#include "torvo/encoding/v2/array_encoders.h"
#include "torvo/encoding/v2/array_encoding.h"

namespace torvo::encoding {

struct EncodedPage {
  std::vector<arrow::BufferRef> data;  // page buffers in index order
  ArrayEncodingRef description;
  // Pages of 2.1+ files carry their layout instead of `description`.
  std::shared_ptr<const encodings21::PageLayout> layout = nullptr;
  uint64_t num_rows = 0;
  // The page's first row, stored as its priority; 0 for every page of a 2.0 field.
  uint64_t row_number = 0;
  uint32_t column_idx = 0;
};

// One page, possibly still being encoded on the CPU pool.
using PageJob = Pending<EncodedPage>;

// Waits on every job in order and returns their pages in that order, or the first error.
Result<std::vector<EncodedPage>> wait_all(std::vector<PageJob> jobs);

struct EncodedColumn {
  // Plain values when absent.
  std::shared_ptr<const encodings::ColumnEncoding> encoding;
  // Buffers of the column as a whole, written padded after its final pages.
  std::vector<arrow::BufferRef> column_buffers;
  std::vector<EncodedPage> final_pages;
};

// TORVO_FILE_WRITER_MAX_PAGE_BYTES, read now; 33,554,432 when unset or invalid. A page budget
// of 0 is taken as 1 byte.
uint64_t max_page_bytes_from_env();
// The budget a text of that variable gives (null: unset): decimal digits after an optional
// "+", else 33,554,432.
uint64_t max_page_bytes_from(const char* text);

struct EncoderOptions {
  uint64_t column_cache_bytes = 8 * 1024 * 1024;
  uint64_t max_page_bytes = max_page_bytes_from_env();
  // Buffer the caller's arrays as they are instead of copies (the caller promises not to reuse
  // their memory while they are buffered).
  bool retain_input_arrays = false;
};

// A copy of `data` in newly allocated memory: every buffer and, recursively, every child and
// dictionary; offset and length kept.
arrow::ArrayDataRef deep_copy(const arrow::ArrayData& data);

struct ColumnIndexCounter {
  uint32_t next = 0;
  std::vector<std::pair<int32_t, uint32_t>> assignments;  // (field id, column index)
  uint32_t take(int32_t field_id) {
    assignments.emplace_back(field_id, next);
    return next++;
  }
};

// Buffers a column's arrays until their memory passes the byte budget. Buffered arrays are
// deep copies unless `retain_input_arrays`, so buffering never pins the caller's memory; the
// array that passes the budget is handed out at once and never copied. No first row or row
// count is kept beside them: a 2.0 page records no row number, and the arrays count their rows.
class ArrayAccumulator {
 public:
  ArrayAccumulator(uint64_t cache_bytes, bool retain_input_arrays)
      : cache_bytes_(cache_bytes), retain_input_arrays_(retain_input_arrays) {}
  std::optional<std::vector<arrow::ArrayRef>> insert(arrow::ArrayRef array);
  std::optional<std::vector<arrow::ArrayRef>> flush();

 private:
  uint64_t cache_bytes_;
  bool retain_input_arrays_;
  uint64_t bytes_ = 0;
  std::vector<arrow::ArrayRef> arrays_;
};

// Buffers that encoders place in the data file outside their pages (blob values). The writer
// writes them, each padded to the alignment, in the order added, starting at `position`.
class OutOfLineBuffers {
 public:
  explicit OutOfLineBuffers(uint64_t position, uint64_t alignment = 64)
      : position_(position), alignment_(alignment) {}
  // The file position the buffer will be written at.
  uint64_t add(arrow::BufferRef buffer);
  uint64_t position() const { return position_; }
  const std::vector<arrow::BufferRef>& buffers() const { return buffers_; }
  std::vector<arrow::BufferRef> take() { return std::move(buffers_); }

 private:
  uint64_t position_;
  uint64_t alignment_;
  std::vector<arrow::BufferRef> buffers_;
};

class FieldEncoder {
 public:
  virtual ~FieldEncoder() = default;
  // Pages leave as jobs (they may still be encoding); the writer waits on them in order. No
  // repetition and definition levels, row number or row count come with the array: 2.0 pages
  // keep no levels (a list's offsets and a struct's validity are pages of their own), and each
  // encoder counts the rows it has taken itself.
  virtual Result<std::vector<PageJob>> maybe_encode(const arrow::ArrayRef& array,
                                                    OutOfLineBuffers& external) = 0;
  virtual Result<std::vector<PageJob>> flush(OutOfLineBuffers& external) = 0;
  // Own columns before the children's.
  virtual Result<std::vector<EncodedColumn>> finish(OutOfLineBuffers& external) = 0;
  virtual uint32_t num_columns() const = 0;
};

// Refuses the null structs a 2.0 struct column cannot store (its header column keeps no
// validity; a packed one's page has none either), as its encoders do; a writer asks before any
// encoder takes a batch.
Result<void> check_struct_rows_2_0(std::string_view name, const arrow::Array& array, bool packed);

// Whether a 2.0 struct field with this metadata is written packed, as one column: "packed"
// decides when present ("true" exactly), else the mere presence of "torvo-encoding:packed".
bool is_packed_2_0_struct(const arrow::Metadata& metadata);

class CoreFieldEncodingStrategy {
 public:
  explicit CoreFieldEncodingStrategy(TorvoFileVersion version = TorvoFileVersion::kV2_0)
      : array_encoding_strategy_(std::make_shared<const CoreArrayEncodingStrategy>(version)) {}
  // Children (list items, struct fields) are made by this strategy itself, with no root
  // strategy passed down to make them: 2.0 files have this one strategy only, so a root could
  // only ever be the strategy already making the call.
  Result<std::unique_ptr<FieldEncoder>> create_field_encoder(const arrow::Field& field,
                                                             ColumnIndexCounter& column_index,
                                                             const EncoderOptions& options) const;
  // "CoreFieldEncodingStrategy { array_encoding_strategy: CoreArrayEncodingStrategy { ... },
  // version: V2_0 }".
  std::string debug_text() const;

 private:
  std::shared_ptr<const CoreArrayEncodingStrategy> array_encoding_strategy_;
};

// The job that encodes one page of arrays with `encoder` on the CPU pool. A failure that ends
// the encoding abnormally is an Internal error "Encoding task failed with error: ...".
PageJob encode_page_job(ArrayEncoderRef encoder, std::vector<arrow::ArrayRef> arrays,
                        uint32_t column_idx);

// Encodes one page of arrays with the strategy's encoder tree (exposed for tests and benches).
Result<EncodedPage> encode_page(const CoreArrayEncodingStrategy& strategy,
                                const std::vector<arrow::ArrayRef>& arrays,
                                const arrow::Field& field, uint32_t column_idx);

}  // namespace torvo::encoding
