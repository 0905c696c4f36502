/*
 * Checks row takes against a plain read of the same small table, from single-fragment reads up to
 * the plan nodes that run takes inside a query. The TakeTest fixture writes the table, deletes
 * rows and keeps one full read as the truth; tests name rows by their position in that read and
 * turn positions into ids, addresses or offsets. The parameterised tests run once with stable row
 * ids and once with row ids that are addresses. Later tests feed in-memory batches to the nodes
 * through source() and collect batches and errors with run(). The plain TEST cases build tables of
 * their own or work on hand-made data.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/compute/selection.h"
#include "torvo/arrow_ext/json_extension.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/fragment_reader.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/take/fragment_take.h"
#include "torvo/dataset/take/json_read.h"
#include "torvo/dataset/take/row_nodes.h"
#include "torvo/dataset/take/row_offsets.h"
#include "torvo/dataset/take/take_exec.h"
#include "torvo/dataset/take/take_rows.h"
#include "torvo/dataset/take/taker_cache.h"
#include "torvo/dataset/test_util.h"
#include "torvo/sql/exec_nodes.h"
#include "torvo/sql/shared_stream.h"
#include "torvo/table/row_versions.h"

namespace torvo::take {
namespace {

using testing::mixed_batch;

// The fragment id fills the high 32 bits and the row's offset in that fragment the low 32, so
// addr(9, 1) is 9 * 4294967296 + 1 = 38654705665. The offset must stay below 2^32, or its upper
// bits would change the fragment.
constexpr uint64_t addr(uint64_t fragment, uint64_t offset) { return (fragment << 32) | offset; }

template <class T>
std::string error_text(const Result<T>& r) {
  // A success gives a fixed text instead of touching error(), so a test that expects a failure and
  // meets a success fails in its substring check and prints "(no error)".
  return r ? std::string("(no error)") : r.error().to_string();
}

// The values of a uint64 column as a plain vector. The column's type is taken as given, so use it
// for uint64 columns such as the row id, address, offset and version columns.
std::vector<uint64_t> u64s(const arrow::RecordBatch& batch, std::string_view name) {
  auto column = batch.column_by_name(name);
  // An absent column comes back as no values, so comparing with a non-empty expectation fails the
  // test rather than dereferencing a null column.
  if (!column) return {};
  auto values = column->as<arrow::UInt64Array>().values();
  return {values.begin(), values.end()};
}

// The batch must hold an int64 column named "id": unlike u64s, this dereferences the column
// without a check. Since ids were written as consecutive numbers, they show at once which stored
// rows a result holds.
std::vector<int64_t> ids(const arrow::RecordBatch& batch) {
  auto values = batch.column_by_name("id")->as<arrow::Int64Array>().values();
  return {values.begin(), values.end()};
}

// Fragments 0-2 of four rows (ids 0-11), fragment 3 of three (ids 12-14); rows 1 of fragment 0
// and 0 and 3 of fragment 2 deleted: twelve live rows.
class TakeTest : public ::testing::TestWithParam<bool> {
 protected:
  // Runs before each test and leaves dataset_ and truth_ describing the same version. ASSERT_
  // stops the setup at the first failed step, so later steps don't work on a table that was not
  // built.
  void SetUp() override {
    // The mode is chosen before the first append, so the table's very first rows are written under
    // it.
    table_.stable_row_ids = GetParam();
    // Twelve rows at four to a fragment give fragments 0, 1 and 2; the next append adds three rows
    // as fragment 3, so the last fragment is shorter than the others.
    ASSERT_TRUE(table_.append({mixed_batch(0, 12)}, 4).has_value());
    ASSERT_TRUE(table_.append({mixed_batch(12, 3)}).has_value());
    ASSERT_TRUE(table_.delete_rows(0, {1}).has_value());
    // The two deletes differ in the bitmap flag, so reads of fragment 0 and of fragment 2 meet
    // deletions written with different settings.
    ASSERT_TRUE(table_.delete_rows(2, {0, 3}, /*bitmap=*/true).has_value());
    auto opened = table_.open();
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    dataset_ = *opened;
    // The three system columns are read along with the data because pick() looks up the id,
    // address or offset of a position in them.
    ReadOptions all_system{.with_row_id = true, .with_row_address = true, .with_row_offset = true};
    // Positions in this read are what the tests call rows. Positions 0-2 are ids 0, 2, 3 in
    // fragment 0; 3-6 are ids 4-7 in fragment 1; 7-8 are ids 9, 10 in fragment 2; 9-11 are ids
    // 12-14 in fragment 3. A change to the deletes above shifts these numbers and with them the
    // expectations of most tests below.
    auto truth = dataset_->read_all({"id", "name", "values"}, all_system);
    ASSERT_TRUE(truth.has_value()) << truth.error().to_string();
    truth_ = *truth;
    ASSERT_EQ(truth_.num_rows(), 12);
  }

  // Resolves (output name, SQL expression) pairs against the fixture's dataset, and shares the
  // plan so that several requests can use it.
  std::shared_ptr<const sql::ProjectionPlan> plan(
      std::vector<std::pair<std::string, std::string>> columns) {
    // columns() gives a temporary, which into_plan needs: it is callable on an rvalue only, as it
    // consumes the spec.
    auto p = ProjectionSpec::columns(std::move(columns)).into_plan(dataset_);
    // EXPECT_ rather than ASSERT_, because googletest's fatal assertions return without a value
    // and so fit only functions returning void.
    EXPECT_TRUE(p.has_value()) << p.error().to_string();
    return std::make_shared<const sql::ProjectionPlan>(std::move(*p));
  }

  // The plain read's rows at these positions.
  arrow::RecordBatch expected(const std::vector<uint32_t>& rows) {
    // The rows come out in the order asked, repeats included, which is the order a take must give.
    // Every position must be below truth_.num_rows(), 12.
    auto taken = arrow::compute::take_record_batch(truth_, *arrow::UInt32Array::from_values(rows));
    EXPECT_TRUE(taken.has_value());
    return *taken;
  }

  // Turns positions into the values a request names rows by. For example pick("_rowaddr", {7}) is
  // addr(2, 1), the first live row of fragment 2, while pick("_rowoffset", {7}) is 7.
  std::vector<uint64_t> pick(std::string_view column, const std::vector<uint32_t>& rows) {
    auto all = u64s(truth_, column);
    std::vector<uint64_t> out;
    for (uint32_t r : rows) out.push_back(all[r]);
    return out;
  }

  // googletest builds a new fixture object for each test, so a test that edits this table's
  // manifest works on its own member.
  testing::TestTable table_ = testing::memory_table();
  std::shared_ptr<Dataset> dataset_;
  arrow::RecordBatch truth_;
};

// Every request form returns the plain read's rows in the requested order, system columns
// included, on every read path (single row, one run, ascending across fragments, unordered
// with repeats, descending).
TEST_P(TakeTest, MatchesThePlainReadInRequestOrder) {
  // In turn: no row; one address, which counts as contiguous; all of fragment 1 as one run;
  // ascending rows of three fragments, where fragment 0 gives offsets 0, 2, 3 with a gap and
  // fragment 2 gives the run 1, 2; an unordered request with a repeat; and a descending one, which
  // is also sorted, read and put back in order.
  const std::vector<std::vector<uint32_t>> requests = {
      {}, {5}, {3, 4, 5, 6}, {0, 1, 2, 3, 7, 8}, {11, 0, 5, 5, 3}, {8, 7, 6, 5, 4, 3, 2, 1, 0}};
  // Naming _rowoffset makes the plan add row offsets, so take_rows also compares the number of
  // rows it read with the number of addresses asked for. All rows here are live, and the
  // comparison must hold on every path.
  auto projection = plan({{"id", "id"},
                          {"name", "name"},
                          {"values", "values"},
                          {"_rowid", "_rowid"},
                          {"_rowaddr", "_rowaddr"},
                          {"_rowoffset", "_rowoffset"}});
  for (const auto& rows : requests) {
    SCOPED_TRACE(::testing::PrintToString(rows));
    auto want = expected(rows);
    std::vector<std::pair<std::string, Result<arrow::RecordBatch>>> got;
    // By row id the request is first resolved to addresses, through the index when the table has
    // stable row ids and unchanged otherwise. Both modes must then reach the same rows.
    got.emplace_back(
        "ids", take_rows(TakeRequest::by_row_ids(dataset_, pick("_rowid", rows), projection)));
    got.emplace_back("addrs", take_rows(TakeRequest::by_row_addrs(dataset_, pick("_rowaddr", rows),
                                                                  projection)));
    auto offsets = pick("_rowoffset", rows);
    // take() consumes its ProjectionSpec and resolves it itself, so the columns are spelled out
    // again here instead of passing the shared plan.
    got.emplace_back("offsets", take(dataset_, offsets,
                                     ProjectionSpec::columns({{"id", "id"},
                                                              {"name", "name"},
                                                              {"values", "values"},
                                                              {"_rowid", "_rowid"},
                                                              {"_rowaddr", "_rowaddr"},
                                                              {"_rowoffset", "_rowoffset"}})));
    for (auto& [form, result] : got) {
      SCOPED_TRACE(form);
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      // The row count is checked with ASSERT_ before the columns, so a shortened answer is
      // reported as such and not as six unequal columns.
      ASSERT_EQ(result->num_rows(), want.num_rows());
      for (const auto& name : {"id", "name", "values", "_rowid", "_rowaddr", "_rowoffset"}) {
        auto column = result->column_by_name(name);
        ASSERT_TRUE(column) << name;
        // Compares against the column of the same name in the plain read. For rows {11, 0, 5, 5,
        // 3} the ids must be 14, 0, 6, 6, 4.
        EXPECT_TRUE(column->equals(*want.column_by_name(name))) << name;
      }
    }
  }
}

// A system column named only inside an expression is still read for it.
TEST_P(TakeTest, SystemColumnsInsideExpressions) {
  // Positions in three fragments and out of order, so the take sorts the addresses, reads and
  // reorders. For _rowoffset the expected results of the sum are 8, 1 and 4.
  const std::vector<uint32_t> rows = {7, 0, 3};
  // The column's values as unsigned 64-bit numbers, whatever integer type the sum came out as.
  auto values = [](const arrow::RecordBatch& batch, std::string_view name) {
    std::vector<uint64_t> out;
    auto column = batch.column_by_name(name);
    // An absent column yields no values, so the comparison fails and names the expression.
    if (!column) return out;
    for (int64_t i = 0; i < column->length(); ++i) {
      out.push_back(column->type().id() == arrow::TypeId::kUInt64
                        ? column->as<arrow::UInt64Array>().value(i)
                        : static_cast<uint64_t>(column->as<arrow::Int64Array>().value(i)));
    }
    return out;
  };
  // Adds one to the plain read's values. For _rowaddr this is arithmetic on the packed number:
  // addr(2, 1) becomes addr(2, 2).
  auto plus_one = [&](std::string_view column) {
    auto out = pick(column, rows);
    for (auto& v : out) ++v;
    return out;
  };
  const std::pair<const char*, const char*> cases[] = {
      {"_rowoffset", "_rowoffset + 1"}, {"_rowid", "_rowid + 1"}, {"_rowaddr", "_rowaddr + 1"}};
  for (const auto& [column, expression] : cases) {
    SCOPED_TRACE(expression);
    // The rows are named by offset for each of the expressions, so only the expression varies
    // between the cases.
    auto taken = take(dataset_, pick("_rowoffset", rows),
                      ProjectionSpec::columns({{"id", "id"}, {"v", expression}}));
    ASSERT_TRUE(taken.has_value()) << taken.error().to_string();
    EXPECT_EQ(values(*taken, "v"), plus_one(column));
    // The system column is read as input to the expression and must not show up in the answer:
    // just "id" and "v" remain.
    EXPECT_EQ(taken->num_columns(), 2);
  }
}

