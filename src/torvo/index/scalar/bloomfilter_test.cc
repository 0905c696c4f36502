/*
 * Exercises the bloom filter index from its bit blocks up to stored files: building and checking a
 * filter, parsing the settings that size it, cutting rows into zones, then training, saving,
 * loading, searching and updating an index. Most index tests take the same path: `zone_stream`
 * turns values and row addresses into batches, `train_bloom_filter_index` writes a file into an
 * in-memory store, `BloomFilterIndex::load` reads it back and `search` answers from it. Tests of
 * damaged files first train a good one with that path, then write altered columns or metadata
 * under the same file name and load again. The zone map index is covered where it shares the zone
 * trainer or the text form of a zone's bound.
 */
#include "torvo/index/scalar/bloomfilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>

#include "platform/query/logical/coercion.h"
#include "torvo/index/scalar/zonemap.h"
#include "torvo/index/settings.h"
#include "torvo/index/training_data.h"

namespace torvo::index {
namespace {

using query::ScalarValue;

// Pins the filter's size for given inputs, the inputs it refuses, and its byte form. The sizes in
// the table are powers of two, from one 32-byte block for zero items up to 2^27 bytes when the
// probability is zero. For 8192 items, moving from 0.01 to 0.00057 doubles the filter from 16384
// to 32768 bytes.
TEST(SbbfTest, SizesAndByteForm) {
  struct Case {
    uint64_t items;
    double probability;
    size_t bytes;
  };
  for (const Case& c : std::vector<Case>{
           {0, 0.5, 32}, {8192, 0.00057, 32768}, {8192, 0.01, 16384}, {8192, 0.0, 134217728}}) {
    auto f = Sbbf::with_items_and_probability(c.items, c.probability);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->to_bytes().size(), c.bytes) << c.items << " " << c.probability;
  }
  // Zero was accepted above, so the accepted range includes 0 and excludes 1. NaN compares false
  // with everything, so a range check has to be written so that NaN fails it too.
  for (double bad : {1.0, -0.1, std::nan("")}) {
    auto f = Sbbf::with_items_and_probability(10, bad);
    ASSERT_FALSE(f.has_value());
    EXPECT_NE(f.error().to_string().find("Failed to build SBBF: InvalidFpp { fpp: "),
              std::string::npos);
  }
  // The rejected probability in its shortest digits, written out with a fractional part.
  for (const auto& [bad, text] : std::vector<std::pair<double, std::string>>{
           {1.0, "1.0"}, {1.5, "1.5"}, {-0.1, "-0.1"}, {1e20, "100000000000000000000.0"},
           {-1e-7, "-0.0000001"}, {-1.25e-5, "-0.0000125"}, {12345.5, "12345.5"}, {std::nan(""), "NaN"},
           {std::numeric_limits<double>::infinity(), "inf"}}) {
    // `error()` is read without a check because each probability in this table must be refused;
    // one that became valid would break this line's precondition rather than fail an expectation.
    const std::string message = Sbbf::with_items_and_probability(10, bad).error().to_string();
    EXPECT_NE(message.find("InvalidFpp { fpp: " + text + " }"), std::string::npos) << message;
  }
  // The requested exponent is clamped at both ends. 2^0 would be a single byte, and the result is
  // still a whole 32-byte block; 2^40 is cut down to 2^27 bytes.
  EXPECT_EQ(Sbbf::with_log2_bytes(0).to_bytes().size(), 32u);
  EXPECT_EQ(Sbbf::with_log2_bytes(40).to_bytes().size(), size_t{1} << 27);
  // The lengths sit just under one block, just over it, and at a multiple of 8 that is not a
  // multiple of 32.
  for (size_t n : {31, 33, 40}) {
    std::vector<uint8_t> bytes(n);
    auto f = Sbbf::from_bytes(bytes);
    ASSERT_FALSE(f.has_value());
    EXPECT_NE(f.error().to_string().find("Bitset length must be a multiple of 32, got " +
                                         std::to_string(n)),
              std::string::npos);
  }

  // 2^10 bytes give 8192 bits for 100 hashes, a sparse filter. The fixed seed makes the hashes,
  // and so the count of false positives below, the same on each run.
  auto f = Sbbf::with_log2_bytes(10);
  std::mt19937_64 rng(1);
  std::vector<uint64_t> inserted;
  for (int i = 0; i < 100; ++i) inserted.push_back(rng());
  for (uint64_t h : inserted) {
    // A fresh empty filter is asked, not `f`: the hashes already in `f` could make it answer yes
    // for `h` by chance, while an empty filter must answer no.
    EXPECT_FALSE(Sbbf::with_log2_bytes(10).check_hash(h));
    f.insert_hash(h);
  }
  for (uint64_t h : inserted) EXPECT_TRUE(f.check_hash(h));
  // The byte form has to carry the whole state, since a stored index gets its filters back through
  // `from_bytes`.
  auto back = Sbbf::from_bytes(f.to_bytes());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, f);
  // The generator carries on from where the inserted hashes ended, so these are new values. Fewer
  // than 100 hits in 10000 keeps the rate under 1 percent; a filter that answered yes to
  // everything would pass the membership checks above but fail here.
  int false_positives = 0;
  for (int i = 0; i < 10000; ++i) false_positives += f.check_hash(rng()) ? 1 : 0;
  EXPECT_LT(false_positives, 100);
}

// A null pointer stands for an unset variable and yields the built-in default. The probability
// setting accepts both ends of its range, 0 and 1, although the filter constructor itself refuses
// 1.0.
TEST(SettingsTest, BloomFilterDefaults) {
  EXPECT_EQ(*parse_probability_setting(nullptr), 0.00057);
  EXPECT_EQ(*parse_probability_setting("0"), 0.0);
  EXPECT_EQ(*parse_probability_setting("1"), 1.0);
  // "1.5" is a well-formed number, so it gets the range message, which repeats the value; the
  // texts in the loop below are not numbers at all and get the parse message.
  EXPECT_EQ(parse_probability_setting("1.5").error().to_string().find(
                "TORVO_BLOOMFILTER_DEFAULT_PROBABILITY must be between 0 and 1, got 1.5") !=
                std::string::npos,
            true);
  // A leading blank is refused, so the parser does not trim its input.
  for (const char* bad : {"x", " 0.1", ""}) {
    EXPECT_NE(parse_probability_setting(bad).error().to_string().find(
                  "failed to parse TORVO_BLOOMFILTER_DEFAULT_PROBABILITY"),
              std::string::npos);
  }
  EXPECT_EQ(*parse_items_setting(nullptr), 8192u);
  EXPECT_EQ(*parse_items_setting("+100"), 100u);
  // Not UTF-8 text: as if unset.
  EXPECT_EQ(*parse_items_setting("\xc0\x80"), 8192u);
  // The bytes before \xff would read as 0.5, yet the whole text is dropped and the default
  // returned: the encoding is judged before the number, and a bad encoding is not an error.
  EXPECT_EQ(*parse_probability_setting("0.5\xff"), 0.00057);
  EXPECT_EQ(*parse_items_setting("0"), 0u);
  // The last text is 2^64, one more than the type can hold. It must be refused, not wrapped to 0,
  // which is itself an accepted setting.
  for (const char* bad : {"-1", "", "18446744073709551616"}) {
    EXPECT_NE(parse_items_setting(bad).error().to_string().find(
                  "failed to parse Torvo_BLOOMFILTER_DEFAULT_NUMBER_OF_ITEMS"),
              std::string::npos);
  }
}

