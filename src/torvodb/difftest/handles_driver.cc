// Runs scripts of writes, compactions, prunes and checkouts on several handles of one table at
// once (a thread each), and prints what each step read and reports, for several_handles.py to
// judge against a model of the committed writes.
//
// Input (JSON file named by argv[1]):
//   {"uri": "/tmp/dir",
//    "create": {"rids": [...], "tag": "init", "stable_row_ids": true, "v2_paths": true,
//               "max_rows_per_file": 8} (makes the table first; without it the table exists),
//    "handles": [[op, ...], ...] (one script per handle, each opened from "uri"; all start
//    together),
//    "wait_stdin": true (after every script ran, wait for a line on standard input before the
//    last look, so that handles in other processes are done too),
//    "fresh": true (print the latest version as a new handle opens it, last),
//    "namespace": "/tmp" (every handle, and the new one of "fresh", opens the table "t" of a
//    directory namespace over that directory, whose uri is then "/tmp/t.torvo", and commits
//    through the namespace, which records each version),
//    "exclusive_prunes": true (a prune never runs while a write or compaction of another handle,
//    thread or process, is under way: they share a lock on "<uri>.lock" that a prune takes
//    alone. Handles still write from versions a prune removed meanwhile; what this leaves out
//    is a prune that removes a version inside another commit's attempt)}
// Every row has "rid" (int64, unique over the run: each write names rows nobody wrote before),
// "pad" (utf8: "p", "u" once updated, null in rows a write made while the table lacked it) and
// "w" (utf8, the tag of the step that wrote it last). Ops:
//   {"kind": "append", "rids": [...], "tag": "..."}
//   {"kind": "delete", "m": 5, "r": 2} (rows with rid % m = r)
//   {"kind": "update", "m": 5, "r": 2, "tag": "..."} (their "w" becomes the tag and their "pad"
//    "u"; planned once, on the version its first attempt read, and every later attempt runs
//    that plan)
//   {"kind": "merge", "m": 5, "r": 2, "fresh": [...], "tag": "..."} (a merge insert on "rid"
//    whose source holds the rows with rid % m = r the handle reads and the fresh rids, every
//    "w" the tag: the rows it finds are updated, the fresh ones inserted)
//   {"kind": "compact", "target_rows": 16}
//   {"kind": "recolumn"} (drops "pad" and adds it again: "w" moves, "pad" gets a new field id)
//   {"kind": "prune", "older_than_s": 0, "delete_unverified": true} (versions committed more
//    than that many seconds ago; without "older_than_s", a week; with "delete_unverified" also
//    the unreferenced files too recent to tell from a write under way)
//   {"kind": "index", "index": "btree", "pause_us": 3000} (builds, or replaces, the index
//    "<index>_idx": a B-tree on "rid", a bitmap or a full-text index on "w", with "pad" a
//    B-tree on "pad", which a recolumn may drop while it is built; a version that
//    changes no row. The build pauses that long as each stage after the first starts, where a
//    full-text build has written its partitions and not yet its metadata: another handle's
//    prune may come then)
//   {"kind": "optimize_index"} (takes the rows appended since into every index)
//   {"kind": "checkout"} (the handle moves to the latest version)
//   Any op may carry "sleep_us", a pause before it, and "retries" (deletes, updates and merges
//   run again on the latest version that often after losing to a concurrent commit).
// Output, one JSON object a line:
//   {"h": handle, "i": op, "kind": ..., "read": v, "rows": [[rid, w], ...], "committed": v or
//    null, "error": "..."} per attempt of a write ("rows": what the handle read, for deletes,
//    updates and merges; "committed": null when the step made no version);
//   {"h": handle, "checkout": v} per checkout;
//   {"h": handle, "final": v, "rows": [[rid, w(, _rowid)], ...]} per handle after
//   checkout_latest, once every script ran; {"fresh": v, "rows": ...} last, and with it
//   {"unreadable": [[v, "error"], ...]}: every version the new handle lists that cannot be
//   read whole, and {"index_problems": ["...", ...]}: each index of the latest version that
//   names a field the table lacks, lists no file, lists a file that is gone, or answers a
//   filter otherwise than a plain read; {"h": handle, "index_problems": [...]} after each index
//   build or update that committed, of the entries of its version naming a field the table lacks.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <latch>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/arrow/builder.h"
#include "platform/query/exec/stream.h"
#include "torvo/dataset/cleanup/cleanup.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/index/merge.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/index_lookup/location.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/optimize/compaction.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/dataset/write/merge_insert/merge_insert.h"
#include "torvo/dataset/write/schema_change.h"
#include "torvo/dataset/write/update.h"
#include "torvo/namespace/dir/directory_namespace.h"
#include "torvo/namespace/manifest_store.h"

