/*
 * Pins down when a transaction may be committed on top of those that landed after its read
 * version, and what it looks like afterwards. The conflict tests build a RebaseContext for one
 * transaction, show it a concurrent one through check_against and compare the outcome with a table
 * of expectations. The deletion tests go on to finish, working on a real in-memory table whose
 * read handle is taken before the other writer commits, so the newest handle must be opened after
 * that commit. The key tests cover the other input to the decision: how row keys become hashes and
 * how two sets of hashes are compared.
 */
#include "torvo/dataset/commit/conflict.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/arrow/json_array.h"
#include "torvo/dataset/commit/test_support.h"
#include "torvo/dataset/index_lookup/system_indices.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"
#include "torvo/table/deletion.h"

namespace torvo::commit {
namespace {

using namespace testing;
using namespace torvo::testing;
namespace op = table::op;

// Only the description of a deletion file is made here and nothing is stored, so these fragments
// suit check_against but not a finish that has to read the file back.
table::Fragment with_deletions(uint64_t id, uint64_t version) {
  auto f = fragment(id);
  f.deletion_file = table::DeletionFile{version, 5, table::DeletionFileType::kBitmap, 1, {}};
  return f;
}

// One transaction of each kind, all built against version 1 of a table of fragments 1 and 2
// with an index "idx" on field 0 covering fragment 1.
std::vector<Transaction> representatives() {
  // The order of the operations below is the order of the rows and columns of kExpected. A new
  // kind has to be added at the same place in both, or the pairs after it are compared with the
  // wrong expectation.
  auto schema = two_column_schema();
  auto region = MergedGeneration{uuid_of(7), 2};
  std::vector<table::Operation> ops = {
      op::Append{{fragment(0)}},
      op::Delete{{with_deletions(1, 2)}, {}, "id = 1"},
      op::Overwrite{{fragment(0)}, schema, std::map<std::string, std::string>{{"k", "1"}}, {}},
      op::CreateIndex{{index_entry("idx", 1, {0}, {1})}, {}},
      op::Rewrite{{{{fragment(1)}, {fragment(0)}}}, {}, std::nullopt},
      op::DataReplacement{{{1, data_file("r.torvo", {1})}}},
      op::Merge{{fragment(1), fragment(2)}, schema},
      op::Restore{1},
      op::ReserveFragments{2},
      op::Update{.updated_fragments = {with_deletions(1, 2)}, .fields_modified = {1}},
      op::Project{schema},
      op::UpdateConfig{.config_updates = table::UpdateMap{{{"k", "2"}}, false}},
      op::UpdateMemWalState{{region}},
      op::Clone{false, {}, 1, "/src", {}},
      op::UpdateBases{{{0, "b", false, "/b"}}},
  };
  std::vector<Transaction> out;
  for (auto& o : ops) out.push_back(Transaction::create(1, std::move(o)));
  return out;
}

// Committing kind by row, concurrent kind by column, for the transactions above:
// '.' both commit, 'R' RetryableCommitConflict, 'I' IncompatibleTransaction.
constexpr const char* kExpected[] = {
    //            Ap De Ow CI Rw DR Me Rs RF Up Pj UC MW Cl UB
    /* Ap */ ". . I . . . . I . . . . I . .",
    /* De */ ". R I . R R R I . R . . I . .",
    /* Ow */ ". . I . . . . . . . . I I . .",
    /* CI */ ". . I R R . . I . . . . I . .",
    /* Rw */ ". R I R R R R I . R . . . . .",
    /* DR */ ". . I . R R . I . . . . I . .",
    /* Me */ "R R I . R R R I . R I . I . .",
    /* Rs */ ". . . . . . . . . . . . I . .",
    /* RF */ ". . I . . . . I . . . . . . .",
    /* Up */ ". R I . R R R I . R . . . . .",
    /* Pj */ ". . I . . . R I . . R . I . .",
    /* UC */ ". . I . . . . . . . . I . . .",
    /* MW */ "I I I . . I I I . . I . I I .",
    /* Cl */ ". . . . . . . . . . . . . . .",
    /* UB */ ". . . . . . . . . . . . . . I",
};

// The table is not empty: one batch is appended so that there is a version to open. The
// transactions tested against it name fragments of their own, such as 5 or 6, that need not exist
// in it.
class EmptyReference {
 public:
  // EXPECT is used because the ASSERT macros return from the function, which a constructor does
  // not allow. A failed append is therefore recorded and the code still goes on to open the table.
  EmptyReference() {
    auto t = memory_table("conflicts");
    EXPECT_TRUE(t.append({mixed_batch(0, 4)}).has_value());
    dataset = *t.open();
  }
  std::shared_ptr<Dataset> dataset;
};

// Runs all 15 x 15 ordered pairs, since the answer depends on who commits second. Append against
// Merge passes, for example, while Merge against Append must retry.
TEST(ConflictCheck, EveryPairOfKinds) {
  EmptyReference ref;
  auto txns = representatives();
  for (size_t i = 0; i < txns.size(); ++i) {
    for (size_t j = 0; j < txns.size(); ++j) {
      SCOPED_TRACE(
          fmt::format("{} against {}", txns[i].operation_name(), txns[j].operation_name()));
      // A new context is made for each pair because check_against also records what it sees, and a
      // shared one would carry over earlier columns. The null affected rows matter too: Delete
      // against Delete on fragment 1 is 'R' here, where known rows would put the decision off
      // until finish.
      auto ctx = RebaseContext::create(*ref.dataset, txns[i], nullptr);
      ASSERT_TRUE(ctx.has_value()) << ctx.error().to_string();
      auto checked = ctx->check_against(txns[j], 2);
      // Cells are one character with one space between them, so column j sits at index 2 * j.
      // Append against Overwrite is j = 2, index 4, which is 'I'. Wider spacing in a row of
      // kExpected would break this lookup.
      char expected = kExpected[i][2 * j];
      if (expected == '.') {
        EXPECT_TRUE(checked.has_value()) << checked.error().to_string();
        continue;
      }
      ASSERT_FALSE(checked.has_value());
      if (expected == 'R') {
        EXPECT_EQ(checked.error().kind(), TorvoErrorKind::kRetryableCommitConflict);
        // The error carries the version of the concurrent transaction, 2, and not the read version
        // 1 that both were built on.
        EXPECT_EQ(checked.error().version(), 2u);
        EXPECT_NE(checked.error().to_string().find(fmt::format(
                      "This {} transaction was preempted by concurrent transaction {} at version "
                      "2. Please retry.",
                      txns[i].operation_name(), txns[j].operation_name())),
                  std::string::npos)
            << checked.error().to_string();
      } else {
        EXPECT_EQ(checked.error().kind(), TorvoErrorKind::kIncompatibleTransaction);
        EXPECT_NE(checked.error().to_string().find(fmt::format(
                      "This {} transaction is incompatible with concurrent transaction {} at "
                      "version 2.",
                      txns[i].operation_name(), txns[j].operation_name())),
                  std::string::npos)
            << checked.error().to_string();
      }
    }
  }
}

enum class Outcome { kOk, kRetry, kIncompatible };

// Folds a check's result into three values so that a case can state its outcome in one word. An
// error of some other kind comes back as kIncompatible, but the EXPECT has by then failed the
// test, so it can't pass for a real incompatibility.
Outcome outcome_of(const Result<void>& r) {
  if (r) return Outcome::kOk;
  if (r.error().kind() == TorvoErrorKind::kRetryableCommitConflict) return Outcome::kRetry;
  EXPECT_EQ(r.error().kind(), TorvoErrorKind::kIncompatibleTransaction) << r.error().to_string();
  return Outcome::kIncompatible;
}

// The hashes are given directly instead of being computed from keys, so a case decides exactly
// which ones two filters share.
table::KeyExistenceFilter exact(std::vector<int32_t> fields, std::set<uint64_t> hashes) {
  return {std::move(fields), table::ExactKeySetFilter{std::move(hashes)}};
}

// Covers pairs where the kinds alone don't settle the outcome and the contents of the operations
// do.
TEST(ConflictCheck, RulesDecideOnTheDetails) {
  EmptyReference ref;
  auto schema = two_column_schema();
  // The update adds a fragment and changes no existing one, so overlapping fragments can't be the
  // cause of a conflict and the filter alone decides.
  auto update_with = [](std::optional<table::KeyExistenceFilter> filter) {
    return op::Update{.new_fragments = {fragment(0)}, .inserted_rows_filter = std::move(filter)};
  };
  // What matters about this entry is its reserved name: the rules treat a fragment reuse index
  // differently from an ordinary index, as the compaction cases below show.
  auto reuse = index_entry(std::string(table::kFragReuseIndexName), 9, {}, {3});
  // The order of the generations is kept because one case depends on it. The index lists region 1
  // at 9 and then region 2 at 1, while the update lists region 2 at 5 and then region 1 at 3.
  // Region 1 alone gives incompatible (3 is behind 9) and region 2 alone gives retry (5 is ahead
  // of 1). Incompatible is expected, so the index's order counts.
  auto wal = [](std::vector<MergedGeneration> gens) {
    MemWalIndexDetails details;
    details.merged_generations = std::move(gens);
    return *new_mem_wal_index(1, std::move(details));
  };
  // The two sides are not interchangeable. A filtered update committing after an append must
  // retry, since the append has no filter to compare with, but an append committing after that
  // same update goes through.
  struct Case {
    std::string name;
    table::Operation committing;
    table::Operation concurrent;
    Outcome expected;
  };
  // For filters, {1, 2} and {3} share no hash and both commit, while {1, 2} and {2, 3} share 2 and
  // retry. Hashes made from different key columns can't be compared, so {1} on field 0 and {2} on
  // field 1 retry although the numbers differ. For config, two removals of one key agree with each
  // other, but setting it against removing it is incompatible. Two compactions that each leave a
  // reuse index retry even on the separate fragments 5 and 6.
  std::vector<Case> cases = {
      {"filtered update against append", update_with(exact({0}, {1})), op::Append{},
       Outcome::kRetry},
      {"append against filtered update", op::Append{}, update_with(exact({0}, {1})), Outcome::kOk},
      {"disjoint key sets", update_with(exact({0}, {1, 2})), update_with(exact({0}, {3})),
       Outcome::kOk},
      {"shared key", update_with(exact({0}, {1, 2})), update_with(exact({0}, {2, 3})),
       Outcome::kRetry},
      {"different key columns", update_with(exact({0}, {1})), update_with(exact({1}, {2})),
       Outcome::kRetry},
      {"concurrent without filter", update_with(exact({0}, {1})), update_with(std::nullopt),
       Outcome::kRetry},
      {"committing without filter", update_with(std::nullopt), update_with(exact({0}, {1})),
       Outcome::kOk},
      {"index of another name", op::CreateIndex{{index_entry("a_idx", 1, {0}, {1})}, {}},
       op::CreateIndex{{index_entry("b_idx", 2, {0}, {1})}, {}}, Outcome::kOk},
      {"index over other fragments than the compaction",
       op::CreateIndex{{index_entry("a", 1, {0}, {1, 2})}, {}},
       op::Rewrite{{{{fragment(5), fragment(6)}, {}}}, {}, std::nullopt}, Outcome::kOk},
      {"index without coverage against a compaction",
       op::CreateIndex{{[] {
                         auto i = index_entry("a", 1, {0}, {});
                         i.fragment_bitmap.reset();
                         return i;
                       }()},
                       {}},
       op::Rewrite{{{{fragment(5)}, {}}}, {}, std::nullopt}, Outcome::kRetry},
      {"index against a compaction leaving a reuse index",
       op::CreateIndex{{index_entry("a", 1, {0}, {5})}, {}},
       op::Rewrite{{{{fragment(5)}, {}}}, {}, reuse}, Outcome::kOk},
      {"compaction against a reuse index with another entry",
       op::Rewrite{{{{fragment(5)}, {}}}, {}, reuse},
       op::CreateIndex{{reuse, index_entry("a", 1, {0}, {})}, {reuse}}, Outcome::kIncompatible},
      {"two compactions with reuse indices", op::Rewrite{{{{fragment(5)}, {}}}, {}, reuse},
       op::Rewrite{{{{fragment(6)}, {}}}, {}, reuse}, Outcome::kRetry},
      {"replacements of other columns", op::DataReplacement{{{4, data_file("a", {2})}}},
       op::DataReplacement{{{4, data_file("b", {3})}}}, Outcome::kOk},
      {"overwrites without key clash",
       op::Overwrite{{}, schema, std::map<std::string, std::string>{{"a", "1"}}, {}},
       op::Overwrite{{}, schema, {}, {}}, Outcome::kRetry},
      {"config removals only",
       op::UpdateConfig{.config_updates = table::UpdateMap{{{"a", std::nullopt}}, false}},
       op::UpdateConfig{.config_updates = table::UpdateMap{{{"a", std::nullopt}}, false}},
       Outcome::kOk},
      {"set against remove",
       op::UpdateConfig{.config_updates = table::UpdateMap{{{"a", "1"}}, false}},
       op::UpdateConfig{.config_updates = table::UpdateMap{{{"a", std::nullopt}}, false}},
       Outcome::kIncompatible},
      {"table metadata never conflicts",
       op::UpdateConfig{.table_metadata_updates = table::UpdateMap{{{"a", "1"}}, false}},
       op::UpdateConfig{.table_metadata_updates = table::UpdateMap{{{"a", "2"}}, false}},
       Outcome::kOk},
      {"schema metadata against an overwrite",
       op::UpdateConfig{.schema_metadata_updates = table::UpdateMap{}},
       op::Overwrite{{}, schema, {}, {}}, Outcome::kIncompatible},
      {"overwrite against schema metadata", op::Overwrite{{}, schema, {}, {}},
       op::UpdateConfig{.schema_metadata_updates = table::UpdateMap{}}, Outcome::kOk},
      {"same field metadata", op::UpdateConfig{.field_metadata_updates = {{1, table::UpdateMap{}}}},
       op::UpdateConfig{.field_metadata_updates = {{1, table::UpdateMap{}}}},
       Outcome::kIncompatible},
      {"bases with id 0 and other names", op::UpdateBases{{{0, "a", false, "/a"}}},
       op::UpdateBases{{{0, "b", false, "/b"}}}, Outcome::kOk},
      {"bases with the same name", op::UpdateBases{{{0, "a", false, "/a"}}},
       op::UpdateBases{{{0, "a", false, "/b"}}}, Outcome::kIncompatible},
      {"mem-WAL update behind the new index", op::UpdateMemWalState{{{uuid_of(1), 7}}},
       op::CreateIndex{{wal({{uuid_of(1), 5}})}, {}}, Outcome::kRetry},
      {"mem-WAL update at the new index", op::UpdateMemWalState{{{uuid_of(1), 7}}},
       op::CreateIndex{{wal({{uuid_of(1), 9}})}, {}}, Outcome::kIncompatible},
      {"first shared region decides", op::UpdateMemWalState{{{uuid_of(2), 5}, {uuid_of(1), 3}}},
       op::CreateIndex{{wal({{uuid_of(1), 9}, {uuid_of(2), 1}})}, {}}, Outcome::kIncompatible},
      {"other regions", op::UpdateMemWalState{{{uuid_of(2), 5}}},
       op::UpdateMemWalState{{{uuid_of(3), 5}}}, Outcome::kOk},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = RebaseContext::create(*ref.dataset, Transaction::create(1, c.committing), nullptr);
    ASSERT_TRUE(ctx.has_value()) << ctx.error().to_string();
    // Both sides are built on version 1 and the concurrent one is taken as committed in version 2,
    // the first version the committing side has not seen.
    EXPECT_EQ(outcome_of(ctx->check_against(Transaction::create(1, c.concurrent), 2)), c.expected);
  }
}

// A check that passes may still leave work for finish. These are the two cases where check_against
// stores part of the concurrent transaction in the context instead of refusing.
TEST(ConflictCheck, WhatTheChecksRecordForFinishing) {
  EmptyReference ref;
  auto reuse = index_entry(std::string(table::kFragReuseIndexName), 9, {}, {3});
  // The same entry is given as both new and removed, which makes this a replacement of the reuse
  // index.
  auto replacing = Transaction::create(1, op::CreateIndex{{reuse}, {reuse}});
  auto ctx = RebaseContext::create(*ref.dataset, replacing, nullptr);
  ASSERT_TRUE(ctx.has_value());
  // The concurrent compaction brings a reuse index of its own. Passing here is not enough: its
  // entry has to be kept, or finish would have no record of the index that the replacement would
  // otherwise drop.
  ASSERT_TRUE(ctx->check_against(Transaction::create(1, op::Rewrite{{}, {}, reuse}), 2));
  EXPECT_EQ(ctx->frag_reuse_conflicts.size(), 1u);

  auto with_wal = [] {
    MemWalIndexDetails details;
    return *new_mem_wal_index(1, std::move(details));
  }();
  // The new index starts with default details, so the generations found in the context afterwards
  // can only have come from the concurrent update.
  auto wal_ctx = RebaseContext::create(
      *ref.dataset, Transaction::create(1, op::CreateIndex{{with_wal}, {}}), nullptr);
  ASSERT_TRUE(wal_ctx.has_value());
  std::vector<MergedGeneration> gens = {{uuid_of(1), 4}, {uuid_of(2), 1}};
  ASSERT_TRUE(wal_ctx->check_against(Transaction::create(1, op::UpdateMemWalState{gens}), 2));
  // Compares the whole list, so the regions, their generations and their order must all survive
  // unchanged.
  EXPECT_EQ(wal_ctx->concurrent_merged_generations, gens);
}

TEST(InsertedKeys, FiltersIntersect) {
  auto bloom = [](uint64_t items, double p, std::string bits) {
    return table::KeyExistenceFilter{{0}, table::BloomKeyFilter{std::move(bits), 0, items, p}};
  };
  // 32 bytes is 256 bits, one block of a split block bloom filter. The later names may copy zeros
  // in the same declaration because declarators are initialised from left to right.
  std::string zeros(32, '\0'), one_bit = zeros, other_bit = zeros;
  one_bit[3] = 1;
  // 3 is binary 11 and 1 is binary 01, so the two bitmaps differ but have the lowest bit of byte 3
  // in common.
  other_bit[3] = 3;
  struct Case {
    std::string name;
    table::KeyExistenceFilter a, b;
    // The pair is may_intersect followed by may_be_false_positive.
    std::optional<std::pair<bool, bool>> expected;  // none: an error
    std::string error;
  };
  // Two exact sets give a certain answer, so the false positive flag stays false. Exact against
  // bloom gives (true, true) even though the set and the bitmap are both empty, so the contents
  // don't matter for mixed kinds. Adding 1e-17 to 0.00057 does yield a different double, as
  // neighbouring values there are about 1e-19 apart, so probabilities must be compared with a
  // tolerance and not with ==.
  std::vector<Case> cases = {
      {"empty blooms", bloom(8192, 0.00057, zeros), bloom(8192, 0.00057, zeros),
       std::pair(false, false), ""},
      {"one common bit", bloom(8192, 0.00057, one_bit), bloom(8192, 0.00057, other_bit),
       std::pair(true, true), ""},
      {"sized differently", bloom(8192, 0.00057, zeros), bloom(8193, 0.00057, zeros), std::nullopt,
       "Bloom filter config mismatch: (8192, 0.00057) vs (8193, 0.00057)"},
      {"plain decimal probabilities", bloom(8192, 1e-7, zeros), bloom(8192, 2.5e-7, zeros),
       std::nullopt, "Bloom filter config mismatch: (8192, 0.0000001) vs (8192, 0.00000025)"},
      {"tiny probability difference", bloom(8192, 0.00057, zeros),
       bloom(8192, 0.00057 + 1e-17, zeros), std::pair(false, false), ""},
      {"different bitmap sizes", bloom(1, 0.5, std::string(64, '\0')), bloom(1, 0.5, zeros),
       std::nullopt, "different sizes: 64 bytes vs 32 bytes"},
      {"exact against bloom", exact({0}, {}), bloom(1, 0.5, zeros), std::pair(true, true), ""},
      {"exact sets sharing", exact({0}, {1, 2}), exact({0}, {2, 3}), std::pair(true, false), ""},
      {"exact against empty", exact({0}, {1}), exact({0}, {}), std::pair(false, false), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = filters_intersect(c.a, c.b);
    if (!c.expected) {
      expect_error(r, TorvoErrorKind::kInvalidInput, c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(std::pair(r->may_intersect, r->may_be_false_positive), *c.expected);
  }
}

// Filters from two writers can be compared only if both were sized alike, so the default size is
// fixed here as numbers.
TEST(InsertedKeys, MergeInsertFilterShapeAndHits) {
  auto a = InsertedKeysBuilder::create({0});
  auto b = InsertedKeysBuilder::create({0});
  ASSERT_TRUE(a.has_value() && b.has_value());
  auto empty = a->finish();
  // This reference points into `empty`, which is a named variable for that reason: finish returns
  // by value, and a temporary would be gone by the next line.
  const auto& bloom = std::get<table::BloomKeyFilter>(empty.filter);
  EXPECT_EQ(bloom.bitmap.size(), 32768u);
  // 32768 bytes times 8 is 262144, so num_bits covers the whole bitmap.
  EXPECT_EQ(bloom.num_bits, 262144u);
  EXPECT_EQ(bloom.number_of_items, 8192u);
  a->add_key_hash(key_hash("abc"));
  b->add_key_hash(key_hash("xyz"));
  // A bloom filter may report a false hit, but the hash has a fixed seed and the size is fixed, so
  // the answer for these two keys is the same on every run. Changing either could make this line
  // fail without a logic error.
  EXPECT_FALSE(filters_intersect(a->finish(), b->finish())->may_intersect);
  // finish is const and leaves the builder usable, so b now holds both "xyz" and "abc".
  b->add_key_hash(key_hash("abc"));
  EXPECT_TRUE(filters_intersect(a->finish(), b->finish())->may_intersect);
  // The range includes 0 and excludes 1. The messages also fix the number format: 1 without a
  // fraction, and -0.00001 in plain decimals instead of an exponent.
  expect_error(InsertedKeysBuilder::create({0}, 10, 1.0), TorvoErrorKind::kInvalidInput,
               "False positive probability must be between 0.0 and 1.0, got 1");
  expect_error(InsertedKeysBuilder::create({0}, 10, -0.00001), TorvoErrorKind::kInvalidInput,
               "False positive probability must be between 0.0 and 1.0, got -0.00001");
  // No rate is small enough for 0: the largest filter is made.
  auto exact_as_can_be = InsertedKeysBuilder::create({0}, 10, 0.0);
  ASSERT_TRUE(exact_as_can_be.has_value());
  // 1 << 27 is 134217728 bytes, or 128 MiB, which makes this the most memory-hungry step of the
  // test.
  EXPECT_EQ(std::get<table::BloomKeyFilter>(exact_as_can_be->finish().filter).bitmap.size(),
            size_t{1} << 27);
}

// Two writers detect a shared key only if both turn it into the same bytes, so the expected values
// are spelled out byte by byte.
TEST(InsertedKeys, KeyHashesFollowTheCanonicalBytes) {
  using arrow::DataType;
  auto col = [](DataType type, std::string json) { return arrow::testing::json_array(type, json); };
  auto hash = [](std::vector<arrow::ArrayRef> columns, int64_t row) {
    return inserted_key_hash(columns, row);
  };
  // The number 5 as eight bytes with the lowest first.
  std::string five(8, '\0');
  five[0] = 5;
  // Integers are widened to eight bytes before hashing, so a key has the same hash whether its
  // column is int32, int64 or uint64.
  EXPECT_EQ(hash({col(DataType::int32(), "[5]")}, 0), key_hash(five));
  EXPECT_EQ(hash({col(DataType::int64(), "[5]")}, 0), key_hash(five));
  EXPECT_EQ(hash({col(DataType::uint64(), "[5]")}, 0), key_hash(five));
  // Widening keeps the sign: -1 becomes eight 0xff bytes. Filling with zeros would give a
  // different hash from the int64 value -1.
  EXPECT_EQ(hash({col(DataType::int32(), "[-1]")}, 0), key_hash(std::string(8, '\xff')));
  EXPECT_EQ(hash({col(DataType::utf8(), "[\"abc\"]")}, 0), key_hash("abc"));
  // With several columns each one is closed by a zero byte, giving 4 + 8 + 1 = 13 bytes here,
  // whereas the single column above has no closing byte. The explicit length 4 is needed because a
  // string built from the bare literal would stop at its zero byte.
  EXPECT_EQ(hash({col(DataType::utf8(), "[\"abc\"]"), col(DataType::int64(), "[5]")}, 0),
            key_hash(std::string("abc\0", 4) + five + std::string(1, '\0')));
  // List elements are closed by a zero byte even when the list is the one key column.
  EXPECT_EQ(hash({col(DataType::list(DataType::utf8()), "[[\"a\", \"b\"]]")}, 0),
            key_hash(std::string("a\0b\0", 4)));
  EXPECT_EQ(hash({col(DataType::utf8(), "[null]")}, 0), std::nullopt);
  // One null element is enough to leave the whole row without a key.
  EXPECT_EQ(hash({col(DataType::list(DataType::utf8()), "[[\"a\", null]]")}, 0), std::nullopt);
  // This type and the three after it yield no hash at all, so a caller has to handle nullopt for
  // rows whose values are not null.
  EXPECT_EQ(hash({col(DataType::int16(), "[5]")}, 0), std::nullopt);
  EXPECT_EQ(hash({col(DataType::float64(), "[5.0]")}, 0), std::nullopt);
  EXPECT_EQ(hash({col(DataType::boolean(), "[true]")}, 0), std::nullopt);
  EXPECT_EQ(hash({col(DataType::date32(), "[7]")}, 0), std::nullopt);
  // An empty list is still a key, made of no bytes, and so differs from a null, which gives none.
  EXPECT_EQ(hash({col(DataType::list(DataType::utf8()), "[[]]")}, 0), key_hash(""));
  // A struct key is its children's bytes, each closed by a zero byte; a null child adds nothing.
  const auto pair = DataType::struct_(
      {arrow::Field("a", DataType::utf8(), true), arrow::Field("b", DataType::utf8(), true)});
  const auto pairs =
      col(pair, R"([{"a": "x", "b": "y"}, {"a": "a", "b": "b"}, {"a": "c", "b": null}])");
  EXPECT_EQ(hash({pairs}, 1), key_hash(std::string("a\0b\0", 4)));
  EXPECT_EQ(hash({pairs}, 2), std::nullopt);
  // A column cut from a longer one reads its own rows.
  EXPECT_EQ(hash({pairs->slice(1, 2)}, 0), key_hash(std::string("a\0b\0", 4)));
  // Row 1 of the slice is row 2 of the full column, the one with the null child. Ignoring the
  // slice's offset would read {"a", "b"} and return a hash.
  EXPECT_EQ(hash({pairs->slice(1, 2)}, 1), std::nullopt);
  EXPECT_EQ(hash({col(DataType::utf8(), R"(["p", "abc"])")->slice(1, 1)}, 0), key_hash("abc"));
  // For a list the offset must also carry through to the elements: the second list starts at
  // element 1, after "p".
  EXPECT_EQ(hash({col(DataType::list(DataType::utf8()), R"([["p"], ["a", "b"]])")->slice(1, 1)}, 0),
            key_hash(std::string("a\0b\0", 4)));
}

// A table of two fragments of 10 rows; the second one (id 1) is where the deletes go.
struct DeletionRace {
  TestTable t = memory_table("race");
  // The version both writers start from. It stays at the state before any delete while `t` moves
  // on.
  std::shared_ptr<Dataset> read;

  DeletionRace() {
    EXPECT_TRUE(t.append({mixed_batch(0, 10)}).has_value());
    EXPECT_TRUE(t.append({mixed_batch(10, 10)}).has_value());
    read = *t.open();
  }
  // Commits a delete of `rows` of fragment 1 and answers the Delete that describes it.
  Transaction concurrent_delete(std::vector<uint32_t> rows) {
    EXPECT_TRUE(t.delete_rows(1, rows, true).has_value());
    auto now = *t.open();
    // Position 1 in the fragment list is also fragment id 1, as the two appends created the
    // fragments in order. The read version is that of `read`, not of `now`, so the delete looks
    // like one prepared alongside our own.
    return Transaction::create(read->version(),
                               op::Delete{{now->manifest().fragments->at(1)}, {}, "c"});
  }
  // Our own delete of `rows` of fragment 1, prepared against the read version.
  std::pair<Transaction, RowAddrTreeMap> own_delete(std::vector<uint32_t> rows) {
    RowAddrTreeMap affected;
    RoaringBitmap bits;
    for (auto r : rows) {
      // A row address holds the fragment id in the upper 32 bits and the row's offset in the lower
      // 32, so row 3 of fragment 1 is 4294967296 + 3 = 4294967299.
      affected.insert((uint64_t{1} << 32) | r);
      bits.add(r);
    }
    // A copy, so that setting the deletion file leaves the manifest of `read` as it was.
    auto f = read->manifest().fragments->at(1);
    // The file is really written but not committed, which is the state a writer is in when its
    // commit turns out to have competition.
    f.deletion_file = *table::write_deletion_file(*t.store, read->base(), 1, read->version(),
                                                  DeletionVector::from_bitmap(bits));
    return {Transaction::create(read->version(), op::Delete{{f}, {}, "own"}), affected};
  }
};

TEST(DeletionRebase, ConcurrentDeletesOfOtherRowsMerge) {
  DeletionRace race;
  auto other = race.concurrent_delete({1, 2});
  auto [txn, affected] = race.own_delete({3});
  // The context keeps the pointer to `affected`, so the map must live until finish has run.
  auto ctx = RebaseContext::create(*race.read, txn, &affected);
  ASSERT_TRUE(ctx.has_value());
  // Both deletes change fragment 1, yet the check passes: with the affected rows known, the
  // comparison row by row is left to finish.
  ASSERT_TRUE(ctx->check_against(other, 3).has_value());
  EXPECT_TRUE(ctx->read_version_fragments.at(1).touched_concurrently);
  auto newest = *race.t.open();
  // finish may be called only on an rvalue and uses up the context, hence the move. A second
  // attempt needs a new context.
  auto rebased = std::move(*ctx).finish(*newest);
  ASSERT_TRUE(rebased.has_value()) << rebased.error().to_string();
  EXPECT_EQ(rebased->read_version, 3u);
  const auto& f = rebased->as<op::Delete>()->updated_fragments.at(0);
  ASSERT_TRUE(f.deletion_file.has_value());
  // The merged file is written against version 3, so it is a different file from the one
  // own_delete prepared at the earlier version.
  EXPECT_EQ(f.deletion_file->read_version, 3u);
  auto vector = table::read_deletion_file(*race.t.store, newest->base(), 1, *f.deletion_file);
  ASSERT_TRUE(vector.has_value());
  // The first argument of bitmapOf is the number of values, so this is the set {1, 2, 3}: rows 1
  // and 2 from the other writer and row 3 from ours.
  EXPECT_EQ(vector->to_bitmap(), RoaringBitmap::bitmapOf(3, 1, 2, 3));
}

TEST(DeletionRebase, SameRowsConflictAndNothingIsWritten) {
  DeletionRace race;
  auto other = race.concurrent_delete({0, 1, 2, 3, 4, 5, 6});
  auto [txn, affected] = race.own_delete({0, 1, 2, 3, 4, 5, 6});
  // Listed after own_delete has stored its file, so the comparison at the end covers just what the
  // check and finish do.
  auto before = list_objects(*race.t.store);
  auto ctx = RebaseContext::create(*race.read, txn, &affected);
  // The overlap is not reported yet. check_against passes and the conflict appears in finish,
  // where the rows are compared.
  ASSERT_TRUE(ctx.has_value() && ctx->check_against(other, 3).has_value());
  auto rebased = std::move(*ctx).finish(**race.t.open());
  // Seven rows in common, the five smallest named by their row addresses (fragment 1).
  expect_error(rebased, TorvoErrorKind::kRetryableCommitConflict,
               fmt::format("This {} transaction was preempted by concurrent transaction 3 (both "
                           "modified rows at addresses [4294967296, 4294967297, 4294967298, "
                           "4294967299, 4294967300]). Please retry",
                           txn.uuid));
  EXPECT_EQ(list_objects(*race.t.store), before);
}

// The two deletes take five rows each and have none in common, which together is all 10 rows of
// the fragment.
TEST(DeletionRebase, FullyDeletedFragmentIsRemoved) {
  DeletionRace race;
  auto other = race.concurrent_delete({0, 1, 2, 3, 4});
  auto [txn, affected] = race.own_delete({5, 6, 7, 8, 9});
  auto ctx = RebaseContext::create(*race.read, txn, &affected);
  ASSERT_TRUE(ctx.has_value() && ctx->check_against(other, 3).has_value());
  auto rebased = std::move(*ctx).finish(**race.t.open());
  ASSERT_TRUE(rebased.has_value()) << rebased.error().to_string();
  EXPECT_EQ(rebased->as<op::Delete>()->deleted_fragment_ids, std::vector<uint64_t>{1});
  EXPECT_EQ(rebased->as<op::Delete>()->updated_fragments.size(), 1u);
}

// Without a recorded row count the read version cannot tell that every row is gone: a deletion
// file naming all of them is written and the fragment stays.
TEST(DeletionRebase, FullyDeletedFragmentWithoutARowCountKeepsItsFile) {
  DeletionRace race;
  auto other = race.concurrent_delete({0, 1, 2, 3, 4});
  auto [txn, affected] = race.own_delete({5, 6, 7, 8, 9});
  // The manifest copy still shares its fragment list, which is const, with the original. The list
  // is therefore copied, changed and put in as a new one, and race.read keeps its row counts.
  auto manifest = std::make_shared<table::Manifest>(race.read->manifest());
  auto fragments = *manifest->fragments;
  fragments[1].physical_rows.reset();
  manifest->fragments = std::make_shared<const std::vector<Fragment>>(std::move(fragments));
  auto uncounted = race.read->with_manifest(manifest, race.read->location());
  auto ctx = RebaseContext::create(*uncounted, txn, &affected);
  ASSERT_TRUE(ctx.has_value() && ctx->check_against(other, 3).has_value());
  auto newest = *race.t.open();
  auto rebased = std::move(*ctx).finish(*newest);
  ASSERT_TRUE(rebased.has_value()) << rebased.error().to_string();
  const auto* d = rebased->as<op::Delete>();
  EXPECT_TRUE(d->deleted_fragment_ids.empty());
  ASSERT_EQ(d->updated_fragments.size(), 1u);
  ASSERT_TRUE(d->updated_fragments[0].deletion_file.has_value());
  auto vector = table::read_deletion_file(*race.t.store, newest->base(), 1,
                                          *d->updated_fragments[0].deletion_file);
  ASSERT_TRUE(vector.has_value());
  // All 10 rows are named in the file, five from each writer.
  EXPECT_EQ(vector->to_bitmap().cardinality(), 10u);
}

TEST(DeletionRebase, WithoutAffectedRowsTheOverlapIsRetried) {
  DeletionRace race;
  auto other = race.concurrent_delete({1});
  auto [txn, affected] = race.own_delete({3});
  // Rows 1 and 3 don't clash, but with a null pointer the context can't know that and has to
  // refuse already in check_against.
  auto ctx = RebaseContext::create(*race.read, txn, nullptr);
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(outcome_of(ctx->check_against(other, 3)), Outcome::kRetry);

  // Other fragments only: nothing is recorded and finishing only moves the read version.
  auto far = Transaction::create(2, op::Delete{{with_deletions(0, 3)}, {}, "far"});
  auto quiet = RebaseContext::create(*race.read, txn, &affected);
  ASSERT_TRUE(quiet.has_value() && quiet->check_against(far, 3).has_value());
  // The newest version does hold a delete in fragment 1, but this context was shown `far` instead,
  // which touches fragment 0. finish goes by what the checks recorded and does not look for
  // changes itself, so a concurrent transaction left out of check_against would go unnoticed.
  auto rebased = std::move(*quiet).finish(**race.t.open());
  ASSERT_TRUE(rebased.has_value());
  EXPECT_EQ(rebased->read_version, 3u);
  EXPECT_EQ(rebased->operation, txn.operation);

  // A concurrent rewrite of the fragment's files cannot be merged.
  auto compacted = race.read->manifest().fragments->at(1);
  // The row offsets in `affected` refer to the files of the read version. Once the fragment has
  // another data file they may point at other rows, so a retry is expected even though the
  // affected rows are given.
  compacted.files[0].path = "elsewhere.torvo";
  compacted.deletion_file.reset();
  auto moved = Transaction::create(2, op::Delete{{compacted}, {}, "x"});
  auto ctx2 = RebaseContext::create(*race.read, txn, &affected);
  ASSERT_TRUE(ctx2.has_value());
  EXPECT_EQ(outcome_of(ctx2->check_against(moved, 3)), Outcome::kRetry);
}

}  // namespace
}  // namespace torvo::commit
