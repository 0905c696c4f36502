#include "kevrilon/core/ingest.h"

#include <sys/stat.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "kevrilon/core/batches.h"
#include "kevrilon/core/schemas.h"
#include "kevrilon/ms/reader.h"
#include "kevrilon/ms/run.h"
#include "platform/base/caller_code.h"
#include "platform/runtime/parallel.h"
#include "torvo/core/cpu_pool.h"
#include "torvo/io/io_runtime.h"

namespace kevrilon {

std::string IngestError::to_string() const {
  if (interrupted_) return "interrupted";
  if (const StoreError* e = store()) return e->to_string();
  return phase_ + mzml()->to_string();
}

namespace {

// A task of the pool that threw: an allocation failure is passed on as itself, so that it reaches
// the caller as running out of memory; anything else as what it said.
[[noreturn]] void rethrow(const runtime::JoinError& e) {
  if (e.is_panic() && e.message() == std::bad_alloc().what()) throw std::bad_alloc();
  throw std::runtime_error(e.to_string());
}

// Fragments parsed by one parser in a row: enough to outweigh setting the parser up.
constexpr size_t kFragmentsPerParser = 32;

// Fragments per parser for a batch of `fragments`: kFragmentsPerParser when the batch gives every
// thread of the pool several such runs, fewer when it is short (a small file's few spectra, whose
// arrays are most of its bytes, would otherwise be parsed one after another by one parser).
size_t fragments_per_parser(size_t fragments, const runtime::ThreadPool& pool) {
  const size_t runs = std::max<size_t>(1, pool.max_threads()) * 4;
  return std::clamp<size_t>(fragments / runs, 1, kFragmentsPerParser);
}

// A batch of fewer fragment bytes than this is parsed on the calling thread: a small file's few
// spectra are parsed before the CPU pool's threads would have started.
constexpr size_t kPoolBatchBytes = size_t{1} << 20;

// The CPU pool, made (and its threads started) when first asked for; null when its settings are
// unusable, which leaves all of the work on the calling thread.
class LazyCpuPool {
 public:
  LazyCpuPool() = default;
  LazyCpuPool(const LazyCpuPool&) = delete;
  LazyCpuPool& operator=(const LazyCpuPool&) = delete;
  ~LazyCpuPool() {
    if (ahead_) ahead_->wait();
  }

  // Has the pool made on a thread of the I/O pool meanwhile, for a caller that will most likely
  // ask for it after work of its own (reading a file whole): the pool's threads are started one
  // after another, which the caller would otherwise wait for when it asks.
  void make_ahead() {
    if (asked_ || ahead_) return;
    runtime::ThreadPool& io = torvo::io::io_pool();
    // On a thread of that pool itself, the making would only wait for another of its threads.
    if (io.is_worker_thread()) return;
    try {
      ahead_.emplace(io.submit([] { (void)torvo::cpu_runtime(); }));
    } catch (const std::system_error&) {
      // No thread to be had for it: the pool is made when asked for, as without this call.
    }
  }

  runtime::ThreadPool* get() {
    if (!asked_) {
      asked_ = true;
      if (ahead_) {
        auto made = ahead_->get();
        ahead_.reset();
        // A making that threw (an allocation failure) is passed on as it would have left a
        // making here; one that never ran (the I/O pool stopping) is done here instead.
        if (!made && made.error().is_panic()) rethrow(made.error());
      }
      auto cpu = torvo::cpu_runtime();
      pool_ = cpu ? *cpu : nullptr;
    }
    return pool_;
  }

