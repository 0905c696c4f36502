/*
 * Runs the store core against table directories in a temporary directory and checks the outcome by
 * table names, version numbers, row counts and files on disk. Version numbers carry much of the
 * proof: creating a table gives version 1, and each non-empty write or index build adds one, so a
 * stray or lost commit shows up as a wrong number. Two helpers imitate other writers by laying
 * down table directories by hand, one whose first version follows shortly and one whose first
 * version never comes. Tests that move the process's working directory hold their results and
 * assert after moving back, since a failing ASSERT returns at once.
 */
#include "kevrilon/core/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include "kevrilon/core/from_batch.h"
#include "kevrilon/core/schemas.h"
#include "kevrilon/core/sql_text.h"
#include "kevrilon/testing/temp_dir.h"
#include "torvodb/scannable.h"

namespace kevrilon {
namespace {

namespace fs = std::filesystem;

class StoreTest : public testing::TempDirTest {};

// What another writer creating the table does: its directory with its first files now, its first
// version a moment later, unless a creation here made the table first.
std::thread create_table_soon(const StoreCore& core, const fs::path& dir, const std::string& name,
                              arrow::SchemaRef schema) {
  // Made on the calling thread, so the half-made table is already on disk when this returns and
  // the caller's next lookup is certain to meet it.
  fs::create_directories(dir / (name + ".torvo") / "_transactions");
  fs::create_directories(dir / (name + ".torvo") / "data");
  // The core is captured by reference and must outlive the thread, while the name and schema are
  // copied because the parameters end with this call. The caller has to join the returned thread.
  return std::thread([&core, name, schema] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    torvodb::TableCreationRequest request;
    request.name = name;
    request.data = std::make_shared<torvodb::BatchListSource>(
        std::vector<arrow::RecordBatch>{arrow::RecordBatch::make_empty(schema)});
    auto created = core.database().create_table(std::move(request));
    if (!created) {
      // Losing the race is fine: when the caller's creation came first, this one must fail with
      // exactly this kind.
      EXPECT_EQ(created.error().kind(), torvodb::ErrorKind::kTableAlreadyExists);
    }
  });
}

// What a writer killed during the table's first commit leaves: its first files, no version.
void leave_unfinished(const fs::path& dir, const std::string& name) {
  // An empty versions directory makes this look like a table whose first commit had begun; with no
  // version in it, the store must treat the table as absent.
  fs::create_directories(dir / (name + ".torvo") / "_versions");
  fs::create_directories(dir / (name + ".torvo") / "_transactions");
  std::ofstream(dir / (name + ".torvo") / "_transactions" / "0-5d1f0c3e.txn") << "partial";
}

// The arguments fix the whole row, so two calls with the same ones compare equal. Index 2 gives
// scan_num 2, native_id "scan=3" and mz {102.0, 200.5}; the index keeps rows of one run apart.
SpectrumRow spectrum(const std::string& run_id, uint32_t index) {
  SpectrumRow row;
  row.run_id = run_id;
  row.scan_num = index;
  row.native_id = "scan=" + std::to_string(index + 1);
  row.ms_level = 1;
  row.mz = {100.0 + index, 200.5};
  row.intensity = {1.5f, 2.5f};
  return row;
}

TEST_F(StoreTest, OpenCreatesTheDirectoryWithItsParentsAndWritesNothing) {
  const fs::path path = dir / "a" / "b" / "store";
  // The second round opens a directory that already exists, which must succeed just the same and
  // still leave it empty.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto core = StoreCore::open(path.string());
    ASSERT_TRUE(core) << core.error().to_string();
    EXPECT_TRUE(fs::is_directory(path));
    // Checked before the tables are listed, so it speaks for open() alone: a lock or marker file
    // left by it would fail here.
    EXPECT_TRUE(fs::is_empty(path));
    auto names = table_names(*core);
    ASSERT_TRUE(names) << names.error().to_string();
    EXPECT_TRUE(names->empty());
  }
}

