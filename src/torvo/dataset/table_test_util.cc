/*
 * Writes a table's versions directly for tests: a `TestTable` method opens the latest version,
 * derives the next manifest from it, changes that, and hands it to one shared commit helper.
 * `append` alone also creates the table and writes data files; the others reuse the fragments or
 * swap their list. The store and session held by the `TestTable` are shared by the handles it
 * opens, so a store wrapper put in place by the index hook sees their writes too. The methods hold
 * no lock and read the latest version afresh on each call.
 */
#include "torvo/dataset/table_test_util.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "torvo/dataset/cleanup/cleanup.h"
#include "torvo/dataset/commit/commit_builder.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write_fragments.h"
#include "torvo/io/test_util.h"
#include "torvo/table/deletion.h"
#include "torvo/table/manifest_io.h"
#include "torvo/table/records.h"
#include "torvo/table/transaction.h"

namespace torvo::testing {

namespace {

// Commits with an Append transaction of the version's new fragments, stored both in the
// manifest file and as a transaction file, as the commit path does. The indices of `current`
// (the version the commit follows) stay in the new version, as they do in a table's own commits.
Result<uint64_t> commit_manifest(const TestTable& t, const Dataset* current,
                                 const io::ObjectPath& where, table::Manifest& manifest,
                                 const std::vector<table::Fragment>& added = {}) {
  // Stays null for a table's first version, and the manifest write below then gets a null index
  // list.
  commit::IndexList indices;
  if (current != nullptr) {
    TRY_ASSIGN(indices, commit::load_indices(*current));
  }
  auto handler = table::commit_handler_for_scheme(t.store->scheme);
  table::ManifestWriteConfig config;
  config.use_stable_row_ids = t.stable_row_ids;
  config.timestamp_nanos = t.commit_timestamp_nanos;
  // The transaction is based on the version just before the manifest's, so `manifest.version` must
  // already be the new number. Commits that pass no `added` fragments, such as deletions and
  // config changes, are recorded as an Append of nothing.
  auto txn = table::new_transaction(manifest.version - 1);
  auto* append = txn.mutable_append();
  for (const auto& f : added) *append->add_fragments() = table::fragment_to_pb(f);
  // Must come before the manifest write, because the manifest stores the name this returns.
  TRY_ASSIGN(manifest.transaction_file, table::write_transaction_file(*t.store, where, txn));
  TRY_ASSIGN(auto loc, table::write_manifest_version(*handler, *t.store, where, manifest,
                                                     indices.get(), &txn, config));
  return loc.version;
}

}  // namespace

Result<std::shared_ptr<Dataset>> TestTable::open(OpenOptions options) const {
  // Without a session in the options, handles share the table's own one; a test that wants
  // separate caches passes its own session.
  if (!options.session) options.session = session;
  return Dataset::open_in(store, base, uri, std::move(options));
}

Result<uint64_t> TestTable::append(const std::vector<arrow::RecordBatch>& batches,
                                   uint64_t rows_per_file, std::optional<std::string> branch) {
  // A failed open leaves this null, and that one fact selects create mode, no existing schema, the
  // table's own base and a fresh manifest below.
  std::shared_ptr<Dataset> current;
  OpenOptions on_branch;
  on_branch.branch = branch;
  if (auto opened = open(on_branch)) current = *opened;
  // Needs at least one batch: the schema of the first stands for the whole stream.
  auto arrow_schema = batches.front().schema();
  TRY_ASSIGN(Schema schema, Schema::try_from_arrow(*arrow_schema));
  WriteParams params;
  params.max_rows_per_file = rows_per_file;
  params.mode = current ? WriteMode::kAppend : WriteMode::kCreate;
  params.data_storage_version = data_storage_version;
  std::optional<ExistingDataset> existing;
  if (current) {
    existing =
        ExistingDataset{current->manifest().schema, current->manifest().data_format.version, {}};
  }
  // On a branch the opened dataset has a base of its own, so the data files and the manifest both
  // go there and not to the table's base.
  io::ObjectPath where = current ? current->base() : base;
  TRY_ASSIGN(auto written,
             write_fragments_internal(existing ? &*existing : nullptr, store, where, schema,
                                      stream_of(arrow_schema, batches), params, std::nullopt));
  uint64_t next_id = 0;
  std::vector<table::Fragment> fragments;
  if (current) {
    fragments = *current->manifest().fragments;
    // Ids go on from the highest ever recorded, not from the list's length: with a maximum of 6
    // the next fragment is 7, even if some were dropped. Only a table with no fragments and no
    // recorded maximum starts at 0.
    next_id = current->manifest().max_fragment_id.value_or(0) + 1;
    if (current->manifest().fragments->empty() && !current->manifest().max_fragment_id) {
      next_id = 0;
    }
  }
  uint64_t next_row_id = current ? current->manifest().next_row_id : 0;
  for (auto& f : written.fragments) {
    f.id = next_id++;
    if (stable_row_ids) {
      // Each fragment takes a half-open range of row ids. With the counter at 10, fragments of 4
      // and 3 rows get 10 to 13 and 14 to 16, and the manifest then stores 17. Without stable ids
      // the counter is carried over unchanged.
      uint64_t rows = f.physical_rows.value_or(0);
      f.row_id_meta = table::RowIdMeta{
          table::RowIdSequence::from_range(next_row_id, next_row_id + rows).encode()};
      next_row_id += rows;
    }
    fragments.push_back(std::move(f));
  }
  auto list = std::make_shared<const std::vector<table::Fragment>>(std::move(fragments));
  table::Manifest manifest =
      current
          ? table::Manifest::next_from(current->manifest(), current->manifest().schema, list)
          : table::Manifest::create(
                written.schema, list,
                table::DataStorageFormat(
                    data_storage_version.value_or(encoding::TorvoFileVersion::kV2_0)),
                {});
  manifest.next_row_id = next_row_id;
  // The new fragments are the tail of the list, copied from there because their ids are set by
  // now. The loop above moved the elements of `written.fragments` out but left its size intact, so
  // it still counts them.
  std::vector<table::Fragment> added(
      manifest.fragments->end() - static_cast<long>(written.fragments.size()),
      manifest.fragments->end());
  return commit_manifest(*this, current.get(), where, manifest, added);
}

// An id that matches no fragment still commits a new version, with the fragments unchanged.
Result<uint64_t> TestTable::delete_rows(uint64_t fragment_id, const std::vector<uint32_t>& offsets,
                                        bool bitmap) {
  TRY_ASSIGN(auto current, open());
  std::vector<table::Fragment> fragments = *current->manifest().fragments;
  for (auto& f : fragments) {
    if (f.id != fragment_id) continue;
    TRY_ASSIGN(auto old, current->deletion_vector(f));
    DeletionVector::OffsetSet set;
    // Starts from the earlier deletions, since the new file replaces the old one in the fragment's
    // record: rows {1} deleted before and offsets {1, 3} now give {1, 3}. The set is filled before
    // `bits` is moved from.
    RoaringBitmap bits = old->to_bitmap();
    for (uint32_t o : offsets) bits.add(o);
    for (uint32_t o : bits) set.insert(o);
    DeletionVector dv = bitmap ? DeletionVector::from_bitmap(std::move(bits))
                               : DeletionVector::from_set(std::move(set));
    TRY_ASSIGN(auto record,
               table::write_deletion_file(*store, current->base(), f.id, current->version(), dv));
    f.deletion_file = record;
  }
  auto list = std::make_shared<const std::vector<table::Fragment>>(std::move(fragments));
  table::Manifest manifest =
      table::Manifest::next_from(current->manifest(), current->manifest().schema, list);
  return commit_manifest(*this, current.get(), current->base(), manifest);
}

// Takes the list as given: no fragment or row ids are assigned here, so the caller must supply
// them.
Result<uint64_t> TestTable::set_fragments(std::vector<table::Fragment> fragments) {
  TRY_ASSIGN(auto current, open());
  auto list = std::make_shared<const std::vector<table::Fragment>>(std::move(fragments));
  table::Manifest manifest =
      table::Manifest::next_from(current->manifest(), current->manifest().schema, list);
  return commit_manifest(*this, current.get(), current->base(), manifest);
}

Result<uint64_t> TestTable::edit_manifest(const std::function<void(table::Manifest&)>& edit) {
  TRY_ASSIGN(auto current, open());
  table::Manifest manifest = table::Manifest::next_from(
      current->manifest(), current->manifest().schema, current->manifest().fragments);
  // Runs on the next version's manifest, before the transaction is written. A change to
  // `transaction_file` is lost, as the commit sets that field afterwards.
  edit(manifest);
  return commit_manifest(*this, current.get(), current->base(), manifest);
}

Result<uint64_t> TestTable::set_config(std::map<std::string, std::string> config) {
  TRY_ASSIGN(auto current, open());
  table::Manifest manifest = table::Manifest::next_from(
      current->manifest(), current->manifest().schema, current->manifest().fragments);
  // Replaces the whole map, so a key missing from `config` is gone in the new version.
  manifest.config = std::move(config);
  return commit_manifest(*this, current.get(), current->base(), manifest);
}

TestTable memory_table(std::string name) {
  TestTable t;
  t.uri = "memory:///" + name;
  // Through the session's registry, so base paths naming this URI reach the same store.
  auto resolved = io::from_uri_and_params(*t.session->registry(), t.uri, {});
  EXPECT_TRUE(resolved.has_value());
  t.store = resolved->first;
  t.base = resolved->second;
  return t;
}

TestTable local_table(const std::string& dir) {
  TestTable t;
  t.store = io::ObjectStore::local();
  // `dir` must parse as an object path; the same text serves as the URI.
  t.base = *io::ObjectPath::parse(dir);
  t.uri = dir;
  return t;
}

ScratchDir::ScratchDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp overwrites the six X's in place, so `pattern` must be a writable string and afterwards
  // holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror(("cannot make a directory like " + pattern).c_str());
    std::abort();
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // The error-code overload reports a failed removal here instead of throwing from a destructor;
  // the directory then simply stays.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<int64_t> ids_of(const Dataset& dataset) {
  auto rows = dataset.read_all({"id"});
  if (!rows) {
    ADD_FAILURE() << rows.error().to_string();
    return {};
  }
  const auto& col = rows->column_by_name("id")->as<arrow::Int64Array>();
  std::vector<int64_t> out;
  for (int64_t i = 0; i < col.length(); ++i) out.push_back(col.value(i));
  return out;
}