// A default that failed to parse is read again at its next use; once read it is kept.
TEST(SettingsTest, DefaultsRetryAFailureAndKeepASuccess) {
  // Counts the calls of the reader, so the test can tell a kept value from one that was read
  // again.
  int reads = 0;
  // The first read fails and read number n gives 10 * n, so the value shows which read it came
  // from.
  SettingOnce<uint64_t> setting([&]() -> Result<uint64_t> {
    if (++reads == 1) return std::unexpected(TorvoError::invalid_input("not yet"));
    return uint64_t{10} * static_cast<uint64_t>(reads);
  });
  EXPECT_FALSE(setting.get().has_value());
  // The failure was not kept, so this second read runs and gives 10 * 2 = 20. The next call must
  // give 20 again; a third read would have given 30.
  EXPECT_EQ(setting.get(), 20u);
  EXPECT_EQ(setting.get(), 20u);
  EXPECT_EQ(reads, 2);
}

// The message of an invalid-input error: its text between the kind's prefix and the location.
std::string input_message(const TorvoError& e) {
  // Lets the tests compare a whole message exactly while ignoring the source location at its end,
  // which shifts whenever the code that raises the error is edited.
  const std::string text = e.to_string();
  const std::string prefix = "Invalid user input: ";
  // An error of another kind comes back whole, prefix included, so the caller's comparison fails
  // and shows what was really raised.
  if (!text.starts_with(prefix)) return text;
  // The search runs from the end because the message can hold ", " itself, as in "must be between
  // 0 and 1, got inf". The last one separates the location; without a location such a message
  // would be cut short at "and 1".
  const auto end = text.rfind(", ");
  return text.substr(prefix.size(), end == std::string::npos ? std::string::npos
                                                              : end - prefix.size());
}

// Fixes the number syntax the settings accept: one optional sign, decimal digits and an exponent,
// with no blanks and no hexadecimal form. It compares full messages, where the test above looks
// for a fragment.
TEST(SettingsTest, SignsAndRefusalTexts) {
  // An empty `value` marks a text that must be refused.
  const struct {
    const char* text;
    std::optional<double> value;
  } kProbabilities[] = {
      {"+0.25", 0.25}, {"0.25", 0.25}, {"-0", -0.0},    {"+1e-3", 0.001},
      {"1E-1", 0.1},   {"+", {}},      {"-", {}},       {"+-0.1", {}},
      {"++0.1", {}},   {"0.1 ", {}},   {"0x1p-2", {}},
  };
  for (const auto& c : kProbabilities) {
    auto got = parse_probability_setting(c.text);
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().to_string();
      // For "-0" this comparison holds with either zero, since 0.0 == -0.0, so the sign of the
      // result is not tested.
      EXPECT_EQ(*got, *c.value) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(input_message(got.error()), "failed to parse TORVO_BLOOMFILTER_DEFAULT_PROBABILITY")
          << c.text;
    }
  }
  EXPECT_EQ(input_message(parse_probability_setting("").error()),
            "failed to parse TORVO_BLOOMFILTER_DEFAULT_PROBABILITY");
  // Infinity and NaN parse, and then fail the range check.
  EXPECT_EQ(input_message(parse_probability_setting("inf").error()),
            "TORVO_BLOOMFILTER_DEFAULT_PROBABILITY must be between 0 and 1, got inf");
  // Too large an exponent is not a parse error: 1e400 becomes infinity and fails the range check.
  // On the other side 1e-400 becomes 0, which lies in the range and is accepted.
  EXPECT_EQ(input_message(parse_probability_setting("1e400").error()),
            "TORVO_BLOOMFILTER_DEFAULT_PROBABILITY must be between 0 and 1, got inf");
  EXPECT_EQ(*parse_probability_setting("1e-400"), 0.0);

  // Refused by the variable's name alone, whatever the parser found wrong.
  for (const char* text : {"", "+", "-1", "+-1", " 1", "18446744073709551616"}) {
    auto got = parse_items_setting(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(input_message(got.error()),
              "failed to parse Torvo_BLOOMFILTER_DEFAULT_NUMBER_OF_ITEMS")
        << text;
  }
  // 2^64 - 1 is the largest value that fits, next to the refused 2^64 in the list above.
  EXPECT_EQ(*parse_items_setting("18446744073709551615"), UINT64_MAX);
}

// Batches of (value, _rowaddr).
std::unique_ptr<BatchStream> zone_stream(const arrow::ArrayRef& values,
                                         const std::shared_ptr<const arrow::UInt64Array>& addrs,
                                         int64_t batch_rows) {
  // The index code looks its input up by these names, so the tests that build a stream by hand
  // repeat the same schema. Values may be null, addresses may not.
  auto schema = arrow::Schema::make({arrow::Field("value", values->type(), true),
                                     arrow::Field("_rowaddr", arrow::DataType::uint64(), false)});
  std::vector<arrow::RecordBatch> batches;
  // Cuts both arrays at the same places, so a value stays beside its address. The last batch takes
  // what is left: 5000 rows at 333 per batch give 15 full batches and one of 5. Empty arrays give
  // a stream without batches.
  for (int64_t s = 0; s < values->length(); s += batch_rows) {
    const int64_t n = std::min(batch_rows, values->length() - s);
    batches.push_back(*arrow::RecordBatch::make(schema, {values->slice(s, n), addrs->slice(s, n)}));
  }
  return query::exec::MemoryStream::make(schema, batches);
}

// Ignores the values and returns the bound it was handed, so the trainer's output is the plain
// list of zones and can be compared with literals.
struct Collect final : ZoneProcessor<ZoneBound> {
  Result<void> reset() override { return {}; }
  Result<void> process_chunk(const arrow::ArrayRef&) override { return {}; }
  Result<ZoneBound> finish_zone(const ZoneBound& b) override { return b; }
};

