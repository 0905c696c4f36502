/*
 * Turns an opened file's reader and the records behind it into DebugValue trees, which a caller
 * then renders as text. Each record's entries are listed by hand in the order they print, and the
 * overloads call one another for nested records, so a reader's tree runs through its metadata to
 * columns, pages and buffers. Stored protobuf messages go through the encoding library's own
 * conversion instead. Missing schemas, page encodings, schedulers and metadata become the atom
 * None, and column records that fail to decode become an Err value in their field's place, so one
 * bad record does not lose the rest of the text.
 */
#include "torvo/file/debug_text.h"

#include <utility>
#include <vector>

#include "torvo/encoding/proto/debug_text.h"

namespace torvo::file {

namespace {

DebugValue message_value(const google::protobuf::Message& message) {
  return encoding::debug_value(message);
}

// Takes a pointer so that buffer lists behind shared handles and those held directly share one
// path. Null prints as [], the same as a list with no buffers.
DebugValue buffers_value(const std::vector<BufferDescriptor>* buffers) {
  std::vector<DebugValue> items;
  if (buffers != nullptr) {
    for (const auto& b : *buffers) items.push_back(debug_value(b));
  }
  return DebugValue::list(std::move(items));
}

DebugValue page_value(const PageInfo& page) {
  // A page's encoding prints directly as Legacy(...) or Structural(...), with no Some around it;
  // None stays only when the page has no encoding.
  DebugValue encoding = DebugValue::atom("None");
  if (page.encoding) encoding = debug_value(*page.encoding);
  return DebugValue::record(
      "PageInfo", {{"num_rows", DebugValue::integer(page.num_rows)},
                   {"priority", DebugValue::integer(page.priority)},
                   {"encoding", std::move(encoding)},
                   {"buffer_offsets_and_sizes", buffers_value(page.buffer_offsets_and_sizes.get())}});
}

// The column records are decoded on first use; one that does not decode shows its error.
DebugValue error_value(const TorvoError& error) {
  return DebugValue::tuple("Err", {DebugValue::text(error.to_string())});
}

}  // namespace

DebugValue debug_value(const PageEncoding& encoding) {
  if (const auto* legacy = std::get_if<encodings::ArrayEncoding>(&encoding)) {
    return DebugValue::tuple("Legacy", {message_value(*legacy)});
  }
  // Whatever is not an ArrayEncoding is taken to be a PageLayout. std::get throws for another
  // alternative, so a new kind of encoding needs its own branch before this line.
  return DebugValue::tuple("Structural",
                           {message_value(std::get<encodings21::PageLayout>(encoding))});
}

DebugValue debug_value(const BufferDescriptor& buffer) {
  return DebugValue::record("BufferDescriptor", {{"position", DebugValue::integer(buffer.position)},
                                                 {"size", DebugValue::integer(buffer.size)}});
}

DebugValue debug_value(const ReaderProjection& projection) {
  std::vector<DebugValue> indices;
  for (uint32_t i : projection.column_indices) indices.push_back(DebugValue::integer(i));
  return DebugValue::record(
      "ReaderProjection",
      {{"schema", projection.schema ? projection.schema->debug_value() : DebugValue::atom("None")},
       {"column_indices", DebugValue::list(std::move(indices))}});
}

// The two decoder switches are plain members of the options, and the DecoderConfig record around
// them exists only in the printed form. They are atoms so that true and false print without
// quotes.
DebugValue debug_value(const FileReaderOptions& options) {
  // page_checks only says when the pages' records are checked, not how anything is read: it is
  // left out, as are the decoders' choices that the options do not make.
  return DebugValue::record(
      "FileReaderOptions",
      {{"decoder_config",
        DebugValue::record(
            "DecoderConfig",
            {{"cache_repetition_index",
              DebugValue::atom(options.cache_repetition_index ? "true" : "false")},
             {"validate_on_decode",
              DebugValue::atom(options.validate_on_decode ? "true" : "false")}})},
       {"read_chunk_size", DebugValue::integer(options.read_chunk_size)}});
}

DebugValue debug_value(const ColumnInfo& column) {
  std::vector<DebugValue> pages;
  // Absent page infos leave the list empty, so such a column prints page_infos: [] rather than
  // None.
  if (column.page_infos) {
    for (const auto& p : *column.page_infos) pages.push_back(page_value(p));
  }
  return DebugValue::record(
      "ColumnInfo",
      {{"index", DebugValue::integer(column.index)},
       {"page_infos", DebugValue::list(std::move(pages))},
       {"buffer_offsets_and_sizes", buffers_value(column.buffer_offsets_and_sizes.get())},
       {"encoding", message_value(column.encoding)}});
}

DebugValue debug_value(const CachedFileMetadata& metadata) {
  DebugValue column_metadatas = DebugValue::list({});
  // Stored records and column infos are asked for separately, and each failure replaces only its
  // own list. If the records decode but the infos do not, the text shows the former in full and
  // Err(...) for the latter.
  if (auto decoded = metadata.column_metadatas()) {
    std::vector<DebugValue> items;
    for (const auto& m : *decoded) items.push_back(message_value(m));
    column_metadatas = DebugValue::list(std::move(items));
  } else {
    column_metadatas = error_value(decoded.error());
  }
  DebugValue column_infos = DebugValue::list({});
  if (auto decoded = metadata.column_infos()) {
    std::vector<DebugValue> items;
    for (const auto& c : *decoded) items.push_back(debug_value(*c));
    column_infos = DebugValue::list(std::move(items));
  } else {
    column_infos = error_value(decoded.error());
  }
  return DebugValue::record(
      "CachedFileMetadata",
      {{"file_schema",
        metadata.file_schema ? metadata.file_schema->debug_value() : DebugValue::atom("None")},
       {"column_metadatas", std::move(column_metadatas)},
       {"column_infos", std::move(column_infos)},
       {"num_rows", DebugValue::integer(metadata.num_rows)},
       {"file_buffers", buffers_value(&metadata.file_buffers)},
       {"num_data_bytes", DebugValue::integer(metadata.num_data_bytes)},
       {"num_column_metadata_bytes", DebugValue::integer(metadata.num_column_metadata_bytes)},
       {"num_global_buffer_bytes", DebugValue::integer(metadata.num_global_buffer_bytes)},
       {"num_footer_bytes", DebugValue::integer(metadata.num_footer_bytes)},
       {"major_version", DebugValue::integer(metadata.major_version)},
       {"minor_version", DebugValue::integer(metadata.minor_version)}});
}

// A record without entries renders as its bare name, with no braces, in both the one-line and the
// alternate form.
DebugValue decoder_plugins_debug_value() { return DebugValue::record("DecoderPlugins", {}); }

DebugValue debug_value(const FileReader& reader) {
  return DebugValue::record(
      "FileReader",
      {{"scheduler", reader.scheduler() ? reader.scheduler()->debug_value()
                                        : DebugValue::atom("None")},
       {"base_projection", debug_value(reader.base_projection())},
       {"num_rows", DebugValue::integer(reader.num_rows())},
       {"metadata", reader.metadata() ? debug_value(*reader.metadata()) : DebugValue::atom("None")},
       {"decoder_plugins", decoder_plugins_debug_value()},
       {"cache", DebugValue::atom(reader.cache().debug_string())},
       {"options", debug_value(reader.options())}});
}

}  // namespace torvo::file
