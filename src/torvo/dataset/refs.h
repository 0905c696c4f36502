// Refs of a table: tags (a name for one version of one branch) and branches (a line of versions
// of its own under "<root>/tree/<name>"). Each ref is a small JSON file under the root's
// "_refs/tags" or "_refs/branches".
//
//   Tags tags(store, location);  tags.create("gold", 3, std::nullopt); tags.list(); ...
//   Branches branches(store, location);  branches.create("exp", parent_dataset); ...
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/io/object_path.h"
#include "torvo/io/object_store.h"

namespace torvo {

struct BranchLocation;
class Dataset;
namespace table {
class CommitHandler;
}  // namespace table

Result<void> check_valid_ref(std::string_view name);
// The main branch is named either by no branch at all or by "main" (writers and callers use
// both); this gives the one form, no branch, so that names of branches can be compared.
std::optional<std::string> main_as_none(std::optional<std::string> branch);
// Whether two branch names (absent or "main": the main branch) name the same branch.
bool same_branch(const std::optional<std::string>& a, const std::optional<std::string>& b);
Result<void> check_valid_branch(std::string_view name);
io::ObjectPath tag_file_path(const io::ObjectPath& root, std::string_view name);
io::ObjectPath branch_file_path(const io::ObjectPath& root, std::string_view name);

struct TagContents {
  std::optional<std::string> branch;
  uint64_t version = 0;
  uint64_t manifest_size = 0;

  static Result<TagContents> parse(std::string_view text);
  // InvalidInput when the branch name is not UTF-8: the file is JSON, which cannot hold it.
  Result<std::string> to_json() const;
  friend bool operator==(const TagContents&, const TagContents&) = default;
};

// The tag `name` of the table that `location` belongs to; RefNotFound "tag {} does not exist".
Result<TagContents> read_tag_contents(const io::ObjectStore& store, const BranchLocation& location,
                                      std::string_view name);

class Tags {
 public:
  // With the table's commit handler, versions are found where its commits put them.
  Tags(std::shared_ptr<io::ObjectStore> store, const BranchLocation& location,
       std::shared_ptr<const table::CommitHandler> commit_handler = nullptr);

  Result<std::map<std::string, TagContents>> list() const;
  Result<TagContents> get(std::string_view name) const;
  // Tags `version` of `branch` (absent: main); RefConflict when the tag exists.
  Result<void> create(std::string_view name, uint64_t version,
                      const std::optional<std::string>& branch) const;
  Result<void> update(std::string_view name, uint64_t version,
                      const std::optional<std::string>& branch) const;
  Result<void> remove(std::string_view name) const;

 private:
  Result<TagContents> contents_for(uint64_t version,
                                   const std::optional<std::string>& branch) const;
  std::shared_ptr<io::ObjectStore> store_;
  std::unique_ptr<BranchLocation> location_;
  std::shared_ptr<const table::CommitHandler> commit_handler_;
};

struct BranchContents {
  std::optional<std::string> parent_branch;
  std::vector<std::pair<uint64_t, std::string>> version_mapping;  // the branch's lineage
  uint64_t parent_version = 0;
  uint64_t create_at = 0;
  uint64_t manifest_size = 0;

  static Result<BranchContents> parse(std::string_view text);
  // InvalidInput when a text of the record is not UTF-8: the file is JSON, which cannot hold it.
  Result<std::string> to_json() const;
};

class Branches {
 public:
  Branches(std::shared_ptr<io::ObjectStore> store, const BranchLocation& location);

  Result<std::map<std::string, BranchContents>> list() const;
  Result<BranchContents> get(std::string_view name) const;
  // A new branch starting at `source`'s version: its first manifest is a copy of that one.
  // Nothing in the store makes or drops branches; these two write and remove the records and
  // directories that other writers of the format leave, so readers and cleanup can be tried on
  // them.
  Result<void> create(std::string_view name, const Dataset& source) const;
  // Removes the branch file and the branch's directory.
  Result<void> remove(std::string_view name) const;

 private:
  std::shared_ptr<io::ObjectStore> store_;
  std::unique_ptr<BranchLocation> location_;
};

}  // namespace torvo
