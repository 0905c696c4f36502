// Random adds, updates and merge inserts on one table, with batches that break the schema mixed
// in (a null under a non-null field at each depth, a null struct where the data-file version
// has no place for one): every write the table accepts reads back exactly, and one it refuses
// leaves the table as it was, version and rows.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/arrow/json_array.h"
#include "platform/query/exec/stream.h"
#include "torvo/dataset/fragment_reader.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/dataset/write/merge_insert/merge_insert.h"
#include "torvo/dataset/write/update.h"

namespace torvo {
namespace {

using arrow::DataType;

arrow::SchemaRef table_schema() {
  auto c = arrow::Field("c", DataType::int32(), false);
  auto item = arrow::Field("item", DataType::int32(), false);
  return arrow::Schema::make({arrow::Field("id", DataType::int64(), false),
                              arrow::Field("s", DataType::struct_({c}), true),
                              arrow::Field("l", DataType::list(item), true),
                              arrow::Field("v", DataType::utf8(), true)});
}

// A row as the JSON of each column's value.
struct Row {
  std::string id, s, l, v;
};

enum class Fault { kNone, kNullId, kNullStructChild, kNullListItem, kNullStruct };
constexpr const char* kFaultNames[] = {"none", "null id", "null under the struct", "null list item",
                                       "null struct"};

struct RandomRun {
  std::mt19937_64 rng;
  encoding::TorvoFileVersion version = encoding::TorvoFileVersion::kV2_0;
  int64_t next_id = 0;
  std::map<int64_t, Row> model;
  // Valid rows with a null struct (2.1 on): a later update or merge insert writes such a row
  // again with its member's slot null under the null struct, which must be taken too. Half the
  // 2.1 seeds have them; ACCEPTED_WRITES_NULL_STRUCTS gives them to every seed.
  bool null_structs = false;

  Row random_row(int64_t id) {
    Row r;
    r.id = std::to_string(id);
    r.s = null_structs && rng() % 4 == 0 && version != encoding::TorvoFileVersion::kV2_0
              ? "null"
              : fmt::format("{{\"c\": {}}}", static_cast<int32_t>(rng() % 100));
    if (rng() % 4 == 0) {
      r.l = "null";
    } else {
      std::vector<std::string> items;
      for (uint64_t n = rng() % 4; n > 0; --n) items.push_back(std::to_string(rng() % 10));
      r.l = "[" + fmt::format("{}", fmt::join(items, ", ")) + "]";
    }
    r.v = rng() % 5 == 0 ? "null" : fmt::format("\"v{}\"", rng() % 1000);
    return r;
  }

