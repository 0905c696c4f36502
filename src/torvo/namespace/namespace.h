// The namespace operations: one interface over namespaces of tables. Callers hold a namespace as
// std::shared_ptr<Namespace>; every operation may be called from any thread at once.
//
//   TRY_ASSIGN(auto ns, DirectoryNamespaceOptions("/data/db").build());
//   TRY_ASSIGN(auto created, ns->create_table(req, ipc_bytes));
//   TRY_ASSIGN(auto listed, ns->list_tables({.namespace_id = std::vector<std::string>{}}));
//
// Operations an implementation leaves out answer NotSupported "<operation> not implemented".
#pragma once

#include <span>
#include <string>

#include "torvo/namespace/requests.h"

namespace torvo::ns {

class Namespace {
 public:
  virtual ~Namespace() = default;

  // Also what a namespace prints as its debug text: no separate debug operation is kept, since
  // both give the same text.
  virtual std::string id_string() const = 0;

  virtual Result<ListNamespacesResponse> list_namespaces(ListNamespacesRequest request) const;
  virtual Result<DescribeNamespaceResponse> describe_namespace(
      DescribeNamespaceRequest request) const;
  virtual Result<CreateNamespaceResponse> create_namespace(CreateNamespaceRequest request) const;
  virtual Result<DropNamespaceResponse> drop_namespace(DropNamespaceRequest request) const;
  virtual Result<void> namespace_exists(NamespaceExistsRequest request) const;
  virtual Result<ListTablesResponse> list_tables(ListTablesRequest request) const;
  virtual Result<DescribeTableResponse> describe_table(DescribeTableRequest request) const;
  virtual Result<RegisterTableResponse> register_table(RegisterTableRequest request) const;
  virtual Result<void> table_exists(TableExistsRequest request) const;
  virtual Result<DropTableResponse> drop_table(DropTableRequest request) const;
  virtual Result<DeregisterTableResponse> deregister_table(DeregisterTableRequest request) const;
  virtual Result<CreateTableResponse> create_table(CreateTableRequest request,
                                                   std::span<const uint8_t> data) const;
  virtual Result<DeclareTableResponse> declare_table(DeclareTableRequest request) const;
  virtual Result<ListTableVersionsResponse> list_table_versions(
      ListTableVersionsRequest request) const;
  virtual Result<CreateTableVersionResponse> create_table_version(
      CreateTableVersionRequest request) const;
  virtual Result<DescribeTableVersionResponse> describe_table_version(
      DescribeTableVersionRequest request) const;
  virtual Result<BatchDeleteTableVersionsResponse> batch_delete_table_versions(
      BatchDeleteTableVersionsRequest request) const;

  // The rows a query of one table selects, as the bytes of an Arrow IPC stream.
  virtual Result<std::vector<uint8_t>> query_table(QueryTableRequest request) const;

  // Operations no namespace of this project implements. Each would have a record of its own,
  // but a default reads none of it, so they share one record with the fields every request has
  // until an implementation needs more; nor do insert_into_table and merge_insert_into_table take
  // the request data a default releases unread. The answer is NotSupported with no namespace
  // error code.
#define TORVO_NS_DEFAULT_OPERATION(name) virtual Result<void> name(OtherRequest request) const;
  TORVO_NS_DEFAULT_OPERATION(count_table_rows)
  TORVO_NS_DEFAULT_OPERATION(insert_into_table)
  TORVO_NS_DEFAULT_OPERATION(merge_insert_into_table)
  TORVO_NS_DEFAULT_OPERATION(update_table)
  TORVO_NS_DEFAULT_OPERATION(delete_from_table)
  TORVO_NS_DEFAULT_OPERATION(create_table_index)
  TORVO_NS_DEFAULT_OPERATION(list_table_indices)
  TORVO_NS_DEFAULT_OPERATION(describe_table_index_stats)
  TORVO_NS_DEFAULT_OPERATION(describe_transaction)
  TORVO_NS_DEFAULT_OPERATION(alter_transaction)
  TORVO_NS_DEFAULT_OPERATION(create_table_scalar_index)
  TORVO_NS_DEFAULT_OPERATION(drop_table_index)
  TORVO_NS_DEFAULT_OPERATION(list_all_tables)
  TORVO_NS_DEFAULT_OPERATION(restore_table)
  TORVO_NS_DEFAULT_OPERATION(rename_table)
  TORVO_NS_DEFAULT_OPERATION(update_table_schema_metadata)
  TORVO_NS_DEFAULT_OPERATION(get_table_stats)
  TORVO_NS_DEFAULT_OPERATION(explain_table_query_plan)
  TORVO_NS_DEFAULT_OPERATION(analyze_table_query_plan)
  TORVO_NS_DEFAULT_OPERATION(alter_table_add_columns)
  TORVO_NS_DEFAULT_OPERATION(alter_table_alter_columns)
  TORVO_NS_DEFAULT_OPERATION(alter_table_drop_columns)
  TORVO_NS_DEFAULT_OPERATION(list_table_tags)
  TORVO_NS_DEFAULT_OPERATION(get_table_tag_version)
  TORVO_NS_DEFAULT_OPERATION(create_table_tag)
  TORVO_NS_DEFAULT_OPERATION(delete_table_tag)
  TORVO_NS_DEFAULT_OPERATION(update_table_tag)
#undef TORVO_NS_DEFAULT_OPERATION
};

}  // namespace torvo::ns
