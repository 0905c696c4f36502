// Diagnostic text of an opened data file's reader and the records behind it, in the structured
// form (the record's name, then each field in declaration order), on one line or, in the
// alternate form, one field per line indented by four; integers in hexadecimal on request.
//
//   debug_text(options)         FileReaderOptions { decoder_config: DecoderConfig { ... }, ... }
//   debug_text(*reader, true)   FileReader {\n    scheduler: ...,\n    base_projection: ...
//
// A field's value prints in its own type's form: schemas and fields as Schema and Field, the
// stored column records as their messages, shared handles as what they point to.
#pragma once

#include <string>

#include "torvo/core/debug_text.h"
#include "torvo/file/reader.h"

namespace torvo::file {

// Legacy(ArrayEncoding { ... }) for a 2.0 page, Structural(PageLayout { ... }) for a later one.
DebugValue debug_value(const PageEncoding& encoding);
DebugValue debug_value(const BufferDescriptor& buffer);
DebugValue debug_value(const ReaderProjection& projection);
DebugValue debug_value(const FileReaderOptions& options);
DebugValue debug_value(const ColumnInfo& column);
DebugValue debug_value(const CachedFileMetadata& metadata);
DebugValue debug_value(const FileReader& reader);
// The decoders a reader can call on; there are no others to choose from, so it prints its name
// alone.
DebugValue decoder_plugins_debug_value();

template <class T>
std::string debug_text(const T& value, bool alternate = false, bool hex = false) {
  return debug_value(value).render(alternate, hex);
}

}  // namespace torvo::file
