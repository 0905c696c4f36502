// LocalFileSystemStore: the object-store client over a directory tree of the local disk. An
// object path names the file `root/path`; directories are implied by the files below them.
// Writes go to a staging file beside the target and are moved into place, so readers see either
// the old object or the whole new one. Thread-safe; all calls block on the disk.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "torvo/io/client_store.h"

namespace torvo::io {

class LocalFileSystemStore final : public ClientStore {
 public:
  // `root` is the directory that the empty path names ("/" for the whole file system).
  static std::shared_ptr<LocalFileSystemStore> make(std::string root = "/") {
    return std::shared_ptr<LocalFileSystemStore>(new LocalFileSystemStore(std::move(root)));
  }

  std::string debug_string() const override;
  ClientResult<PutResult> put_opts(const ObjectPath& path, PutPayload payload,
                                   const PutOptions& options) override;
  ClientResult<std::unique_ptr<MultipartUpload>> put_multipart_opts(
      const ObjectPath& path, const PutOptions& options) override;
  ClientResult<GetResult> get_opts(const ObjectPath& path, const GetOptions& options) override;
  ClientResult<ObjectMeta> head(const ObjectPath& path) override;
  ClientResult<void> delete_object(const ObjectPath& path) override;
  MetaStream list(const std::optional<ObjectPath>& prefix) override;
  ClientResult<ListResult> list_with_delimiter(const std::optional<ObjectPath>& prefix) override;
  ClientResult<void> copy(const ObjectPath& from, const ObjectPath& to) override;
  ClientResult<void> copy_if_not_exists(const ObjectPath& from, const ObjectPath& to) override;
  ClientResult<void> rename(const ObjectPath& from, const ObjectPath& to) override;
  ClientResult<void> rename_if_not_exists(const ObjectPath& from, const ObjectPath& to) override;

  std::filesystem::path to_filesystem(const ObjectPath& path) const;

 private:
  explicit LocalFileSystemStore(std::string root) : root_(std::move(root)) {}
  ClientResult<void> copy_impl(const ObjectPath& from, const ObjectPath& to, bool overwrite);
  ClientResult<void> rename_impl(const ObjectPath& from, const ObjectPath& to, bool overwrite);

  // As text: file names are only ever joined to it.
  const std::string root_;
};

// The modification time in microseconds since the epoch that the local store gives a file.
std::int64_t mtime_micros(const struct stat& st);
// What the local store's listings give of the file at `path` with this stat.
ObjectMeta meta_from_stat(const ObjectPath& path, const struct stat& st);
// Staging files are named "<name>#<n>"; listings skip them.
bool is_staging_name(std::string_view name);

// The e-tag that the local store gives a file: hex inode "-" hex mtime in microseconds "-" hex
// length.
std::string local_e_tag(std::uint64_t inode, std::int64_t mtime_micros, std::uint64_t size);

// Makes the directory `dir` and its missing parents, asking for `dir` first: a directory missing
// alone (a table's new "data") takes one mkdir, and only missing parents take more. An existing
// directory is no error; an existing file of that name is.
std::error_code make_directories(const std::string& dir);

// Reads up to `length` bytes at `offset` with positional reads, stopping early at the end of the
// file. Interrupted reads are repeated. Returns the bytes read; the caller checks the count.
base::Result<std::size_t, std::error_code> pread_fully(int fd, std::uint8_t* out,
                                                       std::size_t length, std::uint64_t offset);

}  // namespace torvo::io