namespace {

using nlohmann::json;
using Handle = std::shared_ptr<torvo::Dataset>;

std::mutex out_mutex;

void emit(const json& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line.dump() << "\n" << std::flush;
}

// The columns a table starts with. "pad" (utf8, "p" unless a write left it out) stands before
// "w" so that dropping it and adding it again moves "w" and gives "pad" a new field id.
const std::vector<std::string> kColumns = {"rid", "pad", "w"};

// The rows in the columns of `fields` (the table's, in its order), absent: every column.
torvo::Result<arrow::RecordBatch> rows_of(const std::vector<int64_t>& rids, const std::string& tag,
                                          const std::vector<torvo::Field>* fields = nullptr) {
  std::vector<arrow::Field> columns;
  std::vector<arrow::ArrayRef> arrays;
  auto add = [&](const std::string& name) -> torvo::Result<void> {
    if (name == "rid") {
      arrow::Int64Builder ids;
      for (int64_t rid : rids) ids.append(rid);
      TRY_ASSIGN(auto array, ids.finish());
      columns.emplace_back("rid", arrow::DataType::int64(), true);
      arrays.push_back(std::move(array));
    } else if (name == "pad" || name == "w") {
      arrow::StringBuilder values;
      for (size_t i = 0; i < rids.size(); ++i) values.append(name == "w" ? tag : "p");
      TRY_ASSIGN(auto array, values.finish());
      columns.emplace_back(name, arrow::DataType::utf8(), true);
      arrays.push_back(std::move(array));
    }
    return {};
  };
  if (fields == nullptr) {
    for (const auto& name : kColumns) TRY(add(name));
  } else {
    for (const auto& f : *fields) TRY(add(f.name));
  }
  return arrow::RecordBatch::make(arrow::Schema::make(std::move(columns)), std::move(arrays));
}

// The live rows of the handle's version, [rid, w] each (and _rowid with `row_ids`), in rid
// order.
torvo::Result<json> read_rows(const torvo::Dataset& ds, bool row_ids) {
  torvo::ReadOptions options;
  options.with_row_id = row_ids;
  TRY_ASSIGN(auto batch, ds.read_all({"rid", "w"}, options));
  const auto& rid = batch.column(0)->as<arrow::Int64Array>();
  const auto& w = batch.column(1)->as<arrow::StringArray>();
  std::vector<json> rows;
  for (int64_t r = 0; r < batch.num_rows(); ++r) {
    json row = json::array({rid.value(r), std::string(w.value(r))});
    if (row_ids) row.push_back(batch.column(2)->as<arrow::UInt64Array>().value(r));
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end());
  return json(rows);
}

std::string filter_of(const json& op) {
  return "rid % " + std::to_string(op.at("m").get<int64_t>()) + " = " +
         std::to_string(op.at("r").get<int64_t>());
}

torvo::Result<Handle> append(const Handle& ds, const json& op) {
  TRY_ASSIGN(auto batch, rows_of(op.at("rids").get<std::vector<int64_t>>(), op.at("tag"),
                                 &ds->manifest().schema.fields));
  torvo::WriteParams params;
  params.mode = torvo::WriteMode::kAppend;
  params.max_rows_per_file = 8;
  return torvo::InsertBuilder(ds).with_params(params).insert_stream(
      query::exec::MemoryStream::make(batch.schema(), {batch}), ds->manifest().schema);
}

torvo::Result<Handle> merge(const Handle& ds, const json& op, const json& read) {
  std::vector<int64_t> rids;
  for (const auto& row : read) {
    const int64_t rid = row.at(0);
    if (rid % op.at("m").get<int64_t>() == op.at("r").get<int64_t>()) rids.push_back(rid);
  }
  for (int64_t rid : op.at("fresh").get<std::vector<int64_t>>()) rids.push_back(rid);
  TRY_ASSIGN(auto source, rows_of(rids, op.at("tag"), &ds->manifest().schema.fields));
  TRY_ASSIGN(auto builder, torvo::MergeInsertBuilder::try_new(ds, {"rid"}));
  builder.when_matched(torvo::WhenMatched::update_all());
  builder.when_not_matched(torvo::WhenNotMatched::kInsertAll);
  builder.conflict_retries(0);
  TRY_ASSIGN(auto job, builder.try_build());
  TRY_ASSIGN(auto out, job.execute(torvo::MergeInsertSource::of(source.schema(), {source})));
  return out.new_dataset;
}

// Drops "pad" and adds it again ("p" in every row): two versions that change no row of the
// model, after which "w" stands elsewhere and "pad" has another field id. A table without
// "pad" (a recolumn that lost its second commit) gets it back.
torvo::Result<Handle> recolumn(const Handle& ds) {
  Handle current = ds;
  if (current->manifest().schema.field("pad") != nullptr) {
    TRY_ASSIGN(current, torvo::drop_columns(current, {"pad"}));
  }
  return torvo::add_columns(current, {{"pad", "'p'"}});
}

torvo::Result<Handle> compact(const Handle& ds, const json& op) {
  torvo::optimize::CompactionSettings settings;
  settings.target_rows = op.value("target_rows", uint64_t{16});
  settings.max_rows_per_group = 8;
  auto next = std::make_shared<torvo::Dataset>(*ds);
  TRY(torvo::optimize::compact_dataset(next, settings));
  return next;
}

// Sleeps as each stage after the first starts.
class PausingProgress final : public torvo::IndexBuildProgress {
 public:
  explicit PausingProgress(std::chrono::microseconds pause) : pause_(pause) {}
  torvo::Result<void> stage_start(std::string_view, std::optional<uint64_t>,
                                  std::string_view) override {
    if (started_++ > 0) std::this_thread::sleep_for(pause_);
    return {};
  }
  torvo::Result<void> stage_progress(std::string_view, uint64_t) override { return {}; }