// Zones are cut at the capacity and at a change of fragment, whatever the size of the incoming
// batches: the same three zones come out for batches of 7, 1000 and 20000 rows, so a zone can
// gather rows from many input batches.
TEST(ZoneTrainerTest, ZonesNeverSpanFragmentsOrBatches) {
  std::vector<uint64_t> addrs;
  for (uint32_t i = 0; i < 10000; ++i) addrs.push_back(make_row_addr(2, i));
  // Fragment 3 has gaps: its five rows sit at offsets 10, 12, 14, 16 and 18.
  for (uint32_t i = 0; i < 5; ++i) addrs.push_back(make_row_addr(3, 10 + i * 2));
  // The zone borders depend on the addresses alone, so nulls do for the values.
  auto values = arrow::new_null_array(arrow::DataType::int32(), static_cast<int64_t>(addrs.size()));
  auto addr_array = arrow::UInt64Array::from_values(addrs);
  for (int64_t batch_rows : {7, 1000, 20000}) {
    Collect processor;
    auto trainer = ZoneTrainer<ZoneBound>::make(processor, 8192);
    ASSERT_TRUE(trainer.has_value());
    auto stream = zone_stream(values, addr_array, batch_rows);
    auto zones = trainer->train(*stream);
    ASSERT_TRUE(zones.has_value());
    // Fragment 2 gives a full zone of 8192 and a rest of 10000 - 8192 = 1808. The length counts
    // offsets, not rows: the five rows of fragment 3 run from 10 to 18, so their zone has length
    // 18 - 10 + 1 = 9.
    EXPECT_EQ(*zones, (std::vector<ZoneBound>{{2, 0, 8192}, {2, 8192, 1808}, {3, 10, 9}}))
        << batch_rows;
  }
  Collect processor;
  // A capacity of zero could never fill or close a zone, so it is refused when the trainer is
  // made, before any input is read.
  auto zero = ZoneTrainer<ZoneBound>::make(processor, 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_NE(zero.error().to_string().find("zone capacity must be greater than zero"),
            std::string::npos);
}

// A training stream that fails hands its own error to the caller, kind and text, whichever
// zone-based trainer reads it.
TEST(ZoneTrainerTest, FailedInputKeepsItsError) {
  auto schema = arrow::Schema::make({arrow::Field("value", arrow::DataType::int32(), true),
                                     arrow::Field("_rowaddr", arrow::DataType::uint64(), false)});
  auto good = *arrow::RecordBatch::make(
      schema, {arrow::Int32Array::from({1, 2}),
               arrow::UInt64Array::from_values(std::vector<uint64_t>{0, 1})});
  // Builds a new stream for each trainer, since reading one uses it up. The good batch comes
  // first, so the failure arrives while a zone is already open: it has two rows of the four that
  // the trainers below allow.
  auto failing = [&] {
    std::vector<query::Result<arrow::RecordBatch>> items;
    items.emplace_back(good);
    // The index's own error travels through the query layer wrapped as an external one. The
    // trainers have to unwrap it; passing on the wrapper would lose the kNotFound kind checked
    // below.
    items.emplace_back(std::unexpected(
        query::QueryError::external(TorvoError::not_found("fragment 3 is gone"))));
    return std::make_unique<query::exec::MemoryStream>(schema, std::move(items));
  };
  auto os = io::ObjectStore::memory();
  auto store = *TorvoIndexStore::make(os, "zones", TorvoCache::disabled());
  Collect processor;
  // Each entry reduces its trainer to a plain success or failure, so one loop can check them all.
  // In the `*failing()` calls the temporary stream lives until the end of the full expression,
  // which is long enough for the training call to finish.
  const std::vector<std::pair<std::string, std::function<Result<void>()>>> trainers = {
      {"trainer",
       [&]() -> Result<void> {
         auto stream = failing();
         TRY_ASSIGN(auto trainer, ZoneTrainer<ZoneBound>::make(processor, 4));
         TRY(trainer.train(*stream));
         return {};
       }},
      {"zone map", [&] { return train_zone_map_index(*failing(), *store, 4); }},
      {"bloom filter", [&] { return train_bloom_filter_index(*failing(), *store, 4, 0.01); }},
  };
  for (const auto& [name, train] : trainers) {
    auto r = train();
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().kind(), TorvoErrorKind::kNotFound) << name << ": " << r.error().to_string();
    EXPECT_NE(r.error().to_string().find("fragment 3 is gone"), std::string::npos) << name;
  }
}

