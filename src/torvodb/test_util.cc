/*
 * Wraps database calls so that tests can work with plain pointers and lists of ids. A failure to
 * connect, create a table or open a dataset is recorded as a non-fatal gtest failure, and the
 * caller gets null or an empty list while its test runs on. Query errors go the other way:
 * query_ids hands them back in its Result, so a test can expect one.
 */
#include "torvodb/test_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/arrow/array.h"
#include "torvo/dataset/table_test_util.h"

namespace torvodb::testing {

std::filesystem::path fresh_test_dir(const std::string& prefix) {
  auto dir = std::filesystem::temp_directory_path() /
             (prefix + "_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Clears leftovers but does not create the directory. The process id in the name keeps parallel
  // test processes apart; a second call with the same prefix in one test wipes the first call's
  // data.
  std::filesystem::remove_all(dir);
  return dir;
}

std::shared_ptr<ListingDatabase> connect_to(const std::filesystem::path& dir) {
  ConnectRequest r;
  r.uri = dir.string();
  auto conn = connect(r);
  EXPECT_TRUE(conn) << conn.error().to_string();
  return conn ? conn->database : nullptr;
}

std::shared_ptr<NativeTable> create_from(ListingDatabase& db, const std::string& name,
                                         std::vector<arrow::RecordBatch> batches) {
  TableCreationRequest create;
  create.name = name;
  create.data = std::make_shared<BatchListSource>(std::move(batches));
  auto table = db.create_table(std::move(create));
  EXPECT_TRUE(table) << table.error().to_string();
  return table ? *table : nullptr;
}

std::vector<int64_t> ids_of(const NativeTable& table) {
  auto ds = table.dataset().get();
  if (!ds) {
    ADD_FAILURE() << ds.error().to_string();
    return {};
  }
  return torvo::testing::ids_of(**ds);
}

Result<std::vector<int64_t>> query_ids(const NativeTable& table, const TableQuery& query,
                                       const QueryRunOptions& options,
                                       std::vector<int64_t>* sizes) {
  TRY_ASSIGN(auto stream, table.query(query, options));
  std::vector<int64_t> out;
  while (true) {
    auto item = stream->next();
    if (!item) return fail(from_query(item.error()));
    if (!*item) return out;
    // Sizes are appended as batches arrive, so after an error in mid-stream the vector keeps those
    // read before it.
    if (sizes) sizes->push_back((*item)->num_rows());
    const auto& col = (*item)->column_by_name("id")->as<arrow::Int64Array>();
    for (int64_t i = 0; i < col.length(); ++i) out.push_back(col.value(i));
  }
}

std::pair<uint64_t, uint64_t> seed_range(const char* variable, uint64_t count) {
  const char* text = std::getenv(variable);
  if (text == nullptr) return {0, count};
  std::string s(text);
  // The second number is a count, not an end: "100:40" gives {100, 40}.
  const size_t colon = s.find(':');
  return {std::stoull(s.substr(0, colon)), std::stoull(s.substr(colon + 1))};
}

std::vector<int64_t> iota_ids(int64_t n) {
  std::vector<int64_t> out;
  for (int64_t i = 0; i < n; ++i) out.push_back(i);
  return out;
}

}  // namespace torvodb::testing
