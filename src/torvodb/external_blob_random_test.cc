// Random writes, deletes, compactions and cleanups of a table with a blob v2 column whose values
// lie inline, in pack files, in files of their own or outside the table (under a registered
// outside base, or anywhere when the write allows it): every value reads back as it was
// written, through this handle and through a fresh open, and a refused write changes nothing.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <ranges>
#include <string>
#include <vector>

#include "platform/arrow/builder.h"
#include "torvo/dataset/blob_read.h"
#include "torvo/dataset/cleanup/cleanup.h"
#include "torvo/dataset/optimize/compaction.h"
#include "torvo/dataset/scan/scan_request.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/write/insert.h"
#include "torvodb/test_util.h"

namespace torvodb {
namespace {

using arrow::DataType;
using torvo::Dataset;

// A value as the caller writes it and as it reads back.
struct Blob {
  std::optional<std::string> data, uri;
  std::optional<uint64_t> position, size;
  bool null = false;
  std::optional<int> kind;  // as stored; read back only
  friend bool operator==(const Blob&, const Blob&) = default;
};

std::string show(const Blob& b) {
  if (b.null) return fmt::format("null (kind {})", b.kind ? std::to_string(*b.kind) : "none");
  return fmt::format(
      "kind {} data {} uri {} position {} size {}", b.kind ? std::to_string(*b.kind) : "none",
      b.data ? fmt::format("{} bytes", b.data->size()) : "none", b.uri.value_or("none"),
      b.position ? std::to_string(*b.position) : "none", b.size ? std::to_string(*b.size) : "none");
}

arrow::SchemaRef blob_schema(const std::optional<std::string>& threshold) {
  arrow::Metadata meta{{"ARROW:extension:name", "torvo.blob.v2"}};
  if (threshold) meta.emplace("torvo-encoding:blob-dedicated-size-threshold", *threshold);
  return arrow::Schema::make({
      arrow::Field("id", DataType::int64(), false),
      arrow::Field("blob", DataType::struct_(torvo::BlobV2Values::write_fields()), true, meta),
  });
}

arrow::RecordBatch blob_batch(const arrow::SchemaRef& schema,
                              const std::vector<std::pair<int64_t, Blob>>& rows) {
  arrow::Int64Builder ids;
  arrow::LargeBinaryBuilder data;
  arrow::StringBuilder uris;
  arrow::UInt64Builder positions, sizes;
  std::vector<bool> valid;
  for (const auto& [id, b] : rows) {
    ids.append(id);
    valid.push_back(!b.null);
    data.append_option(b.data);
    uris.append_option(b.uri);
    positions.append_option(b.position);
    sizes.append_option(b.size);
  }
  const auto n = static_cast<int64_t>(rows.size());
  auto blob = *arrow::StructArray::make(
      schema->field(1).type().fields(),
      {*data.finish(), *uris.finish(), *positions.finish(), *sizes.finish()}, n,
      arrow::NullBuffer::from_bools(valid));
  return arrow::RecordBatch::make_unchecked(schema, {*ids.finish(), blob}, n);
}

// Every live row's value, by id, read back through the stored descriptions.
torvo::Result<std::map<int64_t, Blob>> read_blobs(const std::shared_ptr<Dataset>& ds) {
  torvo::scan::ScanRequest r;
  r.columns = {"id", "blob", "_rowaddr"};
  TRY_ASSIGN(auto batch, torvo::scan::scan_all(ds, r));
  torvo::BlobV2Values values(ds);
  TRY_ASSIGN(auto read, values.read(ds->manifest().schema.fields[1].id, *batch.column(1),
                                    *batch.column(2)->try_as<arrow::UInt64Array>()));
  const auto* ids = batch.column(0)->try_as<arrow::Int64Array>();
  const auto* kinds = batch.column(1)
                          ->try_as<arrow::StructArray>()
                          ->field_by_name("kind")
                          ->try_as<arrow::UInt8Array>();
  const auto* blobs = read->try_as<arrow::StructArray>();
  const auto* data = blobs->field_by_name("data")->try_as<arrow::LargeBinaryArray>();
  const auto* uris = blobs->field_by_name("uri")->try_as<arrow::StringArray>();
  const auto* positions = blobs->field_by_name("position")->try_as<arrow::UInt64Array>();
  const auto* sizes = blobs->field_by_name("size")->try_as<arrow::UInt64Array>();
  std::map<int64_t, Blob> out;
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    Blob& b = out[ids->value(i)];
    if (blobs->is_null(i)) {
      b.null = true;
      continue;
    }
    if (kinds->is_valid(i)) b.kind = kinds->value(i);
    if (data->is_valid(i)) b.data = std::string(data->value(i));
    if (uris->is_valid(i)) b.uri = std::string(uris->value(i));
    if (positions->is_valid(i)) b.position = positions->value(i);
    if (sizes->is_valid(i)) b.size = sizes->value(i);
  }
  return out;
}

// A value as written, what it reads back as, or the text of the write's refusal.
struct Drawn {
  Blob written, read;
  std::optional<std::string> refusal;
};

std::string outside_refusal(const std::string& uri) {
  return fmt::format(
      "External blob URI '{}' is outside registered external bases (dataset root is not "
      "allowed). Set allow_external_blob_outside_bases=true to store it as absolute external "
      "URI.",
      uri);
}

// Each seed: a table with a random dedicated-size threshold (absent, unusable or tiny to large),
// file version, row ids, file size and outside-references setting; random appends of null,
// empty, inline, packed and dedicated values and of references under the outside base (whole or
// a part, at its edges and with doubled separators), beside it and nowhere valid; deletes,
// compactions and cleanups; after each step the values equal the model's, read through the
// handle and through a fresh open.
TEST(ExternalBlobRandomTest, EveryValueReadsBackAsWrittenWhereverItLies) {
  const auto root = testing::fresh_test_dir("external_blob_random");
  auto [first, count] = testing::seed_range("TORVODB_EXTERNAL_BLOB_SEEDS", 30);
  for (uint64_t seed = first; seed < first + count; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    const auto dir = root / fmt::format("s{}", seed);
    std::filesystem::create_directories(dir / "ext");
    const std::string uri = "file://" + (dir / "t").string();
    const std::string base = "file://" + (dir / "ext").string();
    // The threshold as written, and the one that applies (absent, unparsable or not positive:
    // 4 MiB).
    const std::vector<std::optional<std::string>> thresholds = {
        std::nullopt, "0", "-7", "abc", "1", "+100", "70000", "200000"};
    const auto threshold = thresholds[rng() % thresholds.size()];
    uint64_t applies = 4 * 1024 * 1024;
    if (threshold && (*threshold == "1" || *threshold == "+100" || *threshold == "70000" ||
                      *threshold == "200000")) {
      applies = std::stoull(threshold->substr(threshold->front() == '+' ? 1 : 0));
    }
    // Drawn again for each append: a table may hold outside references that a later write
    // does not allow.
    bool allow = rng() % 2 == 0;
    const auto schema = blob_schema(threshold);
    torvo::WriteParams params;
    params.mode = torvo::WriteMode::kCreate;
    params.max_rows_per_file = 1 + rng() % 12;
    params.max_rows_per_group = 1 + rng() % 8;
    params.enable_stable_row_ids = rng() % 2 == 0;
    params.data_storage_version = rng() % 2 == 0 ? torvo::encoding::TorvoFileVersion::kV2_2
                                                 : torvo::encoding::TorvoFileVersion::kV2_3;
    params.allow_external_blob_outside_bases = allow;
    params.initial_bases = {{1, "ext", false, base}};
    SCOPED_TRACE(::testing::Message()
                 << "threshold " << threshold.value_or("none") << " rows per file "
                 << params.max_rows_per_file << " stable " << params.enable_stable_row_ids);

    auto bytes = [&](size_t n) {
      std::string out(n, '\0');
      for (char& c : out) c = static_cast<char>(rng());
      return out;
    };
    // A random value: its bytes where the size puts them, or a reference.
    // `refusable`: the value may be one the write refuses.
    auto draw = [&](int64_t id, bool refusable) -> Drawn {
      Blob b;
      switch (rng() % (refusable ? 11 : allow ? 10 : 8)) {
        case 0:
          b.null = true;
          break;
        case 1:
          break;  // neither bytes nor a reference: all of it null
        case 2:
          b.data = "";
          break;
        case 3:
          b.data = bytes(1 + rng() % 300);
          break;
        case 4:
          b.data = bytes(65536 + rng() % 3);  // at and just over the inline limit
          break;
        case 5:
          b.data = bytes(65537 + rng() % 150000);
          break;
        case 6:
          b.uri = fmt::format("{}/d{}/v{}", base, rng() % 3, id);
          if (rng() % 2 == 0) {
            b.position = rng() % 1000;
            b.size = 1 + rng() % 1000;
          }
          // Small bytes beside a reference are not stored: the reference is.
          if (rng() % 3 == 0) b.data = bytes(rng() % 10);
          break;
        case 7:
          b.uri = fmt::format("{}//d//v{}", base, id);
          break;
        case 8:
        case 9: {
          // Outside every base: the base itself, a name that only begins like it, elsewhere.
          const std::vector<std::string> outside = {base, base + "x/v", "file:///elsewhere/v",
                                                    "memory:///m/v"};
          b.uri = outside[rng() % outside.size()];
          break;
        }
        default:
          b.uri = "not a uri";
          break;
      }
      Drawn d{b, b, {}};
      Blob& r = d.read;
      if (b.null || (!b.data && !b.uri)) {
        r = Blob{};
        r.null = true;
        return d;
      }
      const size_t n = b.data ? b.data->size() : 0;
      if (b.data && n > applies) {
        r.kind = 2;
      } else if (b.data && n > 65536) {
        r.kind = 1;
      } else if (b.uri) {
        r.kind = 3;
        r.data.reset();
        if (b.uri->starts_with(base + "/") && b.uri->size() > base.size() + 1) {
          // Under the base: kept relative to it, empty segments dropped.
          std::string rel;
          for (const auto& part : std::views::split(b.uri->substr(base.size() + 1), '/')) {
            if (part.empty()) continue;
            if (!rel.empty()) rel += '/';
            rel += std::string(part.begin(), part.end());
          }
          r.uri = base + "/" + rel;
        } else if (!allow) {
          d.refusal = outside_refusal(*b.uri);
        } else if (*b.uri == "not a uri") {
          d.refusal = fmt::format(
              "External URI '{}' is outside registered external bases and is not a valid "
              "absolute URI",
              *b.uri);
        }
      } else {
        r.kind = 0;
      }
      if (r.kind != 3) {
        r.uri.reset();
        r.position.reset();
        r.size.reset();
      }
      return d;
    };

    std::map<int64_t, Blob> model;
    std::shared_ptr<Dataset> ds;
    int64_t next_id = 0;
    auto check = [&](const std::string& step) {
      SCOPED_TRACE(step);
      torvo::OpenOptions options;
      options.session = torvo::Session::make_default();
      auto fresh = Dataset::open(uri, options);
      ASSERT_TRUE(fresh.has_value()) << fresh.error().to_string();
      EXPECT_EQ((*fresh)->version(), ds->version());
      for (const auto& handle : {ds, *fresh}) {
        auto got = read_blobs(handle);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        ASSERT_EQ(got->size(), model.size());
        for (const auto& [id, want] : model) {
          ASSERT_TRUE(got->contains(id)) << id;
          EXPECT_TRUE(got->at(id) == want)
              << "id " << id << ": read " << show(got->at(id)) << ", wrote " << show(want);
        }
      }
    };
    const int steps = 6 + static_cast<int>(rng() % 6);
    for (int step = 0; step < steps; ++step) {
      const uint64_t op = ds ? rng() % 7 : 0;
      std::string what;
      if (op <= 2) {
        const int64_t n = (ds ? 0 : 1) + static_cast<int64_t>(rng() % 9);
        allow = rng() % 2 == 0;
        params.allow_external_blob_outside_bases = allow;
        std::vector<std::pair<int64_t, Blob>> rows;
        std::map<int64_t, Blob> added;
        std::optional<std::string> refusal;
        // Most appends hold no value the write refuses.
        const bool refusable = rng() % 4 == 0;
        for (int64_t i = 0; i < n; ++i) {
          Drawn d = draw(next_id, refusable);
          rows.emplace_back(next_id, d.written);
          added[next_id++] = d.read;
          if (d.refusal && !refusal) refusal = d.refusal;
        }
        what =
            fmt::format("append of {} rows, outside references {}allowed", n, allow ? "" : "not ");
        SCOPED_TRACE(what);
        params.mode = ds ? torvo::WriteMode::kAppend : torvo::WriteMode::kCreate;
        auto builder = ds ? torvo::InsertBuilder(ds) : torvo::InsertBuilder(uri);
        auto written = builder.with_params(params).insert_stream(
            torvo::testing::stream_of(schema, {blob_batch(schema, rows)}),
            *torvo::Schema::try_from_arrow(*schema));
        if (refusal) {
          ASSERT_FALSE(written.has_value()) << "a refused reference was written";
          EXPECT_THAT(written.error().to_string(), ::testing::HasSubstr(*refusal));
          if (!ds) {
            // Nothing was made: the first write comes again without the refused rows.
            next_id -= n;
            --step;
            continue;
          }
        } else {
          ASSERT_TRUE(written.has_value()) << written.error().to_string();
          ds = *written;
          model.merge(added);
          params.initial_bases.reset();  // registered with the table
        }
      } else if (op == 3) {
        const int64_t k = 2 + static_cast<int64_t>(rng() % 4);
        const int64_t r = static_cast<int64_t>(rng()) % k;
        what = fmt::format("delete id % {} = {}", k, r);
        auto out = torvo::delete_rows(ds, fmt::format("id % {} = {}", k, r));
        ASSERT_TRUE(out.has_value()) << what << ": " << out.error().to_string();
        ds = out->new_dataset;
        std::erase_if(model, [&](const auto& e) { return e.first % k == r; });
      } else if (op == 4 || op == 5) {
        torvo::optimize::CompactionSettings s;
        s.target_rows = 1 + rng() % 40;
        s.max_rows_per_group = 1 + rng() % 16;
        s.allow_binary_copy = rng() % 2 == 0;
        if (rng() % 2 == 0) s.batch_size = 1 + rng() % 10;
        what = fmt::format("compaction to {} rows", s.target_rows);
        auto counts = torvo::optimize::compact_dataset(ds, s);
        ASSERT_TRUE(counts.has_value()) << what << ": " << counts.error().to_string();
      } else {
        what = "cleanup";
        torvo::CleanupOptions prune;
        prune.cutoff_time = std::chrono::system_clock::now() + std::chrono::seconds(1);
        auto pruned = torvo::cleanup_old_versions(*ds, prune);
        ASSERT_TRUE(pruned.has_value()) << what << ": " << pruned.error().to_string();
      }
      check(fmt::format("step {}: {}", step, what));
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace torvodb
