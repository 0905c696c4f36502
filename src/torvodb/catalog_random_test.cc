// Random sequences of table creation (every mode, a location of the caller's, a namespace path),
// opening, dropping, renaming and listing on a directory database against a model of its
// catalogue: every answer, every error and every table's version and rows must be the model's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "torvo/dataset/test_util.h"
#include "torvodb/connection.h"
#include "torvodb/scannable.h"
#include "torvodb/test_util.h"

namespace torvodb {
namespace {

using ::testing::HasSubstr;

// A table as the model holds it: its version, rows and which of the two schemas it has.
struct Entry {
  uint64_t version = 1;
  int64_t rows = 0;
  bool other_schema = false;
};

// `n` rows of the mixed schema, or of a one-column schema of another name.
std::shared_ptr<const RecordBatchSource> rows_of(bool other_schema, int64_t first, int64_t n) {
  arrow::RecordBatch batch = torvo::testing::mixed_batch(first, n);
  if (other_schema) {
    std::vector<int64_t> values;
    for (int64_t i = first; i < first + n; ++i) values.push_back(i);
    auto schema = arrow::Schema::make({arrow::Field("other", arrow::DataType::int64(), true)});
    std::vector<arrow::ArrayRef> columns = {arrow::Int64Array::from_values(values)};
    batch = *arrow::RecordBatch::make(schema, std::move(columns));
  }
  return std::make_shared<BatchListSource>(std::vector<arrow::RecordBatch>{batch});
}

// The model's names from `after` on, at most `limit`.
std::vector<std::string> names_after(const std::map<std::string, Entry>& tables,
                                     const std::optional<std::string>& after,
                                     std::optional<size_t> limit) {
  std::vector<std::string> out;
  for (const auto& [name, _] : tables) {
    if (after && name <= *after) continue;
    if (limit && out.size() == *limit) break;
    out.push_back(name);
  }
  return out;
}

// The table's version, rows and schema are the entry's.
void expect_entry(const NativeTable& table, const Entry& entry) {
  auto version = table.version();
  ASSERT_TRUE(version) << version.error().to_string();
  EXPECT_EQ(*version, entry.version);
  auto rows = table.count_rows();
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_EQ(*rows, static_cast<uint64_t>(entry.rows));
  auto schema = table.schema();
  ASSERT_TRUE(schema) << schema.error().to_string();
  EXPECT_EQ(schema->field(0).name(), entry.other_schema ? "other" : "id");
}

// Creating a table that exists already at the caller's location, keeping what exists, hands back
// the table at that location (also under a namespace path), not the database's table of the same
// name nor an error for the missing location of the open.
TEST(CatalogTest, KeepingAnExistingTableAtALocationOpensThatTable) {
  auto dir = testing::fresh_test_dir("catalog_exist_ok");
  const std::string elsewhere = dir.string() + "_elsewhere";
  std::filesystem::remove_all(elsewhere);
  auto db = testing::connect_to(dir);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->create_table({.name = "a", .data = rows_of(false, 0, 2)}));
  const std::string location = elsewhere + "/a.torvo";
  ASSERT_TRUE(db->create_table({.name = "a", .data = rows_of(false, 0, 3), .location = location}));
  for (const std::vector<std::string>& path :
       {std::vector<std::string>{}, std::vector<std::string>{"ns"}}) {
    SCOPED_TRACE(::testing::Message() << "namespace depth " << path.size());
    auto kept = db->create_table({.name = "a",
                                  .namespace_path = path,
                                  .data = rows_of(false, 10, 4),
                                  .mode = TableCreationMode::open_existing(),
                                  .location = location});
    ASSERT_TRUE(kept) << kept.error().to_string();
    EXPECT_EQ((*kept)->uri(), location);
    expect_entry(**kept, Entry{1, 3, false});
    // A schema that differs from the table at the location is refused as such.
    auto other = db->create_table({.name = "a",
                                   .namespace_path = path,
                                   .data = rows_of(true, 10, 4),
                                   .mode = TableCreationMode::open_existing(),
                                   .location = location});
    ASSERT_FALSE(other);
    EXPECT_THAT(other.error().to_string(),
                HasSubstr("Provided schema does not match existing table schema"));
  }
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(elsewhere);
}

TEST(CatalogRandomTest, CreationsDropsAndListingsFollowTheModel) {
  // Names the listing keeps, with a period and a hyphen among them, and names it refuses.
  const std::string valid[] = {"a", "b", "c.d", "e-f", "g_h", "Z"};
  const std::string invalid[] = {"", "..", "x/y", "p q", "\xc3\xa9"};
  auto [first, count] = testing::seed_range("TORVODB_CATALOG_SEEDS", 25);
  for (uint64_t seed = first; seed < first + count; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    auto dir = testing::fresh_test_dir("catalog_random_" + std::to_string(seed));
    auto elsewhere = dir.string() + "_elsewhere";
    std::filesystem::remove_all(elsewhere);
    auto db = testing::connect_to(dir);
    ASSERT_TRUE(db);
    std::map<std::string, Entry> tables;  // listed, by name
    std::map<std::string, Entry> placed;  // at a location of the caller's, by location
    int64_t next_id = 0;

    const int steps = 25 + static_cast<int>(rng() % 25);
    for (int step = 0; step < steps; ++step) {
      const uint64_t op = rng() % 10;
      const bool bad_name = rng() % 8 == 0;
      const std::string name =
          bad_name ? invalid[rng() % std::size(invalid)] : valid[rng() % std::size(valid)];
      SCOPED_TRACE(::testing::Message()
                   << "step " << step << " op " << op << " name '" << name << "'");
      if (op < 4) {
        TableCreationRequest create;
        create.name = name;
        const uint64_t kind = rng() % 3;
        create.mode = kind == 0   ? TableCreationMode::create()
                      : kind == 1 ? TableCreationMode::overwrite()
                                  : TableCreationMode::open_existing();
        const bool other_schema = rng() % 4 == 0;
        const int64_t n = static_cast<int64_t>(rng() % 4);  // no rows too
        create.data = rows_of(other_schema, next_id, n);
        const uint64_t where = rng() % 5;
        if (where == 1) create.namespace_path = {"ns"};
        if (where == 2) create.namespace_path = {"ns", "inner"};
        std::optional<std::string> location;
        if (where >= 3 || (where > 0 && rng() % 2 == 0)) {
          location = elsewhere + "/" + (bad_name ? std::string("odd") : name) + ".torvo";
          create.location = location;
        }
        const bool nested = !create.namespace_path.empty();
        auto created = db->create_table(std::move(create));
        if (nested && !location) {
          ASSERT_FALSE(created);
          EXPECT_THAT(created.error().to_string(),
                      HasSubstr("Location must be provided when namespace is not empty"));
          continue;
        }
        if (bad_name && !location) {
          ASSERT_FALSE(created);
          EXPECT_THAT(created.error().to_string(), HasSubstr("Invalid table name"));
          continue;
        }
        auto& catalogue = location ? placed : tables;
        const std::string key = location ? *location : name;
        auto found = catalogue.find(key);
        if (found == catalogue.end()) {
          ASSERT_TRUE(created) << created.error().to_string();
          Entry entry{1, n, other_schema};
          expect_entry(**created, entry);
          catalogue[key] = entry;
          next_id += n;
        } else if (kind == 0) {
          ASSERT_FALSE(created) << "a second table of one name was made";
          EXPECT_THAT(created.error().to_string(), HasSubstr("already exists"));
        } else if (kind == 1) {
          ASSERT_TRUE(created) << created.error().to_string();
          found->second = Entry{found->second.version + 1, n, other_schema};
          expect_entry(**created, found->second);
          next_id += n;
        } else if (found->second.other_schema != other_schema) {
          ASSERT_FALSE(created) << "a table of another schema was handed back";
          EXPECT_THAT(created.error().to_string(),
                      HasSubstr("Provided schema does not match existing table schema"));
        } else {
          ASSERT_TRUE(created) << created.error().to_string();
          expect_entry(**created, found->second);
        }
      } else if (op < 5) {
        OpenTableRequest open;
        open.name = name;
        auto opened = db->open_table(open);
        if (bad_name) {
          ASSERT_FALSE(opened);
          EXPECT_THAT(opened.error().to_string(), HasSubstr("Invalid table name"));
        } else if (auto found = tables.find(name); found == tables.end()) {
          ASSERT_FALSE(opened) << "a dropped or never made table opened";
          EXPECT_EQ(opened.error().kind(), ErrorKind::kTableNotFound) << opened.error().to_string();
        } else {
          ASSERT_TRUE(opened) << opened.error().to_string();
          expect_entry(**opened, found->second);
        }
        // A table at a location of the caller's opens there, with or without a namespace path.
        if (!placed.empty()) {
          auto it = placed.begin();
          std::advance(it, static_cast<long>(rng() % placed.size()));
          OpenTableRequest at;
          at.name = "placed";
          at.location = it->first;
          if (rng() % 2 == 0) at.namespace_path = {"ns"};
          auto reopened = db->open_table(at);
          ASSERT_TRUE(reopened) << reopened.error().to_string();
          expect_entry(**reopened, it->second);
        }
      } else if (op < 6) {
        auto dropped = db->drop_table(name, {});
        if (bad_name) {
          EXPECT_FALSE(dropped) << "a refused name was dropped";
        } else if (tables.erase(name) == 0) {
          ASSERT_FALSE(dropped);
          EXPECT_EQ(dropped.error().kind(), ErrorKind::kTableNotFound)
              << dropped.error().to_string();
        } else {
          ASSERT_TRUE(dropped) << dropped.error().to_string();
        }
        EXPECT_FALSE(db->drop_table(name, {"ns"})) << "a namespace path was taken";
      } else if (op < 7) {
        if (rng() % 4 == 0) {
          auto dropped = db->drop_all_tables({});
          ASSERT_TRUE(dropped) << dropped.error().to_string();
          tables.clear();
        } else {
          // Renames are refused in every form; nothing moves.
          const std::string to = valid[rng() % std::size(valid)];
          std::vector<std::string> from_ns, to_ns;
          if (rng() % 2 == 0) to_ns = {"ns"};
          auto renamed = db->rename_table(name, to, from_ns, to_ns);
          ASSERT_FALSE(renamed);
          EXPECT_EQ(renamed.error().kind(), ErrorKind::kNotSupported);
        }
      } else if (op < 9) {
        // table_names with a start and a limit, including none, zero, one and more than all.
        TableNamesRequest request;
        if (rng() % 2 == 0) request.start_after = valid[rng() % std::size(valid)];
        const uint64_t limit = rng() % 5;
        if (limit < 4) request.limit = static_cast<uint32_t>(limit == 3 ? 1000 : limit);
        auto names = db->table_names(request);
        ASSERT_TRUE(names) << names.error().to_string();
        EXPECT_EQ(*names, names_after(tables, request.start_after,
                                      request.limit ? std::optional<size_t>(*request.limit)
                                                    : std::nullopt));
        // list_tables page by page gathers every name once, in order.
        const int32_t page = static_cast<int32_t>(rng() % 4);
        ListTablesRequest list;
        list.limit = page;
        std::vector<std::string> gathered;
        for (int pages = 0; pages < 20; ++pages) {
          auto response = db->list_tables(list);
          ASSERT_TRUE(response) << response.error().to_string();
          gathered.insert(gathered.end(), response->tables.begin(), response->tables.end());
          if (!response->page_token || page == 0) break;
          list.page_token = response->page_token;
        }
        if (page > 0) {
          EXPECT_EQ(gathered, names_after(tables, std::nullopt, std::nullopt));
        }
        auto nested = db->table_names({.namespace_path = {"ns"}});
        ASSERT_FALSE(nested) << "a namespace path was listed";
        EXPECT_EQ(nested.error().kind(), ErrorKind::kNotSupported);
      } else {
        // The root is the one namespace: it lists none below it and makes none.
        auto spaces = db->list_namespaces(std::nullopt);
        ASSERT_TRUE(spaces) << spaces.error().to_string();
        EXPECT_TRUE(spaces->namespaces.empty());
        auto made = db->create_namespace({"ns"});
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().kind(), ErrorKind::kNotSupported);
      }
    }
    // A new connection on the directory finds the same catalogue.
    auto again = testing::connect_to(dir);
    ASSERT_TRUE(again);
    auto names = again->table_names({});
    ASSERT_TRUE(names) << names.error().to_string();
    EXPECT_EQ(*names, names_after(tables, std::nullopt, std::nullopt));
    for (const auto& [name, entry] : tables) {
      auto opened = again->open_table({.name = name});
      ASSERT_TRUE(opened) << opened.error().to_string();
      expect_entry(**opened, entry);
    }
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(elsewhere);
  }
}

}  // namespace
}  // namespace torvodb