// Without row offsets or addresses in the projection, a deleted target is dropped and the rest of
// the answer stands. The cases reach the contiguous, the ascending and the unordered branch of
// take_rows, and the end of the test shows the stricter rule once offsets are asked for.
TEST_P(TakeTest, DeletedRowsNeverComeBack) {
  // Only "id" is projected. Adding _rowoffset here would turn the shortened answers below into
  // refusals.
  auto projection = plan({{"id", "id"}});
  struct Case {
    std::string what;
    std::vector<uint64_t> addrs;
    std::vector<int64_t> ids;
  };
  // The run asks for offsets 0 to 3 of fragment 0 as a range and loses id 1. The ascending case
  // loses addr(0, 1) and addr(2, 0) and keeps ids 9 and 12. In the unordered case the addresses
  // are sorted and made unique, one live row is read, and the reorder repeats it for both requests
  // of addr(0, 0).
  const std::vector<Case> cases = {
      {"one deleted row", {addr(0, 1)}, {}},
      {"run over a deleted row", {addr(0, 0), addr(0, 1), addr(0, 2)}, {0, 2}},
      {"ascending across fragments", {addr(0, 1), addr(2, 0), addr(2, 1), addr(3, 0)}, {9, 12}},
      {"unordered with repeats",
       {addr(2, 3), addr(0, 1), addr(0, 0), addr(2, 3), addr(0, 0)},
       {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto by_addr = take_rows(TakeRequest::by_row_addrs(dataset_, c.addrs, projection));
    ASSERT_TRUE(by_addr.has_value()) << by_addr.error().to_string();
    EXPECT_EQ(ids(*by_addr), c.ids);
  }
  // By row id: with stable row ids, ids 1, 8 and 11 are gone from the index; without, they are
  // the addresses of deleted rows.
  std::vector<uint64_t> deleted_ids =
      GetParam() ? std::vector<uint64_t>{8, 1, 11}
                 : std::vector<uint64_t>{addr(2, 0), addr(0, 1), addr(2, 3)};
  // The two modes take different ways to the same empty answer. With stable row ids no id
  // resolves, so take_rows returns the empty output before any read; with addresses the three rows
  // are read through the unordered branch and dropped as deleted.
  auto by_id = take_rows(TakeRequest::by_row_ids(dataset_, deleted_ids, projection));
  ASSERT_TRUE(by_id.has_value()) << by_id.error().to_string();
  EXPECT_EQ(by_id->num_rows(), 0);

  // A take that must produce row offsets refuses a request naming a deleted row.
  auto with_offset = take_rows(TakeRequest::by_row_addrs(
      dataset_, {addr(0, 0), addr(0, 1), addr(0, 2)}, plan({{"id", "id"}, {"o", "_rowoffset"}})));
  // The range over offsets 0 to 2 returns ids 0 and 2. The offsets would be computed from the
  // three requested addresses, which no longer match two rows, so the take must fail before the
  // column is added.
  EXPECT_NE(error_text(with_offset)
                .find("Expected 3 rows, got 2.  A take operation that includes "
                      "row addresses must not target deleted rows."),
            std::string::npos)
      << error_text(with_offset);
}

// A take asked for by a schema that names _rowid checks that every address it was given came
// back: a deleted target is refused instead of shortening the answer on every read path, and a
// take of live rows still answers exactly the columns the schema names.
TEST_P(TakeTest, RowIdSchemaRefusesDeletedTargets) {
  // The wanted schema starts with _rowid and then gets the table's own "id" field. A system column
  // in it sends into_plan down its by-name branch, which sets must_add_row_offset when _rowid is
  // among the names.
  auto wanted = Schema::try_from_arrow(arrow::Schema(std::vector<arrow::Field>{ROW_ID_FIELD()}));
  ASSERT_TRUE(wanted.has_value());
  for (const auto& f : dataset_->manifest().schema.fields) {
    if (f.name == "id") wanted->fields.push_back(f);
  }
  // Guards the fixture: if the table had no "id" field, the schema would hold _rowid alone and the
  // column checks below would mean something else.
  ASSERT_EQ(wanted->fields.size(), 2u);
  auto resolved =
      ProjectionSpec::of_schema(std::make_shared<const Schema>(*wanted)).into_plan(dataset_);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().to_string();
  auto projection = std::make_shared<const sql::ProjectionPlan>(std::move(*resolved));

  struct Case {
    std::string what;
    std::vector<uint64_t> addrs;
    std::string refusal;          // empty: the take succeeds
    std::vector<uint32_t> rows;   // positions in the plain read when it succeeds
  };
  // In the first three cases one of three addresses is deleted: addr(0, 1), addr(0, 1) and addr(2,
  // 3). The last case asks for three rows but reads two distinct ones; it succeeds because the
  // count is compared after the reorder has brought the repeat back, 3 against 3.
  const std::vector<Case> cases = {
      {"run over a deleted row", {addr(0, 0), addr(0, 1), addr(0, 2)}, "Expected 3 rows, got 2.", {}},
      {"ascending across fragments",
       {addr(0, 1), addr(1, 0), addr(2, 1)},
       "Expected 3 rows, got 2.",
       {}},
      {"unordered", {addr(2, 3), addr(1, 1), addr(0, 0)}, "Expected 3 rows, got 2.", {}},
      {"live run", {addr(0, 2), addr(0, 3)}, "", {1, 2}},
      {"live, unordered with repeats", {addr(3, 0), addr(0, 0), addr(3, 0)}, "", {9, 0, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = take_rows(TakeRequest::by_row_addrs(dataset_, c.addrs, projection));
    if (!c.refusal.empty()) {
      ASSERT_FALSE(got.has_value()) << got->num_rows() << " rows";
      // The kind matters as well as the text: callers can tell a deleted target from an invalid
      // address, which take_rows reports as invalid input.
      EXPECT_EQ(got.error().kind(), TorvoErrorKind::kNotSupported) << got.error().to_string();
      EXPECT_NE(got.error().to_string().find(
                    c.refusal + "  A take operation that includes row addresses must not "
                                "target deleted rows."),
                std::string::npos)
          << got.error().to_string();
      // A refused take has no batch, so the column checks below do not apply.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    // The row offsets added for the check, and the _rowaddr read for reordering, are working
    // columns: the final projection leaves just _rowid and "id", in the order the schema names
    // them.
    ASSERT_EQ(got->num_columns(), 2);
    EXPECT_EQ(got->schema()->field(0).name(), "_rowid");
    EXPECT_EQ(got->schema()->field(1).name(), "id");
    auto want = expected(c.rows);
    EXPECT_EQ(ids(*got), ids(want));
    EXPECT_EQ(u64s(*got, "_rowid"), u64s(want, "_rowid"));
  }

  // The take by live-row offsets never names a deleted row and answers as before.
  auto by_offset = take(dataset_, std::vector<uint64_t>{11, 1, 0},
                        ProjectionSpec::of_schema(std::make_shared<const Schema>(*wanted)));
  // Offsets count live rows, so offset 1 is id 2 at addr(0, 2), not the deleted id 1 at addr(0,
  // 1). The three offsets resolve to three live rows and the count check passes.
  ASSERT_TRUE(by_offset.has_value()) << by_offset.error().to_string();
  ASSERT_EQ(by_offset->num_columns(), 2);
  EXPECT_EQ(ids(*by_offset), ids(expected({11, 1, 0})));
  EXPECT_EQ(u64s(*by_offset, "_rowid"), u64s(expected({11, 1, 0}), "_rowid"));
}

// How a request that names no stored row ends depends on its shape: a contiguous or ascending one
// is refused, while an unordered one skips addresses of fragments that do not exist. An offset too
// large for an existing fragment is refused by the fragment read itself.
TEST_P(TakeTest, AddressesAndOffsetsBeyondTheTable) {
  auto projection = plan({{"id", "id"}});
  // Takes the addresses by value so that they can be moved into the request; the plan is shared by
  // all of these cases.
  auto by_addrs = [&](std::vector<uint64_t> a) {
    return take_rows(TakeRequest::by_row_addrs(dataset_, std::move(a), projection));
  };
  auto id_only = ProjectionSpec::columns({{"id", "id"}});
  struct Case {
    std::string what;
    Result<arrow::RecordBatch> result;
    std::string error;  // empty: success with `ids`
    std::vector<int64_t> ids;
  };
  // The takes run while this list is built, and the loop at the end merely inspects the stored
  // results.
  std::vector<Case> cases;
  // A single address goes through the contiguous branch, which looks up the fragment of the first
  // address. addr(9, 0) is 9 * 2^32 = 38654705664, the number in the message.
  cases.push_back({"single address of a missing fragment",
                   by_addrs({addr(9, 0)}),
                   "rowaddr start: 38654705664 belongs to non-existent fragment: 9",
                   {}});
  // The ascending branch looks up a fragment whenever the high 32 bits change and stops at the
  // first unknown one. That happens while the fetches are being listed, so the row of fragment 0
  // is not read either.
  cases.push_back({"ascending into a missing fragment",
                   by_addrs({addr(0, 0), addr(9, 1)}),
                   "rowaddr 38654705665 belongs to non-existent fragment: 9",
                   {}});
  // The unordered branch walks the manifest's fragments and picks up the addresses that belong to
  // them. Nothing looks for fragment 9, so its address drops out and id 0 remains.
  cases.push_back(
      {"unordered, a missing fragment is skipped", by_addrs({addr(9, 1), addr(0, 0)}), "", {0}});
  // Fragment 1 exists, so the lookup in take_rows succeeds. Its stored rows have offsets 0 to 3,
  // and the range 4..5 is refused further down.
  cases.push_back({"offset past the stored rows",
                   by_addrs({addr(1, 4)}),
                   "for fragment with 4 addressable rows",
                   {}});
  // The last 32-bit offset: the range after it ends at 2^32, not at 0 (an empty read).
  cases.push_back({"the largest offset alone",
                   by_addrs({addr(1, 0xFFFFFFFF)}),
                   "Range(4294967295..4294967296) for fragment with 4 addressable rows",
                   {}});
  // The contiguous branch forms the end from the low half of the last address plus one, in 64
  // bits: 0xFFFFFFFF + 1 = 4294967296. The message shows both bounds, so a wrapped end would be
  // noticed.
  cases.push_back({"a run ending at the largest offset",
                   by_addrs({addr(1, 0xFFFFFFFE), addr(1, 0xFFFFFFFF)}),
                   "Range(4294967294..4294967296) for fragment with 4 addressable rows",
                   {}});
  // Two fragments, so the ascending branch is used. The fetch for fragment 1 holds two consecutive
  // offsets, which fetch_rows turns into a range, and that second place must widen its end as
  // well.
  cases.push_back({"ascending, ending in a run at the largest offset",
                   by_addrs({addr(0, 0), addr(1, 0xFFFFFFFE), addr(1, 0xFFFFFFFF)}),
                   "for fragment with 4 addressable rows",
                   {}});
  // The table has offsets 0 to 11. Offset 12 becomes the no-row address 2^64 - 1, whose high half
  // is 4294967295, and as a single address it fails the fragment lookup.
  cases.push_back(
      {"offset at the live row count",
       take(dataset_, std::vector<uint64_t>{12}, ProjectionSpec::columns({{"id", "id"}})),
       "rowaddr start: 18446744073709551615 belongs to non-existent fragment: "
       "4294967295",
       {}});
  // Offset 100 becomes the no-row address and offset 5 becomes addr(1, 2). The large address comes
  // first, so the request is unordered: the no-row address matches no fragment and id 6 is
  // returned.
  cases.push_back(
      {"unordered offsets beyond the table are left out",
       take(dataset_, std::vector<uint64_t>{100, 5}, ProjectionSpec::columns({{"id", "id"}})),
       "",
       {6}});
  // No requested row exists at all: nothing is read and nothing is returned.
  cases.push_back(
      {"every offset beyond the table",
       take(dataset_, std::vector<uint64_t>{100, 101}, ProjectionSpec::columns({{"id", "id"}})),
       "",
       {}});
  // With no fragment left to read there is no batch to take a schema from, so take_rows builds an
  // empty one from the projection plus _rowaddr. The reorder step still needs that column, even
  // for no rows.
  cases.push_back({"unordered, every fragment missing",
                   by_addrs({addr(9, 1), addr(8, 0), addr(9, 1)}),
                   "",
                   {}});
  // A row id beyond the table: absent from the index, or (as an address) past fragment 0's rows.
  cases.push_back({"row id beyond the table",
                   take_rows(TakeRequest::by_row_ids(dataset_, {1000}, projection)),
                   GetParam() ? "" : "for fragment with 4 addressable rows",
                   {}});
  // An empty error text marks a case that must succeed; otherwise the text must occur somewhere in
  // the message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.error.empty()) {
      ASSERT_TRUE(c.result.has_value()) << c.result.error().to_string();
      EXPECT_EQ(ids(*c.result), c.ids);
    } else {
      EXPECT_NE(error_text(c.result).find(c.error), std::string::npos) << error_text(c.result);
    }
  }
}

// A table whose manifest names a data-file version this build does not know: every take (by
// offset, row id, address, range) and every fragment read refuses it, as scans do, rather than
// reading its files as those of a version it knows.
TEST_P(TakeTest, AnUnknownDataFileVersionIsRefusedByEveryRead) {
  // Rewrites the format version in the table's manifest. The dataset opened by the fixture
  // describes the earlier version, so the table is opened again below and the reads use that.
  ASSERT_TRUE(
      table_.edit_manifest([](table::Manifest& m) { m.data_format.version = "9.9"; }).has_value());
  auto opened = table_.open();
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  std::shared_ptr<const Dataset> ds = *opened;
  // Resolving the projection must still work: it uses the schema in the manifest and opens no data
  // file. The refusal has to come from the reads.
  auto projection = ProjectionSpec::columns({{"id", "id"}}).into_plan(ds);
  ASSERT_TRUE(projection.has_value()) << projection.error().to_string();
  auto shared = std::make_shared<const sql::ProjectionPlan>(std::move(*projection));
  const Schema schema = ds->manifest().schema;
  std::vector<std::pair<std::string, Result<arrow::RecordBatch>>> reads;
  // Offsets 0, 3 and 7 are the addresses addr(0, 0), addr(1, 0) and addr(2, 1), one row in each of
  // three fragments, read through the ascending branch.
  reads.emplace_back("by offset", take(ds, std::vector<uint64_t>{0, 3, 7},
                                       ProjectionSpec::columns({{"id", "id"}})));
  // Ids 0 and 2 are the first and third row of fragment 0 in both modes: as stable ids through the
  // index, or as the addresses 0 and 2.
  reads.emplace_back("by row id", take_rows(TakeRequest::by_row_ids(ds, {0, 2}, shared)));
  reads.emplace_back("by address, one run",
                     take_rows(TakeRequest::by_row_addrs(ds, {addr(1, 0), addr(1, 1)}, shared)));
  reads.emplace_back("by address, ascending",
                     take_rows(TakeRequest::by_row_addrs(ds, {addr(0, 0), addr(1, 2)}, shared)));
  reads.emplace_back("by address, any order",
                     take_rows(TakeRequest::by_row_addrs(ds, {addr(1, 2), addr(0, 0)}, shared)));
  // The next two reads call the fragment functions directly, so the version must be checked there
  // and not just in take_rows. The empty braces ask for no system column.
  reads.emplace_back("a fragment's offsets", take_offsets(*ds, (*ds->manifest().fragments)[1],
                                                          schema, {}, std::vector<uint32_t>{0, 2}));
  reads.emplace_back("a fragment's range",
                     read_range(*ds, (*ds->manifest().fragments)[1], schema, {}, 0, 2));
  for (auto& [what, read] : reads) {
    SCOPED_TRACE(what);
    EXPECT_NE(error_text(read).find("Unknown Torvo storage version: 9.9"), std::string::npos)
        << error_text(read);
  }
  // The fragment reader is an entry of its own beside the takes, so it gets its own check.
  FileFragment fragment(ds, (*ds->manifest().fragments)[0], 0);
  auto fragment_read = fragment.open(schema, FragmentOpenConfig{});
  ASSERT_FALSE(fragment_read.has_value());
  EXPECT_NE(fragment_read.error().to_string().find("Unknown Torvo storage version: 9.9"),
            std::string::npos)
      << fragment_read.error().to_string();
}

// Runs one list of range items at several read-ahead settings. Order, the position of the error
// item and the end of the stream must not depend on how many ranges are in flight.
TEST_P(TakeTest, RangeStreamTakesEachRangeInOrder) {
  // A read-ahead of 0 takes one range at a time, as 1 does.
  for (size_t read_ahead : {0, 1, 2, 8}) {
    SCOPED_TRACE(::testing::Message() << "read-ahead " << read_ahead);
    // A good range, an error from the source, an empty range, a single row and a range at the end
    // of the table. The items after the error must still be taken.
    std::vector<Result<RowRange>> items = {RowRange{0, 3},
                                           fail(TorvoError::io("range source failed")),
                                           RowRange{7, 7}, RowRange{5, 6}, RowRange{10, 12}};
    // The source below captures this counter and the items by reference, so both are declared
    // before the stream and outlive it.
    size_t next = 0;
    auto projection = std::make_shared<const Schema>(dataset_->manifest().schema);
    auto stream = take_range_stream(
        dataset_,
        [&]() -> std::optional<Result<RowRange>> {
          if (next == items.size()) return std::nullopt;
          // Each call hands out the next item; nullopt, once the list is used up, is what ends the
          // stream.
          return items[next++];
        },
        projection, read_ahead);
    ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
    // One entry per item: the positions a batch must hold, or nullopt where the stream must give
    // an error.
    const std::vector<std::optional<std::vector<uint32_t>>> want = {
        std::vector<uint32_t>{0, 1, 2}, std::nullopt, std::vector<uint32_t>{},
        std::vector<uint32_t>{5}, std::vector<uint32_t>{10, 11}};
    for (const auto& rows : want) {
      auto item = (*stream)->next();
      if (!rows) {
        ASSERT_FALSE(item.has_value());
        EXPECT_NE(item.error().to_string().find("range source failed"), std::string::npos);
        // An error does not end this stream: the next call must return the batch of the following
        // range.
        continue;
      }
      ASSERT_TRUE(item.has_value()) << item.error().to_string();
      ASSERT_TRUE(item->has_value());
      EXPECT_EQ(ids(**item), ids(expected(*rows)));
      // The projection is the table's whole schema: id, name, score and values. This also holds
      // for the empty range 7..7, whose batch has no rows but keeps its columns.
      EXPECT_EQ((*item)->schema()->num_fields(), 4);
    }
    auto end = (*stream)->next();
    // The end is a successful result without a batch, which differs from an error item.
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
  }
}

// A range that ends past the live rows is an error item, however far past it ends (its offsets
// are never listed one by one); the ranges after it are still taken.
TEST_P(TakeTest, RangeStreamRefusesRangesPastTheLiveRows) {
  // The table has 12 live rows, so 10..12 is the last full range and 11..13 goes one too far,
  // though its first row exists. The range 12..12 starts at the end but is empty, and as the bound
  // is checked only when end > start it gives an empty batch.
  const std::vector<RowRange> ranges = {{10, 12},
                                        {11, 13},
                                        {0, uint64_t{1} << 32},
                                        {0, uint64_t{1} << 63},
                                        {~uint64_t{0} - 1, ~uint64_t{0}},
                                        {12, 12},
                                        {0, 1}};
  size_t next = 0;
  auto stream = take_range_stream(
      dataset_,
      [&]() -> std::optional<Result<RowRange>> {
        if (next == ranges.size()) return std::nullopt;
        // Here every item is a good result from the source, so the errors seen below come from the
        // bound check inside the range jobs.
        return ranges[next++];
      },
      std::make_shared<const Schema>(dataset_->manifest().schema), 2);
  ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
  // The four refused ranges stand next to each other; with a read-ahead of 2, later ranges are
  // started before earlier failures are handed out, and the last two must still arrive at their
  // own positions.
  const std::vector<std::optional<std::vector<uint32_t>>> want = {
      std::vector<uint32_t>{10, 11}, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
      std::vector<uint32_t>{}, std::vector<uint32_t>{0}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << ranges[i].first << ".." << ranges[i].second);
    auto item = (*stream)->next();
    if (!want[i]) {
      ASSERT_FALSE(item.has_value());
      // The message must carry the live row count, 12, and not the 15 rows stored before the
      // deletes.
      EXPECT_NE(item.error().to_string().find("past the table's 12 live rows"), std::string::npos)
          << item.error().to_string();
      continue;
    }
    ASSERT_TRUE(item.has_value()) << item.error().to_string();
    ASSERT_TRUE(item->has_value());
    EXPECT_EQ(ids(**item), ids(expected(*want[i])));
  }
  auto end = (*stream)->next();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

TEST_P(TakeTest, RowOffsetsAndAddressesConvertBothWays) {
  // The map from fragment id to the fragment's place among the live rows is built once from the
  // dataset and used for both conversions to offsets in this test.
  auto table = compute_frag_id_to_offset(*dataset_);
  ASSERT_TRUE(table.has_value()) << table.error().to_string();
  auto addrs = u64s(truth_, "_rowaddr");
  auto offsets = u64s(truth_, "_rowoffset");
  // Any order: reversed addresses give reversed offsets.
  std::vector<uint64_t> reversed(addrs.rbegin(), addrs.rend());
  // Descending addresses make the conversion enter fragments 3, 2, 1 and 0 in that order and walk
  // each one backwards, so it cannot rely on having seen smaller offsets first.
  auto got = compute_row_offsets(reversed, **table);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(*got, std::vector<uint64_t>(offsets.rbegin(), offsets.rend()));

  std::vector<uint64_t> asked = offsets;
  // 12 is one past the last live offset. It must not fail the call: it maps to kNoRowAddr in its
  // own position, so the answer keeps one address per offset asked for.
  asked.push_back(12);
  auto back = row_offsets_to_addrs(*dataset_, asked);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  auto want = addrs;
  want.push_back(kNoRowAddr);
  EXPECT_EQ(*back, want);

  // In the other direction an unknown fragment is an error, since an address without an entry in
  // the map has no offset to report.
  EXPECT_NE(error_text(compute_row_offsets(std::vector<uint64_t>{addr(7, 0)}, **table))
                .find("A row address referred to a fragment 7 that wasn't in the "
                      "frag_id_to_offset map"),
            std::string::npos);
}

// Offsets are answered from the fragments that hold them and those before: a later fragment
// whose deletion file is gone is never read, and fails only the offsets that reach it.
TEST(RowOffsetsTest, FragmentsAfterTheLastOffsetAreNotRead) {
  // The table is kept on disk because the test has to remove files behind the dataset's back.
  testing::ScratchDir dir("row_offsets");
  auto table = testing::local_table((dir.path() / "t").string());
  ASSERT_TRUE(table.append({mixed_batch(0, 4)}).has_value());
  ASSERT_TRUE(table.append({mixed_batch(4, 4)}).has_value());
  // Deletes rows of the second fragment, so that fragment has a deletion file and the first has
  // none.
  ASSERT_TRUE(table.delete_rows(1, {0, 2}).has_value());
  std::filesystem::remove_all(dir.path() / "t" / "_deletions");
  auto dataset = Dataset::open(table.uri, OpenOptions{});  // nothing of the deletions cached
  ASSERT_TRUE(dataset.has_value()) << dataset.error().to_string();
  // The first fragment holds offsets 0 to 3 and has no deletions. Its fragment id is 0, so the
  // addresses equal the offsets: 3, 0, 1, in the order asked.
  auto first = row_offsets_to_addrs(**dataset, std::vector<uint64_t>{3, 0, 1});
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(*first, (std::vector<uint64_t>{3, 0, 1}));
  // Offset 4 is the first live row of the second fragment, whose deletions cannot be read.
  EXPECT_FALSE(row_offsets_to_addrs(**dataset, std::vector<uint64_t>{0, 4}).has_value());
}

// The row version columns on the take paths: these tables record no versions, so every value
// is null, and the rows are still the right ones.
TEST(RowOffsetsTest, DeletedAndWhollyDeletedFragments) {
  // Fragment 0: 10 rows, 2 and 5 deleted; fragment 1: 4 rows; fragment 7: all 3 rows deleted;
  // fragment 8: 2 rows.
  FragOffsets table;
  // The first number is the count of live rows before the fragment, the set lists its deleted
  // offsets and the last number is its live row count. Fragment 0 has 8 live rows, so fragment 1
  // starts at 8; fragment 1 adds 4, so fragment 7 starts at 12; fragment 7 adds none, so fragment
  // 8 starts at 12 too.
  table[0] = {0, nullptr, {2, 5}, 8};
  table[1] = {8, nullptr, {}, 4};
  table[7] = {12, nullptr, {0, 1, 2}, 0};
  table[8] = {12, nullptr, {}, 2};
  struct Case {
    std::vector<uint64_t> addrs;
    std::vector<uint64_t> want;
  };
  // An offset is the fragment's start plus the row's place minus the deleted rows before it.
  // addr(0, 3) is 0 + 3 - 1 = 2, addr(0, 7) is 0 + 7 - 2 = 5 and addr(1, 3) is 8 + 3 = 11.
  const Case cases[] = {
      {{addr(0, 0), addr(0, 3), addr(0, 7), addr(1, 3)}, {0, 2, 5, 11}},
      {{addr(0, 2)}, {2}},                                // a deleted row: the next live row's
      {{addr(0, 7), addr(1, 0), addr(0, 3)}, {5, 8, 2}},  // back to a fragment
      {{addr(8, 0), addr(8, 1)}, {12, 13}},               // after a wholly deleted fragment
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto got = compute_row_offsets(c.addrs, table);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, c.want);
  }
}

// The version columns are projected under other names, so they must be read as system columns and
// renamed by the plan like any other expression.
TEST_P(TakeTest, RowVersionColumnsWithoutRecordedVersions) {
  auto projection =
      plan({{"id", "id"}, {"c", "_row_created_at_version"}, {"u", "_row_last_updated_at_version"}});
  // The first request ascends across fragments and the second is unordered. Positions 2 and 3 are
  // neighbours in the plain read but are addr(0, 3) and addr(1, 0), so they are two fetches and
  // not one run.
  for (const std::vector<uint32_t>& rows : {std::vector<uint32_t>{0, 11}, {11, 0, 4}, {2, 3}}) {
    SCOPED_TRACE(::testing::PrintToString(rows));
    auto got = take_rows(TakeRequest::by_row_addrs(dataset_, pick("_rowaddr", rows), projection));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(ids(*got), ids(expected(rows)));
    // A fragment recording no versions answers version 1 for each row, as a scan does.
    EXPECT_EQ(u64s(*got, "c"), std::vector<uint64_t>(rows.size(), 1));
    EXPECT_EQ(u64s(*got, "u"), std::vector<uint64_t>(rows.size(), 1));
  }
}

// Recorded versions, as commits write them: every row created at 7, row 1 updated at 9.
TEST_P(TakeTest, RowVersionColumnsFromTheFragmentsRuns) {
  if (!GetParam()) GTEST_SKIP() << "row versions are kept with stable row ids only";
  // A copy: the version records are changed on this fragment value alone, and the taker is opened
  // on it, so nothing is written to the table.
  table::Fragment fragment = dataset_->manifest().fragments->at(1);
  fragment.created_at_version_meta = table::whole_fragment_version_meta(fragment, 7).value();
  // Both records start equal, with the whole fragment at version 7. Marking row 1 as updated then
  // changes the second record and must leave the creation versions as they are.
  fragment.last_updated_at_version_meta = fragment.created_at_version_meta;
  ASSERT_TRUE(table::mark_rows_updated(fragment, std::vector<uint64_t>{1}, 9, 7).has_value());
  // The three flags ask for system columns, and with an empty schema no data column is read.
  TakeColumns columns{.with_row_addr = true,
                      .with_row_last_updated_at_version = true,
                      .with_row_created_at_version = true};
  auto taker = FragmentTaker::open(*dataset_, fragment, Schema{}, columns).value();
  // Field 0 is _rowaddr, so the version columns follow it, the last update before the creation.
  EXPECT_EQ(taker->output_schema()->field(1).name(), "_row_last_updated_at_version");
  EXPECT_EQ(taker->output_schema()->field(2).name(), "_row_created_at_version");
  // Row 1 is asked for twice and must give version 9 both times, while rows 0 and 3 stay at 7. The
  // creation version is 7 for all four.
  auto got = taker->take_offsets(std::vector<uint32_t>{0, 1, 1, 3}).value();
  EXPECT_EQ(u64s(got, "_row_last_updated_at_version"), (std::vector<uint64_t>{7, 9, 9, 7}));
  EXPECT_EQ(u64s(got, "_row_created_at_version"), (std::vector<uint64_t>{7, 7, 7, 7}));
  // Versions kept in another file are not read.
  fragment.created_at_version_meta = table::RowIdMeta{table::ExternalFile{"v.bin", 0, 10}};
  // The record is read when the taker is opened, so the refusal comes from open() and not from a
  // later take.
  auto external = FragmentTaker::open(*dataset_, fragment, Schema{}, columns);
  ASSERT_FALSE(external.has_value());
  EXPECT_NE(external.error().to_string().find("External file loading not yet implemented"),
            std::string::npos);
}

// A table without stable row ids answers row addresses as _rowid, whatever sequence a
// fragment's record carries.
TEST_P(TakeTest, RowIdsOfATableWithoutStableIdsAreAddresses) {
  if (GetParam()) GTEST_SKIP() << "a table with stable row ids answers its sequence";
  table::Fragment fragment = dataset_->manifest().fragments->at(1);
  // Gives the copied fragment an id sequence 40 to 43, which is clearly different from its
  // addresses. If the sequence were used, rows 0 and 2 would answer 40 and 42.
  fragment.row_id_meta = table::RowIdMeta{table::RowIdSequence::from_range(40, 44).encode()};
  auto taker = FragmentTaker::open(*dataset_, fragment, Schema{}, {.with_row_id = true});
  ASSERT_TRUE(taker.has_value()) << taker.error().to_string();
  auto got = (*taker)->take_offsets(std::vector<uint32_t>{0, 2});
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  // The fragment id is 1, so the expected values are addr(1, 0) and addr(1, 2).
  EXPECT_EQ(u64s(*got, "_rowid"),
            (std::vector<uint64_t>{fragment.id << 32, fragment.id << 32 | 2}));
}

TEST_P(TakeTest, FragmentTakeRepeatsAndSkipsDeletedRows) {
  // Of this fragment's offsets 0 to 3, just 1 and 2 are live.
  const auto& fragment = dataset_->manifest().fragments->at(2);  // ids 8-11, 8 and 11 deleted
  Schema projection = dataset_->manifest().schema;
  struct Case {
    std::vector<uint32_t> offsets;
    std::vector<int64_t> ids;
  };
  // The offsets are ascending but may repeat. Repeats of a live row are kept, repeats of a deleted
  // row vanish together, and a request with deleted rows alone gives an empty batch rather than an
  // error.
  const std::vector<Case> cases = {
      {{1, 1, 2}, {9, 9, 10}},
      {{0, 0, 1, 1, 3}, {9, 9}},
      {{0, 3}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.offsets));
    auto got = take_offsets(*dataset_, fragment, projection, {.with_row_addr = true}, c.offsets);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(ids(*got), c.ids);
    std::vector<uint64_t> want_addrs;
    // The fragment's first stored id is 8, so a row's offset is its id minus 8: id 10 must carry
    // addr(2, 2). Deleted rows still count in that offset.
    for (int64_t id : c.ids) want_addrs.push_back(addr(2, static_cast<uint64_t>(id - 8)));
    EXPECT_EQ(u64s(*got, "_rowaddr"), want_addrs);
  }
  // System columns alone read no data file and still drop deleted rows.
  auto only_addr = take_offsets(*dataset_, fragment, Schema{}, {.with_row_addr = true},
                                std::vector<uint32_t>{0, 1, 2});
  ASSERT_TRUE(only_addr.has_value()) << only_addr.error().to_string();
  // Offset 0 is dropped although no data column is read, so the deletions are applied
  // independently of the data files.
  EXPECT_EQ(u64s(*only_addr, "_rowaddr"), (std::vector<uint64_t>{addr(2, 1), addr(2, 2)}));
}

// A fragment's range read: the live rows of a range within its stored rows; a range past them is
// refused before anything is read or listed, however far past it ends.
TEST_P(TakeTest, FragmentRangeReadsWithinAndPastTheStoredRows) {
  const auto& fragment = dataset_->manifest().fragments->at(2);  // ids 8-11, 8 and 11 deleted
  const Schema& projection = dataset_->manifest().schema;
  struct Case {
    uint32_t start;
    uint64_t end;
    std::string error;  // empty: success with `ids`
    std::vector<int64_t> ids;
  };
  // The bound is the number of stored rows, 4, and not the 2 live ones: 0..4 is accepted and gives
  // ids 9 and 10, while 0..5 is refused even though its last live row lies within the fragment.
  // The end is a 64-bit number, so values from 2^32 up arrive without wrapping.
  const std::vector<Case> cases = {
      {0, 4, "", {9, 10}},
      {1, 3, "", {9, 10}},
      {3, 1, "", {}},  // reversed: empty
      {0, 5, "Range(0..5) for fragment with 4 addressable rows", {}},
      {0, uint64_t{1} << 32, "Range(0..4294967296) for fragment with 4 addressable rows", {}},
      {0xFFFFFFFF, uint64_t{1} << 32,
       "Range(4294967295..4294967296) for fragment with 4 addressable rows", {}},
      {2, uint64_t{1} << 63, "for fragment with 4 addressable rows", {}},
      {0, ~uint64_t{0}, "for fragment with 4 addressable rows", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << ".." << c.end);
    auto got = read_range(*dataset_, fragment, projection, {}, c.start, c.end);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(ids(*got), c.ids);
    } else {
      EXPECT_NE(error_text(got).find(c.error), std::string::npos) << error_text(got);
    }
  }
}

