/*
 * Supplies the base-class body of every operation that Namespace declares virtual but not pure, so
 * an implementation overrides just the ones it supports. Each body is stamped out by a macro,
 * ignores its request and returns the error built by one shared helper. The bodies touch no state,
 * so they need no order of calls. A caller such as NamespaceManifestStore::get passes this failure
 * on, since its message holds neither of the texts that get reads as a missing version.
 */
#include "torvo/namespace/namespace.h"

namespace torvo::ns {

namespace {
// The default argument is evaluated at the call, so the location is taken in the generated method
// and not in this helper; it is handed on explicitly to keep it.
TorvoError not_implemented(std::string_view operation, Location loc = Location::current()) {
  return TorvoError::not_supported(std::string(operation) + " not implemented", loc);
}
}  // namespace

// The name is both defined and turned into text, so list_tables answers "list_tables not
// implemented" and the two cannot drift apart. The variadic part holds bare parameter types, which
// lets create_table take two.
#define TORVO_NS_UNIMPLEMENTED(ret, name, ...)             \
  Result<ret> Namespace::name(__VA_ARGS__) const {         \
    return fail(not_implemented(#name));                   \
  }

// Each signature must match its declaration in the class, or it does not compile. A new non-pure
// operation needs an entry here too, or linking fails.
TORVO_NS_UNIMPLEMENTED(ListNamespacesResponse, list_namespaces, ListNamespacesRequest)
TORVO_NS_UNIMPLEMENTED(DescribeNamespaceResponse, describe_namespace, DescribeNamespaceRequest)
TORVO_NS_UNIMPLEMENTED(CreateNamespaceResponse, create_namespace, CreateNamespaceRequest)
TORVO_NS_UNIMPLEMENTED(DropNamespaceResponse, drop_namespace, DropNamespaceRequest)
TORVO_NS_UNIMPLEMENTED(void, namespace_exists, NamespaceExistsRequest)
TORVO_NS_UNIMPLEMENTED(ListTablesResponse, list_tables, ListTablesRequest)
TORVO_NS_UNIMPLEMENTED(DescribeTableResponse, describe_table, DescribeTableRequest)
TORVO_NS_UNIMPLEMENTED(RegisterTableResponse, register_table, RegisterTableRequest)
TORVO_NS_UNIMPLEMENTED(void, table_exists, TableExistsRequest)
TORVO_NS_UNIMPLEMENTED(DropTableResponse, drop_table, DropTableRequest)
TORVO_NS_UNIMPLEMENTED(DeregisterTableResponse, deregister_table, DeregisterTableRequest)
TORVO_NS_UNIMPLEMENTED(CreateTableResponse, create_table, CreateTableRequest,
                       std::span<const uint8_t>)
TORVO_NS_UNIMPLEMENTED(DeclareTableResponse, declare_table, DeclareTableRequest)
TORVO_NS_UNIMPLEMENTED(ListTableVersionsResponse, list_table_versions, ListTableVersionsRequest)
TORVO_NS_UNIMPLEMENTED(CreateTableVersionResponse, create_table_version,
                       CreateTableVersionRequest)
TORVO_NS_UNIMPLEMENTED(DescribeTableVersionResponse, describe_table_version,
                       DescribeTableVersionRequest)
TORVO_NS_UNIMPLEMENTED(BatchDeleteTableVersionsResponse, batch_delete_table_versions,
                       BatchDeleteTableVersionsRequest)

TORVO_NS_UNIMPLEMENTED(std::vector<uint8_t>, query_table, QueryTableRequest)

#define TORVO_NS_DEFAULT(name) TORVO_NS_UNIMPLEMENTED(void, name, OtherRequest)
TORVO_NS_DEFAULT(count_table_rows)
TORVO_NS_DEFAULT(insert_into_table)
TORVO_NS_DEFAULT(merge_insert_into_table)
TORVO_NS_DEFAULT(update_table)
TORVO_NS_DEFAULT(delete_from_table)
TORVO_NS_DEFAULT(create_table_index)
TORVO_NS_DEFAULT(list_table_indices)
TORVO_NS_DEFAULT(describe_table_index_stats)
TORVO_NS_DEFAULT(describe_transaction)
TORVO_NS_DEFAULT(alter_transaction)
TORVO_NS_DEFAULT(create_table_scalar_index)
TORVO_NS_DEFAULT(drop_table_index)
TORVO_NS_DEFAULT(list_all_tables)
TORVO_NS_DEFAULT(restore_table)
TORVO_NS_DEFAULT(rename_table)
TORVO_NS_DEFAULT(update_table_schema_metadata)
TORVO_NS_DEFAULT(get_table_stats)
TORVO_NS_DEFAULT(explain_table_query_plan)
TORVO_NS_DEFAULT(analyze_table_query_plan)
TORVO_NS_DEFAULT(alter_table_add_columns)
TORVO_NS_DEFAULT(alter_table_alter_columns)
TORVO_NS_DEFAULT(alter_table_drop_columns)
TORVO_NS_DEFAULT(list_table_tags)
TORVO_NS_DEFAULT(get_table_tag_version)
TORVO_NS_DEFAULT(create_table_tag)
TORVO_NS_DEFAULT(delete_table_tag)
TORVO_NS_DEFAULT(update_table_tag)

}  // namespace torvo::ns