 private:
  bool asked_ = false;
  runtime::ThreadPool* pool_ = nullptr;
  std::optional<runtime::Future<void>> ahead_;
};

// The next batch of spectra in document order. The reader's first failure ends it: the rows
// before it are kept and the failure is left in `error`.
struct ParsedBatch {
  std::vector<SpectrumRow> rows;
  std::optional<ms::MzmlError> error;
  bool last = false;  // nothing follows: the end of the spectra, or a failure
};

// Frames up to kSpectraBatchRows spectra, then parses them on the CPU pool (on the calling thread
// without one, or when they are few bytes). The fragments are disjoint, so each parser works in
// place on its own.
ParsedBatch parse_batch(ms::MzmlReader& reader, LazyCpuPool& cpu) {
  ParsedBatch out;
  std::vector<ms::MzmlReader::SpectrumFragment> fragments;
  fragments.reserve(kSpectraBatchRows);
  std::optional<ms::MzmlError> framing;
  while (fragments.size() < kSpectraBatchRows) {
    auto next = reader.next_spectrum_fragment();
    if (!next) {
      framing = std::move(next.error());
      break;
    }
    if (!*next) {
      out.last = true;
      break;
    }
    fragments.push_back(**next);
  }
  size_t bytes = 0;
  for (const auto& fragment : fragments) bytes += fragment.size;
  runtime::ThreadPool* pool = bytes >= kPoolBatchBytes ? cpu.get() : nullptr;
  std::vector<ms::MzmlResult<SpectrumRow>> parsed(fragments.size());
  const auto parse = [&](size_t begin, size_t end) {
    ms::SpectrumParser parser;
    // A spectrum of large arrays (a whole MS1 scan) would otherwise keep one thread busy while
    // the others wait for it.
    parser.decode_large_arrays_on(pool);
    for (size_t i = begin; i < end; ++i) {
      parsed[i] = reader.parse_spectrum_fragment(parser, fragments[i]);
      if (!parsed[i]) break;  // nothing after a failure is used
    }
  };
  if (pool == nullptr) {
    parse(0, fragments.size());
  } else if (auto ran = runtime::parallel_for(*pool, fragments.size(), parse,
                                              fragments_per_parser(fragments.size(), *pool));
             !ran) {
    // The parsers throw nothing of their own; this is the standard library's (an allocation
    // failure), passed on as it would have left a parse on this thread.
    rethrow(ran.error());
  }
  out.rows.reserve(parsed.size());
  for (auto& row : parsed) {
    if (!row) {
      out.error = std::move(row.error());
      out.last = true;
      return out;
    }
    out.rows.push_back(std::move(*row));
  }
  if (framing) {
    out.error = std::move(framing);
    out.last = true;
  }
  return out;
}

// Large blocks (a batch's arrays, its encoded pages) come and go with every batch. glibc moves
// its threshold for taking such blocks from the system up to the largest one freed so far; past
// it, each thread's arena serves them and keeps what is freed resident, more of it the longer an
// ingest runs, so memory grew with the file. A fixed threshold keeps it the same whatever the
// file's size, at no cost in speed. Set once per process, and not where the user has chosen one.
void fix_large_block_threshold() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr ||
        (tunables != nullptr && std::strstr(tunables, "mmap_threshold") != nullptr)) {
      return;
    }
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
  });
#endif
}

// Once a long run of spectra is stored, what their batches left free in each thread's arena
// goes back to the system before the chromatograms are read: a run's chromatograms grow with its
// spectra (a total ion current has one point per spectrum), and would otherwise come on top of
// it. Short runs leave little and are not worth the walk through the arenas.
void release_free_memory_after(uint32_t spectra) {
#if defined(__GLIBC__)
  if (spectra >= 16 * kSpectraBatchRows) malloc_trim(0);
#else
  (void)spectra;
#endif
}

// A batch's rows are parsed on the pool's threads, so in their arenas, and freed by this thread
// once they are in a batch of columns; an arena keeps what is freed in it resident. How much of a
// batch each thread parses changes from batch to batch, so each arena creeps up to the largest
// share it has seen, and a long run's memory ends higher than a short one's. Handing the free
// memory back once each batch is parsed (the pool's threads are idle then) keeps an ingest's
// memory at what its batches in flight hold, whatever the file's size.
void release_free_memory_between_batches() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// The size of the regular file at `path` (links followed); nullopt for anything else or when it
// cannot be asked.
std::optional<uint64_t> regular_file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

// What an ingest of the same file left behind when it died between its commits: its spectra, or
// its spectra and chromatograms, stored without the run row that would account for them. The
// runs and chromatograms tables as they were found for it are kept for the writes that follow:
// each is looked up once (none when the store had it not yet).
struct Leftovers {
  bool spectra = false;
  bool chromatograms = false;
  std::optional<TableHandle> runs;
  std::optional<TableHandle> chromatograms_table;
};

