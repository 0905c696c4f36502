#include "kevrilon/ms/reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kevrilon/ms/chromatogram_parser.h"
#include "kevrilon/ms/xml_scan.h"
#include "platform/base/ascii.h"
#include "platform/runtime/parallel.h"

namespace kevrilon::ms {

namespace {

// A large file is read in pieces of this size side by side: filling fresh memory (its page
// faults) costs more than the copy out of the page cache, and each thread pays for its piece.
constexpr size_t kReadPiece = size_t{8} << 20;

// Fills buf[0, size) from the start of `fd` on one thread; returns the bytes read before the end
// of the file, setting `err` on a failure.
size_t read_into(int fd, char* buf, size_t size, int& err) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// As read_into, the pieces read on `pool`. What is read ends at the first piece cut short (the
// file shrank) or fails at the first failing piece, as one sequential read would.
size_t read_pieces(int fd, char* buf, size_t size, runtime::ThreadPool& pool, int& err) {
  const size_t pieces = (size + kReadPiece - 1) / kReadPiece;
  std::vector<size_t> got(pieces, 0);
  std::vector<int> errors(pieces, 0);
  auto ran = runtime::parallel_for(
      pool, pieces,
      [&](size_t begin, size_t end) {
        for (size_t p = begin; p < end; ++p) {
          const size_t offset = p * kReadPiece;
          const size_t want = std::min(kReadPiece, size - offset);
          while (got[p] < want) {
            const ssize_t n = ::pread(fd, buf + offset + got[p], want - got[p],
                                      static_cast<off_t>(offset + got[p]));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) errors[p] = errno;
            if (n <= 0) break;
            got[p] += static_cast<size_t>(n);
          }
        }
      },
      1);
  if (!ran) return read_into(fd, buf, size, err);  // no threads to be had: read it here
  size_t total = 0;
  for (size_t p = 0; p < pieces; ++p) {
    if (errors[p] != 0) {
      err = errors[p];
      return total;
    }
    total += got[p];
    if (got[p] < std::min(kReadPiece, size - p * kReadPiece)) break;
  }
  // The sequential tail read below goes on from here.
  if (::lseek(fd, static_cast<off_t>(total), SEEK_SET) < 0) err = errno;
  return total;
}

// A whole file: mapped read-only, or read into memory when it cannot be mapped.
struct LoadedFile {
  std::shared_ptr<const void> mapping;  // unmaps the file when the last holder lets go
  std::string_view mapped;
  std::string read;
};

// The file open at `fd`, of `size` bytes, mapped read-only, or null when the system refuses.
std::shared_ptr<const void> map_file(int fd, size_t size) {
  void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (at == MAP_FAILED) return nullptr;
  // Read front to back: read ahead further, and let pages behind go first under pressure.
  ::madvise(at, size, MADV_SEQUENTIAL);
  return std::shared_ptr<const void>(at, [size](const void* p) {
    ::munmap(const_cast<void*>(p), size);
  });
}

// Maps the whole file, or reads it when it cannot be mapped (a pipe, an empty file, a file system
// without mappings); the read buffer is sized from fstat and filled without zeroing it first.
MzmlResult<LoadedFile> read_file(const std::string& path, runtime::ThreadPool* pool) {
  // The system would read the path only up to the NUL: another file than the one named.
  if (path.find('\0') != std::string::npos) {
    return fail(IoError{std::make_error_code(std::errc::invalid_argument),
                        "the path holds a NUL character"});
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(IoError::from_errno(errno));
  struct stat st {};
  int err = 0;
  LoadedFile file;
  std::string& out = file.read;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (S_ISREG(st.st_mode) && st.st_size > 0 &&
             (file.mapping = map_file(fd, static_cast<size_t>(st.st_size)))) {
    ::close(fd);
    file.mapped = std::string_view(static_cast<const char*>(file.mapping.get()),
                                   static_cast<size_t>(st.st_size));
    return file;
  } else if (S_ISREG(st.st_mode) && st.st_size > 0) {
    out.resize_and_overwrite(static_cast<size_t>(st.st_size), [&](char* buf, size_t cap) {
      if (pool != nullptr && cap > 2 * kReadPiece) return read_pieces(fd, buf, cap, *pool, err);
      return read_into(fd, buf, cap, err);
    });
  }
  // Whatever follows (a file that grew, a pipe) arrives in chunks.
  char chunk[1 << 16];
  while (err == 0) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  if (err != 0) return fail(IoError::from_errno(err));
  return file;
}

// True when the XML declaration names ISO-8859-1 (under any of its registered names).
bool declares_latin1(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (!bytes.starts_with("<?xml")) return false;
  const size_t end = bytes.find("?>");
  if (end == std::string_view::npos) return false;
  const std::string_view decl = bytes.substr(0, end);
  const size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return false;
  size_t i = at + 8;
  while (i < decl.size() &&
         (decl[i] == ' ' || decl[i] == '\t' || decl[i] == '\r' || decl[i] == '\n'))
    ++i;
  if (i >= decl.size() || decl[i] != '=') return false;
  ++i;
  while (i < decl.size() &&
         (decl[i] == ' ' || decl[i] == '\t' || decl[i] == '\r' || decl[i] == '\n'))
    ++i;
  if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return false;
  const char quote = decl[i];
  const size_t close = decl.find(quote, i + 1);
  if (close == std::string_view::npos) return false;
  const std::string_view name = decl.substr(i + 1, close - i - 1);
  for (std::string_view alias : {"iso-8859-1", "iso8859-1", "iso_8859-1", "latin1", "latin-1", "l1",
                                 "iso-ir-100", "cp819", "ibm819", "csisolatin1"}) {
    if (base::ascii_iequals(name, alias)) return true;
  }
  return false;
}

bool has_high_bytes(std::string_view bytes) {
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// The end of the start tag at `start` ('>' outside quoted values), or npos.
size_t start_tag_end(std::string_view bytes, size_t start, size_t limit) {
  char quote = 0;
  for (size_t i = start; i < limit; ++i) {
    const char c = bytes[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

MzmlResult<MzmlReader> MzmlReader::open(const std::string& path, runtime::ThreadPool* pool) {
  TRY_ASSIGN(LoadedFile file, read_file(path, pool));
  if (!file.mapping) return from_bytes(path, std::move(file.read));
  MzmlReader r;
  r.file_size_ = file.mapped.size();
  // An ISO-8859-1 document would otherwise fail as invalid UTF-8 at its first accented letter.
  if (declares_latin1(file.mapped.substr(0, 4096)) && has_high_bytes(file.mapped)) {
    r.owned_ = std::make_unique<std::string>(latin1_to_utf8(file.mapped));
    r.bytes_ = *r.owned_;
  } else {
    r.bytes_ = file.mapped;
    r.mapping_ = std::move(file.mapping);
  }
  TRY(r.frame(path));
  return r;
}

MzmlResult<MzmlReader> MzmlReader::from_bytes(std::string path, std::string bytes) {
  MzmlReader r;
  r.file_size_ = bytes.size();
  if (declares_latin1(std::string_view(bytes).substr(0, 4096)) && has_high_bytes(bytes)) {
    bytes = latin1_to_utf8(bytes);
  }
  r.owned_ = std::make_unique<std::string>(std::move(bytes));
  r.bytes_ = *r.owned_;
  TRY(r.frame(path));
  return r;
}

MzmlResult<void> MzmlReader::frame(const std::string& path) {
  const std::string_view b(bytes_);
  const size_t n = b.size();
  skipped_ = SkippedMarkup::scan(b);
  const SkippedMarkup& m = skipped_;

  skeleton_.indexed =
      find_bytes(b.substr(0, std::min<size_t>(n, 4096)), "<indexedmzML").has_value();
  auto p = m.find_start_tag(b, 0, "spectrumList");
  size_t after_list = 0;
  if (p) {
    const size_t g1 = b.find('>', *p);
    if (g1 == std::string_view::npos) {
      return fail(MzmlError::malformed("malformed <spectrumList> open"));
    }
    skeleton_.prefix = clean_prefix(decode_lossy(b.substr(0, *p)));
    skeleton_.spectrum_list_open = decode_lossy(b.substr(*p, g1 + 1 - *p));
    auto q = m.find(b, "</spectrumList>", g1 + 1);
    if (!q) return fail(MzmlError::malformed("no </spectrumList> found"));
    cursor_ = g1 + 1;
    spectra_end_ = *q;
    after_list = *q + 15;
  } else if (!m.find_start_tag(b, 0, "run") || !m.find(b, "</run>")) {
    // A run without a spectrum list (a chromatogram-only file) is valid mzML; it must be
    // complete, so that a file cut short is not taken for one without spectra.
    return fail(MzmlError::malformed("no <spectrumList> found"));
  }

  auto c = m.find_start_tag(b, after_list, "chromatogramList");
  if (c) {
    if (p) {
      skeleton_.inter = decode_lossy(b.substr(after_list, *c - after_list));
    } else {
      skeleton_.prefix = clean_prefix(decode_lossy(b.substr(0, *c)));
    }
    const size_t g2 = b.find('>', *c);
    if (g2 == std::string_view::npos) {
      return fail(MzmlError::malformed("malformed <chromatogramList> open"));
    }
    skeleton_.chromatogram_list_open = decode_lossy(b.substr(*c, g2 + 1 - *c));
    auto e = m.find(b, "</chromatogramList>", g2 + 1);
    if (!e) return fail(malformed_no_chromatogram_list_end());
    chromatogram_region_ = std::make_pair(g2 + 1, *e);
    skeleton_.suffix = cut_index_tail(b.substr(*e + 19));
  } else if (p) {
    // Without the run's end tag the chromatogram list may have been cut off: refuse rather than
    // report a file without chromatograms.
    if (!m.find(b, "</run>", after_list)) {
      return fail(MzmlError::malformed("no </run> found: the document is cut short"));
    }
    skeleton_.suffix = cut_index_tail(b.substr(after_list));
  } else {
    const size_t run_end = m.find(b, "</run>").value_or(n);
    skeleton_.prefix = clean_prefix(decode_lossy(b.substr(0, run_end)));
    skeleton_.suffix = cut_index_tail(b.substr(run_end));
  }
  // The groups stand before the run, in the document's header.
  const size_t header_end = p ? *p : c ? *c : n;
  TRY_ASSIGN(groups_, ParamGroups::parse(b.substr(0, header_end), m));
  run_id_ = derive_run_id(path, file_size_);
  run_row_ = begin_run_row(path, run_id_, skeleton_.prefix);
  parser_ = std::make_unique<SpectrumParser>();
  return {};
}

MzmlResult<std::optional<SpectrumRow>> MzmlReader::next_spectrum() {
  const size_t at = cursor_;
  TRY_ASSIGN(std::optional<SpectrumFragment> fragment, next_spectrum_fragment());
  if (!fragment) return std::optional<SpectrumRow>();
  // A fragment that is not UTF-8 stays next, as a framing failure does.
  if (auto err = utf8_error(fragment_text(*fragment))) {
    cursor_ = at;
    return fail(MzmlError::malformed(*err));
  }
  TRY_ASSIGN(SpectrumRow row, parse_checked(*parser_, *fragment));
  return std::optional<SpectrumRow>(std::move(row));
}

MzmlResult<std::optional<MzmlReader::SpectrumFragment>> MzmlReader::next_spectrum_fragment() {
  const std::string_view b(bytes_);
  const size_t q = spectra_end_;
  if (cursor_ >= q) return std::optional<SpectrumFragment>();
  auto s = skipped_.find(b.substr(0, q), "<spectrum ", cursor_);
  if (!s) {
    cursor_ = q;
    return std::optional<SpectrumFragment>();
  }
  // The next end tag is looked for once and remembered, so that a run of spectra without end
  // tags does not search the rest of the list again for each of them.
  if (!end_known_ || (end_at_ != std::string_view::npos && end_at_ < *s)) {
    end_at_ = skipped_.find(b.substr(0, q), "</spectrum>", *s).value_or(std::string_view::npos);
    end_known_ = true;
  }
  // A spectrum without content may close its own start tag; it is a spectrum of its own and
  // must not run on to the next one's end tag.
  const size_t limit = end_at_ == std::string_view::npos ? q : end_at_;
  const size_t gt = start_tag_end(b, *s, limit);
  size_t stop = 0;
  if (gt != std::string_view::npos && b[gt - 1] == '/') {
    stop = gt + 1;
  } else if (end_at_ == std::string_view::npos) {
    return fail(MzmlError::malformed("no </spectrum>"));
  } else {
    stop = end_at_ + 11;
  }
  cursor_ = stop;
  return std::optional<SpectrumFragment>(SpectrumFragment{*s, stop - *s});
}

MzmlResult<SpectrumRow> MzmlReader::parse_spectrum_fragment(SpectrumParser& parser,
                                                            SpectrumFragment fragment) {
  if (auto err = utf8_error(fragment_text(fragment))) return fail(MzmlError::malformed(*err));
  return parse_checked(parser, fragment);
}

MzmlResult<SpectrumRow> MzmlReader::parse_checked(SpectrumParser& parser,
                                                  SpectrumFragment fragment) {
  if (owned_) {
    return parser.parse_in_place(owned_->data() + fragment.offset, fragment.size, run_id_,
                                 groups_.get());
  }
  return parser.parse_copy(fragment_text(fragment), run_id_, groups_.get());
}

MzmlResult<std::vector<ChromatogramRow>> MzmlReader::chromatograms() {
  if (!chromatogram_region_) return std::vector<ChromatogramRow>();
  const auto [start, end] = *chromatogram_region_;
  return parse_chromatograms(bytes_.substr(start, end - start), run_id_,
                             groups_.get(), &skipped_, start);
}

}  // namespace kevrilon::ms
