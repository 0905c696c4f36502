#include "torvo/dataset/optimize/binary_copy/binary_copy.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "torvo/dataset/fragment_writer.h"
#include "torvo/dataset/open_data_file.h"
#include "torvo/dataset/write_params.h"
#include "torvo/encoding/version.h"
#include "torvo/file/layout_writer.h"
#include "torvo/file/reader.h"

namespace torvo::optimize {
namespace {

using encoding::TorvoFileVersion;

TorvoFileVersion resolved(TorvoFileVersion v) {
  if (v == TorvoFileVersion::kStable) return TorvoFileVersion::kV2_0;
  if (v == TorvoFileVersion::kNext) return TorvoFileVersion::kV2_3;
  return v;
}

void pre_order(const std::vector<Field>& fields, const std::function<void(const Field&)>& visit) {
  for (const auto& f : fields) {
    visit(f);
    pre_order(f.children, visit);
  }
}

Result<Reader> open_source(const Dataset& dataset, const table::DataFile& file,
                           const FragmentReadConfig& config = {}) {
  TRY_ASSIGN(auto reader, open_data_file(dataset.files(), file, nullptr, config));
  if (!reader || !reader->reader) {
    return fail(
        TorvoError::invalid_input(fmt::format("binary copy cannot read data file {}", file.path)));
  }
  return std::move(*reader);
}

// Reads the ranges in one request; every buffer must be exactly as long as its range.
Result<std::vector<io::Bytes>> read_exact(const Reader& reader,
                                          const std::vector<io::ByteRange>& ranges) {
  if (ranges.empty()) return std::vector<io::Bytes>{};
  TRY_ASSIGN(auto buffers, reader.file_scheduler.read_now(ranges, 0));
  if (buffers.size() != ranges.size()) {
    return fail(TorvoError::io(fmt::format("binary copy asked for {} ranges and got {} buffers",
                                           ranges.size(), buffers.size())));
  }
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (buffers[i].size() != ranges[i].length()) {
      return fail(TorvoError::io(
          fmt::format("binary copy read {} bytes for the range [{}, {}) of {} bytes",
                      buffers[i].size(), ranges[i].start, ranges[i].end, ranges[i].length())));
    }
  }
  return buffers;
}

struct Output {
  std::string name;
  io::ObjectPath path;
  std::optional<file::FileLayoutWriter> layout;
  std::vector<file::pb::ColumnMetadata> columns;
  std::vector<std::optional<std::string>> first_encodings;
  uint64_t rows = 0;
};

// What only a file's own metadata tells: at most one global buffer and no encoding kept
// elsewhere in the file (it would point at the wrong bytes once copied).
bool metadata_allows_copy(const std::vector<file::pb::ColumnMetadata>& columns,
                          size_t global_buffers) {
  if (global_buffers > 1) return false;
  for (const auto& column : columns) {
    if (column.encoding().has_indirect()) return false;
    for (const auto& page : column.pages()) {
      if (page.encoding().has_indirect()) return false;
    }
  }
  return true;
}

}  // namespace