// A run id stands for one file (its path and size), so rows of it beyond one copy per run row
// are such leftovers when they make exactly one more copy of what this ingest read. This
// ingest then takes them as its own rather than storing the run a second time. Only under the
// FinishHold: without it, another live ingest of the file between its commits would leave the
// same rows, and both would list the one copy.
// `staged`: this ingest's spectra, counted in the version of the table they were staged on (no
// commit came between); null without spectra.
StoreResult<Leftovers> leftovers(const StoreCore& core, const std::string& run_id, uint64_t spectra,
                                 uint64_t chromatograms, const StagedSpectra* staged) {
  Leftovers out;
  const std::string runs_name(kRunsTable);
  const std::string chromatograms_name(kChromatogramsTable);
  TRY_ASSIGN(out.runs, open_existing_table(core, runs_name));
  if (chromatograms > 0) {
    TRY_ASSIGN(out.chromatograms_table, open_existing_table(core, chromatograms_name));
  }
  if (spectra == 0 && chromatograms == 0) return out;
  TRY_ASSIGN(const uint64_t listed, count_run_rows(core, runs_name, out.runs, run_id));
  if (spectra > 0) {
    TRY_ASSIGN(const uint64_t stored,
               staged != nullptr ? staged->stored_rows_of(core, run_id)
                                 : count_run_rows(core, std::string(kSpectraTable), run_id));
    out.spectra = stored == (listed + 1) * spectra;
  }
  // The chromatograms are committed after the spectra, so only with them (or with none).
  if (chromatograms > 0 && (out.spectra || spectra == 0)) {
    TRY_ASSIGN(const uint64_t stored, count_run_rows(core, chromatograms_name,
                                                     out.chromatograms_table, run_id));
    out.chromatograms = stored == (listed + 1) * chromatograms;
  }
  return out;
}

}  // namespace

