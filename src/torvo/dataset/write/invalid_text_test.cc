// Text a caller hands to a table (names, types, metadata, properties, config) is stored as UTF-8
// text, and a reader refuses a record that holds anything else. A change carrying such text must
// be refused before it writes anything, so the table stays readable at its version.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/arrow/builder.h"
#include "torvo/dataset/commit/insert.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/optimize/compaction.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/write/metadata_update.h"
#include "torvo/dataset/write/schema_change.h"

namespace torvo {
namespace {

// A stray byte, a lone continuation byte, an overlong '/', a surrogate half.
const std::vector<std::string> kBadTexts = {"a\xff", "\x80", "x\xC0\xAFy", "\xED\xA0\x80"};

// Three rows, 0 to 2, in one nullable int64 column. The name and both metadata maps are the places
// where a case can put its bad text; with the name "id" the batch fits the table that the test
// creates.
arrow::RecordBatch one_column(const std::string& name, arrow::Metadata field_metadata = {},
                              arrow::Metadata schema_metadata = {}) {
  arrow::Int64Builder b;
  for (int64_t i = 0; i < 3; ++i) b.append(i);
  return arrow::RecordBatch::make(
             arrow::Schema::make(
                 {arrow::Field(name, arrow::DataType::int64(), true, std::move(field_metadata))},
                 std::move(schema_metadata)),
             {b.finish().value()})
      .value();
}

// Default parameters apart from the mode; cases that need more change the returned copy.
commit::InsertParams mode(WriteMode m) {
  commit::InsertParams p;
  p.write.mode = m;
  return p;
}

using Run = std::function<Result<void>(std::shared_ptr<Dataset>&, const std::string&)>;

// One way of handing text to a table. run receives the opened dataset and the bad text, and should
// return the error of whichever call refuses it.
struct Case {
  std::string what;
  Run run;
};

// Shared by the cases that carry their text in a batch or in its parameters.
Result<void> insert(std::shared_ptr<Dataset>& ds, arrow::RecordBatch batch,
                    commit::InsertParams params) {
  // TRY returns early with the error of a refused insert; the value of a successful one is
  // dropped, as the cases care only whether it was refused.
  TRY(commit::insert_batches(ds->uri(), ds, {std::move(batch)}, std::move(params)));
  return {};
}

// Two cases of a text map: the bad text as a key, then as the value of key "k".
void add_key_and_value(
    std::vector<Case>& cases, const std::string& what,
    std::function<Result<void>(std::shared_ptr<Dataset>&, std::string, std::string)> run) {
  // Both lambdas copy run, because they are stored in cases and called long after this function
  // has returned. The other half of the pair is valid text, so a refusal can only be due to the
  // bad half.
  cases.push_back(
      {what + " key", [run](auto& ds, const std::string& bad) { return run(ds, bad, "v"); }});
  cases.push_back(
      {what + " value", [run](auto& ds, const std::string& bad) { return run(ds, "k", bad); }});
}

// Eight single cases and eight key and value pairs make 24 cases. With four bad texts each, the
// test below runs 96 times.
std::vector<Case> cases() {
  std::vector<Case> all = {
      {"column name on overwrite",
       [](auto& ds, const std::string& bad) {
         // Overwrite, because an append with a differently named column would be refused for its
         // schema, whatever bytes the name held.
         return insert(ds, one_column(bad), mode(WriteMode::kOverwrite));
       }},
      {"rename",
       [](auto& ds, const std::string& bad) -> Result<void> {
         // Only the new name is bad; path names the table's real column, so the lookup succeeds
         // and the alteration gets as far as the name.
         TRY(alter_columns(
             ds, {ColumnAlteration{.path = "id", .rename = bad, .nullable = {}, .data_type = {}}}));
         return {};
       }},
      {"new null column",
       [](auto& ds, const std::string& bad) -> Result<void> {
         TRY(add_null_columns(ds, {arrow::Field(bad, arrow::DataType::int64(), true)}));
         return {};
       }},
      {"new computed column",
       [](auto& ds, const std::string& bad) -> Result<void> {
         // The expression is valid and refers to the real column, which leaves the new column's
         // name as the only fault.
         TRY(add_columns(ds, {{bad, "id + 1"}}));
         return {};
       }},
      {"index name",
       [](auto& ds, const std::string& bad) -> Result<void> {
         CreateIndexBuilder builder(
             ds, {"id"}, IndexType::kBTree,
             std::make_shared<ScalarIndexParameters>(
                 ScalarIndexParameters::for_builtin(IndexType::kBTree).value()));
         builder.name = bad;
         TRY(builder.execute());
         return {};
       }},
      {"initial base name",
       [](auto& ds, const std::string& bad) {
         auto params = mode(WriteMode::kOverwrite);
         // resolve_target_bases refuses new bases in overwrite mode with the same kInvalidInput.
         // The test's check of the message is what proves that the text was the reason here, so
         // the text has to be examined first.
         params.write.initial_bases =
             std::vector<table::BasePath>{{1, bad, false, "memory:///elsewhere"}};
         return insert(ds, one_column("id"), std::move(params));
       }},
      {"base name",
       [](auto& ds, const std::string& bad) {
         // Commits the operation directly, without a data write before it, so the check is needed
         // on the commit path as well as on the insert path.
         return commit_operation(ds,
                                 table::op::UpdateBases{{{1, bad, false, "memory:///elsewhere"}}});
       }},
      {"base path",
       [](auto& ds, const std::string& bad) {
         // The bad bytes follow a valid prefix, so the whole path has to be examined and not only
         // its start.
         return commit_operation(ds, table::op::UpdateBases{{{1, "b", false, "memory:///" + bad}}});
       }},
  };
  add_key_and_value(all, "field metadata", [](auto& ds, std::string key, std::string value) {
    return insert(ds, one_column("id", {{key, value}}), mode(WriteMode::kOverwrite));
  });
  add_key_and_value(all, "schema metadata", [](auto& ds, std::string key, std::string value) {
    return insert(ds, one_column("id", {}, {{key, value}}), mode(WriteMode::kOverwrite));
  });
  // Transaction properties belong to the commit and not to the data, so the batch is an ordinary
  // append that would otherwise succeed.
  add_key_and_value(all, "transaction property", [](auto& ds, std::string key, std::string value) {
    auto params = mode(WriteMode::kAppend);
    params.transaction_properties = std::make_shared<const std::map<std::string, std::string>>(
        std::map<std::string, std::string>{{key, value}});
    return insert(ds, one_column("id"), std::move(params));
  });
  // The test table has two small fragments so that the compaction has something to merge; with no
  // work to do, the property might never be looked at.
  add_key_and_value(
      all, "compaction property", [](auto& ds, std::string key, std::string value) -> Result<void> {
        optimize::CompactionSettings settings;
        settings.transaction_properties = std::make_shared<const table::TransactionProperties>(
            table::TransactionProperties{{key, value}});
        TRY(optimize::compact_dataset(ds, settings));
        return {};
      });
  // The three targets share one update call and differ only in the enum. target is captured by
  // value because the lambda outlives the loop variable.
  for (auto [what, target] :
       {std::pair{"config", MetadataTarget::kConfig},
        std::pair{"table metadata", MetadataTarget::kTableMetadata},
        std::pair{"schema metadata update", MetadataTarget::kSchemaMetadata}}) {
    add_key_and_value(
        all, what, [target](auto& ds, std::string key, std::string value) -> Result<void> {
          TRY(MetadataUpdate(ds, target, {{std::move(key), std::move(value)}}).execute());
          return {};
        });
  }
  add_key_and_value(all, "field metadata update",
                    [](auto& ds, std::string key, std::string value) -> Result<void> {
                      // Key 0 selects the table's only column, so the update is aimed at a field
                      // that exists.
                      TRY(update_field_metadata(ds, {{0, table::UpdateMap{{{key, value}}}}}));
                      return {};
                    });
  return all;
}

// Every pair of case and bad text gets a new table, so a change that is wrongly committed cannot
// disturb the pairs after it.
TEST(InvalidText, RefusedBeforeAnyByteAndTheTableStillOpens) {
  for (const Case& c : cases()) {
    for (const std::string& bad : kBadTexts) {
      // PrintToString writes unprintable bytes as escapes, which keeps the trace readable for
      // texts that are not valid UTF-8.
      SCOPED_TRACE(c.what + " " + ::testing::PrintToString(bad));
      auto table = testing::memory_table("t");
      // Two small fragments, which a compaction would merge.
      ASSERT_TRUE(table.append({one_column("id"), one_column("id")}, 3).has_value());
      auto ds = table.open().value();
      // Taken after the append, so it holds the objects of version 1 and nothing else.
      const auto before = testing::list_objects(*table.store);
      // The dataset is passed by reference and an operation may replace it. The later checks
      // therefore use the store and a fresh open instead of ds.
      auto r = c.run(ds, bad);
      // Records the failure and carries on, so that the listing and the reopening below still show
      // how far a wrongly accepted change got.
      if (r.has_value()) {
        ADD_FAILURE() << "committed";
      } else {
        EXPECT_EQ(r.error().kind(), TorvoErrorKind::kInvalidInput) << r.error().to_string();
        // The kind alone is too broad, since other bad arguments give it too; the message ties the
        // refusal to the encoding.
        EXPECT_NE(r.error().to_string().find("is not valid UTF-8"), std::string::npos)
            << r.error().to_string();
      }
      EXPECT_EQ(testing::list_objects(*table.store), before);
      // Opening reads the stored records again, which is where a reader would refuse text that is
      // not UTF-8. A change that got through could make the whole table unreadable.
      auto reopened = table.open();
      if (!reopened) {
        ADD_FAILURE() << "open: " << reopened.error().to_string();
      } else {
        // Version 1 is the one the append made; anything higher means that the refused change was
        // committed after all.
        EXPECT_EQ((*reopened)->version(), 1u);
      }
    }
  }
}

}  // namespace
}  // namespace torvo