Result<bool> check_binary_copy_eligibility(const std::shared_ptr<const Dataset>& dataset,
                                           const std::vector<table::Fragment>& fragments,
                                           bool read_metadata) {
  const Schema& schema = dataset->manifest().schema;
  bool blob = false;
  pre_order(schema.fields, [&](const Field& f) { blob |= f.is_blob(); });
  if (blob || fragments.empty()) return false;
  auto target = encoding::parse_file_version(dataset->manifest().data_format.version);
  if (!target || *target == TorvoFileVersion::kLegacy) return false;
  const TorvoFileVersion version = resolved(*target);
  if (fragments.front().files.empty()) return false;
  // The fields a file of this version written with the current schema records: all of them in
  // 2.0; from 2.1 on only those with a column of their own (leaves and packed structs).
  std::vector<int32_t> stored_ids;
  const std::function<void(const std::vector<Field>&)> stored = [&](const auto& fields) {
    for (const auto& f : fields) {
      if (version == TorvoFileVersion::kV2_0) {
        stored_ids.push_back(f.id);
        stored(f.children);
      } else if (f.children.empty() || f.is_packed_struct()) {
        stored_ids.push_back(f.id);
      } else {
        stored(f.children);
      }
    }
  };
  stored(schema.fields);
  // ...each with the next column.
  std::vector<int32_t> columns(stored_ids.size());
  for (size_t i = 0; i < columns.size(); ++i) columns[i] = static_cast<int32_t>(i);
  // The first file that rules the copy out ends the check: the answer is no either way, and
  // the files after it are not opened for nothing.
  for (const auto& fragment : fragments) {
    // A fragment of several data files holds different columns in each (columns added later),
    // which no file of the current schema could take whole: such a task is re-encoded.
    if (fragment.deletion_file || fragment.files.size() != 1) return false;
    const table::DataFile& file = fragment.files[0];
    auto file_version =
        encoding::file_version_from_numbers(file.file_major_version, file.file_minor_version);
    if (!file_version || resolved(*file_version) != version) return false;
    // Files written before a column was added or dropped name other fields or columns than a
    // file of the current schema would.
    if (file.fields != stored_ids || file.column_indices != columns) return false;
  }
  if (!read_metadata) return true;
  for (const auto& fragment : fragments) {
    TRY_ASSIGN(auto reader, open_source(*dataset, fragment.files[0]));
    const auto& meta = *reader.reader->metadata();
    TRY_ASSIGN(const auto columns, meta.column_metadatas());
    if (!metadata_allows_copy(columns, meta.file_buffers.size())) return false;
  }
  return true;
}

namespace {

// What a source's metadata says, read from the whole file in memory.
struct SourceMetadata {
  std::vector<file::pb::ColumnMetadata> columns;
  size_t global_buffers = 0;
  uint64_t num_rows = 0;
};

bool within(uint64_t position, uint64_t size, uint64_t file_size) {
  return position <= file_size && size <= file_size - position;
}

TorvoError damaged(const table::DataFile& file, std::string_view what) {
  return TorvoError::io(fmt::format("binary copy: data file {} is damaged: {}", file.path, what));
}

// The footer, the global buffer table, the descriptor's row count and the column metadata of a
// file held whole; every buffer they name must lie inside it.
Result<SourceMetadata> parse_whole_file(std::span<const uint8_t> bytes,
                                        const table::DataFile& file) {
  const uint64_t size = bytes.size();
  if (size < file::kFooterSize) return fail(damaged(file, "shorter than its footer"));
  TRY_ASSIGN(const file::Footer footer, file::read_footer(bytes.last(file::kFooterSize)));
  TRY_ASSIGN(const TorvoFileVersion version, encoding::file_version_from_numbers(
                                                 footer.major_version, footer.minor_version));
  if (version == TorvoFileVersion::kLegacy) return fail(damaged(file, "a legacy footer"));
  const uint64_t tables_end = size - file::kFooterSize;
  if (footer.global_buff_offsets_start > tables_end ||
      footer.column_meta_start > footer.global_buff_offsets_start) {
    return fail(damaged(file, "footer positions outside the file"));
  }
  TRY_ASSIGN(auto buffers, file::read_global_buffer_table(
                               bytes.subspan(footer.global_buff_offsets_start),
                               footer.num_global_buffers, version));
  if (buffers.empty()) return fail(damaged(file, "no global buffer"));
  for (const auto& b : buffers) {
    if (!within(b.position, b.size, size)) {
      return fail(damaged(file, "a global buffer past its end"));
    }
  }
  TRY_ASSIGN(auto descriptor,
             file::decode_file_descriptor(bytes.subspan(buffers[0].position, buffers[0].size)));
  SourceMetadata out;
  out.num_rows = descriptor.first;
  out.global_buffers = buffers.size();
  TRY_ASSIGN(out.columns,
             file::read_column_metadata_region(
                 bytes.subspan(footer.column_meta_start,
                               footer.global_buff_offsets_start - footer.column_meta_start),
                 footer.column_meta_start, footer.num_columns));
  for (const auto& column : out.columns) {
    for (const auto& page : column.pages()) {
      if (page.buffer_offsets_size() != page.buffer_sizes_size()) {
        return fail(damaged(file, "a page with unpaired buffer offsets and sizes"));
      }
      for (int b = 0; b < page.buffer_offsets_size(); ++b) {
        if (!within(page.buffer_offsets(b), page.buffer_sizes(b), size)) {
          return fail(damaged(file, "a page buffer past its end"));
        }
      }
    }
    if (column.buffer_offsets_size() != column.buffer_sizes_size()) {
      return fail(damaged(file, "a column with unpaired buffer offsets and sizes"));
    }
    for (int b = 0; b < column.buffer_offsets_size(); ++b) {
      if (!within(column.buffer_offsets(b), column.buffer_sizes(b), size)) {
        return fail(damaged(file, "a column buffer past its end"));
      }
    }
  }
  return out;
}

// One column of a source laid out as the copy writes it: its page buffers, then its own
// buffers, each followed by its pad bytes, at [start, end) of the source's staged bytes. The
// offsets in `pages` and `buffers` count from `start`.
struct StagedColumn {
  size_t start = 0, end = 0;
  std::vector<file::pb::Page> pages;
  std::vector<std::pair<uint64_t, uint64_t>> buffers;  // (offset, size)
  std::string encoding_bytes;
};

// One source file, opened (and, when small enough, read whole and laid out for the copy) ahead
// of the copy.
struct LoadedSource {
  bool eligible = true;
  // Read whole: the metadata and the staged bytes (opened: only the column records).
  SourceMetadata metadata;
  std::vector<uint8_t> staged;
  std::vector<StagedColumn> columns;
  // Too large to read ahead: the open file, read as the copy goes.
  std::optional<Reader> reader;

