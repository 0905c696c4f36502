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
bool metadata_allows_copy(const file::CachedFileMetadata& meta) {
  if (meta.file_buffers.size() > 1) return false;
  for (const auto& column : meta.column_metadatas) {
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
  for (const auto& fragment : fragments) {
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
    if (!metadata_allows_copy(*reader.reader->metadata())) return false;
  }
  return true;
}

namespace {

// One source file, opened (and, when small enough, read whole) ahead of the copy.
struct LoadedSource {
  Reader reader;
  bool eligible = true;
  // Every page buffer of every column in column and page order, then the column's own
  // buffers; `column_first[c]` is column c's first entry. Empty when not read ahead.
  std::vector<io::Bytes> buffers;
  std::vector<size_t> column_first;
};

Result<LoadedSource> load_source(const Dataset& dataset, const table::DataFile& file,
                                 const FragmentReadConfig& config, uint64_t read_ahead_bytes) {
  LoadedSource out;
  TRY_ASSIGN(out.reader, open_source(dataset, file, config));
  const auto& meta = *out.reader.reader->metadata();
  if (!metadata_allows_copy(meta)) {
    out.eligible = false;
    return out;
  }
  std::vector<io::ByteRange> ranges;
  uint64_t bytes = 0;
  for (const auto& column : meta.column_metadatas) {
    out.column_first.push_back(ranges.size());
    for (const auto& page : column.pages()) {
      for (int b = 0; b < page.buffer_offsets_size(); ++b) {
        ranges.push_back({page.buffer_offsets(b), page.buffer_offsets(b) + page.buffer_sizes(b)});
        bytes += page.buffer_sizes(b);
      }
    }
    for (int b = 0; b < column.buffer_offsets_size(); ++b) {
      ranges.push_back(
          {column.buffer_offsets(b), column.buffer_offsets(b) + column.buffer_sizes(b)});
      bytes += column.buffer_sizes(b);
    }
  }
  if (bytes > read_ahead_bytes) {
    out.column_first.clear();
    return out;
  }
  // One request: the scheduler joins neighbouring ranges into few reads.
  TRY_ASSIGN(out.buffers, read_exact(out.reader, ranges));
  return out;
}

// Opens and reads the sources on a few threads, at most `window` files ahead of the one the
// copy takes next. Stops (and joins) when destroyed.
class SourcePrefetcher {
 public:
  SourcePrefetcher(const Dataset& dataset, std::vector<const table::DataFile*> files,
                   size_t threads, size_t window, uint64_t read_ahead_bytes)
      : dataset_(dataset),
        files_(std::move(files)),
        slots_(files_.size()),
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
    cv_.notify_all();
    for (auto& w : workers_) w.join();
  }

  // The source `i`, waiting for it; each is taken once, in order.
  Result<LoadedSource> take(size_t i) {
    if (workers_.empty()) return load(i);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slots_[i].has_value(); });
    Result<LoadedSource> out = std::move(*slots_[i]);
    slots_[i].reset();
    taken_ = i + 1;
    lock.unlock();
    cv_.notify_all();
    return out;
  }

 private:
  void run() {
    for (;;) {
      size_t i = 0;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || next_ >= files_.size() || next_ < taken_ + window_; });
        if (stop_ || next_ >= files_.size()) return;
        i = next_++;
      }
      auto loaded = load(i);
      {
        std::lock_guard lock(mu_);
        slots_[i].emplace(std::move(loaded));
      }
      cv_.notify_all();
    }
  }

  Result<LoadedSource> load(size_t i) {
    // One queue for every source; the file the copy needs first is read first.
    FragmentReadConfig config;
    config.shared_scheduler = scheduler_;
    config.read_priority = static_cast<uint32_t>(std::min<size_t>(i, UINT32_MAX));
    if (!scheduler_) return fail(scheduler_error_);
    return load_source(dataset_, *files_[i], config, read_ahead_bytes_);
  }

  const Dataset& dataset_;
  std::vector<const table::DataFile*> files_;
  std::vector<std::optional<Result<LoadedSource>>> slots_;
  const size_t window_;
  const uint64_t read_ahead_bytes_;
  std::shared_ptr<io::ScanScheduler> scheduler_;
  TorvoError scheduler_error_ = TorvoError::internal("no scheduler");
  std::mutex mu_;
  std::condition_variable cv_;
  size_t next_ = 0;
  size_t taken_ = 0;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