// Every row a filter selects lies in the index's candidates: no false negatives, over types,
// nulls and several fragments; after an update too.
TEST(BloomFilterIndexTest, CandidatesCoverEveryMatchingRow) {
  // A fixed seed gives the same rows in each run, so a failure can be repeated.
  std::mt19937_64 rng(9);
  auto os = io::ObjectStore::memory();
  for (auto type :
       {arrow::DataType::int64(), arrow::DataType::utf8(), arrow::DataType::float64()}) {
    SCOPED_TRACE(type.to_string());
    const size_t n = 5000;
    std::vector<uint64_t> addrs;
    std::vector<std::optional<int64_t>> ints;
    std::vector<std::string> text_store;
    for (size_t i = 0; i < n; ++i) {
      // Rows go round four fragments, so consecutive rows belong to different fragments: row 0 is
      // offset 0 of fragment 0, row 5 is offset 1 of fragment 1. Each fragment ends up with 1250
      // rows.
      addrs.push_back(make_row_addr(static_cast<uint32_t>(i % 4), static_cast<uint32_t>(i / 4)));
      // About one row in 13 is null; the others hold 0 to 2999. The values 5000, 7000 and 123456
      // used further down are therefore absent from the column.
      ints.push_back(rng() % 13 == 0 ? std::nullopt : std::optional<int64_t>(rng() % 3000));
    }
    arrow::ArrayRef values;
    // Maps one integer to a value of the column's type, so rows and queries are built alike.
    // Dividing by 8 is exact in binary, so distinct integers stay distinct floats and equality can
    // be trusted to match row for row.
    auto scalar = [&](int64_t v) {
      if (type.id() == arrow::TypeId::kInt64) return ScalarValue::int64(v);
      if (type.id() == arrow::TypeId::kFloat64)
        return ScalarValue::float64(static_cast<double>(v) / 8);
      return ScalarValue::utf8("v" + std::to_string(v));
    };
    std::vector<ScalarValue> scalars;
    // A null needs the column's type as well, so that all scalars can go into one array.
    for (const auto& v : ints) scalars.push_back(v ? scalar(*v) : *ScalarValue::null_of(type));
    values = *ScalarValue::to_array_of(scalars);
    auto addr_array = arrow::UInt64Array::from_values(addrs);
    // Addresses arrive shuffled: training puts them in order itself.
    auto store = *TorvoIndexStore::make(os, "bloom/" + type.to_string(), TorvoCache::disabled());
    auto stream = zone_stream(values, addr_array, 333);
    ASSERT_TRUE(train_bloom_filter_index(*stream, *store, 256, 0.01).has_value());
    auto index = BloomFilterIndex::load(store);
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    // With zones of 256 rows, the 1250 rows of a fragment need five, so the four fragments need
    // 20. A much smaller count would mean that zones had merged across fragments.
    EXPECT_GT((*index)->zones().size(), 16u);

    // Compares a search with a plain scan over all rows. A failed ASSERT inside a lambda leaves
    // only the lambda, so the later queries are still checked.
    auto check = [&](const BloomFilterQuery& q) {
      auto got = (*index)->search(q, nullptr);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      // A bloom filter can say "maybe" for a value it lacks, so the answer is an upper bound and
      // the caller has to check the rows again.
      EXPECT_EQ(got->kind, SearchResult::Kind::kAtMost);
      EXPECT_TRUE(got->rows.nulls.inner.empty());
      // Collects the values the query looks for. For an IsNull query the list stays empty and
      // `nulls` decides the match instead.
      std::vector<ScalarValue> wanted;
      bool nulls = std::holds_alternative<BloomFilterQuery::IsNull>(q.variant());
      if (auto* e = std::get_if<BloomFilterQuery::Equals>(&q.variant())) wanted = {e->value};
      if (auto* in = std::get_if<BloomFilterQuery::IsIn>(&q.variant())) wanted = in->values;
      uint64_t matching = 0;
      for (size_t i = 0; i < n; ++i) {
        bool match = nulls ? !ints[i].has_value() : false;
        // The test of `ints[i]` keeps null rows out of value matches: a null does not equal any
        // value searched for, even if two null scalars were to compare equal.
        for (const auto& w : wanted) match = match || (ints[i] && scalars[i] == w);
        if (match) {
          ++matching;
          EXPECT_TRUE(got->rows.selected.contains(addrs[i])) << q.debug_string() << " row " << i;
        }
      }
      // Candidates stay a small share of the rows when few match.
      if (matching < 10) {
        // A value occurs in one or two rows on average, so few zones should be returned; the limit
        // of 1250 rows is less than five full zones. Without this, an index that returned all rows
        // would pass. If the set cannot tell its size, 0 is used and the check passes.
        EXPECT_LT(got->rows.selected.len().value_or(0), n / 4) << q.debug_string();
      }
    };
    // 5000 is not in the column, so for it no row has to be found and the size limit does the
    // testing.
    for (int64_t v : {0, 5, 17, 2999, 5000})
      check(BloomFilterQuery(BloomFilterQuery::Variant(BloomFilterQuery::Equals{scalar(v)})));
    check(BloomFilterQuery(BloomFilterQuery::Variant(BloomFilterQuery::IsNull{})));
    check(BloomFilterQuery(
        BloomFilterQuery::Variant(BloomFilterQuery::IsIn{{scalar(1), scalar(2), scalar(7000)}})));
    // An empty list matches nothing, and the index must answer with no rows at all, not with all
    // candidates.
    auto empty = (*index)->search(
        BloomFilterQuery(BloomFilterQuery::Variant(BloomFilterQuery::IsIn{})), nullptr);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->rows.selected.inner.empty());

    // New rows of another fragment.
    std::vector<ScalarValue> extra = {scalar(123456), scalar(1)};
    auto extra_addrs = arrow::UInt64Array::from_values(
        std::vector<uint64_t>{make_row_addr(9, 0), make_row_addr(9, 1)});
    // The update writes to a store of its own, leaving the file of the first index as it was.
    auto updated_store =
        *TorvoIndexStore::make(os, "bloom2/" + type.to_string(), TorvoCache::disabled());
    auto more = zone_stream(*ScalarValue::to_array_of(extra), extra_addrs, 10);
    ASSERT_TRUE((*index)->update(*more, *updated_store).has_value());
    auto updated = BloomFilterIndex::load(updated_store);
    ASSERT_TRUE(updated.has_value());
    auto got = (*updated)->search(
        BloomFilterQuery(BloomFilterQuery::Variant(BloomFilterQuery::Equals{scalar(123456)})),
        nullptr);
    ASSERT_TRUE(got.has_value());
    // The old zones cannot hold this address, so finding it shows that a zone for the new rows was
    // written and loaded again.
    EXPECT_TRUE(got->rows.selected.contains(make_row_addr(9, 0)));
    // Remapping is refused by this index, even for an empty mapping.
    EXPECT_FALSE((*updated)->remap({}, *updated_store).has_value());
  }
}

// 0.0 = -0.0, though the two hash apart: a search for either zero finds the rows of both, as
// Float64 and as Float32, by value and in a list.
TEST(BloomFilterIndexTest, BothZerosFindTheRowsOfEither) {
  auto os = io::ObjectStore::memory();
  for (auto type : {arrow::DataType::float64(), arrow::DataType::float32()}) {
    SCOPED_TRACE(type.to_string());
    // Both column types start from the same double, so Float32 and Float64 run through one set of
    // cases.
    auto scalar = [&](double v) {
      return *query::cast_scalar(ScalarValue::float64(v), type, false);
    };
    // One fragment per value, so that each value has a zone of its own.
    const std::vector<double> held = {0.0, -0.0, 1.5};
    std::vector<ScalarValue> scalars;
    std::vector<uint64_t> addrs;
    for (size_t f = 0; f < held.size(); ++f) {
      for (uint32_t r = 0; r < 4; ++r) {
        scalars.push_back(scalar(held[f]));
        addrs.push_back(make_row_addr(static_cast<uint32_t>(f), r));
      }
    }
    auto store = *TorvoIndexStore::make(os, "zeros/" + type.to_string(), TorvoCache::disabled());
    auto stream =
        zone_stream(*ScalarValue::to_array_of(scalars), arrow::UInt64Array::from_values(addrs), 4);
    ASSERT_TRUE(train_bloom_filter_index(*stream, *store, 64, 0.001).has_value());
    auto index = BloomFilterIndex::load(store);
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    // The list query puts a value that is not held before the zero, so the zero has to be handled
    // in any position, not just as the first or sole entry.
    for (double zero : {0.0, -0.0}) {
      for (const auto& q :
           {BloomFilterQuery(BloomFilterQuery::Variant(BloomFilterQuery::Equals{scalar(zero)})),
            BloomFilterQuery(BloomFilterQuery::Variant(
                BloomFilterQuery::IsIn{{scalar(7.0), scalar(zero)}}))}) {
        auto got = (*index)->search(q, nullptr);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        // Fragments 0 and 1 hold the two zeros. One row per fragment is enough, because a filter
        // answers for its whole zone.
        for (uint32_t f : {0u, 1u}) {
          EXPECT_TRUE(got->rows.selected.contains(make_row_addr(f, 0)))
              << q.debug_string() << " fragment " << f;
        }
      }
    }
  }
}