 private:
  std::chrono::microseconds pause_;
  std::atomic<int> started_{0};
};

// The index the op names, built (or built again) on the column it covers.
torvo::Result<Handle> build_index(const Handle& ds, const json& op) {
  const std::string kind = op.at("index");
  std::shared_ptr<const torvo::IndexParams> params;
  torvo::IndexType type = torvo::IndexType::kBTree;
  std::string column = "w";
  if (kind == "inverted") {
    type = torvo::IndexType::kInverted;
    params = std::make_shared<torvo::InvertedIndexParameters>();
  } else {
    type = kind == "bitmap" ? torvo::IndexType::kBitmap : torvo::IndexType::kBTree;
    if (kind == "btree") column = "rid";
    if (kind == "pad") {
      type = torvo::IndexType::kBTree;
      column = "pad";
    }
    TRY_ASSIGN(auto builtin, torvo::ScalarIndexParameters::for_builtin(type));
    params = std::make_shared<torvo::ScalarIndexParameters>(std::move(builtin));
  }
  torvo::CreateIndexBuilder builder(ds, {column}, type, std::move(params));
  builder.name = kind + "_idx";
  builder.replace = true;
  builder.progress =
      std::make_shared<PausingProgress>(std::chrono::microseconds(op.value("pause_us", 0)));
  TRY(builder.execute());
  return builder.dataset;
}

torvo::Result<Handle> optimize_indices(const Handle& ds) {
  auto next = std::make_shared<torvo::Dataset>(*ds);
  TRY(torvo::dsindex::optimize_indices(next, torvo::IndexOptimizeOptions{}));
  return next;
}

// As the database layer's prune: versions older than the age go, with the files only they
// name, except files too recent to tell from a write under way (unless told to take those).
torvo::Result<void> prune(const Handle& ds, const json& op) {
  torvo::CleanupOptions options;
  options.remove_recent_files = op.value("delete_unverified", false);
  options.cutoff_time = std::chrono::system_clock::now() -
                        std::chrono::seconds(op.value("older_than_s", int64_t{7 * 24 * 3600}));
  TRY(torvo::cleanup_old_versions(*ds, options));
  return {};
}

// The entries of the version that name a field its schema lacks.
json indexes_without_their_fields(const torvo::Dataset& ds) {
  json out = json::array();
  auto indices = torvo::commit::load_indices(ds);
  if (!indices) {
    out.push_back("indexes: " + indices.error().to_string());
    return out;
  }
  for (const auto& entry : **indices) {
    for (int32_t id : entry.fields) {
      if (!ds.manifest().schema.field_path_of_id(id)) {
        out.push_back(fmt::format("{}: names field {}, which the table lacks", entry.name, id));
      }
    }
  }
  return out;
}

// One write (or compaction) on `ds`, which moves to the version it made.
void run_write(Handle& ds, size_t h, size_t i, const json& op) {
  const std::string kind = op.at("kind");
  const bool reads = kind == "delete" || kind == "update" || kind == "merge";
  const int retries = op.value("retries", 0);
  const torvo::RetrySettings no_retry{0, std::chrono::seconds(60)};
  std::optional<torvo::UpdatePlan> plan;
  for (int attempt = 0;; ++attempt) {
    json line{{"h", h}, {"i", i}, {"kind", kind}, {"read", ds->version()}};
    torvo::Result<Handle> next = torvo::fail(torvo::TorvoError::internal("not run"));
    json read;
    if (reads) {
      auto rows = read_rows(*ds, false);
      if (!rows) {
        next = torvo::fail(std::move(rows).error());
      } else {
        read = std::move(*rows);
        line["rows"] = read;
      }
    }
    if (!reads || !read.is_null()) {
      if (kind == "append") {
        next = append(ds, op);
      } else if (kind == "delete") {
        auto out = torvo::delete_rows(ds, filter_of(op), no_retry);
        next = out ? torvo::Result<Handle>(out->new_dataset)
                   : torvo::Result<Handle>(torvo::fail(std::move(out).error()));
      } else if (kind == "update") {
        // Planned once, on the version the first attempt read: a later attempt runs that plan
        // on the latest version, as a retry inside the update does.
        if (!plan) {
          // "pad" is set again too, so that an index on it must stop covering the rows.
          auto planned = torvo::plan_update(
              *ds, filter_of(op),
              {{"w", "'" + op.at("tag").get<std::string>() + "'"}, {"pad", "'u'"}});
          if (planned) plan = std::move(*planned);
          if (!planned) next = torvo::fail(std::move(planned).error());
        }
        if (plan) {
          auto out = torvo::update_rows(ds, *plan, no_retry);
          next = out ? torvo::Result<Handle>(out->new_dataset)
                     : torvo::Result<Handle>(torvo::fail(std::move(out).error()));
        }
      } else if (kind == "merge") {
        next = merge(ds, op, read);
      } else if (kind == "compact") {
        next = compact(ds, op);
      } else if (kind == "recolumn") {
        next = recolumn(ds);
      } else if (kind == "index") {
        next = build_index(ds, op);
      } else if (kind == "optimize_index") {
        next = optimize_indices(ds);
      }
    }
    if (next) {
      // A step with nothing to do (a compaction of nothing) leaves the version as it was.
      line["committed"] = (*next)->version() == ds->version() ? json() : json((*next)->version());
      ds = *next;
      emit(line);
      // A build that lost a race with a column's drop must not leave an index on it, which a
      // later commit would drop unseen.
      if (kind == "index" || kind == "optimize_index") {
        emit(json{{"h", h}, {"index_problems", indexes_without_their_fields(*ds)}});
      }
      return;
    }
    line["committed"] = nullptr;
    line["error"] = next.error().to_string();
    const auto error_kind = next.error().kind();
    emit(line);
    if (attempt >= retries || error_kind != torvo::TorvoErrorKind::kTooMuchWriteContention) return;
    auto latest = ds->checkout_latest();
    if (!latest) return;
    ds = *latest;
  }
}

// The lock file beside the table, when prunes run alone; each handle opens its own, so that the
// handles of one process exclude each other as those of several do.
class PruneLock {
 public:
  explicit PruneLock(const std::string& path)
      : fd_(path.empty() ? -1 : ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644)) {}
  ~PruneLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  PruneLock(const PruneLock&) = delete;
  PruneLock& operator=(const PruneLock&) = delete;
  // Held until the returned guard goes; does nothing without a lock file.
  struct Held {
    int fd;
    ~Held() {
      if (fd >= 0) ::flock(fd, LOCK_UN);
    }
  };
  Held hold(bool exclusive) const {
    if (fd_ < 0) return Held{-1};
    while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) return Held{-1};
    }
    return Held{fd_};
  }

 private:
  int fd_;
};