  // Read whole or opened, the column records decoded.
  const std::vector<file::pb::ColumnMetadata>& column_metadatas() const { return metadata.columns; }
  uint64_t num_rows() const {
    return reader ? reader->reader->metadata()->num_rows : metadata.num_rows;
  }
};

// The source's buffers copied out in the order they are written, with their pad bytes, so that
// the writer appends each column with one write. Copied buffers are padded as the file writer
// pads its own, for every version: readers take each buffer at its recorded offset, so a copied
// file reads like a written one, and 2.0 files gain only the pad bytes. (Pad bytes are the
// writer's own 0x48 rather than zeros, and 2.0 buffers are aligned too, so that a copied file is
// laid out as a rewritten one would be and one padding rule serves both.)
void stage(LoadedSource& out, std::span<const uint8_t> bytes) {
  uint64_t total = 0;
  for (const auto& column : out.metadata.columns) {
    for (const auto& page : column.pages()) {
      for (uint64_t b : page.buffer_sizes()) total += b + file::pad_length(b);
    }
    for (uint64_t b : column.buffer_sizes()) total += b + file::pad_length(b);
  }
  out.staged.reserve(total);
  const auto append = [&](uint64_t offset, uint64_t size, size_t start) {
    const uint64_t at = out.staged.size() - start;
    out.staged.insert(out.staged.end(), bytes.begin() + static_cast<ptrdiff_t>(offset),
                      bytes.begin() + static_cast<ptrdiff_t>(offset + size));
    out.staged.resize(out.staged.size() + file::pad_length(size), file::kPadByte);
    return at;
  };
  for (const auto& column : out.metadata.columns) {
    StagedColumn& staged = out.columns.emplace_back();
    staged.start = out.staged.size();
    staged.pages.reserve(static_cast<size_t>(column.pages_size()));
    for (const auto& page : column.pages()) {
      file::pb::Page copied;
      for (int b = 0; b < page.buffer_offsets_size(); ++b) {
        copied.add_buffer_offsets(
            append(page.buffer_offsets(b), page.buffer_sizes(b), staged.start));
        copied.add_buffer_sizes(page.buffer_sizes(b));
      }
      copied.set_length(page.length());
      // The description as stored, as binary_copy_fragments keeps that of a page it copies
      // (which says why).
      *copied.mutable_encoding() = page.encoding();
      copied.set_priority(page.priority());
      staged.pages.push_back(std::move(copied));
    }
    for (int b = 0; b < column.buffer_offsets_size(); ++b) {
      const uint64_t at = append(column.buffer_offsets(b), column.buffer_sizes(b), staged.start);
      staged.buffers.emplace_back(at, column.buffer_sizes(b));
    }
    staged.end = out.staged.size();
    staged.encoding_bytes = column.encoding().SerializeAsString();
  }
}

Result<LoadedSource> load_source(const Dataset& dataset, const DatasetFiles& files,
                                 const table::DataFile& file, const FragmentReadConfig& config,
                                 uint64_t read_ahead_bytes) {
  LoadedSource out;
  TRY_ASSIGN(auto location, locate_data_file(files, file));
  uint64_t size = file.file_size();  // 0: not recorded
  if (size == 0) {
    TRY_ASSIGN(size, location.store->size(location.path));
  }
  // Read whole and staged, the file is held twice for a moment.
  if (size <= read_ahead_bytes / 2) {
    // One positioned read on this thread: no hand-off to the I/O pool.
    TRY_ASSIGN(auto whole, location.store->open_reader_with_size(location.path, size));
    auto read = whole->read_range({0, size});
    if (!read) return fail(io::io_error(std::move(read).error()));
    const io::Bytes bytes = std::move(*read);
    if (bytes.size() != size) {
      return fail(TorvoError::io(fmt::format(
          "binary copy read {} bytes of data file {} of {} bytes", bytes.size(), file.path, size)));
    }
    TRY_ASSIGN(out.metadata, parse_whole_file(bytes.span(), file));
    if (!metadata_allows_copy(out.metadata.columns, out.metadata.global_buffers)) {
      out.eligible = false;
      return out;
    }
    stage(out, bytes.span());
    return out;
  }
  TRY_ASSIGN(out.reader, open_source(dataset, file, config));
  const auto& meta = *out.reader->reader->metadata();
  TRY_ASSIGN(out.metadata.columns, meta.column_metadatas());
  if (!metadata_allows_copy(out.metadata.columns, meta.file_buffers.size())) out.eligible = false;
  return out;
}

// Opens and reads the sources on a few threads, at most `window` files ahead of the one the
// copy takes next, and while the files read ahead and not yet taken hold at most
// `read_ahead_bytes` (staged, a file counts twice its size; the next file is always read).
// Stops (and joins) when destroyed.
class SourcePrefetcher {
 public:
  SourcePrefetcher(const Dataset& dataset, std::vector<const table::DataFile*> files,
                   size_t threads, size_t window, uint64_t read_ahead_bytes)
      : dataset_(dataset),
        dataset_files_(dataset.files()),
        files_(std::move(files)),
        slots_(files_.size()),
        held_(files_.size(), 0),
        window_(window),
        read_ahead_bytes_(read_ahead_bytes) {
    auto config = io::SchedulerConfig::for_io_parallelism(*dataset.store());
    if (!config) {
      scheduler_error_ = std::move(config).error();
    } else if (auto scheduler = io::ScanScheduler::make(dataset.store(), *config)) {
      scheduler_ = std::move(*scheduler);
    } else {
      scheduler_error_ = std::move(scheduler).error();
    }
    threads = std::max<size_t>(1, std::min(threads, files_.size()));
    for (size_t t = 0; t < threads; ++t) {
      // A thread the system refuses only means fewer readers; with none, take() reads itself.
      try {
        workers_.emplace_back([this] { run(); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  ~SourcePrefetcher() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    room_.notify_all();
    for (auto& w : workers_) w.join();
  }

  // The source `i`, waiting for it; each is taken once, in order.
  Result<LoadedSource> take(size_t i) {
    if (workers_.empty()) return load(i);
    std::unique_lock lock(mu_);
    if (!slots_[i].has_value()) {
      copy_waiting_ = true;
      ready_.wait(lock, [&] { return slots_[i].has_value(); });
      copy_waiting_ = false;
    }
    Result<LoadedSource> out = std::move(*slots_[i]);
    slots_[i].reset();
    taken_ = i + 1;
    held_bytes_ -= held_[i];
    // Waking a reader costs the copy more than a file's copy: readers that wait are woken only
    // once there is room for several files (or the copy needs the next one), then go on
    // together. One at a time is woken (waking them all had them fight over the lock the copy
    // needs next); a reader that finds room for more wakes the next.
    const bool wake = room_waiters_ > 0 && plenty_of_room();
    lock.unlock();
    if (wake) room_.notify_one();
    return out;
  }

 private:
  void run() {
    for (;;) {
      size_t i = 0;
      {
        std::unique_lock lock(mu_);
        ++room_waiters_;
        room_.wait(lock, [&] { return stop_ || next_ >= files_.size() || has_room(); });
        --room_waiters_;
        if (stop_ || next_ >= files_.size()) {
          lock.unlock();
          room_.notify_one();  // passes the stop (or the end) on
          return;
        }
        i = next_++;
        held_[i] = cost(i);
        held_bytes_ += held_[i];
        if (next_ < files_.size() && has_room()) {
          lock.unlock();
          room_.notify_one();
        }
      }
      auto loaded = load(i);
      bool wake = false, room = false;
      {
        std::lock_guard lock(mu_);
        // From the estimate to what the file now holds: its staged bytes.
        const uint64_t holds = loaded ? loaded->staged.size() : 0;
        held_bytes_ = held_bytes_ - held_[i] + holds;
        held_[i] = holds;
        slots_[i].emplace(std::move(loaded));
        wake = copy_waiting_;
        room = next_ < files_.size() && has_room();
      }
      if (wake) ready_.notify_one();
      if (room) room_.notify_one();
    }
  }

  // Whether the next file may be read now (under `mu_`).
  bool has_room() const {
    if (next_ >= taken_ + window_) return false;
    return next_ == taken_ || held_bytes_ + cost(next_) <= read_ahead_bytes_;
  }

  // Whether a quarter of the window and of the budget is free, or the copy needs the next file
  // (under `mu_`).
  bool plenty_of_room() const {
    if (next_ >= files_.size()) return false;
    if (next_ == taken_) return true;
    return next_ + window_ / 4 <= taken_ + window_ &&
           held_bytes_ + cost(next_) <= read_ahead_bytes_ / 4 * 3;
  }

  // What reading a file ahead may hold at most: its bytes and their staged copy (a file whose
  // size is not recorded may be as large as can be staged). A file too large to stage is read
  // as the copy goes.
  uint64_t cost(size_t i) const {
    const uint64_t size = files_[i]->file_size();
    if (size == 0) return read_ahead_bytes_;
    return size <= read_ahead_bytes_ / 2 ? 2 * size : 0;
  }

  Result<LoadedSource> load(size_t i) {
    // One queue for every source; the file the copy needs first is read first.
    FragmentReadConfig config;
    config.shared_scheduler = scheduler_;
    config.read_priority = static_cast<uint32_t>(std::min<size_t>(i, UINT32_MAX));
    if (!scheduler_) return fail(scheduler_error_);
    return load_source(dataset_, dataset_files_, *files_[i], config, read_ahead_bytes_);
  }

  const Dataset& dataset_;
  const DatasetFiles dataset_files_;
  std::vector<const table::DataFile*> files_;
  std::vector<std::optional<Result<LoadedSource>>> slots_;
  std::vector<uint64_t> held_;  // what each file read ahead counts against the budget
  const size_t window_;
  const uint64_t read_ahead_bytes_;
  std::shared_ptr<io::ScanScheduler> scheduler_;
  TorvoError scheduler_error_ = TorvoError::internal("no scheduler");
  std::mutex mu_;
  std::condition_variable ready_;  // the copy waits for its next file
  std::condition_variable room_;   // readers wait for room to read ahead
  bool copy_waiting_ = false;
  size_t room_waiters_ = 0;  // readers waiting in `room_`
  size_t next_ = 0;
  size_t taken_ = 0;
  uint64_t held_bytes_ = 0;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

constexpr size_t kPrefetchThreads = 6;
constexpr size_t kPrefetchWindow = 64;

}  // namespace

Result<std::optional<std::vector<table::Fragment>>> binary_copy_fragments(
    const std::shared_ptr<const Dataset>& dataset, const std::vector<table::Fragment>& fragments,
    uint64_t read_budget_bytes, uint64_t max_rows_per_file) {
  if (fragments.empty()) {
    return fail(TorvoError::invalid_input("binary copy requires at least one data file"));
  }
  for (const auto& f : fragments) {
    if (f.files.empty()) {
      return fail(TorvoError::invalid_input("binary copy requires at least one data file"));
    }
  }
  const Schema& schema = dataset->manifest().schema;
  const table::DataFile& reference = fragments.front().files.front();
  TRY_ASSIGN(auto first_version, encoding::file_version_from_numbers(reference.file_major_version,
                                                                     reference.file_minor_version));
  const TorvoFileVersion version = resolved(first_version);
  // A 2.0 struct column that is not packed holds one page for the whole file: later files add
  // nothing to it.
  std::vector<bool> single_page;
  if (version == TorvoFileVersion::kV2_0) {
    pre_order(schema.fields, [&](const Field& f) {
      auto type = f.data_type();
      single_page.push_back(type && type->id() == arrow::TypeId::kStruct && !f.is_packed_struct());
    });
  }
  const io::ObjectPath dir = dataset->base().child(kDataDirName);
  std::vector<table::Fragment> out;
  Output output;

  const auto finish = [&]() -> Result<void> {
    // The one page of such a column stands for every row of the new file, not only for the
    // rows of the source it came from.
    for (size_t c = 0; c < single_page.size() && c < output.columns.size(); ++c) {
      auto& pages = *output.columns[c].mutable_pages();
      if (!single_page[c] || pages.empty()) continue;
      pages.DeleteSubrange(1, pages.size() - 1);
      pages[0].set_length(output.rows);
      pages[0].set_priority(0);
    }
    output.layout->adopt_column_metadata(std::move(output.columns));
    TRY(output.layout->finish(schema, output.rows));
    output.layout.reset();
    TRY_ASSIGN(uint64_t size, dataset->store()->size(output.path));
    table::Fragment fragment;
    table::DataFile file;
    file.path = output.name;
    // The first source's lists: the copy was only planned when every source records exactly the
    // fields and columns this system's writer records for the current schema (leaf and packed
    // fields, numbered from 0), so the new file is recorded as a rewrite would record it.
    file.fields = reference.fields;
    file.column_indices = reference.column_indices;
    // The numbers of the version, not the source's pair: a 2.0 record may say 0/3 (the footer's
    // pair), and the new file's record says what this system writes for 2.0.
    const auto numbers = encoding::to_numbers(version);
    file.file_major_version = numbers.major;
    file.file_minor_version = numbers.minor;
    // The size is recorded, as for every file the writer makes: it is known here for one size
    // request, and each later open of the file is spared that request.
    file.file_size_bytes->set(size);
    fragment.files.push_back(std::move(file));
    fragment.physical_rows = output.rows;
    out.push_back(std::move(fragment));
    output.name.clear();
    output.columns.clear();
    output.first_encodings.clear();
    output.rows = 0;
    return {};
  };

  std::vector<const table::DataFile*> sources;
  for (const auto& fragment : fragments) {
    for (const auto& source : fragment.files) sources.push_back(&source);
  }
  SourcePrefetcher prefetch(*dataset, sources, kPrefetchThreads, kPrefetchWindow,
                            read_budget_bytes);
  for (size_t s = 0; s < sources.size(); ++s) {
    const table::DataFile& source = *sources[s];
    TRY_ASSIGN(auto loaded, prefetch.take(s));
    if (!loaded.eligible) return std::optional<std::vector<table::Fragment>>();
    const auto& columns = loaded.column_metadatas();
    const size_t ncols = columns.size();
    if (!output.layout) {
      output.name = new_uuid_string() + std::string(kDataFileSuffix);
      output.path = dir.child(output.name);
      TRY_ASSIGN(auto writer, dataset->store()->create_writer(output.path));
      output.layout.emplace(std::move(writer), version, static_cast<uint32_t>(ncols));
      output.columns.assign(ncols, file::pb::ColumnMetadata());
      output.first_encodings.assign(ncols, std::nullopt);
    }
    if (output.columns.size() != ncols) {
      return fail(TorvoError::execution(
          fmt::format("binary copy: data file {} has {} columns where the first has {}",
                      source.path, ncols, output.columns.size())));
    }
    const bool staged = !loaded.reader;
    // Staged columns next to each other go out in one write: [run_from, run_to) of the staged
    // bytes, to start at run_base.
    size_t run_from = 0, run_to = 0;
    uint64_t run_base = 0;
    const auto flush_run = [&]() -> Result<void> {
      if (run_to > run_from) {
        TRY(output.layout->write_padded(
            std::span(loaded.staged).subspan(run_from, run_to - run_from)));
      }
      run_from = run_to = 0;
      return {};
    };
    for (size_t c = 0; c < ncols; ++c) {
      const auto& column = columns[c];
      auto& target = output.columns[c];
      if (c < single_page.size() && single_page[c] && target.pages_size() > 0) {
        TRY(flush_run());
        continue;
      }
      const std::string encoding_bytes = staged ? std::move(loaded.columns[c].encoding_bytes)
                                                : column.encoding().SerializeAsString();
      if (!output.first_encodings[c]) {
        output.first_encodings[c] = encoding_bytes;
        *target.mutable_encoding() = column.encoding();
      }
      const bool incompatible =
          column.buffer_offsets_size() > 0 && encoding_bytes != *output.first_encodings[c];
      const auto refuse = [&] {
        return fail(TorvoError::execution(fmt::format(
            "binary copy: The ColumnEncoding of column {} is incompatible with the first "
            "file, making it impossible to safely concatenate buffers",
            c)));
      };
      if (staged) {
        // The column's pages and buffers join the run; the records move by where it lands.
        StagedColumn& from = loaded.columns[c];
        if (incompatible) return refuse();
        if (run_to == run_from || from.start != run_to) {
          TRY(flush_run());
          TRY_ASSIGN(run_base, output.layout->tell());
          run_from = run_to = from.start;
        }
        const uint64_t base = run_base + (from.start - run_from);
        run_to = from.end;
        for (auto& page : from.pages) {
          for (int b = 0; b < page.buffer_offsets_size(); ++b) {
            page.set_buffer_offsets(b, base + page.buffer_offsets(b));
          }
          page.set_priority(page.priority() + output.rows);
          *target.add_pages() = std::move(page);
        }
        for (const auto& [offset, size] : from.buffers) {
          target.add_buffer_offsets(base + offset);
          target.add_buffer_sizes(size);
        }
        continue;
      }
      const Reader& reader = *loaded.reader;
      // Pages, read in batches of at most the budget (a larger page alone).
      int p = 0;
      while (p < column.pages_size()) {
        int end = p;
        uint64_t batch_bytes = 0;
        std::vector<io::ByteRange> ranges;
        while (end < column.pages_size()) {
          const auto& page = column.pages(end);
          uint64_t page_bytes = 0;
          for (uint64_t b : page.buffer_sizes()) page_bytes += b;
          if (end > p && batch_bytes + page_bytes > read_budget_bytes) break;
          batch_bytes += page_bytes;
          for (int b = 0; b < page.buffer_offsets_size(); ++b) {
            ranges.push_back(
                {page.buffer_offsets(b), page.buffer_offsets(b) + page.buffer_sizes(b)});
          }
          ++end;
        }
        TRY_ASSIGN(auto fetched, read_exact(reader, ranges));
        size_t next = 0;
        for (int q = p; q < end; ++q) {
          const auto& page = column.pages(q);
          file::pb::Page copied;
          for (int b = 0; b < page.buffer_offsets_size(); ++b) {
            const auto& buffer = fetched[next++];
            TRY_ASSIGN(uint64_t at, output.layout->write_padded(buffer.span()));
            copied.add_buffer_offsets(at);
            copied.add_buffer_sizes(buffer.size());
          }
          copied.set_length(page.length());
          // The page's description is copied as stored, not decoded and encoded again: it
          // describes these very buffer bytes, copied unchanged, so the bytes that let the
          // source file's readers decode the page do the same here. Encoding it anew gives the
          // same bytes for every page this writer made, and could only turn one written
          // elsewhere (members this build does not know, another valid form of the message)
          // into a description no reader of its buffers was given.
          *copied.mutable_encoding() = page.encoding();
          copied.set_priority(page.priority() + output.rows);
          *target.add_pages() = std::move(copied);
        }
        p = end;
      }
      if (column.buffer_offsets_size() > 0) {
        if (incompatible) return refuse();
        std::vector<io::ByteRange> ranges;
        for (int b = 0; b < column.buffer_offsets_size(); ++b) {
          ranges.push_back(
              {column.buffer_offsets(b), column.buffer_offsets(b) + column.buffer_sizes(b)});
        }
        TRY_ASSIGN(auto fetched, read_exact(reader, ranges));
        for (const auto& buffer : fetched) {
          TRY_ASSIGN(uint64_t at, output.layout->write_padded(buffer.span()));
          target.add_buffer_offsets(at);
          target.add_buffer_sizes(buffer.size());
        }
      }
    }
    TRY(flush_run());
    output.rows += loaded.num_rows();
    if (output.rows >= max_rows_per_file) TRY(finish());
  }
  if (output.layout && output.rows > 0) TRY(finish());
  return std::optional<std::vector<table::Fragment>>(std::move(out));
}

}  // namespace torvo::optimize
