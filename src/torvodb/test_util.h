// Test helpers: a fresh database directory per test, and tables made from batches.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "torvodb/connection.h"
#include "torvodb/table.h"

namespace torvodb::testing {

// A directory named after the running test (removed first if it exists); the caller removes it.
std::filesystem::path fresh_test_dir(const std::string& prefix);
std::shared_ptr<ListingDatabase> connect_to(const std::filesystem::path& dir);
// Creates `name` from `batches` (failing the test when it cannot).
std::shared_ptr<NativeTable> create_from(ListingDatabase& db, const std::string& name,
                                         std::vector<arrow::RecordBatch> batches);

// The "id" column of every live row of the table's current dataset, in order.
std::vector<int64_t> ids_of(const NativeTable& table);
// The "id" column of every row the query returns (and each batch's size into `sizes`); the
// first error of the query or its stream.
Result<std::vector<int64_t>> query_ids(const NativeTable& table, const TableQuery& query,
                                       const QueryRunOptions& options = {},
                                       std::vector<int64_t>* sizes = nullptr);
// The seeds a random check runs: "FIRST:COUNT" from the environment variable `variable`, else 0
// and `count`, the test command's slice.
std::pair<uint64_t, uint64_t> seed_range(const char* variable, uint64_t count);
// 0, 1, ..., n - 1.
std::vector<int64_t> iota_ids(int64_t n);

}  // namespace torvodb::testing