// ---- Execution nodes ----

using query::exec::ExecutionPlanRef;

// Wraps ready-made batches as a plan node, so that a node under test can be given any input. The
// schema is passed separately because the batch list may be empty.
ExecutionPlanRef source(arrow::SchemaRef schema, std::vector<arrow::RecordBatch> batches) {
  return std::make_shared<sql::OneShotExec>(
      query::exec::MemoryStream::make(std::move(schema), std::move(batches)));
}

// Every output item of partition 0: batches, or the text of an error item.
std::vector<Result<arrow::RecordBatch>> run(const ExecutionPlanRef& plan) {
  // Errors are turned into TorvoError with their text kept, so callers check messages by substring
  // and not by the original error kind.
  std::vector<Result<arrow::RecordBatch>> out;
  auto stream = plan->execute(0, query::exec::TaskContext::make_default());
  if (!stream) {
    out.push_back(fail(TorvoError::internal(stream.error().to_string())));
    // A plan that fails to start counts as one error item, so callers check it as they check an
    // error inside the stream.
    return out;
  }
  while (true) {
    auto item = (*stream)->next();
    if (!item) {
      out.push_back(fail(TorvoError::internal(item.error().to_string())));
      // Reading goes on after an error, which lets tests notice items that come after it. The loop
      // ends only at the end of the stream, so a stream that kept returning errors would keep it
      // running.
      continue;
    }
    if (!*item) break;
    out.push_back(std::move(**item));
  }
  return out;
}

