#include "kevrilon/ms/reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>

#include "kevrilon/ms/chromatogram_parser.h"
#include "kevrilon/ms/xml_scan.h"
#include "platform/base/ascii.h"
#include "platform/runtime/parallel.h"

namespace kevrilon::ms {

namespace {

// A file read whole at open from this size on is read into memory on huge pages. A smaller one
// would leave most of its 2 MiB page unused, and the kernel clears the whole page before the
// read: small pages faulted in at once cost less there.
constexpr size_t kHugePagesReadBytes = kLargeBlockBytes;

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

// A file whose bytes are read piece by piece (`fd`, of `size` bytes), or bytes read whole (a pipe,
// an empty file).
struct OpenedFile {
  int fd = -1;
  size_t size = 0;
  std::string read;
};

// Opens the file; a regular file that is not empty stays open to be read piece by piece, anything
// else is read whole. The read buffer is sized from fstat and filled without zeroing it first.
MzmlResult<OpenedFile> open_file(const std::string& path) {
  // The system would read the path only up to the NUL: another file than the one named.
  if (path.find('\0') != std::string::npos) {
    return fail(IoError{std::make_error_code(std::errc::invalid_argument),
                        "the path holds a NUL character"});
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(IoError::from_errno(errno));
  struct stat st {};
  int err = 0;
  OpenedFile file;
  std::string& out = file.read;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (S_ISREG(st.st_mode) && st.st_size > 0) {
    // Read front to back: the system reads ahead further and drops what is behind first.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    file.fd = fd;
    file.size = static_cast<size_t>(st.st_size);
    return file;
  }
  // Whatever there is (a pipe) arrives in chunks.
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

// The failure of a read that found the file open at `fd` shorter than its `size` at open, having
// got `got` bytes of it.
MzmlError cut_short(int fd, size_t got, size_t size) {
  struct stat st {};
  const size_t now = ::fstat(fd, &st) == 0 ? static_cast<size_t>(st.st_size) : got;
  return IoError::with_text(fmt::format(
      "the file was cut short while it was read: {} of its {} bytes are left", now, size));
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

bool has_high_bytes(std::string_view bytes) { return ascii_prefix_length(bytes) < bytes.size(); }

}  // namespace

class MzmlReader::Document {
 public:
  // Bytes held in memory, which the parsers may write to.
  explicit Document(std::string bytes)
      : owned_(std::move(bytes)), data_(owned_.data()), size_(owned_.size()) {}
  explicit Document(LargeBlock bytes)
      : read_(std::move(bytes)), data_(read_->data()), size_(read_->size()) {}
  // The file open at `fd` (owned from here), of `size` bytes, read `piece` bytes at a time.
  Document(int fd, size_t size, size_t piece)
      : fd_(fd), size_(size), piece_(std::max<size_t>(piece, 1)) {}
  ~Document() {
    if (fd_ >= 0) ::close(fd_);
  }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  size_t size() const { return size_; }
  bool in_memory() const { return fd_ < 0; }
  // The bytes of a document held in memory.
  char* bytes() { return data_; }
  std::string_view view() const { return std::string_view(data_, size_); }
  // Whether the bytes held in memory are known to be UTF-8 as they were read: all of them ASCII
  // (seen so by the look for ISO-8859-1 letters), or transcoded from ISO-8859-1. Each fragment
  // is parsed once, so no fragment needs its own check then.
  bool known_utf8() const { return in_memory() && known_utf8_; }
  void set_known_utf8() { known_utf8_ = true; }

  // The bytes from `offset` on, at least min(at_least, size - offset) of them: the rest of a
  // document in memory, else as much as the piece in hand holds. The view lasts until the next
  // call.
  MzmlResult<std::string_view> piece_at(size_t offset, size_t at_least) {
    if (offset >= size_) return std::string_view();
    if (in_memory()) return view().substr(offset);
    const size_t need = std::min(at_least, size_ - offset);
    if (offset < buf_at_ || offset + need > buf_at_ + buf_len_) {
      const size_t want = std::min(std::max(piece_, need), size_ - offset);
      if (want > buf_cap_) {
        buf_len_ = 0;
        buf_ = std::make_unique_for_overwrite<char[]>(want);
        buf_cap_ = want;
      }
      buf_len_ = 0;
      TRY(read_at(buf_.get(), want, offset));
      buf_at_ = offset;
      buf_len_ = want;
    }
    return std::string_view(buf_.get() + (offset - buf_at_), buf_at_ + buf_len_ - offset);
  }

  // Bytes [offset, offset + len) of a file into `out`, read for this call alone: calls may run at
  // the same time on different threads.
  MzmlResult<void> read_alone(std::string& out, size_t offset, size_t len) const {
    MzmlResult<void> got;
    // The room handed over may be larger than asked for: only `len` bytes are read.
    out.resize_and_overwrite(len, [&](char* buf, size_t) {
      got = read_at(buf, len, offset);
      return got ? len : 0;
    });
    return got;
  }

  // Frees the piece in hand; a later call reads a new one.
  void release_piece() {
    buf_.reset();
    buf_cap_ = 0;
    buf_at_ = 0;
    buf_len_ = 0;
  }

  // A copy of bytes [offset, offset + len), cut at the end of the document.
  MzmlResult<std::string> read(size_t offset, size_t len) {
    if (offset >= size_) return std::string();
    len = std::min(len, size_ - offset);
    if (in_memory()) return std::string(view().substr(offset, len));
    if (offset >= buf_at_ && offset + len <= buf_at_ + buf_len_) {
      return std::string(buf_.get() + (offset - buf_at_), len);
    }
    std::string out;
    TRY(read_alone(out, offset, len));
    return out;
  }

  // The first offset at or after `from` where one of `needles` starts and ends at or before
  // `to`, and which needle it is; nullopt for none.
  MzmlResult<std::optional<std::pair<size_t, size_t>>> find_any(
      std::span<const std::string_view> needles, size_t from, size_t to) {
    using Hit = std::optional<std::pair<size_t, size_t>>;
    size_t longest = 1;
    for (std::string_view n : needles) longest = std::max(longest, n.size());
    to = std::min(to, size_);
    size_t pos = from;
    while (pos < to) {
      TRY_ASSIGN(std::string_view v, piece_at(pos, longest));
      v = v.substr(0, to - pos);
      const bool last = pos + v.size() >= to;
      // A needle starting near the end of the piece may run on into the next one, where it is
      // looked for again: a shorter one found after it must not be taken first.
      const size_t sure = last ? v.size() : v.size() - (longest - 1);
      Hit best;
      for (size_t i = 0; i < needles.size(); ++i) {
        const auto at = find_bytes(v, needles[i]);
        if (at && *at < sure && (!best || *at < best->first)) best.emplace(*at, i);
      }
      if (best) return Hit(std::pair(pos + best->first, best->second));
      if (last) break;
      pos += sure;
    }
    return Hit();
  }

  MzmlResult<std::optional<size_t>> find(std::string_view needle, size_t from, size_t to) {
    TRY_ASSIGN(auto hit, find_any(std::span(&needle, 1), from, to));
    if (!hit) return std::optional<size_t>();
    return std::optional<size_t>(hit->first);
  }

 private:
  // Fills out[0, len) from `offset` of the file; a read that ends early means the file was cut
  // short after it was opened.
  MzmlResult<void> read_at(char* out, size_t len, size_t offset) const {
    size_t got = 0;
    while (got < len) {
      const ssize_t n = ::pread(fd_, out + got, len - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(IoError::from_errno(errno));
      if (n == 0) return fail(cut_short(fd_, offset + got, size_));
      got += static_cast<size_t>(n);
    }
    return {};
  }

  std::string owned_;  // the bytes given in memory
  std::optional<LargeBlock> read_;  // or the bytes of a file read whole at open
  char* data_ = nullptr;
  int fd_ = -1;
  size_t size_ = 0;
  size_t piece_ = 0;
  std::unique_ptr<char[]> buf_;  // the piece in hand: file bytes [buf_at_, buf_at_ + buf_len_)
  size_t buf_cap_ = 0;
  size_t buf_at_ = 0;
  size_t buf_len_ = 0;
  bool known_utf8_ = false;
};

namespace {

// The comments, CDATA sections and processing instructions of the document, found as
// SkippedMarkup::scan finds them in bytes held in memory.
MzmlResult<SkippedMarkup> scan_skipped(MzmlReader::Document& d) {
  if (d.in_memory()) return SkippedMarkup::scan(d.view());
  const size_t n = d.size();
  size_t pos = 0;
  TRY_ASSIGN(std::string head, d.read(0, 8));
  if (std::string_view(head).starts_with("\xEF\xBB\xBF")) pos = 3;
  if (std::string_view(head).substr(pos).starts_with("<?xml")) {
    TRY_ASSIGN(auto end, d.find("?>", pos, n));
    if (end) pos = *end + 2;
  }
  static constexpr std::string_view kOpen[] = {"<!--", "<![CDATA[", "<?"};
  static constexpr std::string_view kClose[] = {"-->", "]]>", "?>"};
  std::vector<std::pair<size_t, size_t>> ranges;
  while (pos < n) {
    TRY_ASSIGN(auto hit, d.find_any(kOpen, pos, n));
    if (!hit) break;
    const auto [p, kind] = *hit;
    // One that never ends holds the rest of the document.
    TRY_ASSIGN(auto end, d.find(kClose[kind], p + kOpen[kind].size(), n));
    pos = end ? *end + kClose[kind].size() : n;
    ranges.emplace_back(p, pos);
  }
  return SkippedMarkup(std::move(ranges));
}

bool is_tag_name_end(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '/' || c == '>';
}

// The end of the start tag at `start` ('>' outside quoted values) before `limit`, or npos.
MzmlResult<size_t> start_tag_end(MzmlReader::Document& d, size_t start, size_t limit) {
  char quote = 0;
  size_t pos = start;
  while (pos < limit) {
    TRY_ASSIGN(std::string_view v, d.piece_at(pos, 1));
    v = v.substr(0, limit - pos);
    for (size_t i = 0; i < v.size(); ++i) {
      const char c = v[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        return pos + i;
      }
    }
    pos += v.size();
  }
  return std::string_view::npos;
}

}  // namespace

MzmlReader::MzmlReader() = default;
MzmlReader::MzmlReader(MzmlReader&&) noexcept = default;
MzmlReader& MzmlReader::operator=(MzmlReader&&) noexcept = default;
MzmlReader::~MzmlReader() = default;

MzmlResult<MzmlReader> MzmlReader::open(const std::string& path, runtime::ThreadPool* pool,
                                        size_t piece) {
  const auto given = [pool] { return pool; };
  return open_asking(path, given, piece);
}

MzmlResult<MzmlReader> MzmlReader::open_asking(const std::string& path,
                                               const std::function<runtime::ThreadPool*()>& pool,
                                               size_t piece) {
  TRY_ASSIGN(OpenedFile file, open_file(path));
  if (file.fd >= 0 && file.size <= piece) {
    // No larger than one piece: read whole here, once, and parsed where it lies, rather than
    // read a second time fragment by fragment into each parser's buffer.
    int err = 0;
    size_t got = 0;
    // Most of a small ingest's memory is first touched here: a document of a few hundred KiB
    // has its pages faulted in by one call, and one of a MiB on up goes on huge pages (one 2 MiB
    // page is quicker to fault in than 256 small ones).
    const bool large = file.size >= kHugePagesReadBytes;
    std::optional<LargeBlock> block;
    if (large) {
      block.emplace(file.size);
      got = read_into(file.fd, block->data(), file.size, err);
    } else {
      file.read.resize_and_overwrite(file.size, [&](char* buf, size_t) {
        if (file.size >= kFaultedInBytes) fault_in(buf, file.size);
        got = read_into(file.fd, buf, file.size, err);
        return got;
      });
    }
    std::optional<MzmlError> failed;
    if (err != 0) {
      failed = IoError::from_errno(err);
    } else if (got < file.size) {
      failed = cut_short(file.fd, got, file.size);
    }
    ::close(file.fd);
    if (failed) return fail(std::move(*failed));
    if (!large) return from_bytes(path, std::move(file.read));
    const std::string_view read(block->data(), file.size);
    // An ISO-8859-1 document is transcoded, as from_bytes does.
    const bool latin1 = declares_latin1(read.substr(0, 4096));
    if (latin1 && has_high_bytes(read)) return from_bytes(path, std::string(read));
    auto doc = std::make_unique<Document>(std::move(*block));
    if (latin1) doc->set_known_utf8();
    return from_document(path, file.size, std::move(doc));
  }
  if (file.fd < 0) return from_bytes(path, std::move(file.read));
  MzmlReader r;
  r.file_size_ = file.size;
  r.doc_ = std::make_unique<Document>(file.fd, file.size, piece);
  Document& d = *r.doc_;
  // An ISO-8859-1 document would otherwise fail as invalid UTF-8 at its first accented letter:
  // it is transcoded, and held in memory.
  TRY_ASSIGN(const std::string head, d.read(0, 4096));
  if (declares_latin1(head)) {
    bool high = false;
    for (size_t pos = 0; pos < d.size() && !high;) {
      TRY_ASSIGN(std::string_view v, d.piece_at(pos, 1));
      high = has_high_bytes(v);
      pos += v.size();
    }
    if (high) {
      std::string bytes;
      int err = 0;
      size_t got = 0;
      const size_t size = d.size();
      bytes.resize_and_overwrite(size, [&](char* buf, size_t) {
        runtime::ThreadPool* readers = size > 2 * kReadPiece ? pool() : nullptr;
        got = readers != nullptr ? read_pieces(file.fd, buf, size, *readers, err)
                                 : read_into(file.fd, buf, size, err);
        return got;
      });
      if (err != 0) return fail(IoError::from_errno(err));
      if (got < size) return fail(cut_short(file.fd, got, size));
      r.doc_ = std::make_unique<Document>(latin1_to_utf8(bytes));
      r.doc_->set_known_utf8();
    }
  }
  TRY(r.frame(path));
  return r;
}

MzmlResult<MzmlReader> MzmlReader::from_bytes(std::string path, std::string bytes) {
  const size_t size = bytes.size();
  // Either way such a document is UTF-8 from here: ASCII as it was, or transcoded.
  const bool latin1 = declares_latin1(std::string_view(bytes).substr(0, 4096));
  if (latin1 && has_high_bytes(bytes)) bytes = latin1_to_utf8(bytes);
  auto doc = std::make_unique<Document>(std::move(bytes));
  if (latin1) doc->set_known_utf8();
  return from_document(path, size, std::move(doc));
}

MzmlResult<MzmlReader> MzmlReader::from_document(const std::string& path, uint64_t file_size,
                                                 std::unique_ptr<Document> doc) {
  MzmlReader r;
  r.file_size_ = file_size;
  r.doc_ = std::move(doc);
  TRY(r.frame(path));
  return r;
}

MzmlResult<std::optional<size_t>> MzmlReader::find_outside(std::string_view needle, size_t from,
                                                           size_t to) {
  while (true) {
    TRY_ASSIGN(auto hit, doc_->find(needle, from, to));
    if (!hit) return hit;
    auto until = skipped_.skipped_until(*hit);
    if (!until) return hit;
    from = *until;
  }
}

MzmlResult<std::optional<size_t>> MzmlReader::find_start_tag_outside(std::string_view name,
                                                                     size_t from) {
  const std::string open = "<" + std::string(name);
  const size_t n = doc_->size();
  while (true) {
    TRY_ASSIGN(auto hit, find_outside(open, from, n));
    if (!hit) return hit;
    const size_t after = *hit + open.size();
    if (after < n) {
      TRY_ASSIGN(std::string_view next, doc_->piece_at(after, 1));
      if (is_tag_name_end(next[0])) return hit;
    }
    from = *hit + 1;
  }
}

MzmlResult<std::string> MzmlReader::decoded(size_t begin, size_t end) {
  TRY_ASSIGN(const std::string raw, doc_->read(begin, end - begin));
  return decode_lossy(raw);
}

MzmlResult<void> MzmlReader::frame(const std::string& path) {
  Document& d = *doc_;
  const size_t n = d.size();
  TRY_ASSIGN(skipped_, scan_skipped(d));

  TRY_ASSIGN(const std::string head, d.read(0, 4096));
  skeleton_.indexed = find_bytes(head, "<indexedmzML").has_value();
  // The document's end without the index of an indexedmzML file, from `from` on. Only the bytes
  // up to the index are read: it names every spectrum.
  const auto tail = [&](size_t from) -> MzmlResult<std::string> {
    TRY_ASSIGN(auto index, d.find("<indexList", from, n));
    TRY_ASSIGN(const std::string raw, d.read(from, index ? *index + 10 - from : n - from));
    return cut_index_tail(raw);
  };
  TRY_ASSIGN(auto p, find_start_tag_outside("spectrumList", 0));
  size_t after_list = 0;
  if (p) {
    TRY_ASSIGN(auto g1, d.find(">", *p, n));
    if (!g1) return fail(MzmlError::malformed("malformed <spectrumList> open"));
    TRY_ASSIGN(std::string prefix, decoded(0, *p));
    skeleton_.prefix = clean_prefix(std::move(prefix));
    TRY_ASSIGN(skeleton_.spectrum_list_open, decoded(*p, *g1 + 1));
    TRY_ASSIGN(auto q, find_outside("</spectrumList>", *g1 + 1, n));
    if (!q) return fail(MzmlError::malformed("no </spectrumList> found"));
    cursor_ = *g1 + 1;
    spectra_end_ = *q;
    after_list = *q + 15;
  } else {
    // A run without a spectrum list (a chromatogram-only file) is valid mzML; it must be
    // complete, so that a file cut short is not taken for one without spectra.
    TRY_ASSIGN(auto run, find_start_tag_outside("run", 0));
    std::optional<size_t> run_end;
    if (run) {
      TRY_ASSIGN(run_end, find_outside("</run>", 0, n));
    }
    if (!run_end) return fail(MzmlError::malformed("no <spectrumList> found"));
  }

  TRY_ASSIGN(auto c, find_start_tag_outside("chromatogramList", after_list));
  if (c) {
    if (p) {
      TRY_ASSIGN(skeleton_.inter, decoded(after_list, *c));
    } else {
      TRY_ASSIGN(std::string prefix, decoded(0, *c));
      skeleton_.prefix = clean_prefix(std::move(prefix));
    }
    TRY_ASSIGN(auto g2, d.find(">", *c, n));
    if (!g2) return fail(MzmlError::malformed("malformed <chromatogramList> open"));
    TRY_ASSIGN(skeleton_.chromatogram_list_open, decoded(*c, *g2 + 1));
    TRY_ASSIGN(auto e, find_outside("</chromatogramList>", *g2 + 1, n));
    if (!e) return fail(malformed_no_chromatogram_list_end());
    chromatogram_region_ = std::make_pair(*g2 + 1, *e);
    TRY_ASSIGN(skeleton_.suffix, tail(*e + 19));
  } else if (p) {
    // Without the run's end tag the chromatogram list may have been cut off: refuse rather than
    // report a file without chromatograms.
    TRY_ASSIGN(auto run_end, find_outside("</run>", after_list, n));
    if (!run_end) return fail(MzmlError::malformed("no </run> found: the document is cut short"));
    TRY_ASSIGN(skeleton_.suffix, tail(after_list));
  } else {
    TRY_ASSIGN(auto found, find_outside("</run>", 0, n));
    const size_t run_end = found.value_or(n);
    TRY_ASSIGN(std::string prefix, decoded(0, run_end));
    skeleton_.prefix = clean_prefix(std::move(prefix));
    TRY_ASSIGN(skeleton_.suffix, tail(run_end));
  }
  // The groups stand before the run, in the document's header.
  const size_t header_end = p ? *p : c ? *c : n;
  TRY_ASSIGN(const std::string header, d.read(0, header_end));
  TRY_ASSIGN(groups_, ParamGroups::parse(header, skipped_));
  run_id_ = derive_run_id(path, file_size_);
  run_row_ = begin_run_row(path, run_id_, skeleton_.prefix);
  parser_ = std::make_unique<SpectrumParser>();
  return {};
}

MzmlResult<std::optional<SpectrumRow>> MzmlReader::next_spectrum() {
  const size_t at = cursor_;
  TRY_ASSIGN(std::optional<SpectrumFragment> fragment, next_spectrum_fragment());
  if (!fragment) return std::optional<SpectrumRow>();
  // A fragment that cannot be read or is not UTF-8 stays next, as a framing failure does.
  auto text = fragment_bytes(*parser_, *fragment);
  if (!text) {
    cursor_ = at;
    return fail(std::move(text.error()));
  }
  TRY_ASSIGN(SpectrumRow row, parser_->parse_in_place(*text, fragment->size, run_id_,
                                                      groups_.get()));
  return std::optional<SpectrumRow>(std::move(row));
}

MzmlResult<std::optional<MzmlReader::SpectrumFragment>> MzmlReader::next_spectrum_fragment() {
  const size_t q = spectra_end_;
  if (cursor_ >= q) return std::optional<SpectrumFragment>();
  TRY_ASSIGN(auto s, find_outside("<spectrum ", cursor_, q));
  if (!s) {
    cursor_ = q;
    return std::optional<SpectrumFragment>();
  }
  // The next end tag is looked for once and remembered, so that a run of spectra without end
  // tags does not search the rest of the list again for each of them.
  if (!end_known_ || (end_at_ != std::string_view::npos && end_at_ < *s)) {
    TRY_ASSIGN(auto end, find_outside("</spectrum>", *s, q));
    end_at_ = end.value_or(std::string_view::npos);
    end_known_ = true;
  }
  // A spectrum without content may close its own start tag; it is a spectrum of its own and
  // must not run on to the next one's end tag.
  const size_t limit = end_at_ == std::string_view::npos ? q : end_at_;
  TRY_ASSIGN(const size_t gt, start_tag_end(*doc_, *s, limit));
  bool self_closed = false;
  if (gt != std::string_view::npos) {
    TRY_ASSIGN(std::string_view before, doc_->piece_at(gt - 1, 1));
    self_closed = before[0] == '/';
  }
  size_t stop = 0;
  if (self_closed) {
    stop = gt + 1;
  } else if (end_at_ == std::string_view::npos) {
    return fail(MzmlError::malformed("no </spectrum>"));
  } else {
    stop = end_at_ + 11;
  }
  cursor_ = stop;
  return std::optional<SpectrumFragment>(SpectrumFragment{*s, stop - *s});
}

MzmlResult<char*> MzmlReader::fragment_bytes(SpectrumParser& parser, SpectrumFragment fragment) {
  char* text = nullptr;
  if (doc_->in_memory()) {
    text = doc_->bytes() + fragment.offset;
  } else {
    TRY(doc_->read_alone(parser.buffer(), fragment.offset, fragment.size));
    text = parser.buffer().data();
  }
  if (doc_->known_utf8()) return text;
  if (auto err = utf8_error(std::string_view(text, fragment.size))) {
    return fail(MzmlError::malformed(*err));
  }
  return text;
}

MzmlResult<SpectrumRow> MzmlReader::parse_spectrum_fragment(SpectrumParser& parser,
                                                            SpectrumFragment fragment) {
  TRY_ASSIGN(char* text, fragment_bytes(parser, fragment));
  return parser.parse_in_place(text, fragment.size, run_id_, groups_.get());
}

bool MzmlReader::holds_document() const { return doc_ != nullptr && doc_->in_memory(); }

void MzmlReader::release_document() { doc_.reset(); }

MzmlResult<std::vector<ChromatogramRow>> MzmlReader::chromatograms() {
  if (!chromatogram_region_) return std::vector<ChromatogramRow>();
  const auto [start, end] = *chromatogram_region_;
  if (doc_->in_memory()) {
    return parse_chromatograms(doc_->view().substr(start, end - start), run_id_, groups_.get(),
                               &skipped_, start);
  }
  TRY_ASSIGN(std::string region, doc_->read(start, end - start));
  // The piece in hand (the spectra's last, in an ingest) is not held beside the region while it
  // is parsed; a read after this takes a new one.
  doc_->release_piece();
  return parse_chromatograms(std::move(region), run_id_, groups_.get(), &skipped_, start);
}

}  // namespace kevrilon::ms
