// Random sequences of namespace operations applied to a namespace and to a model kept in SQLite;
// listings, existence and descriptions must agree after every step and after a reopen.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "torvo/namespace/dir/directory_namespace.h"
#include "torvo/namespace/ids.h"
#include "torvo/namespace/test_util.h"

namespace torvo::ns {
namespace {

using Parts = std::vector<std::string>;
namespace fs = std::filesystem;

// Drives a directory namespace with random operations and mirrors each one in an in-memory SQLite
// database that says what should have happened. A step first works out from the tables whether the
// call should succeed, then makes the call, compares the two, and updates the tables only if the
// call went through. check_agreement() then compares listings, existence, descriptions and
// versions. Because a later step is judged by the rows that earlier steps left, the first
// disagreement ends the main run. The same sequence of ideas runs in three modes, which differ in
// whether there is a manifest and where versions are kept.
class Sql {
 public:
  Sql() { sqlite3_open(":memory:", &db_); }
  ~Sql() { sqlite3_close(db_); }
  // Runs all statements in the string, one after another. A failed ASSERT leaves just this
  // function, so the caller carries on; the test loop notices the failure through
  // ASSERT_NO_FATAL_FAILURE.
  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << sql << ": " << (err ? err : "");
  }
  // The first column of every row.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // SQLite hands integers out as decimal text too, which is why versions can be compared as
      // strings. The pointer is valid only until the next step, so the text is copied at once,
      // with NULL becoming an empty string.
      const auto* text = sqlite3_column_text(stmt, 0);
      out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    sqlite3_finalize(stmt);
    return out;
  }
  int64_t count(const std::string& sql) {
    auto rows = column(sql);
    return rows.empty() ? 0 : std::stoll(rows.front());
  }

 private:
  sqlite3* db_ = nullptr;
};

// Makes an SQL string literal. The model pastes values into its statements and binds none, so
// every id has to pass through here.
std::string q(std::string_view text) { return "'" + escape_sql_string(text) + "'"; }

enum class Mode { kDirectory, kManifestFiles, kManifestCatalogVersions };

class ModelTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    // `objects` serves the manifest modes and `dirs` the directory mode. `versions` holds what a
    // listing should show, while `named` holds the naming scheme of the files, and the two can
    // differ: a version file may exist without being listed.
    sql.exec(
        "CREATE TABLE objects(id TEXT PRIMARY KEY, type TEXT NOT NULL);"
        "CREATE TABLE versions(tid TEXT NOT NULL, v INTEGER NOT NULL, PRIMARY KEY(tid, v));"
        "CREATE TABLE dirs(name TEXT PRIMARY KEY, data INT, reserved INT, deregistered INT);"
        // The version files in each table's directory and the naming scheme of their names.
        "CREATE TABLE named(tid TEXT NOT NULL, v INTEGER NOT NULL, scheme TEXT NOT NULL);");
    reopen();
  }

  bool manifest() const { return GetParam() != Mode::kDirectory; }

  // Builds a new namespace over the same root and replaces the old one. Only what was written to
  // storage can carry over, which is what the check after the reopen is about.
  void reopen() {
    DirectoryNamespaceOptions options(root.str());
    options.manifest_enabled = manifest();
    options.listing_fallback = false;
    // Of the two manifest modes, this one keeps versions in the catalog; the other lists them from
    // the version files.
    options.table_version_storage_enabled = GetParam() == Mode::kManifestCatalogVersions;
    auto built = std::move(options).build();
    ASSERT_TRUE(built) << built.error().to_string();
    ns = *built;
  }

  // ---- the model ----
  bool object_exists(const std::string& id) {
    return sql.count("SELECT count(*) FROM objects WHERE id = " + q(id)) > 0;
  }
  // Says whether the model has a table that can be described. In directory mode a deregistered
  // directory does not count although its row is still there; in the manifest modes the object has
  // to be of type table.
  bool table_resolves(const Parts& id) {
    if (!manifest()) {
      return sql.count("SELECT count(*) FROM dirs WHERE deregistered = 0 AND name = " +
                       q(id[0])) > 0;
    }
    return sql.count("SELECT count(*) FROM objects WHERE type = 'table' AND id = " +
                     q(join_object_id(id))) > 0;
  }
  std::vector<std::string> model_tables(const Parts& ns_id) {
    if (!manifest()) {
      // A reserved directory, one that was declared, is left out of the listing even though
      // table_resolves() accepts it.
      return sql.column(
          "SELECT name FROM dirs WHERE reserved = 0 AND deregistered = 0 ORDER BY name");
    }
    // The prefix ends in the separator, so for {"n1"} it is "n1$". The id "n1$t1" leaves "t1" and
    // is a direct child; "n1$n2$t2" leaves "n2$t2", still has a separator and is dropped. For the
    // root the prefix is empty, matches all ids, and the same test keeps the top level.
    const std::string prefix = ns_id.empty() ? "" : join_object_id(ns_id) + "$";
    return sql.column("SELECT substr(id, length(" + q(prefix) + ") + 1) AS n FROM objects "
                      "WHERE type = 'table' AND substr(id, 1, length(" + q(prefix) + ")) = " +
                      q(prefix) + " AND instr(substr(id, length(" + q(prefix) +
                      ") + 1), '$') = 0 ORDER BY n");
  }
  std::vector<std::string> model_namespaces(const Parts& ns_id) {
    const std::string prefix = ns_id.empty() ? "" : join_object_id(ns_id) + "$";
    return sql.column("SELECT substr(id, length(" + q(prefix) + ") + 1) AS n FROM objects "
                      "WHERE type = 'namespace' AND substr(id, 1, length(" + q(prefix) + ")) = " +
                      q(prefix) + " AND instr(substr(id, length(" + q(prefix) +
                      ") + 1), '$') = 0 ORDER BY n");
  }
  std::vector<std::string> model_versions(const Parts& id) {
    return sql.column("SELECT v FROM versions WHERE tid = " + q(join_object_id(id)) +
                      " ORDER BY v");
  }

  // ---- the check after each step ----
  void check_agreement(const std::string& step) {
    SCOPED_TRACE(step);
    for (const auto& n : namespaces) {
      // Without a manifest there are no child namespaces, so the root is the one listing to
      // compare.
      if (!manifest() && !n.empty()) continue;
      auto listed = ns->list_tables({.namespace_id = n});
      ASSERT_TRUE(listed) << listed.error().to_string();
      auto got = listed->tables;
      // The listing is sorted before the comparison, so the test makes no demand on the order in
      // which names come back.
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, model_tables(n)) << id_list_text(n);
      if (manifest()) {
        auto children = ns->list_namespaces({{.id = n}});
        ASSERT_TRUE(children);
        auto names = children->namespaces;
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, model_namespaces(n)) << id_list_text(n);
        if (!n.empty()) {
          // Existence is checked against an object of any type, while the description below
          // requires a namespace.
          EXPECT_EQ(bool(ns->namespace_exists({{.id = n}})), object_exists(join_object_id(n)));
          const bool is_ns = sql.count("SELECT count(*) FROM objects WHERE type = 'namespace' "
                                       "AND id = " + q(join_object_id(n))) > 0;
          EXPECT_EQ(bool(ns->describe_namespace({{.id = n}})), is_ns) << id_list_text(n);
        }
      }
    }
    for (const auto& t : tables) {
      // In directory mode the nested ids are passed over. A table named "n1", which step() can
      // create there, is compared through the root listing instead.
      if (!manifest() && t.size() > 1) continue;
      TableExistsRequest e;
      e.id = t;
      const bool exists = manifest() ? table_resolves(t)
                                     : sql.count("SELECT count(*) FROM dirs WHERE "
                                                 "deregistered = 0 AND name = " + q(t[0])) > 0;
      EXPECT_EQ(bool(ns->table_exists(e)), exists) << id_list_text(t);
      DescribeTableRequest d;
      d.id = t;
      auto described = ns->describe_table(d);
      EXPECT_EQ(bool(described), table_resolves(t)) << id_list_text(t);
      if (described) {
        EXPECT_EQ(described->table, t.back());
        EXPECT_EQ(described->namespace_, Parts(t.begin(), t.end() - 1));
      }
      if (table_resolves(t)) {
        ListTableVersionsRequest lv;
        lv.id = t;
        auto versions = ns->list_table_versions(lv);
        ASSERT_TRUE(versions) << versions.error().to_string();
        std::vector<std::string> got;
        for (const auto& v : versions->versions) got.push_back(std::to_string(v.version));
        // Neither side is sorted here: the namespace itself has to return versions in ascending
        // order.
        EXPECT_EQ(got, model_versions(t)) << id_list_text(t);
      }
    }
  }

  // ---- one random step, applied to both ----
  void step(std::mt19937& rng, int i) {
    auto pick = [&](const auto& pool) { return pool[rng() % pool.size()]; };
    // Directory mode has no nested tables, so the first part alone is used. The pool of four then
    // gives "t1", "t2" and twice "n1".
    const Parts t = manifest() ? pick(tables) : Parts{pick(tables)[0]};
    const std::string tid = join_object_id(t);
    // Nine numbers for eight operations: 6 and 7 both create a version, so that tables gather
    // versions more often than they lose them to a single kind of step.
    const int op = static_cast<int>(rng() % 9);
    std::string what;
    switch (op) {
      case 0: {  // create namespace
        const Parts n = pick(namespaces);
        what = "create_namespace " + id_list_text(n);
        // Leaves the switch without a call but not the function, so the agreement check still runs
        // after a skipped step.
        if (!manifest() || n.empty()) break;
        bool parents = true;
        // Walks the proper prefixes of the id. For {"n1", "n2"} that is "n1" alone, and for a
        // one-part id the loop does not run, so a top-level namespace needs no parent.
        for (size_t k = 1; k < n.size(); ++k) {
          parents &= object_exists(join_object_id(Parts(n.begin(), n.begin() + k)));
        }
        const bool ok = parents && !object_exists(join_object_id(n));
        auto r = ns->create_namespace({{.id = n}});
        EXPECT_EQ(bool(r), ok) << what << (r ? "" : ": " + r.error().to_string());
        if (r) sql.exec("INSERT INTO objects VALUES (" + q(join_object_id(n)) + ", 'namespace')");
        break;
      }
      case 1: {  // drop namespace
        const Parts n = pick(namespaces);
        what = "drop_namespace " + id_list_text(n);
        if (!manifest() || n.empty()) break;
        const std::string id = join_object_id(n);
        const bool is_ns =
            sql.count("SELECT count(*) FROM objects WHERE type = 'namespace' AND id = " + q(id));
        // A namespace may be dropped when nothing lies below it at any depth. The separator is
        // part of the comparison, so an id that merely begins with the same letters would not
        // count as a child.
        const bool empty = sql.count("SELECT count(*) FROM objects WHERE substr(id, 1, length(" +
                                     q(id + "$") + ")) = " + q(id + "$")) == 0 &&
                           sql.count("SELECT count(*) FROM versions WHERE substr(tid, 1, "
                                     "length(" + q(id + "$") + ")) = " + q(id + "$")) == 0;
        auto r = ns->drop_namespace({{.id = n}});
        EXPECT_EQ(bool(r), is_ns && empty) << what << (r ? "" : ": " + r.error().to_string());
        if (r) sql.exec("DELETE FROM objects WHERE id = " + q(id));
        break;
      }
      case 2: {  // create table
        what = "create_table " + id_list_text(t);
        bool ok;
        if (manifest()) {
          // No parent is asked for: creating "n1$t1" is expected to work even if "n1" does not
          // exist. Registering a table, further down, does require its parents.
          ok = !object_exists(tid);
        } else {
          // A directory that already holds version files holds a table.
          ok = sql.count("SELECT count(*) FROM dirs WHERE data = 1 AND name = " + q(t[0])) == 0 &&
               model_versions(t).empty();
        }
        auto r = ns->create_table({{.id = t}}, testing::ipc_bytes({testing::rows_batch(0, 2)}));
        EXPECT_EQ(bool(r), ok) << what << (r ? "" : ": " + r.error().to_string());
        // The first version is written with a V2 name in all modes, which settles the scheme for
        // later versions of this table.
        if (r) sql.exec("INSERT INTO named VALUES (" + q(tid) + ", 1, 'V2')");
        if (r && manifest()) {
          sql.exec("INSERT INTO objects VALUES (" + q(tid) + ", 'table')");
          // With versions in the catalog, the one written by create_table is not listed, so that
          // mode gets a `named` row and no `versions` row.
          if (GetParam() == Mode::kManifestFiles) {
            sql.exec("INSERT INTO versions VALUES (" + q(tid) + ", 1)");
          }
        }
        if (r && !manifest()) {
          // Creating over a declared directory changes `data` alone. The row keeps reserved = 1,
          // so the model goes on leaving the table out of the listing while it resolves.
          sql.exec("INSERT INTO dirs VALUES (" + q(t[0]) + ", 1, 0, 0) ON CONFLICT(name) DO "
                   "UPDATE SET data = 1");
          sql.exec("INSERT OR IGNORE INTO versions VALUES (" + q(tid) + ", 1)");
        }
        break;
      }
      case 3: {  // declare table
        what = "declare_table " + id_list_text(t);
        bool ok;
        if (manifest()) {
          ok = !object_exists(tid);
        } else {
          // Any row blocks a declaration, including that of a deregistered table, whose directory
          // is still in place.
          ok = sql.count("SELECT count(*) FROM dirs WHERE name = " + q(t[0])) == 0;
        }
        DeclareTableRequest d;
        d.id = t;
        auto r = ns->declare_table(d);
        EXPECT_EQ(bool(r), ok) << what << (r ? "" : ": " + r.error().to_string());
        if (r && manifest()) sql.exec("INSERT INTO objects VALUES (" + q(tid) + ", 'table')");
        if (r && !manifest()) sql.exec("INSERT INTO dirs VALUES (" + q(t[0]) + ", 0, 1, 0)");
        break;
      }
      case 4: {  // register / deregister
        // Registration needs a manifest, so directory mode goes straight on to deregistering. In
        // the other modes a coin decides between the two.
        if (manifest() && rng() % 2 == 0) {
          what = "register_table " + id_list_text(t);
          bool parents = true;
          for (size_t k = 1; k < t.size(); ++k) {
            parents &= object_exists(join_object_id(Parts(t.begin(), t.begin() + k)));
          }
          const bool ok = parents && !object_exists(tid);
          RegisterTableRequest reg;
          reg.id = t;
          // The step number makes the location unique, so no two registrations share a directory
          // and its versions.
          reg.location = "registered/r" + std::to_string(i);
          auto r = ns->register_table(reg);
          EXPECT_EQ(bool(r), ok) << what << (r ? "" : ": " + r.error().to_string());
          if (r) sql.exec("INSERT INTO objects VALUES (" + q(tid) + ", 'table')");
          break;
        }
        what = "deregister_table " + id_list_text(t);
        const bool ok = table_resolves(t);
        DeregisterTableRequest d;
        d.id = t;
        auto r = ns->deregister_table(d);
        EXPECT_EQ(bool(r), ok) << what << (r ? "" : ": " + r.error().to_string());
        if (r && manifest()) {
          // With a manifest, deregistering takes the table out of the model altogether, so the id
          // can be used again. In directory mode the row stays and is only marked.
          sql.exec("DELETE FROM objects WHERE id = " + q(tid));
          sql.exec("DELETE FROM versions WHERE tid = " + q(tid));
          sql.exec("DELETE FROM named WHERE tid = " + q(tid));
        }
        if (r && !manifest()) sql.exec("UPDATE dirs SET deregistered = 1 WHERE name = " + q(t[0]));
        break;
      }
      case 5: {  // drop table
        what = "drop_table " + id_list_text(t);
        // In directory mode a deregistered table can still be dropped, so the row's existence is
        // asked for and not table_resolves().
        const bool ok = manifest() ? table_resolves(t)
                                   : sql.count("SELECT count(*) FROM dirs WHERE name = " +
                                               q(t[0])) > 0;
        DropTableRequest d;
        d.id = t;
        auto r = ns->drop_table(d);
        EXPECT_EQ(bool(r), ok) << what << (r ? "" : ": " + r.error().to_string());
        if (r) {
          // Clears all four tables whatever the mode; a delete that finds no row has no effect.
          sql.exec("DELETE FROM objects WHERE id = " + q(tid));
          sql.exec("DELETE FROM versions WHERE tid = " + q(tid));
          sql.exec("DELETE FROM named WHERE tid = " + q(tid));
          sql.exec("DELETE FROM dirs WHERE name = " + q(t[0]));
        }
        break;
      }
      case 6:
      case 7: {  // create a table version
        // Gives 2 to 5. The range is small so that taken numbers come up often, and it leaves out
        // 1, which create_table writes.
        const int64_t v = 2 + static_cast<int64_t>(rng() % 4);
        what = "create_table_version " + id_list_text(t) + " " + std::to_string(v);
        const bool resolves = table_resolves(t);
        // Stays in place for a table that does not resolve. The file does not exist, and the call
        // is expected to fail anyway.
        std::string staging = "nowhere/x.manifest-s";
        if (resolves) {
          auto location = ns->resolve_table_location(t);
          ASSERT_TRUE(location);
          // The location can be a plain path or a URL, and the staging file has to be written
          // through the file system, so a URL is turned into a path first.
          const std::string dir = location->starts_with("/")
                                      ? *location
                                      : io::Url::parse(*location)->to_file_path().value();
          // A declared or registered table may not have this directory yet.
          fs::create_directories(fs::path(dir) / "_versions");
          staging = (fs::path(dir) / "_versions" / ("s" + std::to_string(i) + ".manifest-s"))
                        .string();
          std::ofstream(staging) << "staged " << i;
        }
        const std::string scheme = rng() % 2 ? "V1" : "V2";
        what += " " + scheme;
        // A table's version files all carry one naming scheme.
        const bool ok =
            resolves &&
            sql.count("SELECT count(*) FROM versions WHERE tid = " + q(tid) +
                      " AND v = " + std::to_string(v)) == 0 &&
            sql.count("SELECT count(*) FROM named WHERE tid = " + q(tid) + " AND scheme <> " +
                      q(scheme)) == 0;
        CreateTableVersionRequest r;
        r.id = t;
        r.version = v;
        r.manifest_path = staging;
        r.naming_scheme = scheme;
        auto out = ns->create_table_version(r);
        EXPECT_EQ(bool(out), ok) << what << (out ? "" : ": " + out.error().to_string());
        if (out) {
          sql.exec("INSERT INTO versions VALUES (" + q(tid) + ", " + std::to_string(v) + ")");
          sql.exec("INSERT INTO named VALUES (" + q(tid) + ", " + std::to_string(v) + ", " +
                   q(scheme) + ")");
        }
        break;
      }
      case 8: {  // batch delete
        const int64_t a = 2 + static_cast<int64_t>(rng() % 4);
        // About one range in three is open-ended, written as the largest signed value; the others
        // cover two versions, such as 3 and 4. Both ends are included.
        const int64_t b = rng() % 3 == 0 ? std::numeric_limits<int64_t>::max() : a + 1;
        what = "batch_delete " + id_list_text(t) + " " + std::to_string(a);
        const bool resolves = table_resolves(t);
        const std::string range = "tid = " + q(tid) + " AND v >= " + std::to_string(a) +
                                  " AND v <= " + std::to_string(b);
        // Counted before the call and before the model's own delete, since afterwards the rows are
        // gone.
        const int64_t expected = sql.count("SELECT count(*) FROM versions WHERE " + range);
        BatchDeleteTableVersionsRequest r;
        r.id = t;
        r.ranges = {{a, b}};
        auto out = ns->batch_delete_table_versions(r);
        // With versions in the catalog the call succeeds even for a table that does not resolve.
        // The expected count is then 0, because dropping or deregistering a table removes its
        // version rows as well.
        if (GetParam() == Mode::kManifestCatalogVersions) {
          ASSERT_TRUE(out) << what << ": " << out.error().to_string();
          EXPECT_EQ(out->deleted_count, expected) << what;
        } else {
          EXPECT_EQ(bool(out), resolves) << what;
          if (out) {
            EXPECT_EQ(out->deleted_count, expected) << what;
          }
        }
        if (out) sql.exec("DELETE FROM versions WHERE " + range);
        // Ranges begin at 2 or higher, so the row for version 1 remains. A created table therefore
        // keeps its V2 scheme even when all its later versions are deleted.
        if (out && resolves) sql.exec("DELETE FROM named WHERE " + range);
        break;
      }
    }
    check_agreement(std::to_string(i) + ": " + what);
  }

  // Declared ahead of `ns`, so it is destroyed after the namespace that works inside it.
  testing::TempRoot root;
  std::shared_ptr<DirectoryNamespace> ns;
  Sql sql;
  // The empty id stands for the root, and "n2" appears at two levels, so a mix-up between a name
  // and its full id would show.
  const std::vector<Parts> namespaces = {{}, {"n1"}, {"n2"}, {"n1", "n2"}};
  const std::vector<Parts> tables = {{"t1"}, {"t2"}, {"n1", "t1"}, {"n1", "n2", "t2"}};
};

TEST_P(ModelTest, RandomSequencesAgree) {
  // The seed is fixed and differs by mode, so a failing sequence can be run again exactly as it
  // was.
  std::mt19937 rng(20261219 + static_cast<int>(GetParam()));
  for (int i = 0; i < 60; ++i) {
    ASSERT_NO_FATAL_FAILURE(step(rng, i));
    // Also stops on non-fatal failures. Once model and namespace disagree, later steps are judged
    // by wrong expectations and would only add noise.
    if (::testing::Test::HasFailure()) return;
  }
  reopen();
  check_agreement("after reopen");
  // The step number goes on from 60, which keeps staging names and registered locations distinct
  // from those of the first part.
  for (int i = 60; i < 80; ++i) ASSERT_NO_FATAL_FAILURE(step(rng, i));
}

INSTANTIATE_TEST_SUITE_P(Modes, ModelTest,
                         ::testing::Values(Mode::kDirectory, Mode::kManifestFiles,
                                           Mode::kManifestCatalogVersions));

}  // namespace
}  // namespace torvo::ns
