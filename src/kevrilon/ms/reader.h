// MzmlReader: one mzML or indexedmzML file, framed by byte searches over pieces read from it.
// Spectra are cut out and parsed one fragment at a time; the chromatogram list is parsed at once.
// A larger document is never held whole: the reader keeps one piece of the file (a few MB) and
// the fragments handed out, so a file of any size is read in about the memory of the spectra being
// parsed. A file cut short (or failing to read) while the reader lives is an io error of the call
// that reaches the missing bytes; bytes appended after open are not read. A file of at most one
// piece is read whole at open, once, and held like bytes given in memory.
//
//   auto reader = MzmlReader::open(path);            // reads, frames, begins the run row
//   while (auto row = reader->next_spectrum()) ...   // MzmlResult<std::optional<SpectrumRow>>
//   auto chroms = reader->chromatograms();
//
// Not thread-safe, except that framed fragments may be parsed on other threads, each with its own
// parser (they are disjoint pieces of the document):
//
//   while (auto f = reader->next_spectrum_fragment()) ...  // MzmlResult<std::optional<...>>
//   SpectrumParser parser;                                 // one per thread
//   MzmlResult<SpectrumRow> row = reader->parse_spectrum_fragment(parser, **f);
//
// next_spectrum() is the two steps in one. Each spectrum is parsed once, in place: in the parser's
// own copy of its bytes read from the file, or in the document when it is held in memory.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kevrilon/ms/mzml_error.h"
#include "kevrilon/ms/run.h"
#include "kevrilon/ms/spectrum_parser.h"
#include "kevrilon/ms/xml_scan.h"
#include "kevrilon/records/rows.h"

namespace runtime {
class ThreadPool;
}

namespace kevrilon::ms {

class MzmlReader {
 public:
  // Bytes the reader reads from a file at a time, unless a test asks for fewer.
  static constexpr size_t kPieceBytes = size_t{4} << 20;

  // Opens the file at `path` and frames it, reading it front to back in pieces of `piece` bytes.
  // A file of at most `piece` bytes, or one that is not a regular file (a pipe), is read into
  // memory at once.
  static MzmlResult<MzmlReader> open(const std::string& path, runtime::ThreadPool* pool = nullptr,
                                     size_t piece = kPieceBytes);
  // The same, asking `pool` for the pool only where it is used (the transcoding of a large
  // ISO-8859-1 document): most files are read without it, and its making is left to the caller.
  static MzmlResult<MzmlReader> open_asking(const std::string& path,
                                            const std::function<runtime::ThreadPool*()>& pool,
                                            size_t piece = kPieceBytes);
  // Frames bytes already in memory, as if read from `path` (which only names the run).
  static MzmlResult<MzmlReader> from_bytes(std::string path, std::string bytes);

  // One <spectrum> element of the document, framed but not yet parsed.
  struct SpectrumFragment {
    size_t offset = 0;
    size_t size = 0;
  };

  // The next spectrum, nullopt after the last one.
  MzmlResult<std::optional<SpectrumRow>> next_spectrum();
  // The next spectrum's fragment, nullopt after the last one; fails as next_spectrum() fails
  // when the document cannot be framed there.
  MzmlResult<std::optional<SpectrumFragment>> next_spectrum_fragment();
  // Parses a fragment from next_spectrum_fragment() of this reader, once; a file cut short there
  // fails it. Calls for different fragments may run at the same time on different threads, with
  // different parsers, while nothing else is called on the reader.
  MzmlResult<SpectrumRow> parse_spectrum_fragment(SpectrumParser& parser,
                                                  SpectrumFragment fragment);
  // Every chromatogram of the document in order; empty without a chromatogram list.
  MzmlResult<std::vector<ChromatogramRow>> chromatograms();
  // Whether the whole document is held in memory (a file read whole at open, or bytes given).
  bool holds_document() const;
  // Lets the document go once nothing more is read from it: only run_id(), skeleton(), run_row()
  // and file_size() may be called after.
  void release_document();

  const std::string& run_id() const { return run_id_; }
  const MzmlSkeleton& skeleton() const { return skeleton_; }
  // The run row as begun at open; finish_run_row completes it.
  const RunRow& run_row() const { return run_row_; }
  uint64_t file_size() const { return file_size_; }

  MzmlReader(MzmlReader&&) noexcept;
  MzmlReader& operator=(MzmlReader&&) noexcept;
  ~MzmlReader();

  class Document;  // the bytes of the document: in memory, or read from its file piece by piece

 private:
  MzmlReader();
  // Frames `doc`, held in memory, as the document at `path` of `file_size` bytes.
  static MzmlResult<MzmlReader> from_document(const std::string& path, uint64_t file_size,
                                              std::unique_ptr<Document> doc);
  // Frames doc_ (set) as the document at `path`.
  MzmlResult<void> frame(const std::string& path);
  // The fragment's bytes, checked to be UTF-8, for `parser` to parse in place: the document's
  // when it is held in memory, else read into the parser's buffer.
  MzmlResult<char*> fragment_bytes(SpectrumParser& parser, SpectrumFragment fragment);
  // As SkippedMarkup::find and find_start_tag, over doc_: hits end at or before `to`.
  MzmlResult<std::optional<size_t>> find_outside(std::string_view needle, size_t from, size_t to);
  MzmlResult<std::optional<size_t>> find_start_tag_outside(std::string_view name, size_t from);
  // Decoded bytes [begin, end) of the document.
  MzmlResult<std::string> decoded(size_t begin, size_t end);

  // The whole document (UTF-8; an ISO-8859-1 file is transcoded into memory).
  std::unique_ptr<Document> doc_;
  uint64_t file_size_ = 0;
  size_t spectra_end_ = 0;
  size_t cursor_ = 0;
  bool end_known_ = false;  // end_at_ holds the first "</spectrum>" at or after the last start
  size_t end_at_ = 0;       // npos: none before the end of the list
  std::optional<std::pair<size_t, size_t>> chromatogram_region_;
  std::string run_id_;
  MzmlSkeleton skeleton_;
  RunRow run_row_;
  SkippedMarkup skipped_;  // comments and the like, which the framing looks past
  std::shared_ptr<const ParamGroups> groups_;  // the document's referenceable parameter groups
  std::unique_ptr<SpectrumParser> parser_;
};

}  // namespace kevrilon::ms
