/*
 * Carries out reads, writes, schema changes, checkouts and tagging for one table, on datasets
 * taken from the consistency wrapper the handle holds. A write first asks whether a version is
 * checked out and refuses if so, then takes the current dataset, commits through the dataset
 * library, and hands the new dataset back to the wrapper so that later calls on the handle see it.
 * Adding rows is the longest path: the source is checked, perhaps given embedding columns, peeked
 * at, cast, checked for NaN, split into partitions and drained by one thread per partition.
 * Library errors are turned into this layer's errors on the way out.
 */
#include "torvodb/table.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <thread>
#include <utility>

#include "platform/query/exec/filter_projection.h"
#include "platform/runtime/context.h"
#include "torvo/core/cpu_pool.h"
#include "torvo/dataset/commit/commit_builder.h"
#include "torvo/dataset/commit/version_listing.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/dataset/write/update.h"
#include "torvo/namespace/guarded.h"
#include "torvo/namespace/manifest_store.h"
#include "torvo/namespace/namespace.h"
#include "torvo/sql/input_stream.h"
#include "torvodb/cast.h"
#include "torvodb/embedding.h"
#include "torvodb/reject_nan.h"
#include "torvodb/write_exec.h"

namespace torvodb {

namespace {

// Puts a "$" after every namespace part and then the name: {"a", "b"} and "t" give "a$b$t", and an
// empty path gives just "t".
std::string join_id(const std::vector<std::string>& namespace_path, const std::string& name) {
  std::string id;
  for (const auto& part : namespace_path) id += part + "$";
  return id + name;
}

// The database's wrapper around the store that the parameters open; parameters that name a
// wrapper of their own take no second one.
Result<void> attach_store_wrapper(std::optional<torvo::io::ObjectStoreParams>& params,
                                  std::shared_ptr<torvo::io::ObjectStoreWrapper> wrapper) {
  // Without a wrapper the parameters stay as they came, unset ones included, so the store is
  // opened just as the caller asked. They are filled in only when there is a wrapper to carry.
  if (!wrapper) return {};
  if (!params) params = torvo::io::ObjectStoreParams{};
  if (params->object_store_wrapper) {
    return fail(Error::other("can not patch param because object store is already set"));
  }
  params->object_store_wrapper = std::move(wrapper);
  return {};
}

// The {:?} format quotes and escapes each item, so a name holding a quote or a comma cannot be
// mistaken for two items: a and b print as ["a", "b"].
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += fmt::format("{}{:?}", i ? ", " : "", items[i]);
  return out + "]";
}

}  // namespace