  // A fault that breaks the schema at this version, put into one row; kNone leaves it valid.
  Fault break_row(Row& r) {
    if (rng() % 3 != 0) return Fault::kNone;
    std::vector<Fault> faults = {Fault::kNullId, Fault::kNullStructChild, Fault::kNullListItem};
    if (version == encoding::TorvoFileVersion::kV2_0) faults.push_back(Fault::kNullStruct);
    const Fault f = faults[rng() % faults.size()];
    switch (f) {
      case Fault::kNullId:
        r.id = "null";
        break;
      case Fault::kNullStructChild:
        r.s = "{\"c\": null}";
        break;
      case Fault::kNullListItem:
        r.l = "[1, null]";
        break;
      case Fault::kNullStruct:
        r.s = "null";
        break;
      case Fault::kNone:
        break;
    }
    return f;
  }
};

arrow::RecordBatch batch_of(const std::vector<Row>& rows) {
  const auto schema = table_schema();
  std::vector<std::string> texts(4, "[");
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string* cells[] = {&rows[i].id, &rows[i].s, &rows[i].l, &rows[i].v};
    for (size_t c = 0; c < 4; ++c) texts[c] += (i ? ", " : "") + *cells[c];
  }
  std::vector<arrow::ArrayRef> columns;
  for (size_t c = 0; c < 4; ++c) {
    columns.push_back(arrow::testing::json_array(schema->field(c).type(), texts[c] + "]"));
  }
  // Unchecked: a broken batch is what is being written.
  return arrow::RecordBatch::make_unchecked(schema, std::move(columns),
                                            static_cast<int64_t>(rows.size()));
}

// Each row of the batch as text, sorted: the table's rows in any order.
std::vector<std::string> row_texts(const arrow::RecordBatch& batch) {
  std::vector<std::string> out;
  for (int64_t r = 0; r < batch.num_rows(); ++r) {
    std::string text;
    for (int c = 0; c < batch.num_columns(); ++c) {
      text += batch.column(c)->slice(r, 1)->to_string_full() + " ";
    }
    out.push_back(std::move(text));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> model_texts(const std::map<int64_t, Row>& model) {
  std::vector<Row> rows;
  for (const auto& [id, row] : model) rows.push_back(row);
  if (rows.empty()) return {};
  return row_texts(batch_of(rows));
}

Result<std::shared_ptr<Dataset>> add(const std::shared_ptr<Dataset>& ds,
                                     const arrow::RecordBatch& batch) {
  WriteParams params;
  params.mode = WriteMode::kAppend;
  params.max_rows_per_file = 4;
  return InsertBuilder(ds).with_params(params).insert_stream(
      query::exec::MemoryStream::make(batch.schema(), {batch}), ds->manifest().schema);
}

Result<std::shared_ptr<Dataset>> merge(const std::shared_ptr<Dataset>& ds,
                                       const arrow::RecordBatch& batch) {
  TRY_ASSIGN(auto builder, MergeInsertBuilder::try_new(ds, {"id"}));
  builder.when_matched(WhenMatched::update_all());
  builder.when_not_matched(WhenNotMatched::kInsertAll);
  TRY_ASSIGN(auto job, builder.try_build());
  TRY_ASSIGN(auto out, job.execute(MergeInsertSource::of(batch.schema(), {batch})));
  return out.new_dataset;
}

TEST(AcceptedWritesRandom, EveryAcceptedWriteReadsBackAndARefusedOneLeavesNothing) {
  std::map<std::string, int> counts;
  const char* seeds_text = std::getenv("ACCEPTED_WRITES_SEEDS");
  const uint64_t seeds = seeds_text ? std::strtoull(seeds_text, nullptr, 10) : 24;
  const char* start_text = std::getenv("ACCEPTED_WRITES_START");
  const uint64_t start = start_text ? std::strtoull(start_text, nullptr, 10) : 0;
  const bool null_structs = std::getenv("ACCEPTED_WRITES_NULL_STRUCTS") != nullptr;
  for (uint64_t seed = start; seed < start + seeds; ++seed) {
    RandomRun run;
    run.rng.seed(seed);
    run.null_structs = null_structs || seed % 4 == 1;
    run.version =
        seed % 2 == 0 ? encoding::TorvoFileVersion::kV2_0 : encoding::TorvoFileVersion::kV2_1;
    const std::string uri = fmt::format("memory:///accepted-{}", seed);
    std::vector<Row> first;
    for (int i = 0; i < 3; ++i) first.push_back(run.random_row(run.next_id++));
    WriteParams create;
    create.mode = WriteMode::kCreate;
    create.data_storage_version = run.version;
    const auto initial = batch_of(first);
    auto created = InsertBuilder(uri).with_params(create).insert_stream(
        query::exec::MemoryStream::make(initial.schema(), {initial}),
        *Schema::try_from_arrow(*table_schema()));
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    std::shared_ptr<Dataset> ds = *created;
    for (const auto& r : first) run.model[std::stoll(r.id)] = r;

    for (int step = 0; step < 12; ++step) {
      const uint64_t kind = run.rng() % 3;
      std::map<int64_t, Row> want = run.model;
      Fault fault = Fault::kNone;
      Result<std::shared_ptr<Dataset>> next = fail(TorvoError::internal("not run"));
      std::string what;
      if (kind == 0 || kind == 2) {
        // An add of fresh rows, or a merge insert of some existing rows and some fresh ones.
        std::vector<Row> rows;
        if (kind == 2) {
          for (const auto& [id, row] : run.model) {
            if (run.rng() % 3 == 0) rows.push_back(run.random_row(id));
          }
        }
        for (uint64_t n = 1 + run.rng() % 5; n > 0; --n) {
          rows.push_back(run.random_row(run.next_id++));
        }
        for (const auto& r : rows) want[std::stoll(r.id)] = r;
        const size_t broken = run.rng() % rows.size();
        fault = run.break_row(rows[broken]);
        what = kind == 0 ? "add" : "merge insert";
        next = kind == 0 ? add(ds, batch_of(rows)) : merge(ds, batch_of(rows));
      } else {
        const int64_t m = 2 + static_cast<int64_t>(run.rng() % 3);
        const int64_t r = static_cast<int64_t>(run.rng() % static_cast<uint64_t>(m));
        const std::string tag = fmt::format("u{}", step);
        for (auto& [id, row] : want) {
          if (id % m == r) row.v = "\"" + tag + "\"";
        }
        what = "update";
        auto plan = plan_update(*ds, fmt::format("id % {} = {}", m, r), {{"v", "'" + tag + "'"}});
        if (plan) {
          auto out = update_rows(ds, std::move(*plan));
          next = out ? Result<std::shared_ptr<Dataset>>(out->new_dataset)
                     : Result<std::shared_ptr<Dataset>>(fail(std::move(out).error()));
        } else {
          next = fail(std::move(plan).error());
        }
      }
      SCOPED_TRACE(fmt::format("seed {} ({}), step {}: {} with fault \"{}\"", seed,
                               encoding::to_string(run.version), step, what,
                               kFaultNames[static_cast<int>(fault)]));
      ++counts[fmt::format("{} {} {}", what, kFaultNames[static_cast<int>(fault)],
                           next ? "accepted" : "refused")];
      auto latest = ds->checkout_latest();
      ASSERT_TRUE(latest.has_value()) << latest.error().to_string();
      if (fault == Fault::kNone) {
        ASSERT_TRUE(next.has_value()) << next.error().to_string();
        run.model = std::move(want);
      } else {
        EXPECT_FALSE(next.has_value())
            << "a batch with a " << kFaultNames[static_cast<int>(fault)] << " was accepted";
        EXPECT_EQ((*latest)->version(), ds->version());
        if (next) run.model = std::move(want);
      }
      ds = *latest;
      auto rows = ds->read_all({"id", "s", "l", "v"});
      ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
      ASSERT_EQ(row_texts(*rows), model_texts(run.model));
    }
  }
  std::string summary;
  for (const auto& [what, n] : counts) summary += fmt::format("{}: {}\n", what, n);
  if (std::getenv("ACCEPTED_WRITES_VERBOSE")) std::fputs(summary.c_str(), stdout);
  EXPECT_GT(counts.size(), 6u) << summary;
}

// Rows with ids from `from` on whose dictionary column names `n` values `prefix`0.. once each,
// in a dictionary of the batch's own.
arrow::RecordBatch dictionary_rows(int64_t from, int64_t n, const std::string& prefix) {
  const auto schema = arrow::Schema::make(
      {arrow::Field("id", DataType::int64(), false),
       arrow::Field("d", DataType::dictionary(DataType::int8(), DataType::utf8()), true)});
  std::string ids = "[", values = "[";
  for (int64_t i = 0; i < n; ++i) {
    ids += fmt::format("{}{}", i ? ", " : "", from + i);
    values += fmt::format("{}\"{}{}\"", i ? ", " : "", prefix, i);
  }
  return *arrow::RecordBatch::make(
      schema, {arrow::testing::json_array(DataType::int64(), ids + "]"),
               arrow::testing::json_array(schema->field(1).type(), values + "]")});
}

// Each row's id and the value its dictionary key names.
std::map<int64_t, std::string> dictionary_table_rows(const std::vector<arrow::RecordBatch>& batches) {
  std::map<int64_t, std::string> out;
  for (const auto& b : batches) {
    const auto& ids = b.column(0)->as<arrow::Int64Array>();
    const auto& d = b.column(1)->as<arrow::DictionaryArray>();
    for (int64_t i = 0; i < b.num_rows(); ++i) {
      out[ids.value(i)] = d.dictionary()->slice(d.key(i), 1)->to_string_full();
    }
  }
  return out;
}

// A write whose batches give an Int8-keyed dictionary column more than 128 values in one data
// file (two batches of 100, or an update that rewrites two files of 100 into one) is refused and
// leaves the table as it was; with 60 each, every write reads back exactly.
TEST(AcceptedWrites, ADictionaryPastItsKeysInOneFileIsRefusedByEveryWrite) {
  using V = encoding::TorvoFileVersion;
  for (V version : {V::kV2_0, V::kV2_1, V::kV2_2, V::kV2_3}) {
    for (int64_t each : {60, 100}) {
      for (const std::string what : {"append", "overwrite", "merge insert", "update"}) {
        SCOPED_TRACE(fmt::format("{} of 2 x {} values at {}", what, each,
                                 encoding::to_string(version)));
        const auto first = dictionary_rows(0, each, "a");
        const auto second = dictionary_rows(1000, each, "b");
        WriteParams create;
        create.mode = WriteMode::kCreate;
        create.data_storage_version = version;
        create.max_rows_per_file = static_cast<uint64_t>(each);
        const std::string uri = fmt::format("memory:///dict-{}-{}-{}", encoding::to_string(version),
                                            each, what);
        // The update rewrites a table of two files; the others write both batches to a table
        // of one row.
        std::vector<arrow::RecordBatch> start = {dictionary_rows(5000, 1, "z")};
        if (what == "update") start = {first, second};
        auto created = InsertBuilder(uri).with_params(create).insert_stream(
            query::exec::MemoryStream::make(first.schema(), start),
            *Schema::try_from_arrow(*first.schema()));
        ASSERT_TRUE(created.has_value()) << created.error().to_string();
        const std::shared_ptr<Dataset> ds = *created;
        std::map<int64_t, std::string> want = dictionary_table_rows(start);
        Result<std::shared_ptr<Dataset>> next = fail(TorvoError::internal("not run"));
        if (what == "update") {
          auto plan = plan_update(*ds, std::nullopt, {{"id", "id + 1"}});
          ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
          auto out = update_rows(ds, std::move(*plan));
          next = out ? Result<std::shared_ptr<Dataset>>(out->new_dataset)
                     : Result<std::shared_ptr<Dataset>>(fail(std::move(out).error()));
          std::map<int64_t, std::string> moved;
          for (const auto& [id, v] : want) moved[id + 1] = v;
          if (each == 60) want = moved;
        } else if (what == "merge insert") {
          auto builder = MergeInsertBuilder::try_new(ds, {"id"});
          ASSERT_TRUE(builder.has_value()) << builder.error().to_string();
          builder->when_matched(WhenMatched::update_all());
          builder->when_not_matched(WhenNotMatched::kInsertAll);
          auto job = builder->try_build();
          ASSERT_TRUE(job.has_value()) << job.error().to_string();
          auto out = job->execute(MergeInsertSource::of(first.schema(), {first, second}));
          next = out ? Result<std::shared_ptr<Dataset>>(out->new_dataset)
                     : Result<std::shared_ptr<Dataset>>(fail(std::move(out).error()));
        } else {
          WriteParams params;
          params.mode = what == "append" ? WriteMode::kAppend : WriteMode::kOverwrite;
          next = InsertBuilder(ds).with_params(params).insert_stream(
              query::exec::MemoryStream::make(first.schema(), {first, second}),
              ds->manifest().schema);
        }
        if (what != "update" && each == 60) {
          if (what == "overwrite") want.clear();
          for (const auto& [id, v] : dictionary_table_rows({first, second})) want[id] = v;
        }
        auto latest = ds->checkout_latest();
        ASSERT_TRUE(latest.has_value()) << latest.error().to_string();
        if (each == 60) {
          ASSERT_TRUE(next.has_value()) << next.error().to_string();
        } else {
          // A merge insert joins its source's batches first, which Int8 keys refuse already.
          ASSERT_FALSE(next.has_value());
          const std::string text = next.error().to_string();
          EXPECT_TRUE(text.find("keys of type Int8 cannot store") != std::string::npos ||
                      (what == "merge insert" &&
                       text.find("Dictionary key bigger than the key type") != std::string::npos))
              << text;
          EXPECT_EQ((*latest)->version(), ds->version());
        }
        // Fragment by fragment: each file's rows fit its keys, all files' together need not.
        std::vector<arrow::RecordBatch> rows;
        for (size_t i = 0; i < (*latest)->manifest().fragments->size(); ++i) {
          auto read = FileFragment(*latest, (*(*latest)->manifest().fragments)[i], i)
                          .read(&(*latest)->manifest().schema, {});
          ASSERT_TRUE(read.has_value()) << read.error().to_string();
          rows.push_back(std::move(*read));
        }
        EXPECT_EQ(dictionary_table_rows(rows), want);
      }
    }
  }
}

}  // namespace
}  // namespace torvo
