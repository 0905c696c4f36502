/*
 * Encodes record batches into pages kept in one growing byte buffer, and serves finished bytes
 * back through the reader's I/O interface. The writer holds one encoder per top-level field. Each
 * batch is encoded by jobs, and the buffers they yield are appended to the image while the page
 * table notes where each one went. Finishing drains the encoders in schema order and hands out the
 * image with its table.
 */
#include "torvo/encoding/testing/memory_file.h"

#include "torvo/io/object_store.h"
#include "torvo/io/scheduler.h"

namespace torvo::encoding {

Result<EncodingsIoRef> memory_file_io(const arrow::BufferRef& bytes, uint64_t read_chunk_size) {
  auto store = io::ObjectStore::memory();
  const io::ObjectPath path = io::ObjectPath::from_lenient("data/file.torvo");
  TRY(store->put(path, bytes->span<uint8_t>()));
  TRY_ASSIGN(auto config, io::SchedulerConfig::for_io_parallelism(*store));
  TRY_ASSIGN(auto scheduler, io::ScanScheduler::make(store, config));
  io::CachedFileSize size(static_cast<uint64_t>(bytes->size()));
  TRY_ASSIGN(auto file, scheduler->open_file(path, size));
  return std::make_shared<const io::TorvoEncodingsIo>(
      io::TorvoEncodingsIo{std::move(file), read_chunk_size});
}

Result<MemoryFileWriter> MemoryFileWriter::make(arrow::SchemaRef schema, EncoderOptions options,
                                                TorvoFileVersion version) {
  MemoryFileWriter writer;
  CoreFieldEncodingStrategy strategy(version);
  ColumnIndexCounter counter;
  for (const auto& field : schema->fields()) {
    TRY_ASSIGN(auto encoder, strategy.create_field_encoder(field, counter, options));
    writer.encoders_.push_back(std::move(encoder));
  }
  // A field may take several columns, so the table is sized by the counter after the last encoder
  // is made, not by the number of fields. `column_idx` of a page indexes this table.
  writer.columns_.resize(counter.next);
  writer.schema_ = std::move(schema);
  return writer;
}

void MemoryFileWriter::add_pages(std::vector<EncodedPage> pages) {
  for (auto& page : pages) {
    PageInfo info{page.num_rows, page.description, {}};
    for (const auto& buffer : page.data) {
      const auto start = static_cast<uint64_t>(bytes_.size());
      bytes_.append(buffer->data(), buffer->size());
      // The entry holds the start and the unpadded length, so readers never see the fill added
      // below.
      info.buffers.push_back({start, static_cast<uint64_t>(buffer->size())});
      // At size 100 this adds 28 zero bytes to reach 128; at 128 the outer modulo turns 64 into 0,
      // so no needless block is added.
      bytes_.append_fill(0, (64 - bytes_.size() % 64) % 64);
    }
    columns_[page.column_idx].pages.push_back(std::move(info));
  }
}

void MemoryFileWriter::add_external(OutOfLineBuffers& external) {
  for (const auto& buffer : external.take()) {
    bytes_.append(buffer->data(), buffer->size());
    bytes_.append_fill(0, (64 - bytes_.size() % 64) % 64);
  }
}

Result<void> MemoryFileWriter::write(const arrow::RecordBatch& batch) {
  OutOfLineBuffers external(static_cast<uint64_t>(bytes_.size()));
  std::vector<PageJob> jobs;
  for (size_t i = 0; i < encoders_.size(); ++i) {
    // Columns are matched to encoders by position, not by name.
    TRY_ASSIGN(auto more, encoders_[i]->maybe_encode(batch.column(static_cast<int>(i)), external));
    for (auto& p : more) jobs.push_back(std::move(p));
  }
  TRY_ASSIGN(auto pages, wait_all(std::move(jobs)));
  // External buffers go in before the pages, because `external` was started at the image size from
  // before encoding; pages appended first would shift them.
  add_external(external);
  add_pages(std::move(pages));
  return {};
}

Result<MemoryFile> MemoryFileWriter::finish() {
  uint32_t column = 0;
  for (auto& encoder : encoders_) {
    OutOfLineBuffers external(static_cast<uint64_t>(bytes_.size()));
    TRY_ASSIGN(auto jobs, encoder->flush(external));
    TRY_ASSIGN(auto pages, wait_all(std::move(jobs)));
    add_external(external);
    add_pages(std::move(pages));
    // The flushed pages have grown the image, so this needs a fresh start position.
    OutOfLineBuffers at_finish(static_cast<uint64_t>(bytes_.size()));
    TRY_ASSIGN(auto cols, encoder->finish(at_finish));
    add_external(at_finish);
    for (auto& c : cols) {
      // This stand-in keeps no column buffers, so column data would be lost without a word.
      if (!c.column_buffers.empty()) {
        return fail(TorvoError::not_supported("the in-memory page file keeps no column buffers"));
      }
      if (c.encoding) columns_[column].encoding = c.encoding;
      // Final pages are numbered here by running count over all encoders, in the order their
      // columns come out.
      for (auto& p : c.final_pages) p.column_idx = column;
      add_pages(std::move(c.final_pages));
      ++column;
    }
  }
  // The page table is moved out, so the writer is spent after this.
  return MemoryFile{schema_, bytes_.finish(), std::move(columns_)};
}

}  // namespace torvo::encoding
