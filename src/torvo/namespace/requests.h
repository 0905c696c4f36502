// Request and response records of the namespace operations. Every field is optional unless
// noted; an absent field is distinct from an empty one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvo/namespace/ids.h"
#include "torvo/namespace/schema_json.h"

namespace torvo::ns {

using TextMap = std::map<std::string, std::string>;

// Either member may be set without the other. An Identity with both absent is still distinct from
// no Identity at all in RequestCommon, so a reader has two levels to test.
struct Identity {
  std::optional<std::string> api_key{};
  std::optional<std::string> auth_token{};
};

// The fields every request carries.
struct RequestCommon {
  // Not optional, unlike its neighbours: a request whose id was never set carries a
  // default-constructed Id, and nothing else in the record marks it as unset.
  Id id{};
  std::optional<Identity> identity{};
  std::optional<TextMap> context{};
};

// ---- Namespaces ----
struct ListNamespacesRequest : RequestCommon {
  std::optional<std::string> page_token{};
  std::optional<int32_t> limit{};
};
struct ListNamespacesResponse {
  std::vector<std::string> namespaces{};
  std::optional<std::string> page_token{};
};
struct DescribeNamespaceRequest : RequestCommon {};
struct DescribeNamespaceResponse {
  std::optional<TextMap> properties{};
};
struct CreateNamespaceRequest : RequestCommon {
  std::optional<TextMap> properties{};
};
struct CreateNamespaceResponse {
  std::optional<TextMap> properties{};
};
struct DropNamespaceRequest : RequestCommon {};
struct DropNamespaceResponse {};
struct NamespaceExistsRequest : RequestCommon {};

// ---- Tables ----
struct ListTablesRequest {
  // This request does not derive from RequestCommon, so code written against that base does not
  // accept it. A field added to RequestCommon has to be repeated here by hand, as identity and
  // context are.
  Id namespace_id{};
  std::optional<std::string> page_token{};
  std::optional<int32_t> limit{};
  std::optional<Identity> identity{};
  std::optional<TextMap> context{};
};
struct ListTablesResponse {
  std::vector<std::string> tables{};
  std::optional<std::string> page_token{};
};
struct DescribeTableRequest : RequestCommon {
  std::optional<int64_t> version{};
  std::optional<bool> open_dataset{};
  std::optional<bool> request_credentials{};
};
struct DescribeTableResponse {
  std::optional<int64_t> version{};
  std::optional<std::string> table{};
  // The trailing underscore is needed because namespace is a C++ keyword.
  std::optional<std::vector<std::string>> namespace_{};
  std::optional<std::string> location{};
  std::optional<std::string> uri{};
  std::optional<SchemaJson> schema{};
  std::optional<TextMap> storage_options{};
  std::optional<TextMap> metadata{};
  std::optional<bool> managed_versioning{};
};
struct TableExistsRequest : RequestCommon {
  std::optional<int64_t> version{};
};
struct RegisterTableRequest : RequestCommon {
  // A plain string, so a location left out shows as an empty one, whereas DeclareTableRequest can
  // tell the two apart.
  std::string location{};
};
struct RegisterTableResponse {
  std::optional<std::string> location{};
};
struct DropTableRequest : RequestCommon {};
struct DropTableResponse {
  Id id{};
  std::optional<std::string> location{};
};
struct DeregisterTableRequest : RequestCommon {};
struct DeregisterTableResponse {
  Id id{};
  std::optional<std::string> location{};
};
struct CreateTableRequest : RequestCommon {};
struct CreateTableResponse {
  std::optional<int64_t> version{};
  std::optional<std::string> location{};
  std::optional<TextMap> storage_options{};
};
struct DeclareTableRequest : RequestCommon {
  std::optional<std::string> location{};
  std::optional<bool> request_credentials{};
};
struct DeclareTableResponse {
  std::optional<std::string> location{};
  std::optional<TextMap> storage_options{};
  std::optional<bool> managed_versioning{};
};

// ---- Table versions ----
struct TableVersion {
  int64_t version = 0;
  std::string manifest_path{};
  std::optional<int64_t> manifest_size{};
  std::optional<std::string> e_tag{};
  std::optional<int64_t> timestamp_millis{};
  std::optional<TextMap> metadata{};
};
struct ListTableVersionsRequest : RequestCommon {
  std::optional<std::string> page_token{};
  std::optional<int32_t> limit{};
  std::optional<bool> descending{};
};
struct ListTableVersionsResponse {
  std::vector<TableVersion> versions{};
  std::optional<std::string> page_token{};
};
struct CreateTableVersionRequest : RequestCommon {
  // Stays 0 when the caller does not set it, which cannot be told from an explicit 0;
  // DescribeTableVersionRequest holds an optional and keeps the two apart.
  int64_t version = 0;
  std::string manifest_path{};
  std::optional<std::string> naming_scheme{};
};
struct CreateTableVersionResponse {
  std::optional<TableVersion> version{};
};
struct DescribeTableVersionRequest : RequestCommon {
  std::optional<int64_t> version{};
};
struct DescribeTableVersionResponse {
  // Always present: left unset it is version 0 with an empty manifest path, from the initializers
  // of TableVersion. CreateTableVersionResponse can instead answer with no record.
  TableVersion version;
};
struct VersionRange {
  int64_t start = 0;
  int64_t end = 0;
};
struct BatchDeleteTableVersionsRequest : RequestCommon {
  std::vector<VersionRange> ranges{};
};
struct BatchDeleteTableVersionsResponse {
  std::optional<int64_t> deleted_count{};
};

// A query of one table answered by the namespace: the table's rows as an Arrow IPC stream.
struct QueryTableRequest : RequestCommon {
  struct Columns {
    std::optional<std::vector<std::string>> names{};
    std::optional<TextMap> aliases{};  // output name -> SQL text
  };
  struct TextQuery {
    std::string query;
    std::optional<std::vector<std::string>> columns{};
  };
  struct FullTextQuery {
    std::optional<TextQuery> text_query{};
  };
  // The vector member below is not optional, so a query without a vector is one where both of
  // these are absent. The type itself does not stop both from being set.
  struct Vector {
    std::optional<std::vector<float>> single{};
    std::optional<std::vector<std::vector<float>>> multiple{};
  };
  // A request that leaves this alone asks for 10; unlike offset, it has no absent state.
  int32_t k = 10;
  std::optional<int32_t> offset{};
  std::optional<std::string> filter{};
  std::optional<Columns> columns{};
  std::optional<FullTextQuery> full_text_query{};
  Vector vector{};
  std::optional<std::string> vector_column{};
  std::optional<std::string> distance_type{};
  std::optional<int32_t> nprobes{};
  std::optional<int32_t> ef{};
  std::optional<int32_t> refine_factor{};
  // Each bound may be set alone, and 0.0 is a bound in its own right, so test for presence and not
  // for a non-zero value.
  std::optional<float> lower_bound{};
  std::optional<float> upper_bound{};
  // These switches have three states: reading absent as false loses the difference between a
  // caller who said no and one who said nothing.
  std::optional<bool> skip_vector_index{};
  std::optional<bool> indexed_only{};
  std::optional<bool> prefilter{};
  std::optional<bool> with_row_id{};
};

// Requests of the operations a namespace may leave unimplemented; their contents are the
// implementation's.
struct OtherRequest : RequestCommon {};

}  // namespace torvo::ns