void run_script(Handle& ds, size_t h, const json& script, const std::string& lock_path) {
  const PruneLock lock(lock_path);
  for (size_t i = 0; i < script.size(); ++i) {
    const json& op = script[i];
    if (op.contains("sleep_us")) {
      std::this_thread::sleep_for(std::chrono::microseconds(op.at("sleep_us").get<int64_t>()));
    }
    const std::string kind = op.at("kind");
    if (kind == "checkout") {
      auto latest = ds->checkout_latest();
      if (latest) ds = *latest;
      emit(latest ? json{{"h", h}, {"i", i}, {"checkout", ds->version()}}
                  : json{{"h", h}, {"i", i}, {"error", latest.error().to_string()}});
    } else if (kind == "prune") {
      const auto held = lock.hold(true);
      auto pruned = prune(ds, op);
      emit(pruned ? json{{"h", h}, {"i", i}, {"pruned", ds->version()}}
                  : json{{"h", h}, {"i", i}, {"error", pruned.error().to_string()}});
    } else {
      const auto held = lock.hold(false);
      run_write(ds, h, i, op);
    }
  }
}

json final_look(const torvo::Dataset& ds, bool row_ids) {
  auto rows = read_rows(ds, row_ids);
  return rows ? json{{"version", ds.version()}, {"rows", *rows}}
              : json{{"version", ds.version()}, {"error", rows.error().to_string()}};
}