// The probability is stored as the shortest decimal that reads back to it, never with an
// exponent, and a whole number without a fraction.
TEST(BloomFilterIndexTest, StoresItsProbabilityAsPlainDecimalText) {
  // The smaller values are ones that common number formatting would print with an exponent, such
  // as 1e-05 or 1.25e-07; the stored text must spell out the zeros.
  const struct {
    double probability;
    const char* text;
  } cases[] = {{0.00057, "0.00057"}, {0.5, "0.5"}, {0.00001, "0.00001"}, {0, "0"},
               {1.25e-7, "0.000000125"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto store = *TorvoIndexStore::make(io::ObjectStore::memory(), "p", TorvoCache::disabled());
    // No zones are passed: the parameters live in the file's metadata, so an index without a
    // single filter still stores them and loads again.
    ASSERT_TRUE(write_bloom_filter_index({}, 16, c.probability, *store).has_value());
    auto reader = *store->open_index_file(std::string(kBloomFilterFile));
    const auto& metadata = reader->schema()->metadata();
    auto it = metadata.find("bloomfilter_probability");
    ASSERT_NE(it, metadata.end());
    EXPECT_EQ(it->second, c.text);
    EXPECT_EQ(metadata.find("bloomfilter_item")->second, "16");
    auto index = BloomFilterIndex::load(store);
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    EXPECT_EQ((*index)->parameters()->index_type, "bloomfilter");
  }
}

// Statistics name the kind and count its zones' filters, members in name order.
TEST(BloomFilterIndexTest, StatisticsCountTheZonesFilters) {
  auto store = *TorvoIndexStore::make(io::ObjectStore::memory(), "s", TorvoCache::disabled());
  auto ints = arrow::Int64Array::from({1, 2, 3, 4, 5});
  // The upper half of an address is the fragment and the lower 32 bits the offset, so 1 << 32 is
  // the first row of fragment 1.
  auto addrs = arrow::UInt64Array::from_values(std::vector<uint64_t>{0, 1, 2, 3, 1ull << 32});
  auto stream = zone_stream(ints, addrs, 10);
  ASSERT_TRUE(train_bloom_filter_index(*stream, *store, 2, 0.5).has_value());
  auto index = *BloomFilterIndex::load(store);
  // Zones of two rows give {1, 2}, {3, 4} and, across the fragment border, {5} alone, hence 3. The
  // text is compared as it stands, so the order of the members matters too.
  EXPECT_EQ(index->statistics().value(),
            R"({"num_blocks":3,"number_of_items":2,"probability":0.5,"type":"BloomFilter"})");
}

// The zone indexes' text forms: every zone with its bound, the build parameters, and the
// queries as a reader of a plan sees them.
TEST(ZoneIndexTextTest, IndexesQueriesAndParsersPrintTheirFields) {
  auto ints = arrow::Int64Array::from({1, 2, 3, 4, 5});
  auto addrs = arrow::UInt64Array::from_values(std::vector<uint64_t>{0, 1, 2, 3, 1ull << 32});
  // Both index kinds print a zone's bound in the same form, so one helper builds the expected text
  // for either.
  const auto bound = [](uint64_t f, uint64_t start, uint64_t length) {
    return "ZoneBound { fragment_id: " + std::to_string(f) + ", start: " + std::to_string(start) +
           ", length: " + std::to_string(length) + " }";
  };

  auto bloom_store = *TorvoIndexStore::make(io::ObjectStore::memory(), "b", TorvoCache::disabled());
  auto bloom_stream = zone_stream(ints, addrs, 10);
  ASSERT_TRUE(train_bloom_filter_index(*bloom_stream, *bloom_store, 2, 0.5).has_value());
  auto bloom = *BloomFilterIndex::load(bloom_store);
  // The call goes through the base class, the view held by code that handles indexes of several
  // kinds.
  const std::string text = static_cast<const ScalarIndex&>(*bloom).debug_string();
  // The numbers inside the blocks depend on how the values hash, so only the text around them is
  // checked: the start, the bound of the last zone and the closing parameters.
  EXPECT_TRUE(text.starts_with("BloomFilterIndex { zones: [BloomFilterStatistics { bound: " +
                               bound(0, 0, 2) + ", has_null: false, bloom_filter: Sbbf { blocks: "
                                                "[Block(["))
      << text;
  EXPECT_NE(text.find("BloomFilterStatistics { bound: " + bound(1, 0, 1)), std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("])] } }], number_of_items: 2, probability: 0.5 }")) << text;
  // 2^5 = 32 bytes make one block, printed as eight 32-bit words, all zero while nothing has been
  // inserted.
  EXPECT_EQ(Sbbf::with_log2_bytes(5).debug_string(),
            "Sbbf { blocks: [Block([0, 0, 0, 0, 0, 0, 0, 0])] }");

  auto zone_store = *TorvoIndexStore::make(io::ObjectStore::memory(), "z", TorvoCache::disabled());
  // The trailing underscore is needed: a variable named `zone_stream` would hide the function
  // inside its own initializer.
  auto zone_stream_ = zone_stream(ints, addrs, 10);
  ASSERT_TRUE(train_zone_map_index(*zone_stream_, *zone_store, 2).has_value());
  auto zones = *ZoneMapIndex::load(zone_store);
  const auto zone = [&](int min, int max, const std::string& b) {
    return "ZoneMapStatistics { min: Int64(" + std::to_string(min) + "), max: Int64(" +
           std::to_string(max) + "), null_count: 0, nan_count: 0, bound: " + b + " }";
  };
  // A zone map has no hashed content, so its whole text can be compared. The parts for the store
  // and the cache are built from the same objects, as they depend on the store at hand and not on
  // the zones.
  EXPECT_EQ(
      static_cast<const ScalarIndex&>(*zones).debug_string(),
      "ZoneMapIndex { zones: [" + zone(1, 2, bound(0, 0, 2)) + ", " + zone(3, 4, bound(0, 2, 2)) +
          ", " + zone(5, 5, bound(1, 0, 1)) + "], data_type: Int64, rows_per_zone: 2, store: " +
          zone_store->debug_string() + ", fri: None, index_cache: " +
          WeakTorvoCache::from_cache(TorvoCache::disabled().with_key_prefix(zone_store->index_dir()))
              .debug_string() +
          " }");

  struct QueryCase {
    BloomFilterQuery query;
    std::string debug;
    std::string formatted;
  };
  // The two forms differ in detail: the debug text names the type and separates list entries with
  // a comma and a blank, while the column form uses a bare comma and prints strings without
  // quotes.
  const QueryCase queries[] = {
      {BloomFilterQuery(BloomFilterQuery::Equals{ScalarValue::int64(5)}), "Equals(Int64(5))", "x = 5"},
      {BloomFilterQuery(BloomFilterQuery::IsNull{}), "IsNull", "x IS NULL"},
      {BloomFilterQuery(BloomFilterQuery::IsIn{{ScalarValue::int64(1), ScalarValue::int64(2)}}),
       "IsIn([Int64(1), Int64(2)])", "x IN [1,2]"},
      {BloomFilterQuery(BloomFilterQuery::IsIn{{ScalarValue::utf8("a")}}), "IsIn([Utf8(\"a\")])",
       "x IN [a]"},
  };
  for (const auto& q : queries) {
    EXPECT_EQ(q.query.debug_string(), q.debug);
    EXPECT_EQ(q.query.format_for_column("x"), q.formatted);
  }
  EXPECT_EQ(BloomFilterQueryParser("x_idx", true).debug_string(),
            R"(BloomFilterQueryParser { index_name: "x_idx", needs_recheck: true })");
}

// Covers refusals in training, in searching and in loading. The specific reason for an unsupported
// type sits in the error's source, so the source is checked for null before its text is read.
TEST(BloomFilterIndexTest, RefusesWhatItCannotHash) {
  auto os = io::ObjectStore::memory();
  auto store = *TorvoIndexStore::make(os, "b", TorvoCache::disabled());
  auto bools = arrow::BooleanArray::from({true, false});
  auto addrs = arrow::UInt64Array::from_values(std::vector<uint64_t>{0, 1});
  auto stream = zone_stream(bools, addrs, 10);
  auto trained = train_bloom_filter_index(*stream, *store, 16, 0.01);
  ASSERT_FALSE(trained.has_value());
  EXPECT_EQ(trained.error().kind(), TorvoErrorKind::kInvalidInput);
  ASSERT_NE(trained.error().source(), nullptr);
  EXPECT_EQ(trained.error().source()->to_string(),
            "Bloom filter does not support data type: Boolean");

  // Trains into the same store with a supported type, which gives the searches below an index to
  // run against.
  auto ints = arrow::Int64Array::from({1, 2});
  auto ok_stream = zone_stream(ints, addrs, 10);
  ASSERT_TRUE(train_bloom_filter_index(*ok_stream, *store, 16, 0.01).has_value());
  auto index = *BloomFilterIndex::load(store);
  EXPECT_EQ(index->parameters(),
            (ScalarIndexParams{"bloomfilter", "{\"number_of_items\":16,\"probability\":0.01}"}));
  struct BadQuery {
    BloomFilterQuery query;
    std::string message;
  };
  // The second query has a usable value before the bad one: a single unsupported entry fails the
  // whole search instead of being skipped, since skipping it could silently drop rows.
  for (const BadQuery& q : std::vector<BadQuery>{
           {BloomFilterQuery(BloomFilterQuery::Variant(
                BloomFilterQuery::Equals{ScalarValue::boolean(true)})),
            "Unsupported data type in bloom filter query: Boolean(true)"},
           {BloomFilterQuery(BloomFilterQuery::IsIn{{ScalarValue::int64(1),
                                                     ScalarValue::boolean(false)}}),
            "Unsupported data type in bloom filter query: Boolean(false)"},
       }) {
    SCOPED_TRACE(q.message);
    auto bad = index->search(q.query, nullptr);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), TorvoErrorKind::kInvalidInput);
    ASSERT_NE(bad.error().source(), nullptr);
    EXPECT_EQ(bad.error().source()->to_string(), q.message);
  }
  auto zero_stream = zone_stream(ints, addrs, 10);
  EXPECT_FALSE(train_bloom_filter_index(*zero_stream, *store, 0, 0.01).has_value());

  // A stored filter whose bytes are no filter at all.
  auto reader = *store->open_index_file(std::string(kBloomFilterFile));
  // Reads all rows into memory before the file of the same name is written anew below.
  auto rows = *reader->read_range(0, reader->num_rows());
  auto columns = rows.columns();
  // Keeps one entry per zone so the columns stay equally long. 33 bytes is one more than a block,
  // a length `from_bytes` refuses.
  std::vector<std::string> odd(static_cast<size_t>(rows.num_rows()), std::string(33, '\x7f'));
  columns[4] = arrow::BinaryArray::from_values(odd);
  auto writer = *store->new_index_file(std::string(kBloomFilterFile), rows.schema());
  ASSERT_TRUE(
      writer->write_record_batch(*arrow::RecordBatch::make(rows.schema(), columns)).has_value());
  // The original metadata is written back, so the filter bytes are the one thing that differs from
  // a file that loads.
  std::map<std::string, std::string> metadata(reader->schema()->metadata().begin(),
                                              reader->schema()->metadata().end());
  ASSERT_TRUE(writer->finish(metadata).has_value());
  auto undecodable = BloomFilterIndex::load(store);
  ASSERT_FALSE(undecodable.has_value());
  EXPECT_EQ(undecodable.error().kind(), TorvoErrorKind::kInvalidInput);
  const std::string text = undecodable.error().to_string();
  const auto cause = text.find("Bitset length must be a multiple of 32, got 33");
  EXPECT_NE(text.find("Failed to deserialize bloom filter: "), std::string::npos) << text;
  EXPECT_NE(cause, std::string::npos) << text;
  // The general message must come before its cause, so the text reads from what failed to why.
  EXPECT_LT(text.find("Failed to deserialize bloom filter: "), cause) << text;
}