arrow::Field u64_field(std::string name) {
  return arrow::Field(std::move(name), arrow::DataType::uint64(), true);
}

// Builds the projection of the named top-level columns in the order of the names. A name the table
// lacks adds nothing, so a misspelt name silently asks for fewer columns.
Projection project(const std::shared_ptr<Dataset>& ds, const std::vector<std::string>& names) {
  std::vector<Field> fields;
  for (const auto& n : names) {
    for (const auto& f : ds->manifest().schema.fields) {
      if (f.name == n) fields.push_back(f);
    }
  }
  return Projection(dataset_projection_base(ds)).union_fields(fields);
}

// The node against the plain read: input rows named by address, row id or both, the input's
// own "id" kept, the other columns fetched, batches in input order.
TEST_P(TakeTest, TakeNodeFetchesMissingColumnsInInputOrder) {
  // The node needs _rowaddr or _rowid in its input to find the rows; each case supplies one or
  // both.
  struct Case {
    std::string what;
    std::vector<std::string> by;  // _rowaddr and/or _rowid
  };
  const std::vector<Case> cases = {
      {"by address", {"_rowaddr"}}, {"by row id", {"_rowid"}}, {"by both", {"_rowid", "_rowaddr"}}};
  // Three batches: shuffled across fragments, repeats, an empty one, one in order.
  const std::vector<std::vector<uint32_t>> batches = {{11, 0, 5, 5, 3, 9}, {}, {2, 2}, {6, 7, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<arrow::Field> fields;
    for (const auto& name : c.by) fields.push_back(u64_field(name));
    // "id" is part of the input and of the projection, so the node must pass the input's values
    // through and fetch just "name" and "values".
    fields.push_back(truth_.schema()->field(0));  // id: carried by the input
    auto schema = arrow::Schema::make(fields);
    std::vector<arrow::RecordBatch> input;
    for (const auto& rows : batches) {
      std::vector<arrow::ArrayRef> columns;
      for (const auto& name : c.by)
        columns.push_back(arrow::UInt64Array::from_values(pick(name, rows)));
      columns.push_back(expected(rows).column_by_name("id"));
      // The row count is given explicitly, which for the second batch is 0.
      input.push_back(*arrow::RecordBatch::make(
          schema, columns, arrow::RecordBatchOptions{true, static_cast<int64_t>(rows.size())}));
    }
    auto node = TakeExec::try_new(dataset_, source(schema, input),
                                  project(dataset_, {"id", "name", "values"}));
    ASSERT_TRUE(node.has_value()) << node.error().to_string();
    // try_new gives a result that may hold no node, when the input already has every column asked
    // for. Here two columns are missing, so a node must exist.
    ASSERT_TRUE(node->has_value());
    std::string columns;
    for (const auto& name : c.by) columns += name + ", ";
    // Columns the input carries are listed by name and those the node fetches are in parentheses,
    // after the input's own.
    EXPECT_EQ((**node)->fmt_as(query::exec::DisplayFormatType::kDefault),
              "Take: columns=\"" + columns + "id, (name), (values)\"");
    auto out = run(**node);
    // One output batch per input batch, the empty one included, so input and output can be
    // compared by index.
    ASSERT_EQ(out.size(), batches.size());
    for (size_t i = 0; i < batches.size(); ++i) {
      ASSERT_TRUE(out[i].has_value()) << out[i].error().to_string();
      auto want = expected(batches[i]);
      ASSERT_EQ(out[i]->num_rows(), want.num_rows());
      // The row-naming columns stay in the output beside id, name and values: four fields in the
      // first two cases and five when both are given.
      EXPECT_EQ(out[i]->schema()->num_fields(), static_cast<int>(c.by.size()) + 3);
      for (const auto& name : {"id", "name", "values"}) {
        EXPECT_TRUE(out[i]->column_by_name(name)->equals(*want.column_by_name(name))) << name;
      }
    }
    auto metrics = (**node)->metrics();
    ASSERT_TRUE(metrics.has_value());
    // Three of the four batches count as processed, as the empty one needs no take, yet it still
    // leaves the node and is counted in output_batches. The rows are 6 + 0 + 2 + 3 = 11.
    EXPECT_EQ(metrics->sum_by_name("batches_processed"), 3);
    EXPECT_EQ(metrics->output_rows(), 11);
    // The engine's baseline metrics of the partition, batches counted as they leave.
    EXPECT_EQ(metrics->sum_by_name("output_batches"), static_cast<int64_t>(batches.size()));
  }
}

TEST_P(TakeTest, TakeNodeOnDeletedAndMissingRows) {
  // Runs a take node for "id" over a single batch whose one column names the rows, and returns its
  // output items.
  auto one_column = [&](std::string name, std::vector<uint64_t> values) {
    auto schema = arrow::Schema::make({u64_field(name)});
    auto batch = *arrow::RecordBatch::make(
        schema, {arrow::UInt64Array::from_values(values)},
        arrow::RecordBatchOptions{true, static_cast<int64_t>(values.size())});
    auto node = TakeExec::try_new(dataset_, source(schema, {batch}), project(dataset_, {"id"}));
    EXPECT_TRUE(node.has_value() && node->has_value());
    return run(**node);
  };
  // A deleted row named by address fails its batch.
  auto deleted = one_column("_rowaddr", {addr(0, 0), addr(0, 1)});
  ASSERT_EQ(deleted.size(), 1u);
  // The batch names two rows and one comes back. The fetched columns are joined to the input side
  // by side, so unequal lengths must fail instead of pairing values with the wrong rows.
  EXPECT_NE(
      error_text(deleted[0]).find("Attempt to merge two RecordBatch with different sizes: 2 != 1"),
      std::string::npos)
      << error_text(deleted[0]);
  auto missing = one_column("_rowaddr", {addr(9, 0)});
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_NE(error_text(missing[0])
                .find("The input to a take operation specified fragment id 9 but "
                      "this fragment does not exist in the dataset (uri="),
            std::string::npos)
      << error_text(missing[0]);
  EXPECT_NE(error_text(missing[0]).find(", branch=main)"), std::string::npos);
  // A null address or id names no row: the batch fails, whatever value lies under the null.
  for (const char* name : {"_rowaddr", "_rowid"}) {
    SCOPED_TRACE(name);
    auto schema = arrow::Schema::make({u64_field(name)});
    // The first value names a live row and the second is null, so the failure is due to the null,
    // and the message must give its position, 1.
    arrow::UInt64Builder values;
    values.append(addr(0, 2));
    values.append_null();
    auto batch = *arrow::RecordBatch::make(schema, {values.finish().value()},
                                           arrow::RecordBatchOptions{true, 2});
    auto node = TakeExec::try_new(dataset_, source(schema, {batch}), project(dataset_, {"id"}));
    ASSERT_TRUE(node.has_value() && node->has_value());
    auto got = run(**node);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(error_text(got[0]).find("holds a null at row 1"), std::string::npos)
        << error_text(got[0]);
  }
  // Limited to stable row ids because otherwise the same numbers are addresses in fragment 0,
  // where 8 and 99 lie past the stored rows.
  if (GetParam()) {
    // With stable row ids a row id the index lacks (deleted, or never written) is dropped.
    auto by_id = one_column("_rowid", {8, 2, 99, 0});
    ASSERT_EQ(by_id.size(), 1u);
    ASSERT_TRUE(by_id[0].has_value()) << by_id[0].error().to_string();
    // Ids 8 (deleted) and 99 (not written) go, while 2 and 0 keep their input order. The input's
    // _rowid column must be shortened to the same two rows, or the columns would no longer line
    // up.
    EXPECT_EQ(ids(*by_id[0]), (std::vector<int64_t>{2, 0}));
    EXPECT_EQ(u64s(*by_id[0], "_rowid"), (std::vector<uint64_t>{2, 0}));
  }
}

// Once a fragment's number column is kept whole, the node copies the rows of a batch straight
// from the kept columns of every fragment it names: in input order across fragments, repeats
// kept, and a batch naming a deleted row still fails instead of copying the row.
TEST_P(TakeTest, TakeNodeCopiesKeptWholeColumnsInInputOrder) {
  auto schema = arrow::Schema::make({u64_field("_rowaddr")});
  auto batch_of = [&](const std::vector<uint64_t>& addrs) {
    return *arrow::RecordBatch::make(
        schema, {arrow::UInt64Array::from_values(addrs)},
        arrow::RecordBatchOptions{true, static_cast<int64_t>(addrs.size())});
  };
  // Between them the batches reach all four fragments; fragment 2 is named by the third batch
  // alone. The first and last mix three fragments each, so copied rows have to be put back in
  // input order.
  const std::vector<std::vector<uint32_t>> batches = {
      {11, 0, 5, 5, 3, 9}, {2, 2}, {6, 7, 8}, {9, 0, 11, 4, 10, 1}};
  const Schema id_only = project(dataset_, {"id"}).to_schema();
  // Each round builds a new node over the same dataset. Both must give the same rows, whether a
  // fragment's column was already kept when the node started or not.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<arrow::RecordBatch> input;
    for (const auto& rows : batches) input.push_back(batch_of(pick("_rowaddr", rows)));
    auto node = TakeExec::try_new(dataset_, source(schema, input), project(dataset_, {"id"}));
    ASSERT_TRUE(node.has_value() && node->has_value());
    auto out = run(**node);
    ASSERT_EQ(out.size(), batches.size());
    for (size_t i = 0; i < batches.size(); ++i) {
      ASSERT_TRUE(out[i].has_value()) << out[i].error().to_string();
      EXPECT_TRUE(out[i]->column_by_name("id")->equals(*expected(batches[i]).column_by_name("id")))
          << i;
    }
    // Every fragment's column is kept from the first batch on: the rounds copy their rows.
    for (const auto& fragment : *dataset_->manifest().fragments) {
      // The checks on values would also pass if the rows were read in the ordinary way. Asking for
      // the cached taker of the same projection shows that the column really is kept whole for
      // each fragment.
      auto taker = cached_fragment_taker(*dataset_, fragment, id_only, {}, {});
      ASSERT_TRUE(taker) << taker.error().to_string();
      EXPECT_TRUE((*taker)->keeps_whole_column()) << fragment.id;
    }
  }
  // By now the columns of fragments 0 and 3 are kept whole, so the deleted row addr(0, 1) could be
  // found there. It must still be treated as deleted.
  auto node = TakeExec::try_new(dataset_, source(schema, {batch_of({addr(3, 0), addr(0, 1)})}),
                                project(dataset_, {"id"}));
  ASSERT_TRUE(node.has_value() && node->has_value());
  // The debug form names the node's fields in order, its properties and metrics last.
  const std::string debug = (**node)->debug_string();
  const size_t input = debug.find(", input: ");
  const size_t properties = debug.find(", properties: PlanProperties { partitioning: ");
  ASSERT_NE(input, std::string::npos) << debug;
  ASSERT_NE(properties, std::string::npos) << debug;
  EXPECT_LT(input, properties) << debug;
  EXPECT_TRUE(debug.starts_with("TakeExec { dataset: Dataset { uri: ")) << debug;
  EXPECT_TRUE(debug.ends_with("boundedness: Bounded }, metrics: [] }")) << debug;
  auto deleted = run(**node);
  // Two rows named and one live must give a single error item, the same one as when the rows are
  // read from the file.
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_NE(
      error_text(deleted[0]).find("Attempt to merge two RecordBatch with different sizes: 2 != 1"),
      std::string::npos)
      << error_text(deleted[0]);
}

