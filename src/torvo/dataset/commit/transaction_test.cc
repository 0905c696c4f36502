/*
 * Checks how a transaction record turns into a protobuf message, into bytes and into a file in the
 * object store, and how each is read back. One shared list with a sample of each operation kind
 * feeds the round-trip, wire-key and name tests, which match it by position, so its order matters
 * to all three. Reading rules that the writer does not exercise are tested on messages filled by
 * hand. The file tests run on an in-memory store, and two of them put a wrapper around its inner
 * store to refuse or count writes.
 */
#include "torvo/table/transaction.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

#include "torvo/dataset/commit/test_support.h"
#include "torvo/dataset/test_util.h"
#include "torvo/io/object_store.h"
#include "torvo/io/test_util.h"

namespace torvo::commit {
namespace {

using namespace testing;
namespace op = table::op;
using table::Operation;
using table::Transaction;

// Adds details, an index version and a file list to the plain index entry, so that the CreateIndex
// sample takes these parts through the round trip as well.
table::IndexMetadata details_entry(uint8_t seed) {
  auto i = index_entry("idx", seed, {0}, {1, 2});
  auto any = std::make_shared<google::protobuf::Any>();
  any->set_type_url("/torvo.table.BTreeIndexDetails");
  any->set_value("v");
  i.index_details = any;
  i.index_version = 0;
  i.files = std::vector<table::IndexFile>{{"page.lance", 12}};
  return i;
}

// The region number is a seed for uuid_of, so generation(1, 2) and generation(1, 5) would belong
// to the same region.
table::MergedGeneration generation(uint8_t region, uint64_t g) { return {uuid_of(region), g}; }

// One transaction of every kind, each with every field filled in a way the stored form keeps.
std::vector<Operation> every_operation() {
  // The samples below stand in the order of the Operation variant's alternatives. A new kind needs
  // its sample at the matching place, and its key and name at the same place in the lists of the
  // tests that walk this one.
  auto schema = two_column_schema();
  // The schema metadata an Overwrite and a Merge carry, empty keys and values included; a
  // Project's message holds the fields alone.
  auto with_metadata = schema;
  with_metadata.metadata = {{"k", "v"}, {"", ""}, {"e", ""}};
  // Gives the Delete sample a fragment with a deletion file, which the plain fragment builder
  // leaves unset.
  auto with_ids = fragment(3);
  with_ids.deletion_file = table::DeletionFile{2, 9, table::DeletionFileType::kBitmap, 4, {}};
  return {
      op::Append{{fragment(1), fragment(2)}},
      op::Delete{{with_ids}, {7, 8}, "id > 3"},
      op::Overwrite{{fragment(0)},
                    with_metadata,
                    std::map<std::string, std::string>{{"k", "v"}},
                    std::vector<table::BasePath>{{1, "b", true, "s3://b/x"}, {0, {}, false, "/p"}}},
      op::CreateIndex{{details_entry(1)}, {details_entry(2)}},
      op::Rewrite{{{{fragment(1), fragment(2)}, {fragment(0, 20)}}},
                  {{uuid_of(3),
                    uuid_of(4),
                    {"/torvo.table.BTreeIndexDetails", "x"},
                    2,
                    std::vector<table::IndexFile>{{"a", 1}}}},
                  std::nullopt},
      op::DataReplacement{{{4, data_file("new.torvo", {2, 3}, 2, 1, 77)}}},
      op::Merge{{fragment(5)}, with_metadata},
      op::Restore{4},
      op::ReserveFragments{3},
      op::Update{{1},
                 {fragment(2)},
                 {fragment(0, 3)},
                 {1},
                 {generation(9, 4)},
                 {0},
                 table::UpdateMode::kRewriteColumns,
                 table::KeyExistenceFilter{{0, -1}, table::ExactKeySetFilter{{5, 9}}}},
      op::Project{schema},
      op::UpdateConfig{table::UpdateMap{{{"a", "1"}, {"b", std::nullopt}}, false},
                       table::UpdateMap{{{"t", ""}}, true},
                       table::UpdateMap{},
                       {{-1, table::UpdateMap{{{"m", "x"}}, false}}}},
      op::UpdateMemWalState{{generation(1, 2), generation(2, 7)}},
      op::Clone{true, "tag", 5, "/src", std::nullopt},
      op::UpdateBases{{{2, std::string(), false, "/other"}}},
  };
}

TEST(TransactionRecord, EveryOperationRoundTripsThroughItsMessageAndBytes) {
  auto ops = every_operation();
  // A kind added to the variant without a sample fails here, before the loop could pass without
  // having looked at it.
  ASSERT_EQ(ops.size(), std::variant_size_v<Operation>);
  for (size_t k = 0; k < ops.size(); ++k) {
    SCOPED_TRACE(std::string(table::operation_name(ops[k])));
    // Together with the size check this proves that the list holds one sample of each kind, in
    // variant order.
    EXPECT_EQ(ops[k].index(), k);
    auto txn = Transaction::create(6, ops[k], std::nullopt, "tagged",
                                   table::TransactionProperties{{"who", "me"}});
    // Goes through real bytes instead of handing the message straight to from_pb, so that a value
    // lost in encoding or parsing shows up too.
    std::string bytes = table::transaction_to_protobuf(txn).SerializeAsString();
    table::pb::Transaction decoded;
    ASSERT_TRUE(decoded.ParseFromString(bytes));
    auto back = Transaction::from_pb(std::move(decoded));
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    // Compares the whole record, so the read version, uuid, tag and properties have to survive
    // along with the operation.
    EXPECT_EQ(*back, txn);
  }
}

// Two uppercase digits a byte with single spaces between, so n bytes give 3n - 1 characters. The
// tests cut prefixes by that count.
std::string hex(const std::string& bytes) {
  std::string out;
  // The cast keeps bytes from 80 upwards from being taken as negative numbers where char is
  // signed.
  for (char c : bytes) out += fmt::format("{:02X} ", static_cast<unsigned char>(c));
  if (!out.empty()) out.pop_back();
  return out;
}

TEST(TransactionMessage, WireFormOfTheOperations) {
  // Each operation alone in an otherwise empty envelope: its member key, then its length.
  std::vector<std::string> keys = {"A2 06", "AA 06", "B2 06", "BA 06", "C2 06",
                                   "FA 06", "CA 06", "D2 06", "DA 06", "E2 06",
                                   "EA 06", "F2 06", "82 07", "8A 07", "92 07"};
  auto ops = every_operation();
  for (size_t k = 0; k < ops.size(); ++k) {
    SCOPED_TRACE(std::string(table::operation_name(ops[k])));
    Transaction t;
    t.operation = ops[k];
    // Five characters are two bytes, as in "A2 06". The length that follows depends on the
    // sample's contents and is left out of the comparison.
    EXPECT_EQ(hex(table::transaction_to_protobuf(t).SerializeAsString()).substr(0, 5), keys[k]);
  }
  // An append of nothing still writes its key and a length of 0. Those three bytes are what tells
  // it from a message with no operation, which from_pb rejects.
  Transaction empty_append;
  empty_append.operation = op::Append{};
  EXPECT_EQ(hex(table::transaction_to_protobuf(empty_append).SerializeAsString()), "A2 06 00");

  // An update entry with no value set means that the key is removed, while a value that is set but
  // has no bytes is stored as 12 00. Were that second field dropped, setting a key to an empty
  // value would read back as removing it.
  table::pb::UpdateMap removal, set_empty;
  auto* r = removal.add_update_entries();
  r->set_key("a");
  auto* e = set_empty.add_update_entries();
  e->set_key("a");
  e->set_value("");
  EXPECT_EQ(hex(removal.update_entries(0).SerializeAsString()), "0A 01 61");
  EXPECT_EQ(hex(set_empty.update_entries(0).SerializeAsString()), "0A 01 61 12 00");

  // A negative int32 is widened to 64 bits before it is encoded, so -1 takes ten varint bytes:
  // nine FF and a final 01. The second 0A is the length of the packed list, 10.
  table::pb::KeyExistenceFilter filter;
  filter.add_field_ids(-1);
  EXPECT_EQ(hex(filter.SerializeAsString()), "0A 0A FF FF FF FF FF FF FF FF FF 01");
  table::pb::BloomFilter bloom;
  bloom.set_probability(0.5);
  // One byte is enough here: it holds the field number and the wire type of a fixed eight-byte
  // value, so a change of either would show.
  EXPECT_EQ(hex(bloom.SerializeAsString()).substr(0, 2), "21");
}

// Compares the names as one list, so a kind that is missing or has moved fails as well as one that
// is misspelled.
TEST(TransactionRecord, NamesAreTheKindNames) {
  std::vector<std::string> names;
  for (const auto& o : every_operation()) names.emplace_back(table::operation_name(o));
  EXPECT_EQ(names, (std::vector<std::string>{
                       "Append", "Delete", "Overwrite", "CreateIndex", "Rewrite", "DataReplacement",
                       "Merge", "Restore", "ReserveFragments", "Update", "Project", "UpdateConfig",
                       "UpdateMemWalState", "Clone", "UpdateBases"}));
}

TEST(TransactionRecord, FreshUuidIsVersionFourText) {
  auto a = Transaction::create(1, op::Append{});
  auto b = Transaction::create(1, op::Append{});
  ASSERT_EQ(a.uuid.size(), 36u);
  // The version digit opens the third group of the text: eight digits, a dash, four digits and a
  // dash come before it, which makes index 14.
  EXPECT_EQ(a.uuid[14], '4');
  EXPECT_NE(a.uuid, b.uuid);
  auto copy =
      Transaction::create(1, op::Append{}, {}, {}, table::TransactionProperties{{"a", "b"}});
  auto copied = copy;
  // Compares addresses, not contents: copying a transaction shares its property map instead of
  // duplicating it.
  EXPECT_EQ(copied.transaction_properties.get(), copy.transaction_properties.get());
}

// The differences a stored round trip is allowed to make.
TEST(TransactionRecord, EmptyValuesComeBackAbsentAndDefaultsAreFilled) {
  auto schema = two_column_schema();
  // The same schema goes into the overwrite and the project case: the first has to bring this
  // entry back, the second has to lose it.
  schema.metadata["s"] = "1";
  // `expected` is what `written` turns into after one trip. An index file list with no files comes
  // back as nullopt, for example, and a bloom filter written with 0 and 0.0 comes back with 8192
  // and 0.00057, its 64 unchanged.
  struct Case {
    std::string name;
    Operation written;
    Operation expected;
  };
  auto reuse = index_entry(std::string(table::kFragReuseIndexName), 5, {}, {1});
  std::vector<Case> cases = {
      {"overwrite empties, its schema metadata kept",
       op::Overwrite{
           {}, schema, std::map<std::string, std::string>{}, std::vector<table::BasePath>{}},
       op::Overwrite{{}, schema, std::nullopt, std::nullopt}},
      {"rewrite loses its reuse entry",
       op::Rewrite{{{{fragment(1)}, {}}},
                   {{uuid_of(1), uuid_of(2), {"u", ""}, 0, std::vector<table::IndexFile>{}}},
                   reuse},
       op::Rewrite{{{{fragment(1)}, {}}},
                   {{uuid_of(1), uuid_of(2), {"u", ""}, 0, std::nullopt}},
                   std::nullopt}},
      {"update mode and bloom defaults",
       op::Update{.inserted_rows_filter =
                      table::KeyExistenceFilter{{1}, table::BloomKeyFilter{"bits", 64, 0, 0.0}}},
       op::Update{
           .update_mode = table::UpdateMode::kRewriteRows,
           .inserted_rows_filter =
               table::KeyExistenceFilter{{1}, table::BloomKeyFilter{"bits", 64, 8192, 0.00057}}}},
      {"project drops schema metadata", op::Project{schema},
       op::Project{Schema{schema.fields, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tag is an empty string and the property map has no entries. Both are given, yet they
    // must come back as no tag and a null map, as the checks below require.
    auto txn =
        Transaction::create(2, c.written, "u-1", std::string(), table::TransactionProperties{});
    auto back = Transaction::from_pb(table::transaction_to_protobuf(txn));
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(back->operation, c.expected);
    EXPECT_FALSE(back->tag.has_value());
    EXPECT_EQ(back->transaction_properties, nullptr);
    EXPECT_EQ(back->uuid, "u-1");
  }
}

// A bloom filter's probability is stored unless it is zero, of either sign.
TEST(TransactionRecord, BloomProbabilityOfZeroIsLeftOut) {
  // Returns the bytes of the bloom message alone, so the sizes compared below do not depend on the
  // rest of the transaction.
  auto bloom_bytes = [](double probability) {
    op::Update update;
    update.inserted_rows_filter =
        table::KeyExistenceFilter{{1}, table::BloomKeyFilter{"bits", 64, 3, probability}};
    auto txn = Transaction::create(2, update, "u-1", std::string(), table::TransactionProperties{});
    return table::transaction_to_protobuf(txn).update().inserted_rows().bloom().SerializeAsString();
  };
  // The size with the probability left out. Each case is measured against it, so the test need not
  // know how the other fields are encoded.
  const size_t bare = bloom_bytes(0.0).size();
  struct Case {
    double probability;
    bool written;
  };
  // -0.0 equals 0.0 although its bits differ, so a writer that compared bits would fail the first
  // case. NaN is unequal to zero but not greater than it, so a writer that tested for a positive
  // value would fail on NaN and on -0.25.
  const Case cases[] = {{-0.0, false},
                        {std::numeric_limits<double>::quiet_NaN(), true},
                        {0.25, true},
                        {-0.25, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.probability);
    // A stored probability adds one key byte and the eight bytes of a double, hence 9.
    EXPECT_EQ(bloom_bytes(c.probability).size(), bare + (c.written ? 9 : 0));
  }
}

// Takes a plain function pointer, so the lambdas passed in cannot capture; in return a case table
// can hold them as a simple member. The read version and uuid are filled in first, leaving `fill`
// to set just the part under test.
table::pb::Transaction message_with(void (*fill)(table::pb::Transaction&)) {
  table::pb::Transaction m;
  m.set_read_version(3);
  m.set_uuid("x");
  fill(m);
  return m;
}

TEST(TransactionRecord, StoredMessagesAreCheckedOnTheWayIn) {
  struct Case {
    std::string name;
    void (*fill)(table::pb::Transaction&);
    TorvoErrorKind kind;
    std::string text;
  };
  std::vector<Case> cases = {
      {"no operation", [](table::pb::Transaction&) {}, TorvoErrorKind::kInternal,
       "Transaction message did not contain an operation"},
      {"mixed update config",
       [](table::pb::Transaction& m) {
         // Calling the mutable accessor is enough to mark the newer config_updates field as
         // present, even with nothing in it. The older upsert map beside it then makes the mix
         // that is refused.
         auto* c = m.mutable_update_config();
         c->mutable_config_updates();
         (*c->mutable_upsert_values())["a"] = "1";
       },
       TorvoErrorKind::kInvalidInput, "Cannot mix old and new style UpdateConfig fields"},
      {"replacement without file",
       [](table::pb::Transaction& m) {
         // The first replacement has a file and the second has none, so the check has to reach
         // every entry and not stop at the first.
         auto* r = m.mutable_data_replacement();
         r->add_replacements()->mutable_new_file()->set_path("a");
         r->add_replacements()->set_fragment_id(2);
       },
       TorvoErrorKind::kInvalidInput, "DataReplacementGroup must have a new_file"},
      {"rewritten index without ids",
       [](table::pb::Transaction& m) { m.mutable_rewrite()->add_rewritten_indices(); },
       TorvoErrorKind::kInvalidInput, "required field (old_id) missing from message"},
      {"rewritten index without new id",
       [](table::pb::Transaction& m) {
         // Sixteen bytes make a well-formed old id, so reading gets past it and fails on the
         // absent new id.
         m.mutable_rewrite()->add_rewritten_indices()->mutable_old_id()->set_uuid(
             std::string(16, 'a'));
       },
       TorvoErrorKind::kInvalidInput, "required field (new_id) missing from message"},
      {"rewritten index with short uuid",
       [](table::pb::Transaction& m) {
         // Three bytes instead of sixteen. The new id and the details are absent too, so this also
         // pins down that the malformed old id is the error reported.
         m.mutable_rewrite()->add_rewritten_indices()->mutable_old_id()->set_uuid("abc");
       },
       TorvoErrorKind::kInvalidInput, "Protobuf UUID is malformed"},
      {"rewritten index without details",
       [](table::pb::Transaction& m) {
         // Both ids are valid here, which leaves the missing details as the part to complain
         // about.
         auto* r = m.mutable_rewrite()->add_rewritten_indices();
         r->mutable_old_id()->set_uuid(std::string(16, 'a'));
         r->mutable_new_id()->set_uuid(std::string(16, 'b'));
       },
       TorvoErrorKind::kInvalidInput, "new_index_details is a required field"},
      {"generation without region",
       [](table::pb::Transaction& m) {
         m.mutable_update_mem_wal_state()->add_merged_generations();
       },
       TorvoErrorKind::kInvalidInput, "Missing region_id in MergedGeneration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(Transaction::from_pb(message_with(c.fill)), c.kind, c.text);
  }
}

TEST(TransactionRecord, OlderMessageFormsAreRead) {
  // Older UpdateConfig: upserts then deletions key by key; metadata replaces whole maps.
  auto config = Transaction::from_pb(message_with([](table::pb::Transaction& m) {
    // The deleted key comes back as an entry without a value, the same form in which the newer
    // maps express a removal.
    auto* c = m.mutable_update_config();
    c->add_delete_keys("gone");
    (*c->mutable_schema_metadata())["s"] = "1";
    (*(*c->mutable_field_metadata())[4].mutable_metadata())["f"] = "2";
    (*c->mutable_field_metadata())[5];
  }));
  ASSERT_TRUE(config.has_value()) << config.error().to_string();
  // The flag in each map tells a key-by-key update (false) from a replacement of the whole map
  // (true). Field 5 was created in the message without entries and must still appear, since
  // replacing its map with an empty one clears it. The second map was not mentioned in the message
  // and stays nullopt, which is different from an empty replacement.
  EXPECT_EQ(*config->as<op::UpdateConfig>(),
            (op::UpdateConfig{
                table::UpdateMap{{{"gone", std::nullopt}}, false},
                std::nullopt,
                table::UpdateMap{{{"s", "1"}}, true},
                {{4, table::UpdateMap{{{"f", "2"}}, true}}, {5, table::UpdateMap{{}, true}}}}));

  // Ungrouped rewrite: one group from the top-level lists, even when both are empty.
  auto ungrouped =
      Transaction::from_pb(message_with([](table::pb::Transaction& m) { m.mutable_rewrite(); }));
  ASSERT_TRUE(ungrouped.has_value());
  // The parentheses matter: this is a vector of one default group, whose two lists are empty, and
  // not a vector without groups.
  EXPECT_EQ(ungrouped->as<op::Rewrite>()->groups, std::vector<table::RewriteGroup>(1));

  // Unknown update modes read as row rewrites; an empty key filter is an empty exact set.
  auto update = Transaction::from_pb(message_with([](table::pb::Transaction& m) {
    m.mutable_update()->set_update_mode(static_cast<table::pb::Transaction::UpdateMode>(7));
    // Marks the filter as present and sets neither key form, which is the case where the reader
    // has to choose one.
    m.mutable_update()->mutable_inserted_rows();
  }));
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(update->as<op::Update>()->update_mode, table::UpdateMode::kRewriteRows);
  EXPECT_EQ(update->as<op::Update>()->inserted_rows_filter,
            (table::KeyExistenceFilter{{}, table::ExactKeySetFilter{}}));
}

TEST(TransactionFiles, WrittenUnderTheirNameAndReadBack) {
  auto store = io::ObjectStore::memory();
  auto base = io::ObjectPath::from_lenient("t");
  auto txn = Transaction::create(4, op::Delete{{fragment(1)}, {2}, "x = 1"});
  auto name = table::write_transaction_file(*store, base, txn);
  ASSERT_TRUE(name.has_value()) << name.error().to_string();
  // The file name is the read version, a dash, the uuid and ".txn". The call returns the name
  // alone; the directory is added by whoever opens the file, as the reads below do with
  // "_transactions".
  EXPECT_EQ(*name, "4-" + txn.uuid + ".txn");
  auto back = table::read_transaction_record(*store, base, *name);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, txn);

  // Both bytes have the continuation bit set, so the first field key has no end and the parse has
  // to fail.
  std::string junk = "\xff\xff";
  ASSERT_TRUE(store->put(base.child("_transactions").child("bad.txn"),
                         std::span(reinterpret_cast<const uint8_t*>(junk.data()), junk.size())));
  expect_error(table::read_transaction_record(*store, base, "bad.txn"), TorvoErrorKind::kIO,
               "failed to decode Protobuf message");

  // Read version 0 leads the name; a second write of the same transaction leaves one file with
  // the same bytes.
  auto first = Transaction::create(0, op::Append{{fragment(1)}});
  auto zero = table::write_transaction_file(*store, base, first);
  ASSERT_TRUE(zero.has_value()) << zero.error().to_string();
  EXPECT_EQ(*zero, "0-" + first.uuid + ".txn");
  const auto path = base.child("_transactions").child(*zero);
  auto bytes = store->read_one_all(path);
  ASSERT_TRUE(bytes.has_value());
  // Taken between the two writes, so that the listing afterwards would show an object the second
  // write had added under another name.
  auto objects = torvo::testing::list_objects(*store);
  ASSERT_TRUE(table::write_transaction_file(*store, base, first).has_value());
  EXPECT_EQ(torvo::testing::list_objects(*store), objects);
  EXPECT_EQ(store->read_one_all(path), bytes);

  // A store that refuses the put fails the write as an IO error.
  struct Refusing final : io::testing::ForwardingStore {
    using ForwardingStore::ForwardingStore;
    // Fails without passing the call on to the wrapped store, so nothing can be left behind by the
    // refused write.
    io::ClientResult<io::PutResult> put_opts(const io::ObjectPath&, io::PutPayload,
                                             const io::PutOptions&) override {
      return std::unexpected(io::ClientError::not_supported("no writes here"));
    }
  };
  auto refusing = io::ObjectStore::memory();
  // Replaces the inner store of a second in-memory store. The one used above stays as it is, and
  // the final listing can expect no objects at all.
  refusing->inner = std::make_shared<Refusing>(refusing->inner);
  auto refused = table::write_transaction_file(*refusing, base, first);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kIO) << refused.error().to_string();
  EXPECT_TRUE(torvo::testing::list_objects(*refusing).empty());
}

// A transaction file goes to the store as one plain put, also past the size at which a writer
// would start a multipart upload.
TEST(TransactionFiles, ALargeOneIsOnePlainPut) {
  struct Counting final : io::testing::ForwardingStore {
    using ForwardingStore::ForwardingStore;
    // Both overrides count and then pass the call on, so the file really is stored and can be read
    // back at the end of the test.
    io::ClientResult<io::PutResult> put_opts(const io::ObjectPath& p, io::PutPayload d,
                                             const io::PutOptions& o) override {
      ++puts;
      return inner_->put_opts(p, std::move(d), o);
    }
    io::ClientResult<std::unique_ptr<io::MultipartUpload>> put_multipart_opts(
        const io::ObjectPath& p, const io::PutOptions& o) override {
      ++uploads;
      return inner_->put_multipart_opts(p, o);
    }
    int puts = 0;
    int uploads = 0;
  };
  auto store = io::ObjectStore::memory();
  // Held by the test as well as by the store, so the counters can still be read after the write.
  auto counting = std::make_shared<Counting>(store->inner);
  store->inner = counting;
  auto base = io::ObjectPath::from_lenient("t");
  // 6 << 20 is 6,291,456 characters, and the predicate is stored within the transaction, so the
  // file is at least that large.
  const std::string predicate = "x = '" + std::string(6 << 20, 'p') + "'";
  auto txn = Transaction::create(4, op::Delete{{fragment(1)}, {2}, predicate});
  auto name = table::write_transaction_file(*store, base, txn);
  ASSERT_TRUE(name.has_value()) << name.error().to_string();
  EXPECT_EQ(counting->puts, 1);
  EXPECT_EQ(counting->uploads, 0);
  auto back = table::read_transaction_record(*store, base, *name);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, txn);
}

// A transaction's properties are stored in key order, so one transaction is always the same
// bytes whatever order the message's map keeps them in.
TEST(TransactionFiles, PropertiesAreStoredInKeyOrder) {
  auto store = io::ObjectStore::memory();
  auto base = io::ObjectPath::from_lenient("t");
  auto txn = Transaction::create(4, op::Append{{fragment(1)}});
  table::TransactionProperties props;
  // Inserted from 49 down to 0, the reverse of the order expected in the file. The two-digit
  // padding makes text order agree with number order; without it k10 would sort ahead of k2.
  for (int k = 49; k >= 0; --k) props[fmt::format("k{:02}", k)] = fmt::format("<v{:02}>", k);
  // Its key sorts ahead of k00, so the place of this value is where the chain of comparisons below
  // starts.
  props[""] = "<empty>";
  txn.transaction_properties = std::make_shared<const table::TransactionProperties>(props);
  auto name = table::write_transaction_file(*store, base, txn);
  ASSERT_TRUE(name.has_value()) << name.error().to_string();
  const std::string bytes =
      store->read_one_all(base.child("_transactions").child(*name))->to_string();
  // The search is for values, not keys: the angle brackets make each one a text that is found at
  // its own place alone, where a bare "v" and digits might match elsewhere.
  size_t last = bytes.find("<empty>");
  ASSERT_NE(last, std::string::npos);
  for (int k = 0; k < 50; ++k) {
    const size_t at = bytes.find(fmt::format("<v{:02}>", k));
    ASSERT_NE(at, std::string::npos) << k;
    EXPECT_GT(at, last) << "k" << k << " is stored before the key that sorts ahead of it";
    // Each value has to lie after the one before it, so fifty comparisons between neighbours prove
    // the order of the whole map.
    last = at;
  }
  auto back = table::read_transaction_record(*store, base, *name);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, txn);
}

TEST(TransactionMessage, StoredBytesOfSmallTransactions) {
  // Numbers that are zero take no bytes, so Restore of version 0 has length 00 and the first two
  // cases start right at the operation key. ReserveFragments of 5 has length 02 and then 08 05.
  // The last case starts with read version 7 as 08 07, then the uuid with its length 24, which is
  // 36, and the first of its letters, 75.
  const struct {
    Operation operation;
    uint64_t read_version;
    std::string uuid;
    std::string bytes;  // the start of the stored bytes
  } cases[] = {
      {op::Restore{0}, 0, "", "D2 06 00"},
      {op::ReserveFragments{5}, 0, "", "DA 06 02 08 05"},
      {op::Append{}, 7, std::string(36, 'u'), "08 07 12 24 75"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    Transaction t;
    t.read_version = c.read_version;
    t.uuid = c.uuid;
    t.operation = c.operation;
    const std::string got = hex(table::transaction_to_protobuf(t).SerializeAsString());
    EXPECT_EQ(got.substr(0, c.bytes.size()), c.bytes) << got;
  }
}

// What a reader ignores: top-level rewrite lists beside groups and a field update's map under a
// tag its message does not define. The schema metadata stored with an overwrite or a merge is
// the schema's.
TEST(TransactionRecord, StoredPartsThatAreIgnored) {
  // Fragments 8 and 9 would show up as a second group, or inside the first, if the top-level lists
  // were read. The group count, the list sizes and the id 1 rule out both.
  auto grouped = Transaction::from_pb(message_with([](table::pb::Transaction& m) {
    auto* r = m.mutable_rewrite();
    r->add_old_fragments()->set_id(8);
    r->add_new_fragments()->set_id(9);
    r->add_groups()->add_old_fragments()->set_id(1);
  }));
  ASSERT_TRUE(grouped.has_value()) << grouped.error().to_string();
  ASSERT_EQ(grouped->as<op::Rewrite>()->groups.size(), 1u);
  EXPECT_EQ(grouped->as<op::Rewrite>()->groups[0].old_fragments.size(), 1u);
  EXPECT_EQ(grouped->as<op::Rewrite>()->groups[0].old_fragments[0].id, 1u);
  EXPECT_TRUE(grouped->as<op::Rewrite>()->groups[0].new_fragments.empty());

  for (const bool merge : {false, true}) {
    SCOPED_TRACE(merge ? "merge" : "overwrite");
    auto txn = Transaction::create(
        2, merge ? Operation(op::Merge{{fragment(1)}, two_column_schema()})
                 : Operation(op::Overwrite{{fragment(1)}, two_column_schema(), {}, {}}),
        "u");
    // The metadata goes into the finished message by hand, so the test shows what the reader does
    // with it and does not lean on the writer having put it there.
    auto message = table::transaction_to_protobuf(txn);
    if (merge) {
      (*message.mutable_merge()->mutable_schema_metadata())["s"] = "1";
    } else {
      (*message.mutable_overwrite()->mutable_schema_metadata())["s"] = "1";
    }
    auto back = Transaction::from_pb(message);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    const Schema& schema = merge ? back->as<op::Merge>()->schema : back->as<op::Overwrite>()->schema;
    EXPECT_EQ(schema.metadata, (Metadata{{"s", "1"}}));
    EXPECT_EQ(schema.fields, two_column_schema().fields);
  }

  auto config = Transaction::from_pb(message_with([](table::pb::Transaction& m) {
    // The entry k = v parses without error but lands in a field this message type does not know,
    // so its metadata map stays empty. Field 4 itself is still listed, and so comes back as a
    // replacement with nothing. The byte count 8 is given explicitly to fit the raw string.
    table::pb::Transaction::FieldMetadataUpdate misplaced;
    ASSERT_TRUE(misplaced.ParseFromString(std::string("\x0a\x06\x0a\x01k\x12\x01v", 8)));
    (*m.mutable_update_config()->mutable_field_metadata())[4] = misplaced;
    (*m.mutable_update_config()->mutable_schema_metadata())["k"] = "v";
  }));
  ASSERT_TRUE(config.has_value()) << config.error().to_string();
  EXPECT_EQ(*config->as<op::UpdateConfig>(),
            (op::UpdateConfig{std::nullopt, std::nullopt, table::UpdateMap{{{"k", "v"}}, true},
                              {{4, table::UpdateMap{{}, true}}}}));
  // An update config that is present but has nothing set is a valid operation, with each map
  // absent, and not the "no operation" error.
  auto nothing = Transaction::from_pb(
      message_with([](table::pb::Transaction& m) { m.mutable_update_config(); }));
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(*nothing->as<op::UpdateConfig>(), op::UpdateConfig{});
}

}  // namespace
}  // namespace torvo::commit