// A time column is hashed at the width its unit has; a unit that does not belong to the type's
// width fails the training with the unit named, and each allowed pairing trains and finds its row.
TEST(BloomFilterIndexTest, TimeColumnsTrainOnlyWithTheUnitsOfTheirWidth) {
  using arrow::TimeUnit;
  struct Case {
    arrow::DataType type;
    const char* refusal;  // empty: trains
  };
  const std::vector<Case> cases = {
      {arrow::DataType::time32(TimeUnit::kSecond), ""},
      {arrow::DataType::time32(TimeUnit::kMillisecond), ""},
      {arrow::DataType::time32(TimeUnit::kMicrosecond), "Unsupported Time32 unit: Microsecond"},
      {arrow::DataType::time32(TimeUnit::kNanosecond), "Unsupported Time32 unit: Nanosecond"},
      {arrow::DataType::time64(TimeUnit::kSecond), "Unsupported Time64 unit: Second"},
      {arrow::DataType::time64(TimeUnit::kMillisecond), "Unsupported Time64 unit: Millisecond"},
      {arrow::DataType::time64(TimeUnit::kMicrosecond), ""},
      {arrow::DataType::time64(TimeUnit::kNanosecond), ""},
  };
  auto os = io::ObjectStore::memory();
  auto addrs = arrow::UInt64Array::from_values(std::vector<uint64_t>{0, 1});
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.type.to_string());
    // Time32 values are held in 32 bits and Time64 in 64, so the scalar has to be made through the
    // matching Arrow type, with the integer narrowed for the smaller one.
    const bool wide = c.type.id() == arrow::TypeId::kTime64;
    auto value = [&](int64_t v) {
      return wide ? ScalarValue::from<arrow::Time64Type>(v, c.type)
                  : ScalarValue::from<arrow::Time32Type>(static_cast<int32_t>(v), c.type);
    };
    const std::vector<ScalarValue> scalars = {value(7), value(9)};
    auto values = ScalarValue::to_array_of(scalars);
    ASSERT_TRUE(values.has_value()) << values.error().to_string();
    // Each case gets its own directory; otherwise the load after a refused training could find the
    // file of an earlier case.
    auto store = *TorvoIndexStore::make(os, "time" + std::to_string(i), TorvoCache::disabled());
    auto stream = zone_stream(*values, addrs, 10);
    auto trained = train_bloom_filter_index(*stream, *store, 16, 0.01);
    if (*c.refusal) {
      ASSERT_FALSE(trained.has_value());
      EXPECT_EQ(trained.error().kind(), TorvoErrorKind::kInvalidInput);
      EXPECT_NE(trained.error().to_string().find(c.refusal), std::string::npos)
          << trained.error().to_string();
      // A refused training must not leave behind a file that loads as an index.
      EXPECT_FALSE(BloomFilterIndex::load(store).has_value());
      continue;
    }
    ASSERT_TRUE(trained.has_value()) << trained.error().to_string();
    auto index = *BloomFilterIndex::load(store);
    auto found = index->search(
        BloomFilterQuery(BloomFilterQuery::Variant(BloomFilterQuery::Equals{value(9)})), nullptr);
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    // Address 1 is the second row, the one that holds 9.
    EXPECT_TRUE(found->rows.selected.contains(1));
  }
}