// The take node fetches the row version columns the input lacks, with or without data
// columns; these tables record no versions, so each row comes back at version 1.
TEST_P(TakeTest, TakeNodeFetchesRowVersionColumns) {
  // The input carries the addresses and "id", which leaves "name" and the two version columns for
  // the node to supply.
  auto schema = arrow::Schema::make({u64_field("_rowaddr"), truth_.schema()->field(0)});
  const std::vector<uint32_t> rows = {5, 0, 9};
  auto batch =
      *arrow::RecordBatch::make(schema, {arrow::UInt64Array::from_values(pick("_rowaddr", rows)),
                                         expected(rows).column_by_name("id")});
  // In the second pass the projection has no data column at all, so the node exists for the
  // version columns alone.
  for (const std::vector<std::string>& data : {std::vector<std::string>{"name"}, {}}) {
    SCOPED_TRACE(data.empty() ? "versions only" : "with a data column");
    Projection projection = project(dataset_, data);
    // Version columns are switched on by flags of the projection, as they are not fields of the
    // table's schema.
    projection.with_row_created_at_version = true;
    projection.with_row_last_updated_at_version = true;
    auto node = TakeExec::try_new(dataset_, source(schema, {batch}), projection);
    ASSERT_TRUE(node.has_value()) << node.error().to_string();
    ASSERT_TRUE(node->has_value());
    // The version columns are listed last, in parentheses because they are fetched, the last
    // update before the creation whatever order the flags were set in.
    EXPECT_EQ((**node)->fmt_as(query::exec::DisplayFormatType::kDefault),
              std::string("Take: columns=\"_rowaddr, id, ") + (data.empty() ? "" : "(name), ") +
                  "(_row_last_updated_at_version), (_row_created_at_version)\"");
    auto out = run(**node);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out[0].has_value()) << out[0].error().to_string();
    EXPECT_EQ(ids(*out[0]), ids(expected(rows)));
    for (const char* name : {"_row_last_updated_at_version", "_row_created_at_version"}) {
      auto column = out[0]->column_by_name(name);
      ASSERT_TRUE(column) << name;
      EXPECT_EQ(u64s(*out[0], name), (std::vector<uint64_t>{1, 1, 1})) << name;
    }
    if (!data.empty()) {
      EXPECT_TRUE(out[0]->column_by_name("name")->equals(*expected(rows).column_by_name("name")));
    }
  }
}

