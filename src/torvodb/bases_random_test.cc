// Tables created with several storage bases (directories of their own or dataset roots), written
// at random into the bases asked for (by id, by name or path, or none: the table's own data
// directory), with deletes, compactions and prunes of old versions between: every write's files
// land in a base it asked for, every file the table names is where its base says, and the rows
// are the model's, also for a new connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "torvo/dataset/test_util.h"
#include "torvodb/connection.h"
#include "torvodb/optimize.h"
#include "torvodb/scannable.h"
#include "torvodb/test_util.h"

namespace torvodb {
namespace {

// The rows carry ids first to first + n - 1, so the model can be extended by the same range
// without reading anything back.
std::shared_ptr<const RecordBatchSource> rows_of(int64_t first, int64_t n) {
  return std::make_shared<BatchListSource>(
      std::vector<arrow::RecordBatch>{torvo::testing::mixed_batch(first, n)});
}

// Where a write is told to put its files, and the base ids it may use (absent: the table's own
// data directory).
struct Target {
  // At most one of the two request fields is set. With neither, allowed holds just the empty id;
  // with either, it holds the chosen base ids, so one check serves the three forms.
  std::optional<std::vector<uint32_t>> by_id;
  std::optional<std::vector<std::string>> by_name_or_path;
  std::set<std::optional<uint32_t>> allowed;
};

// Needs at least one base, each with a name. The draws are taken from rng in a fixed order, so a
// seed repeats its run; adding or moving a draw changes what every seed tests.
Target draw_target(std::mt19937_64& rng, const std::vector<torvo::table::BasePath>& bases) {
  Target t;
  const uint64_t how = rng() % 3;
  if (how == 0) {
    t.allowed = {std::nullopt};
    return t;
  }
  std::vector<uint32_t> ids;
  std::vector<std::string> names;
  for (uint32_t i = 0; i < bases.size(); ++i) {
    // An even draw skips the base, except that the last one is kept when none was chosen, so the
    // request is not empty. With two bases and draws 4 and 6, base 1 is skipped and base 2 kept,
    // giving ids {2}.
    if (rng() % 2 == 0 && !(ids.empty() && i + 1 == bases.size())) continue;
    ids.push_back(i + 1);
    // Decided for each base separately, so one request can mix names and paths.
    names.push_back(rng() % 2 == 0 ? *bases[i].name : bases[i].path);
    t.allowed.insert(i + 1);
  }
  if (how == 1) {
    t.by_id = ids;
  } else {
    t.by_name_or_path = names;
  }
  return t;
}

// The base ids of the files of fragments not in `before`, and whether every file of the table
// lies where its base says.
std::set<std::optional<uint32_t>> new_file_bases(const torvo::Dataset& ds,
                                                 const std::set<uint64_t>& before,
                                                 const std::vector<torvo::table::BasePath>& bases,
                                                 const std::filesystem::path& table_dir) {
  std::set<std::optional<uint32_t>> out;
  for (const auto& f : *ds.manifest().fragments) {
    for (const auto& file : f.files) {
      std::filesystem::path where = table_dir / "data" / file.path;
      if (file.base_id) {
        EXPECT_GE(*file.base_id, 1u);
        EXPECT_LE(*file.base_id, bases.size());
        // The EXPECTs above record a bad id but do not stop the function; this skip keeps the
        // index below inside the vector.
        if (*file.base_id < 1 || *file.base_id > bases.size()) continue;
        // Ids start at 1, the vector at 0. A dataset root keeps its files one level down: file x
        // of base b0 lies at b0/data/x there, and at b0/x in a plain directory.
        const auto& base = bases[*file.base_id - 1];
        where = std::filesystem::path(base.path) / (base.is_dataset_root ? "data" : "") / file.path;
      }
      // Checked for old fragments as well as new ones, because a prune or compaction must not
      // remove a file the table still names. Only the base ids of new fragments are collected.
      EXPECT_TRUE(std::filesystem::exists(where)) << "fragment " << f.id << " names " << where;
      if (!before.contains(f.id)) out.insert(file.base_id);
    }
  }
  return out;
}

std::set<uint64_t> fragment_ids(const torvo::Dataset& ds) {
  std::set<uint64_t> out;
  for (const auto& f : *ds.manifest().fragments) out.insert(f.id);
  return out;
}

TEST(BasesRandomTest, FilesLandInTheBasesAskedAndRowsStayReadable) {
  auto [first, count] = testing::seed_range("TORVODB_BASES_SEEDS", 15);
  for (uint64_t seed = first; seed < first + count; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    auto dir = testing::fresh_test_dir("bases_random_" + std::to_string(seed));
    // The bases lie beside the database directory, not in it, so removing dir does not reach them
    // and they are cleared separately, here and at the end.
    const std::string outside = dir.string() + "_bases";
    std::filesystem::remove_all(outside);
    auto db = testing::connect_to(dir);
    ASSERT_TRUE(db);

    std::vector<torvo::table::BasePath> bases;
    const int k = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < k; ++i) {
      const std::string path = outside + "/b" + std::to_string(i);
      std::filesystem::create_directories(path);
      // Id 0 asks for the next free id: bases get 1, 2, ... in order.
      bases.push_back(torvo::table::BasePath{0, "b" + std::to_string(i), rng() % 2 == 0, path});
    }
    // The list with id 0 goes to the creation; this copy carries the ids the table is expected to
    // assign and serves the draws and lookups.
    std::vector<torvo::table::BasePath> registered = bases;
    for (uint32_t i = 0; i < registered.size(); ++i) registered[i].id = i + 1;

    // Ids are handed out in rising order and erasing keeps that order, so the model stays sorted
    // and only the queried ids need sorting before a comparison.
    std::vector<int64_t> model;
    int64_t next_id = 0;
    auto params_for = [&](const Target& t) {
      torvo::WriteParams p;
      p.mode = torvo::WriteMode::kAppend;
      // With one to four rows per file, an add of up to six rows can split into several files,
      // which may then go to different bases.
      if (rng() % 2 == 0) p.max_rows_per_file = 1 + rng() % 4;
      p.target_bases = t.by_id;
      p.target_base_names_or_paths = t.by_name_or_path;
      return p;
    };

    Target target = draw_target(rng, registered);
    TableCreationRequest create;
    create.name = "t";
    const int64_t n0 = 1 + static_cast<int64_t>(rng() % 6);
    create.data = rows_of(next_id, n0);
    torvo::WriteParams cp = params_for(target);
    // params_for() sets append mode; the first write has to create the table and is the one that
    // registers the bases.
    cp.mode = torvo::WriteMode::kCreate;
    cp.initial_bases = bases;
    create.write_params = cp;
    auto created = db->create_table(std::move(create));
    ASSERT_TRUE(created) << created.error().to_string();
    auto table = *created;
    for (int64_t i = 0; i < n0; ++i) model.push_back(next_id + i);
    next_id += n0;
    const std::filesystem::path table_dir = dir / "t.torvo";
    {
      auto ds = table->dataset().get();
      ASSERT_TRUE(ds);
      ASSERT_EQ((*ds)->manifest().base_paths.size(), registered.size());
      for (const auto& b : registered) {
        EXPECT_EQ((*ds)->manifest().base_paths.at(b.id).path, b.path);
      }
      // With an empty set of earlier fragments, each file of the new table counts as new.
      auto landed = new_file_bases(**ds, {}, registered, table_dir);
      for (const auto& b : landed) EXPECT_TRUE(target.allowed.contains(b)) << b.value_or(0);
    }

    const int steps = 8 + static_cast<int>(rng() % 8);
    for (int step = 0; step < steps; ++step) {
      // 0 to 2 add, 3 deletes, 4 compacts and 5 prunes, so about half the steps add rows for the
      // others to work on.
      const uint64_t op = rng() % 6;
      SCOPED_TRACE(::testing::Message() << "step " << step << " op " << op);
      auto before_ds = table->dataset().get();
      ASSERT_TRUE(before_ds);
      const auto before = fragment_ids(**before_ds);
      std::set<std::optional<uint32_t>> allowed;
      if (op < 3) {
        target = draw_target(rng, registered);
        allowed = target.allowed;
        AddRequest add;
        const int64_t n = 1 + static_cast<int64_t>(rng() % 6);
        add.data = rows_of(next_id, n);
        add.write_params = params_for(target);
        auto added = table->add(add);
        ASSERT_TRUE(added) << added.error().to_string();
        for (int64_t i = 0; i < n; ++i) model.push_back(next_id + i);
        next_id += n;
      } else if (op < 4) {
        // Without rows there is no pivot to pick, and rng() % 0 would be undefined.
        if (model.empty()) continue;
        const int64_t pivot = model[rng() % model.size()];
        // With ids 3, 5, 9 and pivot 5, the first form leaves 5, 9 and the second leaves 3, 9.
        // When the pivot is the smallest id, the first form matches no row, and the delete must
        // still succeed.
        const bool below = rng() % 2 == 0;
        auto deleted = table->delete_rows(below ? "id < " + std::to_string(pivot)
                                                : "id = " + std::to_string(pivot));
        ASSERT_TRUE(deleted) << deleted.error().to_string();
        std::erase_if(model, [&](int64_t id) { return below ? id < pivot : id == pivot; });
      } else if (op < 5) {
        OptimizeRequest::Compact compact;
        compact.settings.target_rows = 1 + rng() % 20;
        auto done = table->optimize({.kind = compact});
        ASSERT_TRUE(done) << done.error().to_string();
      } else {
        OptimizeRequest::Prune prune;
        // A zero age lets the prune take old versions made moments ago; the checks after the step
        // show that the current version kept its files and rows.
        prune.older_than = std::chrono::nanoseconds(0);
        prune.delete_unverified = true;
        auto done = table->optimize({.kind = prune});
        ASSERT_TRUE(done) << done.error().to_string();
      }
      auto ds = table->dataset().get();
      ASSERT_TRUE(ds);
      auto landed = new_file_bases(**ds, before, registered, table_dir);
      // Only adds name a target. For the other steps the files are checked for existence, inside
      // new_file_bases(), but not for their base.
      if (op < 3) {
        for (const auto& b : landed) {
          EXPECT_TRUE(allowed.contains(b)) << "a file in base " << b.value_or(0);
        }
      }
      auto ids = testing::query_ids(*table, {});
      ASSERT_TRUE(ids) << ids.error().to_string();
      std::sort(ids->begin(), ids->end());
      EXPECT_EQ(*ids, model);
    }
    // A new connection starts without what the first one holds in memory, so these rows come from
    // what was stored.
    auto again = testing::connect_to(dir);
    ASSERT_TRUE(again);
    auto reopened = again->open_table({.name = "t"});
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    auto ids = testing::query_ids(**reopened, {});
    ASSERT_TRUE(ids) << ids.error().to_string();
    std::sort(ids->begin(), ids->end());
    EXPECT_EQ(*ids, model);
    // A failed ASSERT leaves the test before this point, so the directories of a failing seed stay
    // on disk.
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(outside);
  }
}

}  // namespace
}  // namespace torvodb