// Every version the handle lists whose rows cannot be read, with the error: a version a prune
// left must name only files that are there.
json unreadable_versions(const torvo::Dataset& ds) {
  json out = json::array();
  auto listed = ds.versions();
  if (!listed) {
    out.push_back(json::array({nullptr, listed.error().to_string()}));
    return out;
  }
  for (const auto& location : *listed) {
    auto version = ds.checkout_version(location.version);
    auto rows =
        version ? read_rows(**version, false) : torvo::Result<json>(torvo::fail(version.error()));
    if (!rows) out.push_back(json::array({location.version, rows.error().to_string()}));
  }
  return out;
}

// The rows a filtered scan finds, the table's indexes allowed or not.
torvo::Result<int64_t> count_where(const Handle& ds, const std::string& filter, bool indexes) {
  torvo::scan::ScanRequest request;
  request.columns = {"rid"};
  request.filter = filter;
  request.use_scalar_index = indexes;
  TRY_ASSIGN(auto batch, torvo::scan::scan_all(ds, request));
  return batch.num_rows();
}

// What is wrong with the indexes of the version: an entry naming a field the table lacks, an
// entry with no file, a file it lists that is gone, or a filter its index serves answering
// otherwise than a read without indexes. A full-text index only has its files looked at.
json index_problems(const Handle& ds) {
  json out = indexes_without_their_fields(*ds);
  auto indices = torvo::commit::load_indices(*ds);
  if (!indices) return out;
  for (const auto& entry : **indices) {
    if (entry.name == torvo::table::kFragReuseIndexName ||
        entry.name == torvo::table::kMemWalIndexName) {
      continue;
    }
    if (!entry.files || entry.files->empty()) {
      out.push_back(entry.name + ": lists no file");
      continue;
    }
    auto dir = torvo::dsindex::index_dir(*ds, entry);
    if (!dir) {
      out.push_back(entry.name + ": " + dir.error().to_string());
      continue;
    }
    for (const auto& f : *entry.files) {
      auto there = ds->store()->exists(dir->child(f.path));
      if (!there || !*there) out.push_back(entry.name + ": its file " + f.path + " is gone");
    }
  }
  for (const auto& [name, filter] : {std::pair<std::string, std::string>{"btree_idx", "rid >= 3"},
                                     {"bitmap_idx", "w = 'init'"},
                                     {"pad_idx", "pad = 'p'"}}) {
    if (std::none_of((*indices)->begin(), (*indices)->end(),
                     [&](const auto& e) { return e.name == name; })) {
      continue;
    }
    auto with = count_where(ds, filter, true);
    auto without = count_where(ds, filter, false);
    if (!with || !without) {
      out.push_back(name + ": " + (with ? without.error() : with.error()).to_string());
    } else if (*with != *without) {
      out.push_back(fmt::format("{}: {} finds {} rows, a plain read {}", name, filter, *with,
                                *without));
    }
  }
  return out;
}