// An error ends the node's stream: one of the input after the batches taken before it (batches
// too large to be taken inline, so that they wait in the queue when the error arrives), one of
// a take at once.
TEST_P(TakeTest, TakeNodeEndsAtAnInputOrTakeError) {
  auto schema = arrow::Schema::make({u64_field("_rowaddr")});
  auto batch_of = [&](std::vector<uint64_t> values) {
    const auto n = static_cast<int64_t>(values.size());
    return *arrow::RecordBatch::make(schema, {arrow::UInt64Array::from_values(values)},
                                     arrow::RecordBatchOptions{true, n});
  };
  std::vector<uint32_t> wide(400);
  // 5 and 12 have no common factor, so i * 5 % 12 visits all twelve positions before repeating: 0,
  // 5, 10, 3, 8, 1 and so on. Each batch therefore jumps between fragments and repeats rows many
  // times.
  for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<uint32_t>((i * 5) % 12);
  const auto wide_ids = ids(expected(wide));
  struct Case {
    std::string what;
    std::vector<query::Result<arrow::RecordBatch>> items;
    size_t batches_out;  // then one error, then the end
    std::string error;
  };
  std::vector<Case> cases;
  // Three good batches, then the input's error, then one more batch. The three must come out
  // before the error, and the last must not come out at all.
  cases.push_back({"input error", {}, 3, "input broke"});
  for (int i = 0; i < 3; ++i) cases.back().items.push_back(batch_of(pick("_rowaddr", wide)));
  cases.back().items.push_back(query::fail(query::QueryError::execution("input broke")));
  cases.back().items.push_back(batch_of(pick("_rowaddr", {0})));
  // The second batch names a fragment that does not exist. The batch before it is delivered, the
  // error follows, and the two good batches after it must be dropped.
  cases.push_back({"failed take", {}, 1, "fragment id 9"});
  cases.back().items.push_back(batch_of(pick("_rowaddr", wide)));
  cases.back().items.push_back(batch_of({addr(9, 0)}));
  cases.back().items.push_back(batch_of(pick("_rowaddr", wide)));
  cases.back().items.push_back(batch_of(pick("_rowaddr", {0})));
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto input = std::make_shared<sql::OneShotExec>(
        std::make_unique<query::exec::MemoryStream>(schema, std::move(c.items)));
    auto node = TakeExec::try_new(dataset_, input, project(dataset_, {"id"}));
    ASSERT_TRUE(node.has_value() && node->has_value());
    auto out = run(**node);
    // run() keeps reading after an error, so the exact count shows that nothing followed it.
    ASSERT_EQ(out.size(), c.batches_out + 1);
    for (size_t i = 0; i < c.batches_out; ++i) {
      ASSERT_TRUE(out[i].has_value()) << "item " << i << ": " << out[i].error().to_string();
      EXPECT_EQ(ids(*out[i]), wide_ids);
    }
    ASSERT_FALSE(out.back().has_value());
    EXPECT_NE(out.back().error().to_string().find(c.error), std::string::npos)
        << out.back().error().to_string();
  }
}

TEST_P(TakeTest, TakeNodeConstruction) {
  // Construction is decided by schemas alone, so these inputs hold no batches.
  auto make = [&](std::vector<arrow::Field> fields, std::vector<std::string> projected) {
    return TakeExec::try_new(dataset_, source(arrow::Schema::make(std::move(fields)), {}),
                             project(dataset_, projected));
  };
  const auto id = truth_.schema()->field(0);
  const auto name = truth_.schema()->field(1);
  auto distance = arrow::Field("_distance", arrow::DataType::float32(), true);

  // The projection names values, id, name, but the fetched columns are appended in table order,
  // name before values. _distance is no table column and passes through.
  auto mid = make({u64_field("_rowaddr"), distance, id}, {"values", "id", "name"});
  ASSERT_TRUE(mid.has_value() && mid->has_value());
  EXPECT_EQ((**mid)->fmt_as(query::exec::DisplayFormatType::kTreeRender),
            "Take\ncolumns=\"_rowaddr, _distance, id, (name), (values)\"");

  // Nothing is missing from the input, so try_new succeeds without a node and the caller goes on
  // with its input.
  auto all_there = make({u64_field("_rowid"), id, name}, {"id", "name"});
  ASSERT_TRUE(all_there.has_value());
  EXPECT_FALSE(all_there->has_value());
  // An input without a row column is acceptable as long as nothing has to be fetched; the next
  // case, which needs "name", is refused for the same lack.
  auto no_row_column_nothing_to_take = make({id}, {"id"});
  ASSERT_TRUE(no_row_column_nothing_to_take.has_value());
  EXPECT_FALSE(no_row_column_nothing_to_take->has_value());

  auto no_row_column = make({id}, {"id", "name"});
  ASSERT_FALSE(no_row_column.has_value());
  EXPECT_NE(no_row_column.error().to_string().find(
                "TakeExec requires the input plan to have a column named '_rowaddr' or '_rowid'"),
            std::string::npos);
  auto wrong_type =
      make({u64_field("_rowid"), arrow::Field("id", arrow::DataType::utf8(), true)}, {"name"});
  // The input's "id" is utf8 where the table stores int64. That is refused even though the
  // projection asks for "name" alone.
  EXPECT_FALSE(wrong_type.has_value());

  ASSERT_TRUE(mid.has_value() && mid->has_value());
  auto none = (**mid)->with_new_children({});
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().to_string().find("TakeExec wrong number of children"), std::string::npos);
  // This child already has id, name and values. Rebuilding the node over it leaves nothing to
  // fetch, so the child itself must come back and not a node around it; the pointer comparison
  // below checks that.
  auto carrying =
      source(arrow::Schema::make({u64_field("_rowaddr"), id, name, truth_.schema()->field(2)}), {});
  auto replaced = (**mid)->with_new_children({carrying});
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->get(), carrying.get());
}

// The plan-node answers that optimizer passes rely on, for the take, row-address and replay
// nodes over one row-id input.
TEST_P(TakeTest, PlanNodeOperations) {
  using query::exec::ExecutionPlanRef;
  // One input shared by the three nodes, so the checks below can compare child pointers with it.
  auto input = source(arrow::Schema::make({u64_field("_rowid")}), {});
  auto take = TakeExec::try_new(dataset_, input, project(dataset_, {"id", "name"}));
  ASSERT_TRUE(take.has_value() && take->has_value());
  auto addr = AddRowAddrExec::try_new(input, dataset_, 0);
  ASSERT_TRUE(addr.has_value()) << addr.error().to_string();
  auto replay = std::make_shared<sql::ReplayExec>(sql::ShareCapacity::unbounded(), input);

  struct Case {
    ExecutionPlanRef node;
    bool limit_pushdown;
    // The flags are in the order of the struct: whether a limit may be pushed through, then
    // whether reset_state can rebuild the node.
    bool resettable;
  } cases[] = {{**take, true, true}, {*addr, false, true}, {replay, false, false}};
  const query::exec::ConfigOptions config;
  auto filter = query::literal_expr(query::ScalarValue::boolean(true));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.node->name()));
    ASSERT_EQ(c.node->children().size(), 1u);
    EXPECT_EQ(c.node->children()[0].get(), input.get());
    // The nodes do not claim to keep their input's order, although the take node's batches do come
    // out in input order, as the tests above check. An optimizer pass therefore gets the cautious
    // answer.
    EXPECT_EQ(c.node->maintains_input_order(), std::vector<bool>{false});
    EXPECT_EQ(c.node->benefits_from_input_partitioning(), std::vector<bool>{false});
    EXPECT_EQ(c.node->required_input_ordering().size(), 1u);
    EXPECT_FALSE(c.node->required_input_ordering()[0].has_value());
    EXPECT_EQ(c.node->supports_limit_pushdown(), c.limit_pushdown);
    EXPECT_EQ(c.node->fetch(), std::nullopt);
    // None of the nodes can apply a limit itself, so asking for one gives nothing back and the
    // limit has to stay in a node of its own.
    EXPECT_EQ(c.node->with_fetch(5), std::nullopt);
    EXPECT_EQ(c.node->cardinality_effect(), query::exec::CardinalityEffect::kUnknown);
    // Whole-output statistics: one unknown entry per output field, no counts.
    auto stats = c.node->statistics();
    ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
    EXPECT_EQ(*stats, query::exec::Statistics::new_unknown(*c.node->schema()));
    EXPECT_EQ(stats->column_statistics.size(), c.node->schema()->num_fields());
    // No parent filter goes into the input.
    auto pushed = c.node->gather_filters_for_pushdown(query::exec::FilterPushdownPhase::kPost,
                                                      {filter}, config);
    ASSERT_TRUE(pushed.has_value());
    ASSERT_EQ(pushed->children.size(), 1u);
    ASSERT_EQ(pushed->children[0].parent_filters.size(), 1u);
    // A filter marked unsupported stays the parent's job. The list has one entry per filter
    // offered, so the parent can tell which ones it must still apply.
    EXPECT_FALSE(pushed->children[0].parent_filters[0].supported);
    // Reset rebuilds the node over its current input; a replay node cannot be rebuilt.
    auto reset = c.node->reset_state();
    EXPECT_EQ(reset.has_value(), c.resettable);
    if (reset) {
      // A reset gives a new node object but keeps the very same child.
      EXPECT_NE(reset->get(), c.node.get());
      EXPECT_EQ((*reset)->name(), c.node->name());
      EXPECT_EQ((*reset)->children()[0].get(), input.get());
    }
  }
}