constexpr size_t kPrefetchThreads = 6;
constexpr size_t kPrefetchWindow = 16;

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
    output.layout->adopt_column_metadata(std::move(output.columns));
    TRY(output.layout->finish(schema, output.rows));
    output.layout.reset();
    TRY_ASSIGN(uint64_t size, dataset->store()->size(output.path));
    table::Fragment fragment;
    table::DataFile file;
    file.path = output.name;
    file.fields = reference.fields;
    file.column_indices = reference.column_indices;
    file.file_major_version = reference.file_major_version;
    file.file_minor_version = reference.file_minor_version;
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
  // Files read ahead whole hold at most the budget between them.
  SourcePrefetcher prefetch(*dataset, sources, kPrefetchThreads, kPrefetchWindow,
                            std::max<uint64_t>(1, read_budget_bytes / (kPrefetchWindow + 1)));
  for (size_t s = 0; s < sources.size(); ++s) {
    const table::DataFile& source = *sources[s];
    TRY_ASSIGN(auto loaded, prefetch.take(s));
    if (!loaded.eligible) return std::optional<std::vector<table::Fragment>>();
    const Reader& reader = loaded.reader;
    {
      const auto& meta = *reader.reader->metadata();
      const size_t ncols = meta.column_metadatas.size();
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
      const bool read_ahead = !loaded.column_first.empty();
      for (size_t c = 0; c < ncols; ++c) {
        const auto& column = meta.column_metadatas[c];
        auto& target = output.columns[c];
        if (c < single_page.size() && single_page[c] && target.pages_size() > 0) continue;
        const std::string encoding_bytes = column.encoding().SerializeAsString();
        if (!output.first_encodings[c]) {
          output.first_encodings[c] = encoding_bytes;
          *target.mutable_encoding() = column.encoding();
        }
        size_t held = read_ahead ? loaded.column_first[c] : 0;
        // Pages, read in batches of at most the budget (a larger page alone) unless read ahead.
        int p = 0;
        while (p < column.pages_size()) {
          int end = p;
          std::vector<io::Bytes> fetched;
          if (read_ahead) {
            end = column.pages_size();
          } else {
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
            TRY_ASSIGN(fetched, read_exact(reader, ranges));
          }
          size_t next = 0;
          for (int q = p; q < end; ++q) {
            const auto& page = column.pages(q);
            file::pb::Page copied;
            for (int b = 0; b < page.buffer_offsets_size(); ++b) {
              const auto& buffer = read_ahead ? loaded.buffers[held++] : fetched[next++];
              TRY_ASSIGN(uint64_t at, output.layout->write_padded(buffer.span()));
              copied.add_buffer_offsets(at);
              copied.add_buffer_sizes(buffer.size());
            }
            copied.set_length(page.length());
            *copied.mutable_encoding() = page.encoding();
            copied.set_priority(page.priority() + output.rows);
            *target.add_pages() = std::move(copied);
          }
          p = end;
        }
        if (column.buffer_offsets_size() > 0) {
          if (encoding_bytes != *output.first_encodings[c]) {
            return fail(TorvoError::execution(fmt::format(
                "binary copy: The ColumnEncoding of column {} is incompatible with the first "
                "file, making it impossible to safely concatenate buffers",
                c)));
          }
          std::vector<io::Bytes> fetched;
          if (!read_ahead) {
            std::vector<io::ByteRange> ranges;
            for (int b = 0; b < column.buffer_offsets_size(); ++b) {
              ranges.push_back(
                  {column.buffer_offsets(b), column.buffer_offsets(b) + column.buffer_sizes(b)});
            }
            TRY_ASSIGN(fetched, read_exact(reader, ranges));
          }
          for (int b = 0; b < column.buffer_offsets_size(); ++b) {
            const auto& buffer =
                read_ahead ? loaded.buffers[held++] : fetched[static_cast<size_t>(b)];
            TRY_ASSIGN(uint64_t at, output.layout->write_padded(buffer.span()));
            target.add_buffer_offsets(at);
            target.add_buffer_sizes(buffer.size());
          }
        }
      }
      output.rows += meta.num_rows;
      if (output.rows >= max_rows_per_file) TRY(finish());
    }
  }
  if (output.layout && output.rows > 0) TRY(finish());
  return std::optional<std::vector<table::Fragment>>(std::move(out));
}

}  // namespace torvo::optimize
