// Document input of a full-text build: text passes through, lists become one document per
// element with their row's id, binary JSON becomes JSON text; the refused column types.
#include "torvo/index/inverted/document_input.h"

#include <gtest/gtest.h>

#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "platform/jsonb/jsonb.h"
#include "platform/query/exec/stream.h"

namespace torvo::index {
namespace {

arrow::Field rowid_field() { return arrow::Field("_rowid", arrow::DataType::uint64(), false); }

// Parallel vectors: ids[i] is the row of texts[i]. A nullopt text is a null document, which is
// distinct from an empty string.
struct Rows {
  std::vector<std::optional<std::string>> texts;
  std::vector<uint64_t> ids;
};

// The builder type picks the array type, so one list of values can become Utf8, LargeUtf8 or
// LargeBinary. A nullopt becomes a null slot.
template <class B>
arrow::ArrayRef column_of(const std::vector<std::optional<std::string>>& values) {
  B b;
  for (const auto& v : values) {
    if (v) {
      b.append(*v);
    } else {
      b.append_null();
    }
  }
  return *b.finish();
}

arrow::ArrayRef ids_of(std::vector<uint64_t> ids) { return arrow::UInt64Array::from_values(ids); }

// Every batch of the prepared stream as (text or null, row id) pairs.
Rows drain(BatchStream& s) {
  Rows out;
  while (true) {
    auto item = s.next();
    EXPECT_TRUE(item.has_value()) << item.error().message();
    // EXPECT_TRUE records a failure but does not stop the function, so an error has to end the
    // loop here as well as the normal end of the stream.
    if (!item || !*item) break;
    const auto& b = **item;
    // The document column is taken by position and `_rowid` by name, so a test's schema must put
    // its document column first.
    const auto& col = *b.column(0);
    const auto* rows = b.column(*b.schema()->index_of("_rowid"))->try_as<arrow::UInt64Array>();
    for (int64_t i = 0; i < b.num_rows(); ++i) {
      std::optional<std::string_view> v;
      // Tries both string widths, as list input keeps its element type while JSON comes out as
      // LargeUtf8. The views are copied into strings below because the batch goes away with this
      // iteration.
      if (const auto* u = col.try_as<arrow::StringArray>()) v = u->get(i);
      if (const auto* l = col.try_as<arrow::LargeStringArray>()) v = l->get(i);
      out.texts.push_back(v ? std::optional<std::string>(std::string(*v)) : std::nullopt);
      out.ids.push_back(rows->value(i));
    }
  }
  return out;
}

// Lists [["a b", "c"], [], null, ["d", null]] for rows 10-13, the child values preceded by one
// element no list covers (an offset start other than 0); the null list covers one element or
// none.
template <class L>
arrow::RecordBatch list_batch(arrow::DataType item, arrow::DataType list_type, bool null_covers) {
  using Offset = typename L::offset_type;
  std::vector<std::optional<std::string>> values = {"skipped", "a b", "c", "d", std::nullopt};
  // Puts "hidden" at child index 3, just before "d", where only the null list's offsets cover it.
  if (null_covers) values.insert(values.begin() + 3, "hidden");
  arrow::ArrayRef child;
  if (item.id() == arrow::TypeId::kUtf8) {
    child = column_of<arrow::StringBuilder>(values);
  } else {
    child = column_of<arrow::LargeStringBuilder>(values);
  }
  // With a covering null, row 10 takes children 1 to 2, row 11 none, null row 12 child 3
  // ("hidden") and row 13 children 4 to 5. Otherwise row 12 spans 3 to 3 and row 13 takes children
  // 3 to 4. The first form makes flatten gather elements one by one; the second lets it slice the
  // child array from offset 1.
  std::vector<Offset> offsets =
      null_covers ? std::vector<Offset>{1, 3, 3, 4, 6} : std::vector<Offset>{1, 3, 3, 3, 5};
  auto lists = *L::make(arrow::Field("item", item, true), arrow::Buffer::from_vector(offsets),
                        child, arrow::NullBuffer::from_bools({true, true, false, true}));
  auto schema = arrow::Schema::make({arrow::Field("tags", list_type, true), rowid_field()});
  return *arrow::RecordBatch::make(schema, {lists, ids_of({10, 11, 12, 13})});
}

TEST(DocumentInput, ListsBecomeOneDocumentPerElementWithTheirRowId) {
  // The eight combinations reach both list widths in flatten, both string widths in gather, and
  // the slicing path beside the gathering one.
  for (bool large_list : {false, true}) {
    for (auto item : {arrow::DataType::utf8(), arrow::DataType::large_utf8()}) {
      for (bool null_covers : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "large list " << large_list << " item "
                                          << item.to_string() << " null covers " << null_covers);
        auto batch = large_list ? list_batch<arrow::LargeListArray>(
                                      item, arrow::DataType::large_list(item), null_covers)
                                : list_batch<arrow::ListArray>(item, arrow::DataType::list(item),
                                                               null_covers);
        // A batch without rows takes flatten's own branch for zero lists and must come out as an
        // empty batch, not as an error.
        auto empty = batch.slice(0, 0);
        auto input = query::exec::MemoryStream::make(batch.schema(),
                                                     std::vector<arrow::RecordBatch>{batch, empty});
        auto prepared = prepare_document_stream(*input, "tags");
        ASSERT_TRUE(prepared) << prepared.error().to_string();
        // This reference stays valid after the temporary schema pointer is gone, because the
        // prepared stream holds the same schema.
        const auto& fields = (*prepared)->schema()->fields();
        ASSERT_EQ(fields.size(), 2u);
        EXPECT_EQ(fields[0].name(), "tags");
        EXPECT_EQ(fields[0].type(), item);
        EXPECT_EQ(fields[1].name(), "_rowid");
        auto rows = drain(**prepared);
        // The empty list and the null list yield no document, so rows 11 and 12 are absent. A null
        // element inside a list is still a document: it stays null and carries row id 13. Neither
        // "skipped" nor "hidden" may appear.
        const std::vector<std::optional<std::string>> texts = {"a b", "c", "d", std::nullopt};
        EXPECT_EQ(rows.texts, texts);
        EXPECT_EQ(rows.ids, (std::vector<uint64_t>{10, 10, 13, 13}));
      }
    }
  }
}

TEST(DocumentInput, JsonBecomesItsTextAndNullsStayNull) {
  // Written with "b" before "a" and with spaces, while the text expected below has sorted keys and
  // no spaces: it is produced from the binary form, not kept from the source.
  auto bytes = *jsonb::encode_json_text(R"({"b": {"x": "Hello"}, "a": [1, true]})");
  std::vector<std::optional<std::string>> stored = {std::string(bytes.begin(), bytes.end()),
                                                    std::nullopt};
  // The extension name is what makes document_kind treat a LargeBinary column as JSON; without it
  // the column is refused.
  arrow::Field field("doc", arrow::DataType::large_binary(), true,
                     {{"ARROW:extension:name", "torvo.json"}});
  auto schema = arrow::Schema::make({field, rowid_field()});
  auto batch = *arrow::RecordBatch::make(
      schema,
      {column_of<arrow::BaseBinaryBuilder<arrow::LargeBinaryType>>(stored), ids_of({4, 5})});
  auto input = query::exec::MemoryStream::make(schema, std::vector<arrow::RecordBatch>{batch});
  auto prepared = prepare_document_stream(*input, "doc");
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  // The declared type is already LargeUtf8 before a batch is read, and must match the batches that
  // follow.
  EXPECT_EQ((*prepared)->schema()->fields()[0].type(), arrow::DataType::large_utf8());
  auto rows = drain(**prepared);
  ASSERT_EQ(rows.texts.size(), 2u);
  EXPECT_EQ(rows.texts[0], R"({"a":[1,true],"b":{"x":"Hello"}})");
  // A null keeps its place, so the text column stays aligned with the `_rowid` column, which is
  // passed on unchanged.
  EXPECT_EQ(rows.texts[1], std::nullopt);
  EXPECT_EQ(rows.ids, (std::vector<uint64_t>{4, 5}));
}

TEST(DocumentInput, TextPassesThroughAndOtherTypesAreRefused) {
  {
    auto schema =
        arrow::Schema::make({arrow::Field("body", arrow::DataType::utf8(), true), rowid_field()});
    auto batch = *arrow::RecordBatch::make(
        schema, {column_of<arrow::StringBuilder>({"x", std::nullopt}), ids_of({1, 2})});
    auto input = query::exec::MemoryStream::make(schema, std::vector<arrow::RecordBatch>{batch});
    auto prepared = prepare_document_stream(*input, "body");
    ASSERT_TRUE(prepared);
    auto rows = drain(**prepared);
    EXPECT_EQ(rows.texts, (std::vector<std::optional<std::string>>{"x", std::nullopt}));
  }
  // `field` is the column in the schema, `asked` the name requested, and `message` a part of the
  // expected error text.
  struct Case {
    arrow::Field field;
    std::string asked;
    std::string message;
  };
  // Binary without the marker and binary with another extension name get the same message. View
  // types and a list of integers fall through to the general one; for the list only its beginning
  // is compared. The last case asks for "Doc" where the column is "doc", as names match by exact
  // case.
  const std::vector<Case> cases = {
      {arrow::Field("doc", arrow::DataType::large_binary(), true), "doc", "column doc is not json"},
      {arrow::Field("doc", arrow::DataType::large_binary(), true,
                    {{"ARROW:extension:name", "arrow.json"}}),
       "doc", "column doc is not json"},
      {arrow::Field("doc", arrow::DataType::utf8_view(), true), "doc",
       "column doc has type Utf8View, is not utf8, large utf8 type/list, or large binary"},
      {arrow::Field("doc", arrow::DataType::binary_view(), true), "doc",
       "column doc has type BinaryView, is not utf8, large utf8 type/list, or large binary"},
      {arrow::Field("doc", arrow::DataType::list(arrow::DataType::int32()), true), "doc",
       "column doc has type List("},
      {arrow::Field("doc", arrow::DataType::utf8(), true), "Doc", "Expected option to have value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto schema = arrow::Schema::make({c.field, rowid_field()});
    // The stream has no batches, so the refusal has to come from the schema alone, before any data
    // is read.
    auto input = query::exec::MemoryStream::make(schema, std::vector<arrow::RecordBatch>{});
    auto prepared = prepare_document_stream(*input, c.asked);
    ASSERT_FALSE(prepared);
    EXPECT_NE(prepared.error().to_string().find(c.message), std::string::npos)
        << prepared.error().to_string();
    // check_document_column takes a field and no name, so the "Doc" case does not apply to it: its
    // Utf8 field is acceptable. For the others both entry points must give the same message.
    if (c.asked == c.field.name()) {
      auto checked = check_document_column(c.field);
      ASSERT_FALSE(checked);
      EXPECT_NE(checked.error().to_string().find(c.message), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace torvo::index
