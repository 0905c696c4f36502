/*
 * Puts a forwarding wrapper around a Namespace so that exceptions thrown by its operations come
 * back as error values. guard_namespace decides whether a wrapper is needed; the wrapper then
 * sends each operation through `guarded`, which runs the inner call under base::call_caller and
 * builds the error from the exception's text. A Result the inner namespace returns normally,
 * success or error, is passed on as it is. The wrapper's one piece of state is its shared
 * reference to the inner namespace.
 */
#include "torvo/namespace/guarded.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/base/caller_code.h"
#include "torvo/namespace/dir/directory_namespace.h"

namespace torvo::ns {
namespace {

// The return type is taken from the call itself, a Result of some answer. The handler's
// std::unexpected converts to any such Result, Result<void> included, so one helper serves every
// operation that can report an error.
template <class F>
auto guarded(F&& call) -> std::invoke_result_t<F&&> {
  return base::call_caller(std::forward<F>(call), [](const std::string& what) {
    return std::unexpected(
        TorvoError::namespace_error(fmt::format("The namespace threw an exception: {}", what)));
  });
}

class GuardedNamespace final : public Namespace {
 public:
  explicit GuardedNamespace(std::shared_ptr<const Namespace> inner) : inner_(std::move(inner)) {}
  // A plain string has no place for an error, so a throw here is answered with the fixed text
  // "Namespace" and the exception's text is dropped.
  std::string id_string() const override {
    return base::call_caller([&] { return inner_->id_string(); },
                             [](const std::string&) { return std::string("Namespace"); });
  }
  Result<std::vector<uint8_t>> query_table(QueryTableRequest request) const override {
    return guarded([&] { return inner_->query_table(std::move(request)); });
  }
  // `data` is a view handed through without a copy, so the caller's bytes must stay alive until
  // the call returns.
  Result<CreateTableResponse> create_table(CreateTableRequest request,
                                           std::span<const uint8_t> data) const override {
    return guarded([&] { return inner_->create_table(std::move(request), data); });
  }
// The request is moved inside the lambda, so a throw while the inner operation's parameter is
// being built is caught as well. The call consumes the request; it cannot be repeated with the
// same object. `override` makes the compiler refuse a line whose name or types do not match the
// interface.
#define TORVO_NS_GUARDED(Answer, name, Request)                       \
  Result<Answer> name(Request request) const override {               \
    return guarded([&] { return inner_->name(std::move(request)); }); \
  }
  // An operation not listed here or written out above is not forwarded to inner_, so one added to
  // Namespace needs its line too.
  TORVO_NS_GUARDED(ListNamespacesResponse, list_namespaces, ListNamespacesRequest)
  TORVO_NS_GUARDED(DescribeNamespaceResponse, describe_namespace, DescribeNamespaceRequest)
  TORVO_NS_GUARDED(CreateNamespaceResponse, create_namespace, CreateNamespaceRequest)
  TORVO_NS_GUARDED(DropNamespaceResponse, drop_namespace, DropNamespaceRequest)
  TORVO_NS_GUARDED(void, namespace_exists, NamespaceExistsRequest)
  TORVO_NS_GUARDED(ListTablesResponse, list_tables, ListTablesRequest)
  TORVO_NS_GUARDED(DescribeTableResponse, describe_table, DescribeTableRequest)
  TORVO_NS_GUARDED(RegisterTableResponse, register_table, RegisterTableRequest)
  TORVO_NS_GUARDED(void, table_exists, TableExistsRequest)
  TORVO_NS_GUARDED(DropTableResponse, drop_table, DropTableRequest)
  TORVO_NS_GUARDED(DeregisterTableResponse, deregister_table, DeregisterTableRequest)
  TORVO_NS_GUARDED(DeclareTableResponse, declare_table, DeclareTableRequest)
  TORVO_NS_GUARDED(ListTableVersionsResponse, list_table_versions, ListTableVersionsRequest)
  TORVO_NS_GUARDED(CreateTableVersionResponse, create_table_version, CreateTableVersionRequest)
  TORVO_NS_GUARDED(DescribeTableVersionResponse, describe_table_version,
                   DescribeTableVersionRequest)
  TORVO_NS_GUARDED(BatchDeleteTableVersionsResponse, batch_delete_table_versions,
                   BatchDeleteTableVersionsRequest)
#define TORVO_NS_GUARDED_OTHER(name) TORVO_NS_GUARDED(void, name, OtherRequest)
  TORVO_NS_GUARDED_OTHER(count_table_rows)
  TORVO_NS_GUARDED_OTHER(insert_into_table)
  TORVO_NS_GUARDED_OTHER(merge_insert_into_table)
  TORVO_NS_GUARDED_OTHER(update_table)
  TORVO_NS_GUARDED_OTHER(delete_from_table)
  TORVO_NS_GUARDED_OTHER(create_table_index)
  TORVO_NS_GUARDED_OTHER(list_table_indices)
  TORVO_NS_GUARDED_OTHER(describe_table_index_stats)
  TORVO_NS_GUARDED_OTHER(describe_transaction)
  TORVO_NS_GUARDED_OTHER(alter_transaction)
  TORVO_NS_GUARDED_OTHER(create_table_scalar_index)
  TORVO_NS_GUARDED_OTHER(drop_table_index)
  TORVO_NS_GUARDED_OTHER(list_all_tables)
  TORVO_NS_GUARDED_OTHER(restore_table)
  TORVO_NS_GUARDED_OTHER(rename_table)
  TORVO_NS_GUARDED_OTHER(update_table_schema_metadata)
  TORVO_NS_GUARDED_OTHER(get_table_stats)
  TORVO_NS_GUARDED_OTHER(explain_table_query_plan)
  TORVO_NS_GUARDED_OTHER(analyze_table_query_plan)
  TORVO_NS_GUARDED_OTHER(alter_table_add_columns)
  TORVO_NS_GUARDED_OTHER(alter_table_alter_columns)
  TORVO_NS_GUARDED_OTHER(alter_table_drop_columns)
  TORVO_NS_GUARDED_OTHER(list_table_tags)
  TORVO_NS_GUARDED_OTHER(get_table_tag_version)
  TORVO_NS_GUARDED_OTHER(create_table_tag)
  TORVO_NS_GUARDED_OTHER(delete_table_tag)
  TORVO_NS_GUARDED_OTHER(update_table_tag)
#undef TORVO_NS_GUARDED_OTHER
#undef TORVO_NS_GUARDED

 private:
  std::shared_ptr<const Namespace> inner_;
};

}  // namespace

std::shared_ptr<const Namespace> guard_namespace(std::shared_ptr<const Namespace> ns) {
  const Namespace* n = ns.get();
  // Null has to be returned before wrapping, because the wrapper dereferences inner_ without a
  // check and callers could no longer see that there was no namespace. The first cast keeps
  // repeated calls from stacking guards.
  if (n == nullptr || dynamic_cast<const GuardedNamespace*>(n) != nullptr ||
      dynamic_cast<const DirectoryNamespace*>(n) != nullptr) {
    return ns;
  }
  return std::make_shared<GuardedNamespace>(std::move(ns));
}

}  // namespace torvo::ns