// The file of a bloom filter over three rows in one zone, trained into `store`.
auto small_trained_file(TorvoIndexStore& store) {
  // Uses EXPECT because ASSERT needs a function that returns void. Three rows fit in one zone of
  // 16, so the file has a single row, which the tests that replace columns rely on.
  auto ints = arrow::Int64Array::from({1, 2, 3});
  auto addrs = arrow::UInt64Array::from_values(std::vector<uint64_t>{0, 1, 2});
  auto stream = zone_stream(ints, addrs, 10);
  EXPECT_TRUE(train_bloom_filter_index(*stream, store, 16, 0.01).has_value());
  return *store.open_index_file(std::string(kBloomFilterFile));
}

// A zone whose rows run past a fragment's 2^32 row offsets is refused at the load, also where
// its start and length would wrap past 2^64 when added; a zone that ends at the last offset loads.
// The filters of one index share a column of at most 2^31 - 1 bytes: the zone whose filter would
// pass it is refused as it is finished, the index's kept filters counted in, so that no build
// holds more filters than it could store.
TEST(BloomFilterIndexTest, TheZoneWhoseFilterPassesTheColumnsBytesIsRefused) {
  // Takes the size from a real filter, so the limits below stay right if the sizing rule changes.
  const uint64_t size = Sbbf::with_items_and_probability(1000, 0.01)->byte_size();
  ASSERT_GT(size, 0u);
  struct Case {
    // `kept` is the number of bytes already taken by filters the index holds. With room for
    // exactly two filters two zones pass, and one byte less room leaves one. A full column can
    // still be given a processor but takes no zone. In the last case adding a filter's size would
    // wrap past 2^64 and look small, so it must be refused at the start.
    uint64_t kept;
    int zones_taken;  // before the refusal; -1: refused when made
  } cases[] = {{kMaxBloomFilterBytes - 2 * size, 2}, {kMaxBloomFilterBytes - 2 * size + 1, 1},
               {kMaxBloomFilterBytes - size, 1},     {kMaxBloomFilterBytes, 0},
               {kMaxBloomFilterBytes + 1, -1},       {~uint64_t{0} - size / 2, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept);
    auto made = BloomFilterProcessor::make(1000, 0.01, c.kept);
    int taken = 0;
    std::string refusal;
    if (!made) {
      taken = -1;
      refusal = made.error().to_string();
    } else {
      // Four rounds are more than any case allows, so the loop ends by a refusal and not by
      // running out.
      for (uint64_t zone = 0; zone < 4 && refusal.empty(); ++zone) {
        // No rows are processed first: the filter's size follows from the item count and
        // probability, so an empty zone costs as many bytes as a full one.
        auto finished = (*made)->finish_zone(ZoneBound{zone, 0, 1});
        if (!finished) {
          refusal = finished.error().to_string();
          break;
        }
        ++taken;
        // Follows the order of finishing a zone and then resetting before the next; the running
        // total of bytes has to survive the reset, or no later zone would be refused.
        ASSERT_TRUE((*made)->reset().has_value());
      }
    }
    EXPECT_EQ(taken, c.zones_taken);
    EXPECT_NE(refusal.find("bloom filters of one index must stay below 2 GiB"), std::string::npos)
        << refusal;
  }
}