TEST_P(TakeTest, RowOffsetAndRowAddressNodes) {
  auto table = compute_frag_id_to_offset(*dataset_);
  ASSERT_TRUE(table.has_value());
  auto addrs = u64s(truth_, "_rowaddr");
  std::vector<uint64_t> reversed(addrs.rbegin(), addrs.rend());
  auto addr_schema = arrow::Schema::make({u64_field("_rowaddr")});
  // The addresses are fed in descending order, so the node must look up each row's offset and
  // cannot just number the rows as they arrive.
  auto offset_node = AddRowOffsetExec::try_new(
      source(addr_schema,
             {*arrow::RecordBatch::make(addr_schema, {arrow::UInt64Array::from_values(reversed)},
                                        arrow::RecordBatchOptions{true, 12})}),
      *table);
  ASSERT_TRUE(offset_node.has_value()) << offset_node.error().to_string();
  auto offsets = run(*offset_node);
  ASSERT_EQ(offsets.size(), 1u);
  ASSERT_TRUE(offsets[0].has_value()) << offsets[0].error().to_string();
  auto want = u64s(truth_, "_rowoffset");
  EXPECT_EQ(u64s(*offsets[0], "_rowoffset"), std::vector<uint64_t>(want.rbegin(), want.rend()));
  // The node needs _rowaddr to work from and refuses to add a second _rowoffset; both are decided
  // when it is built, before any batch flows.
  auto no_addr =
      AddRowOffsetExec::try_new(source(arrow::Schema::make({u64_field("_rowid")}), {}), *table);
  EXPECT_NE(error_text(no_addr).find("Input plan does not have a _rowaddr column"),
            std::string::npos);
  auto twice = AddRowOffsetExec::try_new(
      source(arrow::Schema::make({u64_field("_rowaddr"), u64_field("_rowoffset")}), {}), *table);
  EXPECT_NE(error_text(twice).find("Input plan already has a _rowoffset column"),
            std::string::npos);

  // _rowaddr from _rowid, inserted at position 0; a null id stays null; an unknown id ends the
  // stream with its error, and the batch after it never comes.
  auto row_ids = u64s(truth_, "_rowid");
  std::vector<std::optional<uint64_t>> with_null(row_ids.begin(), row_ids.end());
  // Row 3 gets a null id while its neighbours keep theirs, so a value shifted by the null would
  // show in the rows after it.
  with_null[3] = std::nullopt;
  auto id_schema = arrow::Schema::make({u64_field("_rowid")});
  std::vector<arrow::RecordBatch> batches = {*arrow::RecordBatch::make(
      id_schema, {arrow::UInt64Array::from(with_null)}, arrow::RecordBatchOptions{true, 12})};
  // Id 99 is unknown to the index, which exists only with stable row ids; otherwise a row id is
  // itself the address and there is no lookup to fail. The good batch after it shows whether the
  // stream goes on past the error.
  if (GetParam()) {
    batches.push_back(*arrow::RecordBatch::make(
        id_schema, {arrow::UInt64Array::from_values(std::vector<uint64_t>{99})},
        arrow::RecordBatchOptions{true, 1}));
    batches.push_back(batches.front());
  }
  auto addr_node = AddRowAddrExec::try_new(source(id_schema, batches), dataset_, 0);
  ASSERT_TRUE(addr_node.has_value());
  // The debug form names the node's fields in order, its properties last.
  const std::string debug = (*addr_node)->debug_string();
  const size_t properties = debug.find(", properties: ");
  ASSERT_NE(properties, std::string::npos) << debug;
  EXPECT_LT(debug.find("output_schema: "), properties) << debug;
  auto out = run(*addr_node);
  // With stable ids there is one batch and one error, and the third batch is not delivered. In the
  // other mode the single batch is all there is.
  ASSERT_EQ(out.size(), GetParam() ? 2u : 1u);
  for (size_t i = 0; i < out.size(); ++i) {
    if (i == 1) {
      EXPECT_NE(error_text(out[i]).find("AddRowAddrExec: rowid not found in index: 99"),
                std::string::npos);
      continue;
    }
    ASSERT_TRUE(out[i].has_value()) << out[i].error().to_string();
    // The last argument of try_new was 0, so the new column comes first and _rowid moves behind
    // it.
    EXPECT_EQ(out[i]->schema()->field(0).name(), "_rowaddr");
    const auto& got = out[i]->column(0)->as<arrow::UInt64Array>();
    for (int64_t r = 0; r < 12; ++r) {
      if (r == 3) {
        // A null id must give a null address, not an error and not the address that some default
        // id would have.
        EXPECT_TRUE(got.is_null(r));
      } else {
        EXPECT_EQ(got.value(r), addrs[static_cast<size_t>(r)]);
      }
    }
  }
  auto no_id = AddRowAddrExec::try_new(source(addr_schema, {}), dataset_, 0);
  ASSERT_FALSE(no_id.has_value());
  EXPECT_NE(no_id.error().to_string().find("rowid field not found in input schema"),
            std::string::npos);
}

// A struct column the input carries in part gains its missing child, in table order, at the
// input's position.
TEST(TakeNodeTest, StructGainsItsMissingChildren) {
  using arrow::DataType;
  const arrow::Field a("a", DataType::int32(), true), b("b", DataType::utf8(), true);
  // Row 2 has a null "b", but the take below asks for rows 3, 0 and 3, so the expected strings
  // hold no null.
  auto full =
      *arrow::StructArray::make({a, b}, {arrow::Int32Array::from({10, 11, 12, 13}),
                                         arrow::StringArray::from({"w", "x", std::nullopt, "z"})});
  auto table_schema = arrow::Schema::make({arrow::Field("id", DataType::int64(), false),
                                           arrow::Field("s", DataType::struct_({a, b}), true)});
  auto t = testing::memory_table();
  ASSERT_TRUE(t.append({*arrow::RecordBatch::make(table_schema,
                                                  {arrow::Int64Array::from({0, 1, 2, 3}), full},
                                                  arrow::RecordBatchOptions{true, 4})})
                  .has_value());
  std::shared_ptr<Dataset> ds = *t.open();

  // The child "a" as the input carries it: its values 13, 10, 13 belong to rows 3, 0, 3, the
  // addresses given beside it.
  auto partial = *arrow::StructArray::make({a}, {arrow::Int32Array::from({13, 10, 13})});
  auto input_schema =
      arrow::Schema::make({arrow::Field("s", DataType::struct_({a}), true), u64_field("_rowaddr")});
  auto input = *arrow::RecordBatch::make(
      input_schema, {partial, arrow::UInt64Array::from_values(std::vector<uint64_t>{3, 0, 3})},
      arrow::RecordBatchOptions{true, 3});
  auto node = TakeExec::try_new(ds, source(input_schema, {input}), project(ds, {"s"}));
  ASSERT_TRUE(node.has_value()) << node.error().to_string();
  ASSERT_TRUE(node->has_value());
  // The struct is shown in parentheses because part of it is fetched, and it keeps its place
  // before _rowaddr instead of being appended.
  EXPECT_EQ((**node)->fmt_as(query::exec::DisplayFormatType::kDefault),
            "Take: columns=\"(s), _rowaddr\"");
  auto out = run(**node);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0].has_value()) << out[0].error().to_string();
  EXPECT_EQ(out[0]->schema()->field(0).type(), DataType::struct_({a, b}));
  const auto& s = out[0]->column(0)->as<arrow::StructArray>();
  EXPECT_TRUE(s.field_by_name("a")->equals(*arrow::Int32Array::from({13, 10, 13})));
  // "b" is fetched by address: row 3 is "z" and row 0 is "w", in line with the values of "a" from
  // the input.
  EXPECT_TRUE(s.field_by_name("b")->equals(*arrow::StringArray::from({"z", "w", "z"})));
}

// A leaf that only answers statistics.
class StatsExec final : public query::exec::ExecutionPlan {
 public:
  // The schema has a single _rowid column, which is what AddRowAddrExec needs from its input; the
  // statistics given here are returned as they are.
  explicit StatsExec(query::exec::Statistics stats)
      : stats_(std::move(stats)),
        props_(query::exec::EquivalenceProperties(arrow::Schema::make({u64_field("_rowid")})),
               query::exec::Partitioning::round_robin_batch(1),
               query::exec::EmissionType::kIncremental, query::exec::Boundedness::kBounded) {}
  std::string fmt_as(query::exec::DisplayFormatType) const override { return "StatsExec"; }
  std::string_view name() const override { return "StatsExec"; }
  const query::exec::PlanProperties& properties() const override { return props_; }
  std::vector<ExecutionPlanRef> children() const override { return {}; }
  query::Result<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef>) const override {
    // A leaf has no children to replace, so the call is an error.
    return query::fail(query::QueryError::internal("no children"));
  }
  query::Result<query::exec::SendableRecordBatchStream> execute(
      int, const query::exec::TaskContextRef&) const override {
    return query::exec::empty_stream(schema());
  }
  query::Result<query::exec::Statistics> partition_statistics(std::optional<int>) const override {
    return stats_;
  }

 private:
  query::exec::Statistics stats_;
  query::exec::PlanProperties props_;
};

TEST(RowAddrNodeTest, PartitionStatisticsAddTheAddressColumn) {
  using query::exec::Precision;
  auto t = testing::memory_table();
  ASSERT_TRUE(t.append({mixed_batch(0, 2)}).has_value());
  std::shared_ptr<const Dataset> ds = *t.open();
  struct Case {
    Precision rows, bytes, nulls, want_bytes;
  };
  // The address column adds 8 bytes per row and a constant 96: 5000 + 1000 * 8 + 96 = 13096. With
  // nulls expected it also needs one bit per row, 1000 / 8 = 125 bytes more, giving 13221. An
  // inexact row count makes the total inexact and an absent one makes it absent.
  const std::vector<Case> cases = {
      {Precision::exact(1000), Precision::exact(5000), Precision::exact(0),
       Precision::exact(13096)},
      {Precision::exact(1000), Precision::exact(5000), Precision::exact(5),
       Precision::exact(13221)},
      {Precision::exact(100), Precision::exact(0), Precision::inexact(5), Precision::exact(960)},
      {Precision::inexact(100), Precision::exact(0), Precision::absent(), Precision::inexact(896)},
      {Precision::absent(), Precision::exact(5000), Precision::exact(0), Precision::absent()},
      // Counts near the largest: the sizes hold at the largest, never a smaller total.
      {Precision::exact(INT64_MAX), Precision::exact(0), Precision::exact(1),
       Precision::inexact(INT64_MAX)},
      {Precision::exact(INT64_MAX - 3), Precision::exact(0), Precision::exact(1),
       Precision::inexact(INT64_MAX)},
      {Precision::inexact(INT64_MAX), Precision::exact(0), Precision::inexact(1),
       Precision::inexact(INT64_MAX)},
  };
  for (const auto& c : cases) {
    query::exec::Statistics input;
    input.num_rows = c.rows;
    input.total_byte_size = c.bytes;
    // The row id column's statistics: the null count of the case and 7 distinct values, which the
    // address column is expected to take over.
    input.column_statistics.push_back({c.nulls, Precision::exact(7)});
    // Position 1 puts the address column after _rowid, so its statistics are entry 1 below.
    auto node = AddRowAddrExec::try_new(std::make_shared<StatsExec>(input), ds, 1);
    ASSERT_TRUE(node.has_value());
    auto stats = (*node)->partition_statistics(0);
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->total_byte_size, c.want_bytes)
        << c.rows.to_string() << " " << c.nulls.to_string();
    EXPECT_EQ(stats->num_rows, c.rows);
    ASSERT_EQ(stats->column_statistics.size(), 2u);
    // An id and its address go together, null for null, so the null and distinct counts of _rowid
    // are reported for _rowaddr as well.
    EXPECT_EQ(stats->column_statistics[1].null_count, c.nulls);
    EXPECT_EQ(stats->column_statistics[1].distinct_count, Precision::exact(7));
  }
}

// Makes every TEST_P of the fixture run with false and true. The last argument turns the parameter
// into the end of the test's name, "addresses" or "stable".
INSTANTIATE_TEST_SUITE_P(StableRowIds, TakeTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "stable" : "addresses"; });

TEST(ProjectionSpecTest, ResolvesSchemasAndExpressions) {
  auto t = testing::memory_table();
  ASSERT_TRUE(t.append({mixed_batch(0, 4)}).has_value());
  std::shared_ptr<const Dataset> ds = *t.open();
  // The plan's output column names in order, which is the order of the columns in the answer.
  auto names = [](const sql::ProjectionPlan& plan) {
    std::vector<std::string> out;
    for (const auto& c : plan.output_columns) out.push_back(c.name);
    return out;
  };
  auto star = ProjectionSpec::columns({{"unused", "*"}}).into_plan(ds);
  ASSERT_TRUE(star.has_value()) << star.error().to_string();
  // The star ignores the output name it was paired with and yields each column of the table in
  // schema order.
  EXPECT_EQ(names(*star), (std::vector<std::string>{"id", "name", "score", "values"}));

  auto twice = ProjectionSpec::columns({{"a", "*"}, {"b", "*"}}).into_plan(ds);
  // A second star repeats the first one's names; output names must be unique, so the spec is
  // refused at its first repeated column.
  EXPECT_NE(error_text(twice).find("Duplicate column name: id"), std::string::npos);

  auto reordered =
      Schema::try_from_arrow(arrow::Schema({arrow::Field("name", arrow::DataType::utf8(), true),
                                            arrow::Field("id", arrow::DataType::int64(), false)}));
  ASSERT_TRUE(reordered.has_value());
  auto by_schema =
      ProjectionSpec::of_schema(std::make_shared<const Schema>(*reordered)).into_plan(ds);
  ASSERT_TRUE(by_schema.has_value()) << by_schema.error().to_string();
  // The answer follows the order of the caller's schema, not the table's, where "id" comes first.
  EXPECT_EQ(names(*by_schema), (std::vector<std::string>{"name", "id"}));

  auto missing = Schema::try_from_arrow(arrow::Schema(
      std::vector<arrow::Field>{arrow::Field("nope", arrow::DataType::int64(), true)}));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(ProjectionSpec::of_schema(std::make_shared<const Schema>(*missing))
                   .into_plan(ds)
                   .has_value());

  // A computed column stands alone: "id" is read for the expression but is not returned. Rows 3
  // and 1 have ids 3 and 1, which gives 4 and 2.
  auto computed = take(ds, std::vector<uint64_t>{3, 1}, ProjectionSpec::columns({{"p", "id + 1"}}));
  ASSERT_TRUE(computed.has_value()) << computed.error().to_string();
  ASSERT_EQ(computed->schema()->field(0).name(), "p");
  auto p = computed->column(0)->as<arrow::Int64Array>().values();
  EXPECT_EQ(std::vector<int64_t>(p.begin(), p.end()), (std::vector<int64_t>{4, 2}));
}