TEST_F(StoreTest, OpenRefusals) {
  const fs::path file = dir / "plain-file";
  std::ofstream(file) << "x";
  // A URI starting with "db" is a remote database to the database layer; the directory is
  // still created first.
  const fs::path cwd = fs::current_path();
  // The name has to be passed bare to begin with "db", so the directory it creates lands under the
  // working directory. That is process-wide state, hence the result is kept and the old directory
  // restored before anything is asserted.
  fs::current_path(dir);
  auto remote = StoreCore::open("dbstore");
  const bool remote_dir_made = fs::is_directory(dir / "dbstore");
  fs::current_path(cwd);

  struct Case {
    std::string name;
    StoreResult<StoreCore> result;
    std::string prefix;
    StoreError::Kind kind;
  };
  // The local refusals are opened while this array is built; the remote result was obtained
  // earlier and is moved in, so `remote` must not be read after this.
  Case cases[] = {
      {"a file", StoreCore::open(file.string()), "io error: ", StoreError::Kind::kIo},
      {"under a file", StoreCore::open((file / "sub").string()),
       "io error: ", StoreError::Kind::kIo},
      {"empty", StoreCore::open(""), "io error: ", StoreError::Kind::kIo},
      {"remote", std::move(remote), "torvo error: Runtime error: ", StoreError::Kind::kTorvo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to stop the test on an unexpected success, because the checks below read error(), which
    // a result holding a value does not have.
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error().kind(), c.kind);
    EXPECT_TRUE(c.result.error().to_string().starts_with(c.prefix)) << c.result.error().to_string();
  }
  // The connection was refused, yet the directory stays: creation comes before connecting and is
  // not undone.
  EXPECT_TRUE(remote_dir_made);
  EXPECT_TRUE(fs::is_regular_file(file));
}

// A store opened at a relative path stays in the directory that open made, whatever the working
// directory becomes later: tables are never made, nor looked for, beside another one.
TEST_F(StoreTest, RelativePathStaysWithTheDirectoryOpenMade) {
  const fs::path cwd = fs::current_path();
  fs::create_directories(dir / "first");
  fs::create_directories(dir / "later");
  fs::current_path(dir / "first");
  auto core = StoreCore::open("store");
  fs::current_path(dir / "later");
  // No ASSERT may run until the working directory is restored, so a failed open is carried along
  // as this result's error and reported by the first ASSERT below. The two results after it fall
  // back to success in that case.
  auto spectra =
      core ? spectra_table(*core) : StoreResult<TableHandle>(std::unexpected(core.error()));
  auto indexed = core ? create_default_indexes(*core) : StoreResult<void>();
  auto names = core ? table_names(*core) : StoreResult<std::vector<std::string>>({});
  fs::current_path(cwd);
  ASSERT_TRUE(spectra) << spectra.error().to_string();
  ASSERT_TRUE(indexed) << indexed.error().to_string();
  ASSERT_TRUE(names) << names.error().to_string();
  // Only spectra was asked for by name; runs is there because building the default indexes creates
  // it too.
  EXPECT_EQ(*names, (std::vector<std::string>{"runs", "spectra"}));
  EXPECT_TRUE(fs::is_directory(dir / "first" / "store" / "spectra.torvo"));
  EXPECT_FALSE(fs::exists(dir / "later" / "store"));
}

TEST_F(StoreTest, OpenOrCreateCreatesOnceThenOpensAsItIs) {
  auto core = StoreCore::open(dir.string());
  ASSERT_TRUE(core);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto runs = runs_table(*core);
    ASSERT_TRUE(runs) << runs.error().to_string();
    // Creation itself is version 1, and the second round must still see 1: opening an existing
    // table commits nothing.
    EXPECT_EQ(*(*runs)->version(), 1u);
    EXPECT_EQ(*(*runs)->count_rows(), 0u);
    EXPECT_EQ(*(*runs)->schema(), *runs_schema());
  }
  // An existing table is opened with its own schema whatever schema the caller passes.
  auto other = open_or_create_table(*core, "runs", spectra_schema());
  ASSERT_TRUE(other) << other.error().to_string();
  EXPECT_EQ(*(*other)->schema(), *runs_schema());

  ASSERT_TRUE(spectra_table(*core));
  ASSERT_TRUE(chromatograms_table(*core));
  EXPECT_EQ(*table_names(*core), (std::vector<std::string>{"chromatograms", "runs", "spectra"}));
}