base::Result<std::string, IngestError> ingest_mzml(const StoreCore& core, const std::string& path,
                                                   const std::function<bool()>& interrupted) {
  using Fail = std::unexpected<IngestError>;
  fix_large_block_threshold();
  // Reading and parsing are most of an ingest's work, and spectra parse independently: the CPU
  // pool parses the next batch while this thread stores the one before. A file the reader holds
  // whole at open needs no pool to be read.
  LazyCpuPool cpu;
  const std::optional<uint64_t> file_bytes = regular_file_size(path);
  // A file that holds a batch parsed on the pool (one read whole of at least such a batch, or one
  // read in pieces, whose batches go to the pool): the pool is made while the file is read.
  if (!file_bytes || *file_bytes >= kPoolBatchBytes) cpu.make_ahead();
  // The reader asks for the pool only for a rare case (transcoding a large ISO-8859-1 file).
  auto opened = ms::MzmlReader::open_asking(path, [&]() -> runtime::ThreadPool* {
    return !file_bytes || *file_bytes > ms::MzmlReader::kPieceBytes ? cpu.get() : nullptr;
  });
  if (!opened) return Fail(IngestError("open mzml: ", std::move(opened.error())));
  ms::MzmlReader reader = std::move(*opened);
  // The run row's text is stored in UTF-8 columns. The document's text is checked as it is read;
  // the path is the one text that does not come from it, so the row is built here once, and a
  // path that is not UTF-8 fails the ingest before anything of the run is written.
  if (auto row = run_batch(reader.run_row()); !row) {
    return Fail(IngestError(std::move(row.error())));
  }
  // Held until the run row is written. An ingest that fails removes what it wrote: its staged
  // spectra as they go (declared after this, so gone first), then anything else the engine left
  // of it, by a sweep when no other writer is under way.
  TRY_ASSIGN(WriteHold hold, WriteHold::begin(core));
  struct EndOnFailure {
    WriteHold& hold;
    const StoreCore& core;
    bool succeeded = false;
    ~EndOnFailure() {
      if (!succeeded) hold.end_after_failure(core);
    }
  } end_on_failure{hold, core};

  uint32_t spectra = 0;
  uint32_t ms1 = 0;
  uint32_t msn = 0;
  // A check that throws stops the ingest as well, as a failure of its own rather than the
  // stop the caller asked for.
  std::optional<std::string> check_threw;
  const auto stop = [&] {
    if (!interrupted) return false;
    return base::call_caller([&] { return interrupted(); },
                             [&](std::string what) {
                               check_threw = std::move(what);
                               return true;
                             });
  };
  const auto stopped = [&] {
    if (!check_threw) return IngestError::interrupted();
    return IngestError(
        StoreError::message("the interrupt check threw an exception: " + *check_threw));
  };
  if (stop()) return Fail(stopped());
  // The spectra are staged batch by batch and committed together at the end, so no reader ever
  // sees part of them, whatever ends the ingest early.
  std::optional<StagedSpectra> staged;
  // The batch's rows are released as soon as they are encoded into a batch of columns: the next
  // batch, parsed meanwhile, reuses their memory rather than adding to it.
  const auto stage = [&](std::vector<SpectrumRow>& rows) -> StoreResult<void> {
    if (rows.empty()) return {};
    if (!staged) {
      TRY_ASSIGN(StagedSpectra begun, StagedSpectra::begin(core));
      staged.emplace(std::move(begun));
    }
    return staged->add(std::move(rows));
  };
  std::optional<ms::MzmlResult<std::vector<ChromatogramRow>>> early_chromatograms;
  ParsedBatch batch = parse_batch(reader, cpu);
  while (true) {
    if (batch.error) return Fail(IngestError("parse spectrum: ", std::move(*batch.error)));
    if (stop()) return Fail(stopped());
    for (const SpectrumRow& row : batch.rows) {
      ++spectra;
      if (row.ms_level == 1) {
        ++ms1;
      } else if (row.ms_level != 0) {
        ++msn;
      }
    }
    if (batch.last || batch.rows.size() < kSpectraBatchRows) {
      // A document held whole has its chromatograms read before the last batch is stored, and is
      // then let go: the batch's columns take its memory instead of fresh pages. A failure to
      // read them is reported after the store, where it was found before.
      if (reader.holds_document()) {
        early_chromatograms.emplace(reader.chromatograms());
        if (*early_chromatograms) reader.release_document();
      }
      TRY(stage(batch.rows));
      break;
    }
    // Not from a thread of the pool itself: with every thread of it waiting like this one, the
    // parse would never start.
    std::optional<runtime::Future<ParsedBatch>> next;
    runtime::ThreadPool* pool = cpu.get();
    if (pool != nullptr && !pool->is_worker_thread()) {
      next.emplace(pool->submit([&reader, &cpu] { return parse_batch(reader, cpu); }));
    }
    // The parse uses the reader, so it is waited for even when the write failed, and also when
    // the write throws (an allocation failure): unwinding would free the reader under it.
    const auto stage_then_join = [&]() -> StoreResult<void> {
      try {
        return stage(batch.rows);
      } catch (...) {
        if (next) next->wait();
        throw;
      }
    };
    auto written = stage_then_join();
    ParsedBatch following;
    if (next) {
      auto joined = next->get();
      if (!joined) rethrow(joined.error());
      following = std::move(*joined);
      release_free_memory_between_batches();
    }
    if (!written) return Fail(IngestError(std::move(written.error())));
    batch = next ? std::move(following) : parse_batch(reader, cpu);
  }

  release_free_memory_after(spectra);
  auto chromatograms =
      early_chromatograms ? std::move(*early_chromatograms) : reader.chromatograms();
  if (!chromatograms) {
    return Fail(IngestError("parse chromatograms: ", std::move(chromatograms.error())));
  }
  auto run = ms::finish_run_row(reader.run_row(), reader.skeleton(), spectra, ms1, msn);
  if (!run) return Fail(IngestError("finalize run: ", std::move(run.error())));
  if (stop()) return Fail(stopped());
  // From here to the run row, no other live ingest is between its commits.
  TRY_ASSIGN(FinishHold finishing, FinishHold::begin(core));
  TRY_ASSIGN(Leftovers left, leftovers(core, reader.run_id(), spectra, chromatograms->size(),
                                       staged ? &*staged : nullptr));
  // The commits follow one another at once, the run row last: it marks the run complete, and
  // readers show nothing of a run without it.
  if (staged && !left.spectra) TRY(staged->commit());
  if (!left.chromatograms) {
    TRY(write_and_release_chromatograms(core, std::move(*chromatograms),
                                        std::move(left.chromatograms_table)));
  }
  TRY(write_run(core, *run, std::move(left.runs)));
  end_on_failure.succeeded = true;
  // Staged spectra that a killed ingest's copy made needless are removed as this returns; the
  // mark then stays, so that a sweep takes whatever of them that removal missed.
  if (!staged || !left.spectra) hold.end();
  return reader.run_id();
}

}  // namespace kevrilon