TEST(BloomFilterIndexTest, ZonesPastTheRowOffsetsAreRefused) {
  auto os = io::ObjectStore::memory();
  auto store = *TorvoIndexStore::make(os, "b", TorvoCache::disabled());
  auto reader = small_trained_file(*store);
  const auto rows = *reader->read_range(0, reader->num_rows());
  std::map<std::string, std::string> metadata(reader->schema()->metadata().begin(),
                                              reader->schema()->metadata().end());
  constexpr uint64_t kMax = ~uint64_t{0};
  struct Case {
    uint64_t start, length;
    bool loads;
  };
  // The first case is a whole fragment and the second ends on its last offset, so both load. The
  // third goes one offset too far, and the fourth starts outside. The rest wrap when added: kMax +
  // 2 gives 1 and 5 + (kMax - 4) gives 0, so a check on the plain sum would accept them.
  const Case cases[] = {{0, uint64_t{1} << 32, true},         {(uint64_t{1} << 32) - 2, 2, true},
                        {(uint64_t{1} << 32) - 1, 2, false},  {uint64_t{1} << 32, 1, false},
                        {kMax, 2, false},                     {5, kMax - 4, false},
                        {kMax, kMax, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("start " + std::to_string(c.start) + " length " + std::to_string(c.length));
    std::vector<arrow::ArrayRef> columns;
    for (int i = 0; i < rows.num_columns(); ++i) {
      // Columns are picked by name, so this does not depend on their order in the file.
      const auto& name = rows.schema()->field(i).name();
      if (name == "zone_start") {
        columns.push_back(arrow::UInt64Array::from_values(std::vector<uint64_t>{c.start}));
      } else if (name == "zone_length") {
        columns.push_back(arrow::UInt64Array::from_values(std::vector<uint64_t>{c.length}));
      } else {
        columns.push_back(rows.column(i)->slice(0, 1));
      }
    }
    auto writer = *store->new_index_file(std::string(kBloomFilterFile), rows.schema());
    ASSERT_TRUE(
        writer->write_record_batch(*arrow::RecordBatch::make(rows.schema(), columns)).has_value());
    ASSERT_TRUE(writer->finish(metadata).has_value());
    auto loaded = BloomFilterIndex::load(store);
    EXPECT_EQ(loaded.has_value(), c.loads) << (loaded ? "" : loaded.error().to_string());
    if (!c.loads && !loaded) {
      // The message gives the position of the bad zone, 0 here because the file has one.
      EXPECT_NE(loaded.error().to_string().find("bloom filter zone 0 is damaged"),
                std::string::npos)
          << loaded.error().to_string();
    }
  }
}

// The stored parameters are read as an unsigned decimal and a decimal float, either with a
// leading "+"; a text that is neither, a second sign or a blank leaves the process default.
TEST(BloomFilterIndexTest, StoredParametersReadWithTheirSigns) {
  auto store = *TorvoIndexStore::make(io::ObjectStore::memory(), "b", TorvoCache::disabled());
  auto reader = small_trained_file(*store);
  const auto rows = *reader->read_range(0, reader->num_rows());
  // The expected defaults come from the process settings and not from literals, so the test also
  // holds where the environment variables are set.
  const uint64_t default_items = *bloomfilter_default_number_of_items();
  const double default_probability = *bloomfilter_default_probability();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The two parameters fall back independently: 2^64 as an item count gives the default while the
  // probability beside it is still read. There is no range check at load, so -0.25 is taken as it
  // is and 1e400 becomes infinity.
  const struct {
    const char* items;
    const char* probability;
    uint64_t want_items;
    double want_probability;
  } cases[] = {
      {"+7", "+0.25", 7, 0.25},
      {"7", "-0.25", 7, -0.25},
      {"18446744073709551615", ".25", UINT64_MAX, 0.25},
      {"18446744073709551616", "+2.5e-1", default_items, 0.25},
      {"-7", "1e400", default_items, kInf},
      {"+", "+inf", default_items, kInf},
      {"++7", "++0.25", default_items, default_probability},
      {" 7", "+-0.25", default_items, default_probability},
      {"7 ", " 0.25", default_items, default_probability},
      {"", "0.25 ", default_items, default_probability},
      {"0x7", "0x1p-2", default_items, default_probability},
      {"7", "", 7, default_probability},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.items) + " / " + c.probability);
    // Writes the same rows again and changes the metadata alone, so any difference after loading
    // comes from the parameter texts.
    auto writer = *store->new_index_file(std::string(kBloomFilterFile), rows.schema());
    ASSERT_TRUE(writer->write_record_batch(rows).has_value());
    ASSERT_TRUE(
        writer->finish({{"bloomfilter_item", c.items}, {"bloomfilter_probability", c.probability}})
            .has_value());
    auto loaded = BloomFilterIndex::load(store);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    const auto params = nlohmann::json::parse(*(*loaded)->parameters()->params);
    EXPECT_EQ(params["number_of_items"].get<uint64_t>(), c.want_items);
    // JSON has no way to write infinity, so a probability that is not finite appears as null in
    // the parameters.
    if (std::isfinite(c.want_probability)) {
      EXPECT_EQ(params["probability"].get<double>(), c.want_probability);
    } else {
      EXPECT_TRUE(params["probability"].is_null()) << params.dump();
    }
  }
}

// A stored file whose columns are missing or of another type is refused by name, in column
// order, before any of it is read.
TEST(BloomFilterIndexTest, StoredColumnsAreCheckedByNameAndType) {
  auto os = io::ObjectStore::memory();
  auto store = *TorvoIndexStore::make(os, "b", TorvoCache::disabled());
  auto reader = small_trained_file(*store);
  const auto rows = *reader->read_range(0, reader->num_rows());
  struct Case {
    std::vector<std::string> drop;  // columns left out
    std::string retyped;            // a column stored as Int64 instead
    std::string message;
  };
  // The third case drops two columns and expects the earlier one to be named, which fixes the
  // order of the checks.
  const Case cases[] = {
      {{"fragment_id"}, "", "BloomFilterIndex: missing 'fragment_id' column"},
      {{}, "zone_start", "BloomFilterIndex: 'zone_start' column is not UInt64"},
      {{"zone_start", "has_null"}, "", "BloomFilterIndex: missing 'zone_start' column"},
      {{}, "has_null", "BloomFilterIndex: 'has_null' column is not Boolean"},
      {{}, "bloom_filter_data", "BloomFilterIndex: 'bloom_filter_data' column is not Binary"},
      {{"has_null"}, "", "BloomFilterIndex: missing 'has_null' column"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<arrow::Field> fields;
    std::vector<arrow::ArrayRef> columns;
    for (int i = 0; i < rows.num_columns(); ++i) {
      const auto& field = rows.schema()->field(i);
      if (std::find(c.drop.begin(), c.drop.end(), field.name()) != c.drop.end()) continue;
      if (field.name() == c.retyped) {
        // The name stays and the type changes, so the column is found and then refused for its
        // type.
        fields.emplace_back(field.name(), arrow::DataType::int64(), false);
        // One entry, to match the single zone in the other columns.
        columns.push_back(arrow::Int64Array::from({7}));
      } else {
        fields.push_back(field);
        columns.push_back(rows.column(i));
      }
    }
    auto schema = arrow::Schema::make(std::move(fields));
    auto damaged = store->new_index_file(std::string(kBloomFilterFile), schema);
    ASSERT_TRUE(damaged.has_value());
    ASSERT_TRUE((*damaged)->write_record_batch(*arrow::RecordBatch::make(schema, columns)).has_value());
    // The parameters are left out too, but absent or unreadable ones are not what the load may
    // complain about here: the message must name the column.
    ASSERT_TRUE((*damaged)->finish({}).has_value());
    auto loaded = BloomFilterIndex::load(store);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), TorvoErrorKind::kInvalidInput);
    EXPECT_NE(loaded.error().to_string().find(c.message), std::string::npos)
        << loaded.error().to_string();
  }
}

}  // namespace
}  // namespace torvo::index