TEST_F(StoreTest, EachWriteAppendsOneVersionAndRowsRoundTrip) {
  auto core = StoreCore::open(dir.string());
  ASSERT_TRUE(core);
  // Nothing to write creates nothing.
  ASSERT_TRUE(write_spectra(*core, {}));
  ASSERT_TRUE(write_chromatograms(*core, {}));
  EXPECT_TRUE(table_names(*core)->empty());

  std::vector<SpectrumRow> first = {spectrum("r1", 0), spectrum("r1", 1)};
  // One row with a precursor beside one without puts both a present and an absent value through
  // the same batch.
  first[1].ms_level = 2;
  first[1].precursor.emplace();
  first[1].precursor->precursor_mz = 445.3;
  first[1].precursor->precursor_charge = 2;
  std::vector<SpectrumRow> second = {spectrum("r1", 2)};
  ASSERT_TRUE(write_spectra(*core, first));
  ASSERT_TRUE(write_spectra(*core, second));
  ASSERT_TRUE(write_spectra(*core, second));  // appends never look for earlier rows

  auto table = spectra_table(*core);
  ASSERT_TRUE(table);
  // Creation gives version 1 and the three writes one each, whatever their row counts: 1 + 3 = 4.
  EXPECT_EQ(*(*table)->version(), 4u);
  auto batch = (*(*table)->dataset().get())->read_all({});
  ASSERT_TRUE(batch) << batch.error().to_string();
  auto rows = spectra_from_batches({*batch});
  ASSERT_TRUE(rows) << rows.error().message;
  std::vector<SpectrumRow> expected = first;
  expected.push_back(second[0]);
  expected.push_back(second[0]);
  // Rows are compared in scan order, so the order they are read back in does not matter. The two
  // rows with scan_num 2 are identical, so their order after the sort does not matter either.
  std::ranges::sort(*rows, {}, &SpectrumRow::scan_num);
  ASSERT_EQ(rows->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ((*rows)[i], expected[i]) << i;
}

TEST_F(StoreTest, ConcurrentWritersAllLand) {
  constexpr int kWriters = 6;
  {
    // Two first creations racing each other are the database layer's to settle.
    auto core = StoreCore::open(dir.string());
    ASSERT_TRUE(core && spectra_table(*core));
  }
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, with each thread writing its own element, so
  // no lock is needed; the elements are read after the joins.
  std::vector<std::string> failures(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      // Each thread opens a core of its own, so the writers share the store's directory but no
      // connection or memo, much as separate processes would.
      auto core = StoreCore::open(dir.string());
      if (!core) {
        failures[i] = core.error().to_string();
        return;
      }
      const std::vector<SpectrumRow> rows = {spectrum("r" + std::to_string(i), 0)};
      auto written = write_spectra(*core, rows);
      if (!written) failures[i] = written.error().to_string();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(failures[i], "") << i;
  auto core = StoreCore::open(dir.string());
  ASSERT_TRUE(core);
  auto table = spectra_table(*core);
  ASSERT_TRUE(table);
  EXPECT_EQ(*(*table)->count_rows(), static_cast<uint64_t>(kWriters));
}

TEST_F(StoreTest, ATableBeingCreatedByAnotherWriterIsMetAtOneTable) {
  auto core = StoreCore::open(dir.string());
  ASSERT_TRUE(core);
  std::thread creator = create_table_soon(*core, dir, "runs", runs_schema());
  auto runs = runs_table(*core);
  // Joined before the first ASSERT, because destroying a thread that is still joinable ends the
  // process.
  creator.join();
  ASSERT_TRUE(runs) << runs.error().to_string();
  // Whichever creation won, the table has a single first version; a second creation going through
  // as a commit would show as 2.
  EXPECT_EQ(*(*runs)->version(), 1u);
  EXPECT_EQ(*table_names(*core), std::vector<std::string>{"runs"});

  // One whose writer was killed before its first version is created over.
  leave_unfinished(dir, "spectra");
  EXPECT_EQ(*table_names(*core), std::vector<std::string>{"runs"});
  auto spectra = spectra_table(*core);
  ASSERT_TRUE(spectra) << spectra.error().to_string();
  EXPECT_EQ(*(*spectra)->version(), 1u);
  const std::vector<SpectrumRow> rows = {spectrum("r", 0), spectrum("r", 1)};
  ASSERT_TRUE(write_spectra(*core, rows));
  EXPECT_EQ(*count_run_rows(*core, "spectra", "r"), 2u);
}

TEST_F(StoreTest, OpenExistingTableCreatesNothingAndFindsNoTableBeforeItsFirstVersion) {
  auto core = StoreCore::open(dir.string());
  ASSERT_TRUE(core);
  // Two layers are checked apart: the result says the lookup worked, the optional inside says
  // whether a table was found. Absence is therefore a success holding nullopt, not an error.
  auto absent = open_existing_table(*core, "runs");
  ASSERT_TRUE(absent) << absent.error().to_string();
  EXPECT_FALSE(*absent);
  EXPECT_TRUE(table_names(*core)->empty());

  RunRow run;
  run.run_id = "r";
  run.source_format = "mzml";
  ASSERT_TRUE(write_run(*core, run));
  auto present = open_existing_table(*core, "runs");
  ASSERT_TRUE(present && *present);
  EXPECT_EQ(*(**present)->count_rows(), 1u);

  // Before its first version a table being created is none yet; after it, it is found.
  std::thread creator = create_table_soon(*core, dir, "spectra", spectra_schema());
  // Runs while the creator is still in its 150 ms sleep, when the table's directory exists but
  // holds no version.
  auto spectra = open_existing_table(*core, "spectra");
  ASSERT_TRUE(spectra) << spectra.error().to_string();
  EXPECT_FALSE(*spectra);
  creator.join();
  spectra = open_existing_table(*core, "spectra");
  ASSERT_TRUE(spectra && *spectra);
  EXPECT_EQ(*(**spectra)->version(), 1u);

  // One whose writer was killed before its first version is absent, and stays as it was.
  leave_unfinished(dir, "chromatograms");
  auto chromatograms = open_existing_table(*core, "chromatograms");
  ASSERT_TRUE(chromatograms) << chromatograms.error().to_string();
  EXPECT_FALSE(*chromatograms);
  // The lookup must not finish or repair what it found: a version written by it would land in this
  // directory.
  EXPECT_TRUE(fs::is_empty(dir / "chromatograms.torvo" / "_versions"));
}

// The indexes each table lists, as (name, kind, column) in name order.
std::vector<std::tuple<std::string, torvodb::IndexType, std::string>> listed(
    const TableHandle& table) {
  auto indices = table->list_indices();
  EXPECT_TRUE(indices) << indices.error().to_string();
  std::vector<std::tuple<std::string, torvodb::IndexType, std::string>> out;
  // Each default index covers one column, so the first column describes it fully; at() throws if
  // an index lists none.
  for (const auto& d : *indices) out.emplace_back(d.name, d.index_type, d.columns.at(0));
  std::ranges::sort(out);
  return out;
}

TEST_F(StoreTest, DefaultIndexesOnANewStoreThenRebuiltAfterWrites) {
  using torvodb::IndexType;
  auto core = StoreCore::open(dir.string());
  ASSERT_TRUE(core);
  // An empty store gets both tables (and only them), each index on zero rows.
  ASSERT_TRUE(create_default_indexes(*core));
  EXPECT_EQ(*table_names(*core), (std::vector<std::string>{"runs", "spectra"}));
  const std::vector<std::tuple<std::string, IndexType, std::string>> spectra_indexes = {
      {"ms_level_idx", IndexType::kBitmap, "ms_level"},
      {"rt_idx", IndexType::kBTree, "rt"},
      {"run_id_idx", IndexType::kBTree, "run_id"},
      {"scan_num_idx", IndexType::kBTree, "scan_num"}};
  EXPECT_EQ(listed(*spectra_table(*core)), spectra_indexes);
  EXPECT_EQ(listed(*runs_table(*core)),
            (std::vector<std::tuple<std::string, IndexType, std::string>>{
                {"run_id_idx", IndexType::kBTree, "run_id"}}));
  // Version 1 from creation plus one commit for each of the four spectra indexes makes 5.
  EXPECT_EQ(*(*spectra_table(*core))->version(), 5u);

  // Rows written afterwards, then a second call: the same five indexes, each replaced, one new
  // version per index, and every row still read back.
  std::vector<SpectrumRow> rows;
  // Odd indexes go to run "a" and even ones to "b", so 50 rows split into 25 each.
  for (uint32_t i = 0; i < 50; ++i) rows.push_back(spectrum(i % 2 ? "a" : "b", i));
  ASSERT_TRUE(write_spectra(*core, rows));
  ASSERT_TRUE(create_default_indexes(*core));
  auto spectra = spectra_table(*core);
  // From 5, the write adds one version and the four rebuilt indexes one each: 5 + 1 + 4 = 10.
  EXPECT_EQ(*(*spectra)->version(), 10u);
  EXPECT_EQ(listed(*spectra), spectra_indexes);
  // Filters on an indexed column whose index was replaced after the rows arrived, so both the rows
  // and the rebuilt index have to agree on 25.
  EXPECT_EQ(*(*spectra)->count_rows("run_id = 'a'"), 25u);
  EXPECT_EQ(*table_names(*core), (std::vector<std::string>{"runs", "spectra"}));
}

// A single quote is the one character that changes: a value of two quotes becomes four, plus the
// enclosing pair, six in all. Backslashes, double quotes, semicolons and dashes pass through as
// they are.
TEST(SqlTextTest, StringLiteralsDoubleQuotesOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"0123456789abcdef", "'0123456789abcdef'"},
      {"", "''"},
      {"a'b", "'a''b'"},
      {"' OR '1'='1", "''' OR ''1''=''1'"},
      {"''", "''''''"},
      {"back\\slash \"dq\" ;--", "'back\\slash \"dq\" ;--'"},
  };
  for (const auto& [value, literal] : cases) EXPECT_EQ(sql_string_literal(value), literal) << value;
}

}  // namespace
}  // namespace kevrilon