int create(const std::string& uri, const json& spec) {
  auto batch = rows_of(spec.at("rids").get<std::vector<int64_t>>(), spec.value("tag", "init"));
  if (!batch) {
    std::cerr << batch.error().to_string() << "\n";
    return 2;
  }
  torvo::WriteParams params;
  params.mode = torvo::WriteMode::kCreate;
  params.max_rows_per_file = spec.value("max_rows_per_file", uint64_t{8});
  params.enable_stable_row_ids = spec.value("stable_row_ids", false);
  params.enable_v2_manifest_paths = spec.value("v2_paths", true);
  auto created = torvo::InsertBuilder(uri).with_params(params).insert_stream(
      query::exec::MemoryStream::make(batch->schema(), {*batch}),
      *torvo::Schema::try_from_arrow(*batch->schema()));
  if (!created) {
    std::cerr << created.error().to_string() << "\n";
    return 2;
  }
  emit(json{{"created", (*created)->version()}});
  return 0;
}

}  // namespace

// A handle of the table: opened from `uri`, or through the namespace the input names.
torvo::Result<std::shared_ptr<torvo::Dataset>> open_handle(const std::string& uri,
                                                           const json& input) {
  if (!input.contains("namespace")) return torvo::Dataset::open(uri);
  torvo::ns::DirectoryNamespaceOptions options(input.at("namespace").get<std::string>());
  TRY_ASSIGN(auto ns, std::move(options).build());
  return torvo::ns::open_managed_table(std::move(ns), {"t"}, torvo::OpenOptions{});
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: torvo_handles_driver INPUT.json\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  const json input = json::parse(in);
  const std::string uri = input.at("uri");
  if (input.contains("create")) {
    if (int rc = create(uri, input.at("create")); rc != 0) return rc;
  }
  const json& scripts = input.value("handles", json::array());
  std::vector<Handle> handles;
  for (size_t h = 0; h < scripts.size(); ++h) {
    auto opened = open_handle(uri, input);
    if (!opened) {
      std::cerr << opened.error().to_string() << "\n";
      return 2;
    }
    handles.push_back(*opened);
  }
  const size_t first = input.value("first_handle", size_t{0});
  const std::string lock_path = input.value("exclusive_prunes", false) ? uri + ".lock" : "";
  std::latch start(static_cast<std::ptrdiff_t>(scripts.size()));
  std::vector<std::thread> threads;
  for (size_t h = 0; h < scripts.size(); ++h) {
    threads.emplace_back([&, h] {
      start.arrive_and_wait();
      run_script(handles[h], first + h, scripts[h], lock_path);
    });
  }
  for (auto& t : threads) t.join();
  if (input.value("wait_stdin", false)) {
    emit(json{{"done", true}});
    std::string line;
    std::getline(std::cin, line);
  }
  bool row_ids = false;
  for (size_t h = 0; h < handles.size(); ++h) {
    auto latest = handles[h]->checkout_latest();
    if (!latest) {
      emit(json{{"h", first + h}, {"final", nullptr}, {"error", latest.error().to_string()}});
      continue;
    }
    row_ids = (*latest)->manifest().uses_stable_row_ids();
    json look = final_look(**latest, row_ids);
    look["h"] = first + h;
    look["final"] = look.at("version");
    emit(look);
  }
  if (input.value("fresh", false)) {
    auto opened = open_handle(uri, input);
    if (!opened) {
      emit(json{{"fresh", nullptr}, {"error", opened.error().to_string()}});
      return 0;
    }
    json look = final_look(**opened, (*opened)->manifest().uses_stable_row_ids());
    look["fresh"] = look.at("version");
    emit(look);
    emit(json{{"unreadable", unreadable_versions(**opened)}});
    emit(json{{"index_problems", index_problems(*opened)}});
  }
  return 0;
}