Result<void> prune_unverified(const TestTable& table) {
  TRY_ASSIGN(auto current, table.open());
  // A version after the files, changing no row: the cleanup runs from it.
  static std::atomic<uint64_t> serial{0};
  table::op::UpdateConfig config{
      .config_updates = table::UpdateMap{{{"test.prune", std::to_string(++serial)}}, false}};
  commit::CommitBuilder builder{std::shared_ptr<const Dataset>(current)};
  TRY_ASSIGN(auto latest, std::move(builder).execute(
                              table::Transaction::create(current->version(), std::move(config))));
  CleanupOptions options;
  options.remove_recent_files = true;
  options.cutoff_time = std::chrono::system_clock::now();
  TRY(cleanup_old_versions(*latest, options));
  return {};
}

namespace {

// Fires at most once, whichever thread stores the index file first. The hook is called outside the
// lock and after `ran_` is set, so it can store index files itself without deadlocking or starting
// again.
class AfterIndexFile final : public io::testing::ForwardingStore {
 public:
  AfterIndexFile(std::shared_ptr<io::ClientStore> inner,
                 std::function<void(const io::ObjectPath&)> hook)
      : ForwardingStore(std::move(inner)), hook_(std::move(hook)) {}
  io::ClientResult<io::PutResult> put_opts(const io::ObjectPath& p, io::PutPayload d,
                                           const io::PutOptions& o) override {
    auto put = inner_->put_opts(p, std::move(d), o);
    // Only a successful put counts; a failed one leaves the hook waiting for the next. The
    // directory must have a parent in the path: "t/_indices/x" matches, "_indices/x" does not.
    if (put && p.as_str().find("/_indices/") != std::string::npos) {
      if (auto hook = take()) hook(p);
    }
    return put;
  }
  // Turns true just before the hook is called, so on another thread it does not mean that the hook
  // has finished.
  bool ran() const { return ran_.load(); }

