// MzmlReader: one mzML or indexedmzML file, mapped read-only and framed by byte searches.
// Spectra are cut out and parsed one fragment at a time; the chromatogram list is parsed at once.
// The mapped document is the page cache's, not this process's memory, so a file of any size is
// read in the memory of the fragments being parsed. The file must not be cut short while the
// reader lives: the system ends the process when a mapped page beyond the new end is touched.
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
// next_spectrum() is the two steps in one. Each spectrum is parsed once, from a copy of its
// fragment (in place when the document is held in memory).
#pragma once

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
  // Maps the file at `path` and frames it. A file that cannot be mapped (a pipe) is read into
  // memory, in pieces on `pool` when one is given.
  static MzmlResult<MzmlReader> open(const std::string& path, runtime::ThreadPool* pool = nullptr);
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
  // Parses a fragment from next_spectrum_fragment() of this reader, once. Calls for different
  // fragments may run at the same time on different threads, with different parsers, while
  // nothing else is called on the reader.
  MzmlResult<SpectrumRow> parse_spectrum_fragment(SpectrumParser& parser,
                                                  SpectrumFragment fragment);
  // Every chromatogram of the document in order; empty without a chromatogram list.
  MzmlResult<std::vector<ChromatogramRow>> chromatograms();

  const std::string& run_id() const { return run_id_; }
  const MzmlSkeleton& skeleton() const { return skeleton_; }
  // The run row as begun at open; finish_run_row completes it.
  const RunRow& run_row() const { return run_row_; }
  uint64_t file_size() const { return file_size_; }

  MzmlReader(MzmlReader&&) = default;
  MzmlReader& operator=(MzmlReader&&) = default;

 private:
  MzmlReader() = default;
  std::string_view fragment_text(SpectrumFragment f) const {
    return bytes_.substr(f.offset, f.size);
  }
  // Frames bytes_ (set, with its owner) as the document at `path`.
  MzmlResult<void> frame(const std::string& path);
  // Parses a fragment already checked to be UTF-8.
  MzmlResult<SpectrumRow> parse_checked(SpectrumParser& parser, SpectrumFragment fragment);

  // The whole document (UTF-8; an ISO-8859-1 file is transcoded), held by one of the two owners:
  // the read-only mapping of the file, or bytes in memory (which the parsers may write to).
  std::string_view bytes_;
  std::shared_ptr<const void> mapping_;
  std::unique_ptr<std::string> owned_;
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
