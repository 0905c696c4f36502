#include "torvo/namespace/dir/directory_namespace.h"
#include "torvodb/database.h"

namespace torvodb {

// The database's URI, storage options and session; every other option keeps its default
// (manifest mode on). A namespace is built for every call.
Result<std::shared_ptr<torvo::ns::Namespace>> ListingDatabase::namespace_client() const {
  torvo::ns::DirectoryNamespaceOptions options(uri_);
  if (!storage_options.empty()) {
    options.with_storage_options(torvo::ns::TextMap(storage_options.begin(), storage_options.end()));
  }
  options.session = session;
  auto built = std::move(options).build();
  if (!built) {
    return std::unexpected(
        Error::runtime("Failed to create namespace client: " + built.error().to_string()));
  }
  return std::shared_ptr<torvo::ns::Namespace>(std::move(*built));
}

}  // namespace torvodb