// The interval's exact decimal ("1.118s" for 1118 ms), not the shortest text of its seconds as
// a 64-bit float, which shows the float's rounding ("1.1179999999999999s") for hundreds of
// whole-millisecond intervals: the text only reports the configured value, and nothing parses it.
std::string interval_seconds_text(std::chrono::nanoseconds interval) {
  // Integer arithmetic throughout, so no float rounding enters: 1118 ms is 1118000000 ns, which
  // splits into 1 whole second and 118000000 ns left over.
  auto ns = interval.count();
  std::string text = std::to_string(ns / 1'000'000'000);
  if (auto frac = ns % 1'000'000'000; frac != 0) {
    // Padding to nine digits keeps the zeros after the point: 5 ms leaves 5000000, written
    // "005000000" and trimmed to "005", giving "0.005". The remainder is not zero here, so a
    // nonzero digit is always found and the trim never empties the text.
    std::string digits = fmt::format("{:09d}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    text += "." + digits;
  }
  return text;
}

// The counterpart of interval_seconds_text that goes through a double and may therefore show its
// rounding. Whole seconds and the remainder are converted apart and then added, and to_chars
// writes the shortest fixed notation that reads back as the same double, so 1.5 s is "1.5" and 2 s
// is "2", with no exponent.
std::string interval_float_seconds_text(std::chrono::nanoseconds interval) {
  const auto ns = interval.count();
  const double seconds = static_cast<double>(ns / 1'000'000'000) +
                         static_cast<double>(ns % 1'000'000'000) / 1e9;
  char buffer[64];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof(buffer), seconds, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", seconds);
  return std::string(buffer, end);
}

// The id is joined from the members, not the parameters, which have been moved from by then.
// Members are initialized in the order the class declares them, so name_ and namespace_ must stay
// declared before id_.
NativeTable::NativeTable(std::string name, std::vector<std::string> namespace_path, std::string uri,
                         DatasetConsistencyWrapper dataset,
                         std::optional<std::chrono::nanoseconds> read_consistency_interval,
                         std::shared_ptr<const torvo::ns::Namespace> namespace_client)
    : name_(std::move(name)),
      namespace_(std::move(namespace_path)),
      id_(join_id(namespace_, name_)),
      uri_(std::move(uri)),
      dataset_(std::move(dataset)),
      read_consistency_interval_(read_consistency_interval),
      namespace_client_(std::move(namespace_client)) {}

// Settles who handles commits before the dataset is opened, since the handler travels in the open
// options. A caller that already knows whether versioning is managed passes managed_versioning and
// saves the describe request; without a namespace client the flag has no effect.
Result<std::shared_ptr<NativeTable>> NativeTable::open(
    const std::string& uri, const std::string& name, std::vector<std::string> namespace_path,
    std::shared_ptr<torvo::io::ObjectStoreWrapper> store_wrapper, torvo::OpenOptions options,
    std::optional<std::chrono::nanoseconds> interval,
    std::shared_ptr<const torvo::ns::Namespace> namespace_client,
    std::optional<bool> managed_versioning) {
  TRY(attach_store_wrapper(options.store_params, std::move(store_wrapper)));
  // A copy, because the namespace path itself is moved into the table at the end while the id,
  // path plus name, goes to the describe request and the commit handler.
  std::vector<std::string> id = namespace_path;
  id.push_back(name);
  if (namespace_client && !managed_versioning) {
    torvo::ns::DescribeTableRequest describe;
    describe.id = id;
    auto described =
        torvo::ns::guard_namespace(namespace_client)->describe_table(std::move(describe));
    // A failed describe fails the whole open rather than falling back to ordinary commits: without
    // the answer it is unknown whether commits must go through the namespace.
    if (!described) {
      return fail(Error::runtime(
          "Failed to describe table via namespace client: " + described.error().to_string() +
          ". If you don't need managed versioning, don't pass namespace_client."));
    }
    // A reply that leaves the flag out counts as not managed.
    managed_versioning = described->managed_versioning.value_or(false);
  }
  // The client is copied here, not moved, as the table built below keeps it too. The id is not
  // needed after this and is moved.
  if (namespace_client && managed_versioning.value_or(false)) {
    options.commit_handler =
        std::make_shared<torvo::ns::NamespaceCommitHandler>(namespace_client, std::move(id));
  }
  auto dataset = torvo::Dataset::open(uri, std::move(options));
  if (!dataset) {
    // Only this kind of error is reported by the table's name, with the library's error kept as
    // its cause; other failures are converted as they are.
    if (dataset.error().kind() == torvo::TorvoErrorKind::kDatasetNotFound) {
      return fail(Error::table_not_found(name, torvo::box_error(dataset.error())));
    }
    return fail(from_torvo(dataset.error()));
  }
  return std::make_shared<NativeTable>(name, std::move(namespace_path), uri,
                                       DatasetConsistencyWrapper(std::move(*dataset), interval),
                                       interval, std::move(namespace_client));
}

// Writes the source's rows as a new dataset at the uri and wraps the result in a handle. The
// source is scanned once, and the schema of the new table is the one prepared from that scan. The
// write mode comes from the parameters as given, and an existing dataset is reported under the
// table's name.
Result<std::shared_ptr<NativeTable>> NativeTable::create(
    const std::string& uri, const std::string& name, std::vector<std::string> namespace_path,
    const RecordBatchSource& data, std::shared_ptr<torvo::io::ObjectStoreWrapper> store_wrapper,
    torvo::WriteParams params, std::optional<std::chrono::nanoseconds> interval,
    std::shared_ptr<const torvo::ns::Namespace> namespace_client) {
  TRY(attach_store_wrapper(params.store_params, std::move(store_wrapper)));
  auto prepared = torvo::sql::prepare_input_stream(data.scan());
  if (!prepared) return fail(from_torvo(prepared.error()));
  auto dataset = torvo::InsertBuilder(uri).with_params(params).insert_stream(
      std::move(prepared->stream), std::move(prepared->schema));
  if (!dataset) {
    if (dataset.error().kind() == torvo::TorvoErrorKind::kDatasetAlreadyExists) {
      return fail(Error::table_already_exists(name));
    }
    return fail(from_torvo(dataset.error()));
  }
  return std::make_shared<NativeTable>(name, std::move(namespace_path), uri,
                                       DatasetConsistencyWrapper(std::move(*dataset), interval),
                                       interval, std::move(namespace_client));
}

std::string NativeTable::to_string() const {
  return fmt::format("NativeTable({}, uri={}, read_consistency_interval={})", name_, uri_,
                     read_consistency_interval_
                         ? interval_float_seconds_text(*read_consistency_interval_) + "s"
                         : std::string("None"));
}

// Doubled braces are format escapes and print as single ones. The interval uses the exact decimal
// here, where to_string shows the text of the double, so the two may differ for the same table.
std::string NativeTable::debug_string() const {
  return fmt::format(
      "NativeTable {{ name: {:?}, namespace: {}, id: {:?}, uri: {:?}, "
      "read_consistency_interval: {}, namespace_client: {}, server_side_query_enabled: {} }}",
      name_, quoted_list(namespace_), id_, uri_,
      read_consistency_interval_
          ? fmt::format("Some({}s)", interval_seconds_text(*read_consistency_interval_))
          : std::string("None"),
      namespace_client_ ? "Some(" + torvo::ns::guard_namespace(namespace_client_)->id_string() + ")"
                        : std::string("None"),
      server_side_query_enabled_);
}

Result<arrow::Schema> NativeTable::schema() const {
  TRY_ASSIGN(auto ds, dataset_.get());
  auto schema = ds->manifest().schema.to_arrow();
  if (!schema) return fail(from_torvo(schema.error()));
  return std::move(*schema);
}

Result<TableDefinition> NativeTable::table_definition() const {
  TRY_ASSIGN(auto schema, this->schema());
  return TableDefinition::from_schema(std::move(schema));
}

Result<uint64_t> NativeTable::version() const {
  TRY_ASSIGN(auto ds, dataset_.get());
  return ds->version();
}

// Loads the manifest of every listed version to get its timestamp and metadata, so the cost grows
// with the number of versions, and one manifest that cannot be read fails the whole listing.
Result<std::vector<TableVersion>> NativeTable::list_versions() const {
  TRY_ASSIGN(auto ds, dataset_.get());
  auto locations = ds->versions();
  if (!locations) return fail(from_torvo(locations.error()));
  std::vector<TableVersion> versions;
  for (const auto& location : *locations) {
    auto manifest =
        torvo::Dataset::load_manifest(*ds->store(), location, ds->uri(), *ds->session());
    if (!manifest) return fail(from_torvo(manifest.error()));
    torvo::commit::VersionInfo info = torvo::commit::version_info(**manifest);
    versions.push_back(TableVersion{info.version, info.timestamp, std::move(info.metadata)});
  }
  // The locations come in version order already; what they name must stay in it too.
  std::ranges::stable_sort(versions, {}, &TableVersion::version);
  return versions;
}

// Checks out a version or a tag and makes it the handle's pin. A version already pinned returns at
// once without touching the store; a tag is looked up on each call, since the version it names is
// not known beforehand. The callers set exactly one of the two fields.
Result<void> NativeTable::pin_to(const CheckoutRef& ref) const {
  auto [held, pinned] = dataset_.snapshot();
  if (ref.version && pinned == ref.version) return {};
  auto checked_out =
      ref.version ? held->checkout_version(*ref.version) : held->checkout_tag(ref.tag.value_or(""));
  if (!checked_out) return fail(from_torvo(checked_out.error()));
  // Published only after the checkout succeeded, so a missing version or tag leaves the handle
  // where it was.
  dataset_.publish_pin(std::move(*checked_out));
  return {};
}

// Fetches the latest dataset before dropping the pin, so that a failed lookup leaves the table
// pinned as before. A table that is not pinned is left alone, with no refresh; that is the work of
// resync.
Result<void> NativeTable::unpin() const {
  auto [held, pinned] = dataset_.snapshot();
  if (!pinned) return {};
  auto latest = held->checkout_latest();
  if (!latest) return fail(from_torvo(latest.error()));
  dataset_.publish_unpin(std::move(*latest));
  return {};
}

// Brings the held dataset in line with what the handle should show. A pinned table stays at its
// pin and is checked out again only if the held dataset is at another version; an unpinned one is
// reloaded.
Result<void> NativeTable::resync() const {
  auto [held, pinned] = dataset_.snapshot();
  if (pinned) {
    if (held->version() == *pinned) return {};
    auto checked_out = held->checkout_version(*pinned);
    if (!checked_out) return fail(from_torvo(checked_out.error()));
    // The pin read at the start is passed along because another call may have moved or dropped it
    // while the checkout ran.
    dataset_.publish_if_pinned_at(*pinned, std::move(*checked_out));
    return {};
  }
  // The cache is invalidated only after a successful reload; a failed one returns first and leaves
  // it untouched.
  TRY(dataset_.reload());
  dataset_.invalidate_cache();
  return {};
}

Result<void> NativeTable::checkout(uint64_t version) const {
  return pin_to(CheckoutRef{version, std::nullopt});
}

Result<void> NativeTable::checkout_tag(const std::string& tag) const {
  return pin_to(CheckoutRef{std::nullopt, tag});
}

// The order matters: resync on a pinned table keeps the pin, so the pin has to go first. For a
// table that was not pinned, unpin does nothing and the reload in resync does all the work.
Result<void> NativeTable::checkout_latest() const {
  TRY(unpin());
  return resync();
}

// Makes the checked-out version the latest again by committing a restore transaction, not by
// removing the later versions. With version 2 checked out and 5 the latest, the transaction is
// created on 5 and names 2 as the version to restore.
Result<void> NativeTable::restore() const {
  if (!dataset_.pinned_version()) {
    return fail(Error::invalid_input("you must run checkout before running restore"));
  }
  TRY_ASSIGN(auto pinned, dataset_.get());
  auto latest = pinned->resolve_latest_version();
  if (!latest) return fail(from_torvo(latest.error()));
  // The commit loop rebases from the latest version; the pinned handle itself is never changed.
  torvo::commit::CommitBuilder builder{std::shared_ptr<const torvo::Dataset>(pinned)};
  auto restored = std::move(builder).execute(
      torvo::table::Transaction::create(*latest, torvo::table::op::Restore{pinned->version()}));
  if (!restored) return fail(from_torvo(restored.error()));
  // The pin is dropped last, so a failed commit leaves the table checked out at the same version
  // and restore can be called again.
  return unpin();
}

// An optional has no room for an error, so a dataset that cannot be obtained gives the same empty
// result as a table without storage options.
std::optional<std::map<std::string, std::string>> NativeTable::initial_storage_options() const {
  auto ds = dataset_.get();
  if (!ds || !(*ds)->store_params() || !(*ds)->store_params()->storage_options_accessor) {
    return std::nullopt;
  }
  return (*ds)->store_params()->storage_options_accessor->initial_options();
}

// Unlike initial_storage_options, this asks the accessor for its options at the time of the call
// and passes on failures. An empty optional here means only that the dataset has no accessor.
Result<std::optional<std::map<std::string, std::string>>> NativeTable::latest_storage_options()
    const {
  TRY_ASSIGN(auto ds, dataset_.get());
  if (!ds->store_params() || !ds->store_params()->storage_options_accessor) {
    return std::optional<std::map<std::string, std::string>>();
  }
  auto options = ds->store_params()->storage_options_accessor->get_options();
  if (!options) return fail(from_torvo(options.error()));
  return std::optional<std::map<std::string, std::string>>(std::move(*options));
}

namespace {

namespace qe = query::exec;

// Every input column (and struct child) must exist in the table.
Result<void> check_input_columns(const std::vector<arrow::Field>& input,
                                 const std::vector<arrow::Field>& table) {
  // The check goes one way: table columns absent from the input are not reported here. Names are
  // compared exactly, and order does not matter.
  for (const auto& in : input) {
    auto it = std::find_if(table.begin(), table.end(),
                           [&](const arrow::Field& t) { return t.name() == in.name(); });
    if (it == table.end()) {
      return fail(Error::invalid_input("field '" + in.name() + "' does not exist in table schema"));
    }
    // Only a struct directly inside a struct is followed, not one inside a list. An error from a
    // nested level names the child alone, without its parent.
    if (in.type().id() == arrow::TypeId::kStruct && it->type().id() == arrow::TypeId::kStruct) {
      TRY(check_input_columns(in.type().fields(), it->type().fields()));
    }
  }
  return {};
}

// Compares position by position, so the same columns in another order count as different, as does
// a change in nullability or field metadata. The metadata of the schema as a whole is not
// compared. In add, equality is what lets the casting projection be left out.
bool same_fields(const arrow::Schema& a, const arrow::Schema& b) {
  if (a.num_fields() != b.num_fields()) return false;
  for (int i = 0; i < a.num_fields(); ++i) {
    const auto& x = a.field(i);
    const auto& y = b.field(i);
    if (x.name() != y.name() || x.type() != y.type() || x.nullable() != y.nullable() ||
        x.metadata() != y.metadata()) {
      return false;
    }
  }
  return true;
}

// A vector is a fixed-size list of 16, 32 or 64-bit floats. Variable-length lists and fixed-size
// lists of integers do not count, so NaN rejection passes them through.
bool is_vector(const arrow::DataType& type) {
  if (type.id() != arrow::TypeId::kFixedSizeList) return false;
  auto item = type.value_field().type().id();
  return item == arrow::TypeId::kFloat16 || item == arrow::TypeId::kFloat32 ||
         item == arrow::TypeId::kFloat64;
}

// Wraps every vector column in reject_nan; the plan is unchanged without vector columns.
Result<qe::ExecutionPlanRef> wrap_nan_rejection(qe::ExecutionPlanRef plan) {
  const auto& schema = *plan->schema();
  bool any = false;
  std::vector<qe::ProjectionExec::NamedExpr> exprs;
  for (int i = 0; i < schema.num_fields(); ++i) {
    const auto& f = schema.field(i);
    // Columns are bound by position as well as name, and each goes back out under its own name at
    // the same position, so the nodes above see an unchanged layout.
    auto column = query::column_expr(f.name(), i);
    if (is_vector(f.type())) {
      any = true;
      exprs.emplace_back(query::scalar_function_expr(reject_nan_udf(), {column}, f,
                                                     "reject_nan(" + f.name() + ")"),
                         f.name());
    } else {
      exprs.emplace_back(column, f.name());
    }
  }
  if (!any) return plan;
  auto projected = qe::ProjectionExec::make(std::move(exprs), std::move(plan));
  if (!projected) return fail(from_query(projected.error()));
  return qe::ExecutionPlanRef(*projected);
}

// Partitions for about 1,000,000 rows and 2 GiB of batch data each, at most one per CPU thread.
uint64_t estimate_write_partitions(const std::optional<arrow::RecordBatch>& first,
                                   std::optional<uint64_t> hint) {
  // With no first row there is no row size to go by, so one partition is used even if the source
  // gives a row count.
  if (!first || first->num_rows() == 0) return 1;
  uint64_t bytes = 0;
  for (const auto& c : first->columns()) bytes += static_cast<uint64_t>(c->memory_size());
  const uint64_t rows = static_cast<uint64_t>(first->num_rows());
  // A worked case: a first batch of 1,000 rows in 3,000,000 bytes gives 3,000 bytes per row. With
  // a hint of 2,500,000 rows that is 3 partitions by rows and 7,500,000,000 bytes, or 4 by size;
  // the larger, 4, is then limited to the number of CPU threads. Without a hint, only the first
  // batch's rows are counted.
  const uint64_t per_row = bytes / rows;
  const uint64_t total = hint.value_or(rows);
  // Rounded up without adding to the hint, which may be as large as the type holds.
  const uint64_t by_rows = total / 1'000'000 + (total % 1'000'000 != 0 ? 1 : 0);
  // The product of two 64-bit counts may need 128 bits. Adding 2^31 - 1 before the shift rounds
  // the 2 GiB units up.
  const unsigned __int128 all_bytes = static_cast<unsigned __int128>(per_row) * total;
  const uint64_t by_bytes = static_cast<uint64_t>((all_bytes + (1ull << 31) - 1) >> 31);
  uint64_t count = std::max<uint64_t>({by_rows, by_bytes, 1});
  // One partition needs no count of the CPU threads, which a process's first call reads from the
  // system: a small ingest's adds are all one partition.
  if (count == 1) return 1;
  static const uint64_t threads = torvo::cpu_thread_count().value_or(1);
  return std::max<uint64_t>(1, std::min(count, threads));
}

// A source that yields the batch read ahead for the estimate, then the rest of that stream.
class PeekedSource final : public RecordBatchSource {
 public:
  // Starts the scan and reads one batch at once, so building this object may do I/O. A read error
  // is kept, not raised, and comes out of the first scan; a source with no batches leaves first()
  // empty.
  explicit PeekedSource(std::shared_ptr<const RecordBatchSource> inner) : inner_(std::move(inner)) {
    stream_ = inner_->scan();
    auto item = stream_->next();
    if (!item) {
      error_ = item.error();
    } else {
      first_ = std::move(*item);
    }
  }
  const std::optional<arrow::RecordBatch>& first() const { return first_; }
  arrow::SchemaRef schema() const override { return inner_->schema(); }
  query::exec::SendableRecordBatchStream scan() const override {
    std::lock_guard lock(mu_);
    // Moving the stream out below leaves this pointer null, which marks the first scan as done.
    // Later scans go to the inner source afresh and succeed only as far as it can be scanned
    // again.
    if (!stream_) return inner_->scan();
    std::vector<query::Result<arrow::RecordBatch>> head;
    if (error_) head.emplace_back(std::unexpected(*error_));
    auto rest = std::move(stream_);
    // After a failed peek the first scan yields only the stored error; the rest of the stream is
    // dropped, not read past the failure.
    if (error_) return std::make_unique<qe::MemoryStream>(inner_->schema(), std::move(head));
    // The first batch is copied, not moved, so first() still holds after the scan. It is replayed
    // ahead of the rest, and so num_rows() can pass on the inner count unadjusted.
    return std::make_unique<torvo::sql::PeekedBatchStream>(first_, std::move(rest));
  }
  std::optional<uint64_t> num_rows() const override { return inner_->num_rows(); }
  bool rescannable() const override { return inner_->rescannable(); }

 private:
  std::shared_ptr<const RecordBatchSource> inner_;
  mutable std::mutex mu_;
  mutable qe::SendableRecordBatchStream stream_;  // guarded by mu_; taken by the first scan
  std::optional<arrow::RecordBatch> first_;
  std::optional<query::QueryError> error_;
};

}  // namespace

// Builds the plan from the bottom up (source, cast, NaN check, repartition, insert), then runs
// each insert partition to its end. It blocks until all of them have finished and returns the
// version the wrapper then shows.
Result<AddOutcome> NativeTable::add(AddRequest request) const {
  if (request.write_parallelism && *request.write_parallelism == 0) {
    return fail(Error::invalid_input("write_parallelism must be greater than 0"));
  }
  // Each partition runs on a thread of its own and the repartition node numbers partitions in
  // an int: a count far above what the system can start is refused, not narrowed or allocated.
  if (request.write_parallelism && *request.write_parallelism > kMaxWriteParallelism) {
    return fail(Error::invalid_input(fmt::format("write_parallelism must be at most {}, got {}",
                                                 kMaxWriteParallelism, *request.write_parallelism)));
  }
  if (!request.data) return fail(Error::invalid_input("an add needs a data source"));
  TRY_ASSIGN(request.data, guard_source(std::move(request.data)));
  // The request's own faults come first; none of these checks reads the table.
  TRY(ensure_mutable());
  DatasetConsistencyWrapper wrapper = dataset_;
  // One read of the current dataset serves the column definitions and the table schema.
  TRY_ASSIGN(auto dataset, wrapper.get());
  auto table_schema = dataset->manifest().schema.to_arrow();
  if (!table_schema) return fail(from_torvo(table_schema.error()));
  TRY_ASSIGN(auto definition, TableDefinition::from_schema(*table_schema));

  // Either the request's mode or the write parameters can ask for an overwrite. The input then
  // need not match the present schema, so both the column check and the cast to the table's types
  // are skipped.
  const bool overwrite =
      request.mode == AddRequest::Mode::kOverwrite ||
      (request.write_params && request.write_params->mode == torvo::WriteMode::kOverwrite);
  // The caller's own columns are checked, before embedding columns are added: the wrapper
  // reports the table's schema whatever its input holds.
  if (!overwrite) TRY(check_input_columns(request.data->schema()->fields(), table_schema->fields()));

  std::shared_ptr<const RecordBatchSource> data = request.data;
  if (request.embedding_registry) {
    TRY_ASSIGN(auto embeddings,
               resolve_embeddings(definition.column_definitions, *request.embedding_registry));
    if (!embeddings.empty()) {
      data = std::make_shared<EmbeddingScannable>(
          std::move(embeddings), std::move(data),
          std::make_shared<const arrow::Schema>(*table_schema));
    }
  }
  // The read-ahead for the estimate runs after the registry lookup, so that a missing embedding
  // function fails the add before any input is read; the peeked batch then carries its embedding
  // columns, and the estimate counts the bytes that are actually written.
  uint64_t partitions = 0;
  if (request.write_parallelism) {
    partitions = *request.write_parallelism;
  } else {
    auto peeked = std::make_shared<PeekedSource>(data);
    // The row count is asked of the source itself; with an explicit write_parallelism nothing is
    // read ahead and this estimate is not made.
    partitions = estimate_write_partitions(peeked->first(), data->num_rows());
    data = peeked;
  }
  std::shared_ptr<WriteProgressTracker> tracker;
  if (request.progress_callback) {
    tracker = std::make_shared<WriteProgressTracker>(data->num_rows(), request.progress_callback);
  }
  qe::ExecutionPlanRef plan = ScannableExec::make(data, tracker);
  if (!overwrite && !same_fields(*plan->schema(), *table_schema)) {
    const auto& input = plan->schema()->fields();
    TRY_ASSIGN(auto entries, cast_to_table_schema(input, table_schema->fields(), [&](size_t i) {
                 return query::column_expr(input[i].name(), static_cast<int>(i));
               }));
    std::vector<qe::ProjectionExec::NamedExpr> exprs;
    for (auto& [e, f] : entries) exprs.emplace_back(e, f.name());
    auto projected = qe::ProjectionExec::make(std::move(exprs), plan);
    if (!projected) return fail(from_query(projected.error()));
    plan = *projected;
  }
  // The check sits above the cast, so is_vector judges the types about to be written: a column
  // that becomes a fixed-size float list only through the cast is checked too.
  if (!request.skip_nan_check) {
    TRY_ASSIGN(plan, wrap_nan_rejection(std::move(plan)));
  }
  torvo::WriteParams params;
  if (request.write_params) {
    params = *request.write_params;
  } else {
    params.mode = overwrite ? torvo::WriteMode::kOverwrite : torvo::WriteMode::kAppend;
  }
  // Casting and NaN checks stay below the repartition node, which deals whole batches out in turn.
  // The narrowing to int holds because a requested count has passed the kMaxWriteParallelism check
  // and an estimated one is limited to the CPU threads.
  if (partitions > 1) {
    auto repartitioned = qe::RepartitionExec::make(
        plan, qe::Partitioning::round_robin_batch(static_cast<int>(partitions)));
    if (!repartitioned) return fail(from_query(repartitioned.error()));
    plan = *repartitioned;
  }
  auto insert = InsertExec::make(wrapper, dataset, plan, std::move(params));
  // Set before any partition starts, so that progress reports made during the write already know
  // the total.
  if (tracker) tracker->total_tasks = partitions;
  auto context = qe::TaskContext::make_default();

  // Partition tasks run on threads of their own rather than on the I/O pool: a task of that pool
  // would run the write's own I/O inline, one request at a time.
  auto run_partition = [insert, context, tracker](uint64_t p) -> Result<void> {
    if (tracker) ++tracker->active_tasks;
    // The destructor lowers the count on every way out of the lambda, early error returns
    // included.
    struct Done {
      WriteProgressTracker* t;
      ~Done() {
        if (t) --t->active_tasks;
      }
    } done{tracker.get()};
    auto stream = insert->execute(static_cast<int>(p), context);
    if (!stream) return fail(from_query(stream.error()));
    // The insert does its work as its stream is pulled, so the stream has to be read to the end
    // even though its batches are not used. An empty item marks the end.
    while (true) {
      auto item = (*stream)->next();
      if (!item) return fail(from_query(item.error()));
      if (!*item) return {};
    }
  };
  // Every partition is joined before the add returns, also after a failure: no write of this add
  // is still running once the caller sees its result. Tasks report failures as values, so there is
  // no panicked task to report.
  std::vector<std::optional<Result<void>>> results(partitions);
  {
    // Every slot of results exists before the first thread starts, and each thread writes only its
    // own, so no lock is needed. The jthreads join at the closing brace, which must come before
    // the results are read. Partition 0 runs on the calling thread, so an add with one partition
    // starts no thread.
    std::vector<std::jthread> threads;
    for (uint64_t p = 1; p < partitions; ++p) {
      threads.emplace_back(
          runtime::bind_context([&results, &run_partition, p] { results[p] = run_partition(p); }));
    }
    results[0] = run_partition(0);
  }
  // The highest-numbered failing partition is reported.
  for (auto it = results.rbegin(); it != results.rend(); ++it) {
    // If partitions 1 and 3 fail, the error of 3 is returned. The tracker gives its final report
    // before the failure is passed on.
    if (*it && !**it) {
      if (tracker) tracker->report_final_progress();
      return fail((*it)->error());
    }
  }
  auto after = wrapper.get();
  if (tracker) tracker->report_final_progress();
  if (!after) return fail(after.error());
  return AddOutcome{(*after)->version()};
}

// Deletes on the dataset current at the call and moves the handle to the one the delete returns.
Result<TableDeleteResult> NativeTable::delete_rows(const std::string& predicate) const {
  TRY(ensure_mutable());
  TRY_ASSIGN(auto current, dataset_.get());
  auto outcome = torvo::delete_rows(std::move(current), predicate);
  if (!outcome) return fail(from_torvo(outcome.error()));
  // Read before the dataset is moved into the wrapper on the next line, after which outcome no
  // longer holds it.
  const uint64_t version = outcome->new_dataset->version();
  dataset_.set_latest(std::move(outcome->new_dataset));
  return TableDeleteResult{outcome->num_deleted_rows, version};
}

Result<TableUpdateResult> NativeTable::update(const UpdateRequest& request) const {
  TRY(ensure_mutable());
  TRY_ASSIGN(auto current, dataset_.get());
  // Planned against the same dataset that the update then runs on, so the filter and assignments
  // are resolved with the schema they will meet. A bad expression therefore fails before any row
  // is rewritten.
  auto plan = torvo::plan_update(*current, request.filter, request.assignments);
  if (!plan) return fail(from_torvo(plan.error()));
  auto outcome = torvo::update_rows(std::move(current), std::move(*plan));
  if (!outcome) return fail(from_torvo(outcome.error()));
  const uint64_t version = outcome->new_dataset->version();
  dataset_.set_latest(std::move(outcome->new_dataset));
  return TableUpdateResult{outcome->num_updated_rows, version};
}

namespace {

// Runs a schema change on the table's current version and follows the version it commits.
template <class Change>
Result<uint64_t> change_schema(const NativeTable& table, const DatasetConsistencyWrapper& wrapper,
                               Change change) {
  // Change takes over the dataset pointer and returns a result holding the new one. On failure
  // nothing reaches the wrapper, and the handle stays on the version it had.
  TRY(table.ensure_mutable());
  TRY_ASSIGN(auto current, wrapper.get());
  auto changed = change(std::move(current));
  if (!changed) return fail(from_torvo(changed.error()));
  const uint64_t version = (*changed)->version();
  wrapper.set_latest(std::move(*changed));
  return version;
}

}  // namespace

Result<uint64_t> NativeTable::drop_columns(const std::vector<std::string>& paths) const {
  return change_schema(*this, dataset_, [&](auto current) {
    return torvo::drop_columns(std::move(current), paths);
  });
}

Result<uint64_t> NativeTable::alter_columns(
    const std::vector<torvo::ColumnAlteration>& alterations) const {
  return change_schema(*this, dataset_, [&](auto current) {
    return torvo::alter_columns(std::move(current), alterations);
  });
}

Result<uint64_t> NativeTable::add_columns(
    const std::vector<std::pair<std::string, std::string>>& columns) const {
  return change_schema(*this, dataset_, [&](auto current) {
    return torvo::add_columns(std::move(current), columns);
  });
}

Result<uint64_t> NativeTable::add_null_columns(const std::vector<arrow::Field>& fields) const {
  return change_schema(*this, dataset_, [&](auto current) {
    return torvo::add_null_columns(std::move(current), fields);
  });
}

// The lambda moves out of this method's own parameters through its reference captures. That works
// because change_schema calls it exactly once, before this method returns; a retry there would
// find them emptied.
Result<uint64_t> NativeTable::add_columns_by_function(
    torvo::NewColumnFunction function, arrow::SchemaRef output_schema,
    std::optional<std::vector<std::string>> read_columns) const {
  return change_schema(*this, dataset_, [&](auto current) {
    return torvo::add_columns_by_function(std::move(current), std::move(function),
                                          std::move(output_schema), std::move(read_columns));
  });
}

// The stream can be consumed only once, so a failed call cannot be repeated with the same stream.
Result<uint64_t> NativeTable::add_columns_from_stream(
    query::exec::SendableRecordBatchStream stream) const {
  return change_schema(*this, dataset_, [&](auto current) {
    return torvo::add_columns_from_stream(std::move(current), std::move(stream));
  });
}

Result<query::exec::ExecutionPlanRef> NativeTable::create_insert_exec(
    query::exec::ExecutionPlanRef input, torvo::WriteParams params) const {
  // An insert node is a write like any other: a table checked out at a version refuses it.
  TRY(ensure_mutable());
  // The node gets a Dataset object of its own, copied from the current one, together with the
  // wrapper. Nothing is written here: the rows are written when the caller executes the returned
  // node.
  TRY_ASSIGN(auto current, dataset_.get());
  return query::exec::ExecutionPlanRef(InsertExec::make(
      dataset_, std::make_shared<torvo::Dataset>(*current), std::move(input), std::move(params)));
}

// Built anew for each operation from the current dataset, so the tags are those of the branch that
// dataset is on. The branch is an optional output: create and update ask for it, the others pass
// null.
Result<torvo::Tags> TableTagHandle::tags(std::optional<std::string>* branch) const {
  TRY_ASSIGN(auto ds, dataset_.get());
  auto location = ds->current_branch_location();
  if (branch) *branch = location.branch;
  return torvo::Tags(ds->store(), location, ds->commit_handler());
}

Result<std::map<std::string, torvo::TagContents>> TableTagHandle::list() const {
  TRY_ASSIGN(auto tags, this->tags());
  auto listed = tags.list();
  if (!listed) return fail(from_torvo(listed.error()));
  return std::move(*listed);
}

Result<uint64_t> TableTagHandle::get_version(const std::string& tag) const {
  TRY_ASSIGN(auto tags, this->tags());
  auto contents = tags.get(tag);
  if (!contents) return fail(from_torvo(contents.error()));
  return contents->version;
}

// The branch handed to tags.create comes from the same dataset as the tag store, so the version
// number is paired with the branch it was looked up on.
Result<void> TableTagHandle::create(const std::string& tag, uint64_t version) const {
  std::optional<std::string> branch;
  TRY_ASSIGN(auto tags, this->tags(&branch));
  auto created = tags.create(tag, version, branch);
  if (!created) return fail(from_torvo(created.error()));
  return {};
}

Result<void> TableTagHandle::update(const std::string& tag, uint64_t version) const {
  std::optional<std::string> branch;
  TRY_ASSIGN(auto tags, this->tags(&branch));
  auto updated = tags.update(tag, version, branch);
  if (!updated) return fail(from_torvo(updated.error()));
  return {};
}

Result<void> TableTagHandle::remove(const std::string& tag) const {
  TRY_ASSIGN(auto tags, this->tags());
  auto removed = tags.remove(tag);
  if (!removed) return fail(from_torvo(removed.error()));
  return {};
}

// Any pin refuses writes, even one at the newest version; checkout_latest or restore lifts it.
Result<void> NativeTable::ensure_mutable() const {
  if (dataset_.pinned_version()) {
    return fail(
        Error::invalid_input("table cannot be modified when a specific version is checked out"));
  }
  return {};
}

// Fails for every input, without looking at the columns or the table.
Result<void> NativeTable::prewarm_data(const std::vector<std::string>&) const {
  return fail(Error::not_supported("prewarm_data is currently only supported on remote tables."));
}

}  // namespace torvodb
