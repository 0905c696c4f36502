// Lists of every value type in 2.0 files, with long runs of empty and null lists before,
// between and after the values: every row reads back as written, whole and row by row.
#include "torvo/encoding/testing/list_runs.h"
#include "torvo/encoding/testing/test_util.h"
#include "torvo/encoding/v2/v2_test_util.h"

namespace torvo::encoding {
namespace {

namespace lr = testing::list_runs;

TEST(ListRunsV2, EveryValueTypeReadsBackAfterLongRunsOfEmptyAndNullLists) {
  std::mt19937 rng(87);
  const std::vector<lr::TypeCase> cases = lr::type_cases();
  for (size_t c = 0; c < cases.size(); ++c) {
    const lr::TypeCase& tc = cases[c];
    const bool large = c % 2 == 1;
    const Field field =
        lr::nullable("l", lr::outer(large, lr::nullable("item", tc.type, tc.metadata)));
    for (const lr::Shape& shape : lr::shapes()) {
      // 2.0 files hold no null structs; a write of them is refused with its own text.
      if (tc.type.id() == arrow::TypeId::kStruct && shape.nulls) continue;
      SCOPED_TRACE(fmt::format("{}{}, {}", large ? "large lists of " : "", tc.name, shape.name));
      auto array = lr::lists_of(tc, shape, large);
      const auto rows = static_cast<uint64_t>(array->length());
      const auto take = lr::rows_to_take(shape, rows, rng);
      // Batches of 30,000 rows: runs cross the batches' edges.
      [&] {
        auto schema = arrow::Schema::make({field});
        auto writer = MemoryFileWriter::make(schema, {}, TorvoFileVersion::kV2_0);
        ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
        for (uint64_t start = 0; start < rows; start += 30000) {
          auto slice = array->slice(static_cast<int64_t>(start), 30000);
          auto st =
              writer->write(arrow::RecordBatch::make_unchecked(schema, {slice}, slice->length()));
          ASSERT_TRUE(st.has_value()) << st.error().to_string();
        }
        auto file = writer->finish();
        ASSERT_TRUE(file.has_value()) << file.error().to_string();
        expect_rows(*file, array, RowSelection::ranges({{0, rows}}), 8192);
        expect_rows(*file, array, RowSelection::indices(take), 1024);
      }();
    }
  }
}

}  // namespace
}  // namespace torvo::encoding

namespace torvo::encoding {
namespace {

// Batches that each carry a dictionary of 100 words, written into one page under Int8 keys:
// repeating one dictionary fits (its words are kept once), 200 distinct words do not.
TEST(DictionaryPagesV2, BatchesRepeatingOneDictionaryShareAPage) {
  const DataType type = DataType::dictionary(DataType::int8(), DataType::utf8());
  const Field field("d", type, true);
  struct Case {
    bool same_words;
    bool fits;
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.same_words ? "one dictionary" : "two dictionaries");
    auto schema = arrow::Schema::make({field});
    auto writer = MemoryFileWriter::make(schema, {}, TorvoFileVersion::kV2_0);
    ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
    std::vector<ArrayRef> written;
    Result<void> st;
    for (int b = 0; b < 4 && st.has_value(); ++b) {
      std::string words = "[", keys = "[";
      for (int i = 0; i < 100; ++i) {
        words += fmt::format("{}\"w{}_{}\"", i ? "," : "", c.same_words ? 0 : b % 2, i);
        keys += fmt::format("{}{}", i ? "," : "",
                            i % 7 == 3 ? "null" : std::to_string((i * 37 + b) % 100));
      }
      ArrayRef array = *arrow::DictionaryArray::make(json_array(DataType::int8(), keys + "]"),
                                                     json_array(DataType::utf8(), words + "]"));
      written.push_back(array);
      st = writer->write(arrow::RecordBatch::make_unchecked(schema, {array}, array->length()));
    }
    if (st.has_value()) {
      auto file = writer->finish();
      if (!file.has_value()) st = fail(std::move(file).error());
      if (file.has_value() && c.fits) {
        ASSERT_EQ(file->columns[0].pages.size(), 1u);
        expect_rows(*file, *arrow::compute::concat(written), RowSelection::ranges({{0, 400}}),
                    1024);
      }
    }
    if (c.fits) {
      EXPECT_TRUE(st.has_value()) << st.error().to_string();
    } else {
      EXPECT_TORVO_ERROR(st, TorvoErrorKind::kInvalidInput, "does not fit keys of type Int8");
    }
  }
}

}  // namespace
}  // namespace torvo::encoding