// The star takes every column as it is named, quotes and spaces included.
TEST(ProjectionSpecTest, StarTakesColumnsWhateverTheirNames) {
  using arrow::DataType;
  // One name contains a double quote and the other a space, either of which would need quoting if
  // the star were expanded into SQL text.
  auto table_schema = arrow::Schema::make({arrow::Field("a\"b", DataType::int64(), false),
                                           arrow::Field("x y", DataType::int64(), true)});
  auto t = testing::memory_table();
  ASSERT_TRUE(t.append({*arrow::RecordBatch::make(table_schema,
                                                  {arrow::Int64Array::from({0, 1, 2, 3}),
                                                   arrow::Int64Array::from({5, 6, 7, 8})},
                                                  arrow::RecordBatchOptions{true, 4})})
                  .has_value());
  std::shared_ptr<Dataset> ds = *t.open();
  auto got = take(ds, std::vector<uint64_t>{3, 1}, ProjectionSpec::columns({{"n", "*"}}));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_EQ(got->num_columns(), 2);
  EXPECT_EQ(got->schema()->field(0).name(), "a\"b");
  EXPECT_EQ(got->schema()->field(1).name(), "x y");
  // Offsets 3 and 1 pick the last and the second row, in that order, from both columns.
  EXPECT_TRUE(got->column(0)->equals(*arrow::Int64Array::from({3, 1})));
  EXPECT_TRUE(got->column(1)->equals(*arrow::Int64Array::from({8, 6})));
}

// A column is taken in the type the table stores it in, so a projection asking for another type
// is refused rather than answered in a type it did not ask for; nullability, metadata and the
// struct children left out are no other type. The same holds when system columns are asked too.
TEST(ProjectionSpecTest, AColumnAskedInAnotherTypeIsRefused) {
  using arrow::DataType;
  using arrow::Field;
  const Field a("a", DataType::int32(), true);
  const Field b("b", DataType::utf8(), true);
  auto base = mixed_batch(0, 4);
  std::vector<arrow::ArrayRef> columns = base.columns();
  columns.push_back(*arrow::StructArray::make(
      {a, b}, {arrow::Int32Array::from({10, 11, 12, 13}),
               arrow::StringArray::from({"w", "x", std::nullopt, "z"})}));
  const Field item("item", DataType::float32(), true);
  // Eight floats in lists of two make four rows, matching the four rows of the base batch.
  columns.push_back(*arrow::FixedSizeListArray::make(
      item, 2, arrow::Float32Array::from({0, 1, 2, 3, 4, 5, 6, 7})));
  std::vector<Field> fields = base.schema()->fields();
  fields.push_back(Field("s", DataType::struct_({a, b}), true));
  fields.push_back(Field("v", DataType::fixed_size_list(item, 2), true));
  auto t = testing::memory_table();
  ASSERT_TRUE(
      t.append({*arrow::RecordBatch::make(arrow::Schema::make(fields), columns)}).has_value());
  std::shared_ptr<const Dataset> ds = *t.open();

  const Field row_id("_rowid", DataType::uint64(), true);
  // Field 3 of the base batch is "values". Its stored type is what a request with other item
  // nullability must get back.
  const DataType stored_values = base.schema()->field(3).type();
  struct Case {
    std::string label;
    std::vector<Field> wanted;
    std::string error;  // empty: taken, its last column in `type`
    std::optional<DataType> type = std::nullopt;
  };
  // Projections with a system column match fields one by one by name, and those without go through
  // the table's schema projection; several cases appear in both forms so that the two agree. On
  // success the column to check stands last, because the type is compared on the last column.
  const Case cases[] = {
      {"int64 as utf8", {Field("id", DataType::utf8(), false)},
       "Attempt to project incompatible fields"},
      {"int64 as int32", {Field("id", DataType::int32(), false)},
       "Attempt to project field by different types: Int64 and Int32"},
      {"utf8 as large utf8", {Field("name", DataType::large_utf8(), true)},
       "Attempt to project field by different types"},
      {"list item as utf8", {Field("values", DataType::list(DataType::utf8()), true)},
       "Attempt to project incompatible fields"},
      {"list as large list", {Field("values", DataType::large_list(DataType::float64()), true)},
       "Attempt to project incompatible fields"},
      {"struct child as utf8", {Field("s", DataType::struct_({Field("a", DataType::utf8(), true)}), true)},
       "Attempt to project incompatible fields"},
      {"with _rowid, int64 as utf8", {row_id, Field("id", DataType::utf8(), false)},
       "Attempt to project incompatible fields"},
      {"with _rowid, struct child as int64",
       {Field("s", DataType::struct_({Field("a", DataType::int64(), true)}), true), row_id},
       "Attempt to project field by different types: Int32 and Int64"},
      {"other nullability", {Field("id", DataType::int64(), true)}, "", DataType::int64()},
      {"other metadata", {Field("id", DataType::int64(), false, {{"k", "v"}})}, "",
       DataType::int64()},
      {"list item of other nullability",
       {Field("values", DataType::list(Field("item", DataType::float64(), false)), true)}, "",
       stored_values},
      {"struct child of other nullability",
       {Field("s", DataType::struct_({Field("b", DataType::utf8(), false)}), false)}, "",
       DataType::struct_({b})},
      {"vector of other size", {Field("v", DataType::fixed_size_list(item, 3), true)},
       "Attempt to project incompatible fields"},
      {"vector of other item type",
       {Field("v", DataType::fixed_size_list(DataType::float64(), 2), true)},
       "Attempt to project incompatible fields"},
      {"vector item of other nullability",
       {Field("v", DataType::fixed_size_list(Field("item", DataType::float32(), false), 2), true)},
       "", DataType::fixed_size_list(item, 2)},
      {"with _rowid, other nullability", {row_id, Field("id", DataType::int64(), true)}, "",
       DataType::int64()},
      {"with _rowid, struct children left out",
       {row_id, Field("s", DataType::struct_({Field("a", DataType::int32(), false)}), true)}, "",
       DataType::struct_({a})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto wanted = Schema::try_from_arrow(arrow::Schema(c.wanted));
    ASSERT_TRUE(wanted.has_value()) << wanted.error().to_string();
    // Two rows in descending order, so the accepted cases also pass through the reorder step with
    // the narrowed columns.
    auto got = take(ds, std::vector<uint64_t>{2, 0},
                    ProjectionSpec::of_schema(std::make_shared<const Schema>(*wanted)));
    if (!c.error.empty()) {
      if (got) {
        ADD_FAILURE() << "taken as " << got->schema()->to_string();
        // A failed case is recorded and the loop goes on, so one wrong case does not hide the
        // outcome of the others.
        continue;
      }
      EXPECT_EQ(got.error().kind(), TorvoErrorKind::kSchema);
      EXPECT_NE(got.error().to_string().find(c.error), std::string::npos)
          << got.error().to_string();
      continue;
    }
    if (!got) {
      ADD_FAILURE() << got.error().to_string();
      continue;
    }
    ASSERT_EQ(got->num_columns(), static_cast<int>(c.wanted.size()));
    const auto& last = got->schema()->field(got->num_columns() - 1);
    EXPECT_EQ(last.name(), c.wanted.back().name());
    // The answer must have the table's type and not the caller's: a request differing in
    // nullability or metadata is accepted but gets the stored type. For a struct it holds just the
    // children that were asked for.
    EXPECT_EQ(last.type(), *c.type) << last.type().to_string();
    ASSERT_EQ(got->num_rows(), 2);
    if (last.name() == "id") {
      EXPECT_EQ(ids(*got), (std::vector<int64_t>{2, 0}));
    }
    if (last.name() == "s") {
      const auto& taken = got->column(got->num_columns() - 1)->as<arrow::StructArray>();
      if (auto child = taken.field_by_name("a")) {
        // Rows 2 and 0 of the struct hold 12 and 10 in "a", and a null and "w" in "b". Only the
        // child a case asked for is present, hence the two conditions.
        EXPECT_TRUE(child->equals(*arrow::Int32Array::from({12, 10})));
      }
      if (auto child = taken.field_by_name("b")) {
        EXPECT_TRUE(child->equals(*arrow::StringArray::from({std::nullopt, "w"})));
      }
    }
  }
}

TEST(JsonReadTest, StoredJsonColumnsComeBackAsJsonText) {
  // Text JSON is recognised by this extension name. The second entry has no meaning for the
  // conversion and is there to show that other metadata survives the way to the stored form and
  // back.
  const arrow::Metadata json_meta = {{"ARROW:extension:name", "arrow.json"}, {"k", "v"}};
  auto text_schema =
      arrow::Schema::make({arrow::Field("n", arrow::DataType::int32(), true),
                           arrow::Field("j", arrow::DataType::utf8(), true, json_meta),
                           arrow::Field("b", arrow::DataType::binary(), true,
                                        {{"ARROW:extension:name", "torvo.json"}})});
  auto text = *arrow::RecordBatch::make(
      text_schema, {arrow::Int32Array::from({1, 2, 3}),
                    arrow::StringArray::from({R"({"a":[1,2]})", std::nullopt, R"("x")"}),
                    arrow::BinaryArray::from({"raw", std::nullopt, ""})});
  // Produces the form in which JSON is stored. The text column "j" turns into large binary, while
  // the plain binary column "b" is not converted although it carries an extension name too.
  auto stored = arrow_ext::encode_json_columns(text);
  ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
  ASSERT_EQ(stored->schema()->field(1).type().id(), arrow::TypeId::kLargeBinary);

  // A batch, an error and an empty batch, so the converter is seen passing an error through and
  // carrying on after it.
  std::vector<query::Result<arrow::RecordBatch>> items;
  items.push_back(*stored);
  items.push_back(query::fail(query::QueryError::execution("upstream failed")));
  items.push_back(stored->slice(0, 0));
  auto stream = json_stream_converter(
      std::make_unique<query::exec::MemoryStream>(stored->schema(), std::move(items)));
  // The stream must announce the converted schema before its first batch is read, since consumers
  // plan from it.
  ASSERT_EQ(stream->schema()->field(1), text_schema->field(1));  // metadata kept
  ASSERT_EQ(stream->schema()->field(2), text_schema->field(2));  // binary: left alone

  auto first = stream->next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  // The round trip must give back the original batch, including the null row and the JSON string
  // "x".
  EXPECT_TRUE((*first)->equals(text));
  auto second = stream->next();
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().to_string().find("upstream failed"), std::string::npos);
  auto third = stream->next();
  ASSERT_TRUE(third.has_value() && third->has_value());
  EXPECT_EQ((*third)->num_rows(), 0);
  // An empty batch must be converted as well; otherwise its field type would disagree with the
  // stream's schema.
  EXPECT_EQ((*third)->schema()->field(1), text_schema->field(1));
  auto end = stream->next();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());

  // Without stored JSON the stream itself comes back.
  auto plain = query::exec::MemoryStream::make(text_schema, {});
  // The raw pointer is kept before ownership moves into the converter, so that the stream coming
  // back can be compared with the one handed in.
  auto* raw = plain.get();
  EXPECT_EQ(json_stream_converter(std::move(plain)).get(), raw);
}

}  // namespace
}  // namespace torvo::take
