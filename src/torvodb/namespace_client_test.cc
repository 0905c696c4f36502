#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "torvo/namespace/dir/directory_namespace.h"
#include "torvo/namespace/namespace.h"
#include "torvo/namespace/test_util.h"
#include "torvodb/database.h"
#include "torvodb/test_util.h"

namespace torvodb {
namespace {

namespace fs = std::filesystem;

// The namespace over a database sees the database's tables and keeps its own catalog beside
// them; a root it cannot open is a Runtime error naming the cause.
TEST(NamespaceClientTest, NamespaceOverTheDatabaseRoot) {
  const fs::path dir = testing::fresh_test_dir("namespace_client");
  auto db = testing::connect_to(dir);
  ASSERT_TRUE(db);
  auto client = db->namespace_client();
  ASSERT_TRUE(client) << client.error().to_string();
  EXPECT_EQ((*client)->id_string(), "DirectoryNamespace { root: " + db->uri() + " }");
  EXPECT_TRUE(fs::exists(dir / "__manifest"));
  torvo::ns::CreateNamespaceRequest create;
  create.id = std::vector<std::string>{"lab"};
  ASSERT_TRUE((*client)->create_namespace(create));
  // A second client is a new namespace on the same catalog.
  auto again = db->namespace_client();
  ASSERT_TRUE(again);
  torvo::ns::NamespaceExistsRequest exists;
  exists.id = std::vector<std::string>{"lab"};
  EXPECT_TRUE((*again)->namespace_exists(exists));
  // The database still lists only its tables.
  auto names = db->list_table_names();
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
  fs::remove_all(dir);
}

TEST(NamespaceClientTest, BrokenCatalogIsARuntimeError) {
  const fs::path dir = testing::fresh_test_dir("namespace_client_broken");
  auto db = testing::connect_to(dir);
  ASSERT_TRUE(db);
  fs::create_directories(dir / "__manifest" / "_versions");
  { std::ofstream(dir / "__manifest" / "_versions" / "1.manifest") << "x"; }
  auto client = db->namespace_client();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind(), ErrorKind::kRuntime);
  EXPECT_NE(client.error().to_string().find("Failed to create namespace client: "),
            std::string::npos);
  fs::remove_all(dir);
}

// A table opened with a namespace client commits through the namespace when the namespace
// manages its versions (as the namespace answers, unless the request says), and on its own
// otherwise; a namespace that cannot describe the table fails the open.
TEST(NamespaceClientTest, ManagedTableCommitsThroughTheNamespace) {
  const fs::path dir = testing::fresh_test_dir("namespace_client_managed");
  auto db = testing::connect_to(dir);
  ASSERT_TRUE(db);
  struct ManagedCase {
    std::string name;
    std::optional<bool> managed_versioning;
    std::vector<int64_t> recorded;  // the versions the namespace records after one add
  };
  const std::vector<ManagedCase> cases = {
      {"as the namespace answers", std::nullopt, {2}},
      {"managed by the request", true, {2}},
      {"unmanaged by the request", false, {}},
  };
  int n = 0;
  for (const ManagedCase& c : cases) {
    SCOPED_TRACE(c.name);
    torvo::ns::DirectoryNamespaceOptions options(
        (dir / ("catalog" + std::to_string(n++))).string());
    options.report_managed_versioning = true;
    options.table_version_storage_enabled = true;
    auto ns = std::move(options).build();
    ASSERT_TRUE(ns) << ns.error().to_string();
    auto created =
        (*ns)->create_table({{.id = std::vector<std::string>{"t"}}},
                            torvo::ns::testing::ipc_bytes({torvo::ns::testing::rows_batch(0, 3)}));
    ASSERT_TRUE(created) << created.error().to_string();
    OpenTableRequest open;
    open.name = "t";
    open.location = *created->location;
    open.namespace_client = *ns;
    open.managed_versioning = c.managed_versioning;
    auto table = db->open_table(open);
    ASSERT_TRUE(table) << table.error().to_string();
    EXPECT_NE((*table)->debug_string().find("namespace_client: Some(" + (*ns)->id_string() + ")"),
              std::string::npos);
    AddRequest add;
    add.data = std::make_shared<BatchListSource>(
        std::vector<arrow::RecordBatch>{torvo::ns::testing::rows_batch(3, 2)});
    auto added = (*table)->add(std::move(add));
    ASSERT_TRUE(added) << added.error().to_string();
    EXPECT_EQ(added->version, 2u);
    torvo::ns::ListTableVersionsRequest list;
    list.id = std::vector<std::string>{"t"};
    auto listed = (*ns)->list_table_versions(list);
    ASSERT_TRUE(listed) << listed.error().to_string();
    std::vector<int64_t> recorded;
    for (const auto& v : listed->versions) recorded.push_back(v.version);
    EXPECT_EQ(recorded, c.recorded);
  }
  torvo::ns::DirectoryNamespaceOptions empty((dir / "empty_catalog").string());
  auto other = std::move(empty).build();
  ASSERT_TRUE(other) << other.error().to_string();
  // A table created with a client keeps it without asking it anything.
  TableCreationRequest create;
  create.name = "made_here";
  create.data = std::make_shared<BatchListSource>(
      std::vector<arrow::RecordBatch>{torvo::ns::testing::rows_batch(0, 2)});
  create.namespace_client = *other;
  auto made = db->create_table(create);
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_NE((*made)->debug_string().find("namespace_client: Some(" + (*other)->id_string() + ")"),
            std::string::npos);
  OpenTableRequest unknown;
  unknown.name = "t";
  unknown.location = (dir / "catalog0" / "t.torvo").string();
  unknown.namespace_client = *other;
  auto refused = db->open_table(unknown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::kRuntime);
  EXPECT_NE(refused.error().to_string().find("Failed to describe table via namespace client: "),
            std::string::npos);
  EXPECT_NE(refused.error().to_string().find(
                ". If you don't need managed versioning, don't pass namespace_client."),
            std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace torvodb
