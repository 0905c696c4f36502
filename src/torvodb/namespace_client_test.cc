#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "torvo/namespace/namespace.h"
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

}  // namespace
}  // namespace torvodb