 private:
  std::function<void(const io::ObjectPath&)> take() {
    std::lock_guard lock(mu_);
    // The first caller gets the hook, later ones an empty function that the `if` above skips.
    if (ran_.exchange(true)) return {};
    return std::move(hook_);
  }
  std::mutex mu_;
  std::atomic<bool> ran_{false};
  std::function<void(const io::ObjectPath&)> hook_;
};

}  // namespace

std::function<bool()> after_next_index_file(TestTable& table,
                                           std::function<void(const io::ObjectPath&)> hook) {
  auto hooked = std::make_shared<AfterIndexFile>(table.store->inner, std::move(hook));
  // Changes the shared store object itself, so datasets already open on it are hooked as well. The
  // wrapper stays for good, and a second call wraps the first. The returned function keeps the
  // wrapper alive on its own.
  table.store->inner = hooked;
  return [hooked] { return hooked->ran(); };
}

Result<std::vector<int64_t>> ids_where(const std::shared_ptr<const Dataset>& dataset,
                                       const std::string& filter) {
  scan::ScanRequest r;
  r.columns = {"id"};
  r.filter = filter;
  TRY_ASSIGN(auto out, scan::scan_all(dataset, r));
  std::vector<int64_t> ids;
  const auto& id = out.column_by_name("id")->as<arrow::Int64Array>();
  for (int64_t i = 0; i < out.num_rows(); ++i) ids.push_back(id.value(i));
  // Sorted because an index may yield rows in another order than a plain scan; duplicates are
  // kept.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace torvo::testing
