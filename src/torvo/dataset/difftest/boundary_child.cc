// The child: every read of one case's table, one line each ("<op>\tok\t<answer>",
// "<op>\terror\t<message>" or "<op>\twrong\t<why>"), under the case's settings.
#include <fmt/format.h>

#include "torvo/dataset/difftest/boundary.h"
#include "torvo/dataset/index/statistics.h"
#include "torvo/dataset/index_lookup/frag_reuse.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/take/take_rows.h"
#include "torvo/dataset/write/delete.h"

namespace boundary {

// The row count, a colon and a 16-digit hex hash of the batch's printed text, so 300 rows give
// "300:" and 16 digits. The answer stays on one line, and batches whose text differs in a value or
// in row order almost surely get different digests.
std::string digest(const arrow::RecordBatch& batch) {
  return fmt::format("{}:{:016x}", batch.num_rows(), std::hash<std::string>{}(batch.to_string()));
}

// Only settings that are present override the request; the others keep ScanRequest's defaults. A
// value has to be numeric text, since u64 parses it with std::stoull, which throws otherwise.
torvo::scan::ScanRequest scan_request(const Settings& settings) {
  torvo::scan::ScanRequest req;
  if (auto v = settings.u64("batch_size")) req.batch_size = static_cast<uint32_t>(*v);
  if (auto v = settings.u64("fragment_readahead")) req.fragment_readahead = *v;
  if (auto v = settings.u64("io_buffer_size")) req.io_buffer_size = *v;
  return req;
}

// Compares the name with the entries of schema.fields themselves and doesn't descend into a
// field's children.
bool has_column(const Dataset& ds, const std::string& name) {
  const auto& schema = ds.manifest().schema;
  return std::any_of(schema.fields.begin(), schema.fields.end(),
                     [&](const torvo::Field& f) { return f.name == name; });
}

namespace {

// Each pair is a column and a filter over it. The column decides whether child() runs the filter
// on a table, and the filter's text becomes part of the reported operation names.
const std::vector<std::pair<std::string, std::string>>& filters() {
  static const std::vector<std::pair<std::string, std::string>> f = {
      {"i", "i = 7"},
      {"cat", "cat = 'c3'"},
      {"z", "z > 250 AND z < 600"},
      {"b", "b = 42"},
      {"tags", "array_has_any(tags, ['t1'])"},
      {"word", "contains(word, 'b7c')"},
      {"js", "json_get_int(js, 'a') = 3"},
  };
  return f;
}

}  // namespace

// Runs the reads in a fixed order, each reported by itself, so an error in one doesn't stop the
// next. Only a failed open ends the run early. The return value is 0 either way: results are told
// by the printed lines, not by the exit code.
int child(const std::string& dir, const Settings& settings) {
  // The stores the process settings shape, made before any table is opened.
  for (const auto& [name, make] :
       {std::pair{"local store", &torvo::io::ObjectStore::local},
        std::pair{"memory store", &torvo::io::ObjectStore::memory}}) {
    auto made = make();
    std::cout << name << "\tok\t" << (made ? made->max_iop_size : 0) << "\n" << std::flush;
  }
  torvo::OpenOptions options;
  // Without this setting store_params stays unset, and the open uses its defaults.
  if (auto bs = settings.u64("block_size")) {
    torvo::io::ObjectStoreParams params;
    params.block_size = *bs;
    options.store_params = params;
  }
  auto opened = Dataset::open(dir, options);
  report<std::shared_ptr<Dataset>>("open", opened, [](const auto& d) {
    return std::to_string(d->version());
  });
  // The failure has already been reported as the "open" line, and every later read needs the
  // dataset.
  if (!opened) return 0;
  std::shared_ptr<const Dataset> ds = *opened;
  report<uint64_t>("count", ds->count_rows(), [](uint64_t n) { return std::to_string(n); });
  torvo::ReadOptions read;
  // Row ids become part of the digest, so a changed id shows even where the column values are the
  // same.
  read.with_row_id = true;
  if (auto b = settings.u64("read_batch_size")) read.batch_size = static_cast<uint32_t>(*b);
  report<arrow::RecordBatch>("read", ds->read_all({}, read), digest);
  if (ds->manifest().uses_stable_row_ids()) {
    // The fragments' row-version sequences are decoded only when their columns are asked for.
    torvo::ReadOptions versions = read;
    versions.with_row_last_updated_at_version = true;
    versions.with_row_created_at_version = true;
    report<arrow::RecordBatch>("read row versions", ds->read_all({"id"}, versions), digest);
  }
  {
    auto req = scan_request(settings);
    req.with_row_address = true;
    if (auto v = settings.u64("limit")) req.limit = *v;
    if (auto v = settings.u64("offset")) req.offset = *v;
    report<arrow::RecordBatch>("scan", torvo::scan::scan_all(ds, req), digest);
  }
  {
    std::vector<uint64_t> offsets = {0, 1, 150, 200};
    // The setting replaces the whole list: take_offset 7 takes offset 7 alone.
    if (auto v = settings.u64("take_offset")) offsets = {*v};
    report<arrow::RecordBatch>(
        "take",
        torvo::take::take(ds, offsets, torvo::take::ProjectionSpec::columns({{"id", "id"},
                                                                              {"cat", "cat"}})),
        digest);
  }
  for (const auto& [column, filter] : filters()) {
    // A table without the column gets no line for this filter, rather than an error about an
    // unknown column.
    if (!has_column(*ds, column)) continue;
    auto req = scan_request(settings);
    req.columns = {"id"};
    req.filter = filter;
    report<uint64_t>("count " + filter, torvo::scan::count_rows(ds, filter),
                     [](uint64_t n) { return std::to_string(n); });
    report<arrow::RecordBatch>("filter " + filter, torvo::scan::scan_all(ds, req), digest);
  }
  search_reads(ds, settings);
  {
    // A take by row address: fragment 0's rows, or the one address a setting names, which
    // must be refused unless it names a row of that fragment.
    const auto& first = ds->manifest().fragments->front();
    // A row address holds the fragment id in its high 32 bits and the row offset in its low 32.
    // For fragment 2 the base is 8589934592, and with 100 rows the last default address is base +
    // 50. A missing row count is taken as 0.
    const uint64_t base = first.id << 32, rows = first.physical_rows.value_or(0);
    std::vector<uint64_t> addrs = {base, base + 5, base + rows / 2};
    // An offset within the first fragment, or past the 32 bits of offsets a whole address.
    std::optional<uint64_t> address = settings.u64("take_address");
    // With fragment 0, a setting of 7 means its row 7, while 4294967296 is kept whole and names
    // row 0 of fragment 1.
    if (address && *address <= 0xFFFFFFFFull) address = base | *address;
    if (address) addrs = {*address};
    auto plan = torvo::take::ProjectionSpec::columns({{"id", "id"}}).into_plan(ds);
    // A failed projection plan is carried over as the take's own error, so one report covers both
    // steps.
    auto taken = plan ? torvo::take::take_rows(torvo::take::TakeRequest::by_row_addrs(
                            ds, addrs, std::make_shared<const torvo::sql::ProjectionPlan>(*plan)))
                      : torvo::Result<arrow::RecordBatch>(torvo::fail(plan.error()));
    // With 100 rows, offset 99 is reported as usual, but an empty success at offset 100 is a wrong
    // answer. Errors, and addresses in other fragments, go to the ordinary report.
    if (address && taken && (*address >> 32) == first.id && (*address & 0xFFFFFFFFull) >= rows &&
        taken->num_rows() == 0) {
      std::cout << "take address\twrong\tno rows and no error for an address past the first "
                   "fragment's rows\n";
    } else {
      report<arrow::RecordBatch>("take address", taken, digest);
    }
  }
  auto indices = torvo::commit::load_indices(*ds);
  report<torvo::commit::IndexList>("index list", indices, [](const auto& l) {
    return std::to_string(l->size());
  });
  // Index entries that share a name are asked for statistics once, and the set keeps the lines in
  // name order.
  std::set<std::string> names;
  if (indices) {
    for (const auto& index : **indices) names.insert(index.name);
  }
  for (const auto& name : names) {
    report<std::string>("statistics " + name, torvo::dsindex::index_statistics(ds, name),
                        // Their texts hold figures that vary between runs (the vector
                        // indexes' loaded parts): whether they answer is what counts.
                        [](const std::string&) { return std::string("answered"); });
  }
  // A null pointer is a valid answer here and prints as "none", apart from an error.
  report<std::shared_ptr<const torvo::index::FragReuseIndex>>(
      "fragment reuse", torvo::dsindex::get_frag_reuse_index(*ds),
      [](const auto& r) { return r ? std::string("some") : std::string("none"); });
  report<std::optional<torvo::table::pb::Transaction>>(
      "transaction", ds->read_transaction(),
      [](const auto& t) { return t ? std::to_string(t->read_version()) : "none"; });
  // A commit from the version before reads the latest one's transaction to rule out a conflict.
  auto commit = [&]() -> torvo::Result<uint64_t> {
    // The version is checked first because subtracting 1 from an unsigned 0 would wrap round to a
    // huge version number.
    if (ds->version() == 0) {
      return std::unexpected(torvo::TorvoError::invalid_input("no version before version 0"));
    }
    TRY_ASSIGN(auto before, ds->checkout_version(ds->version() - 1));
    TRY_ASSIGN(auto outcome, torvo::delete_rows(before, "id < 0"));
    return outcome.new_dataset->version();
  };
  report<uint64_t>("commit from the version before", commit(),
                   [](uint64_t v) { return std::to_string(v); });
  position_reads(ds, settings);
  // Takes *opened rather than ds, because these operations need a non-const Dataset.
  write_settings_ops(*opened, settings);
  return 0;
}

}  // namespace boundary
