// Helpers shared by this package's tests.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "torvo/io/client_store.h"
#include "torvo/io/object_path.h"

namespace torvo::io::testing {

// A fresh temporary directory, removed with its contents at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "torvo-io-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  // The store path of a file in this directory (local store rooted at "/").
  ObjectPath store_path(const std::string& name) const {
    return *ObjectPath::parse((path_ / name).string());
  }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the scope, restoring the old value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline ObjectPath P(std::string_view s) { return *ObjectPath::parse(s); }

// A client store that passes every operation to `inner`; fakes override what they change.
class ForwardingStore : public ClientStore {
 public:
  explicit ForwardingStore(std::shared_ptr<ClientStore> inner) : inner_(std::move(inner)) {}
  std::string debug_string() const override { return "Forwarding(" + inner_->debug_string() + ")"; }
  ClientResult<PutResult> put_opts(const ObjectPath& p, PutPayload d,
                                   const PutOptions& o) override {
    return inner_->put_opts(p, std::move(d), o);
  }
  ClientResult<std::unique_ptr<MultipartUpload>> put_multipart_opts(const ObjectPath& p,
                                                                    const PutOptions& o) override {
    return inner_->put_multipart_opts(p, o);
  }
  ClientResult<GetResult> get_opts(const ObjectPath& p, const GetOptions& o) override {
    return inner_->get_opts(p, o);
  }
  ClientResult<void> delete_object(const ObjectPath& p) override {
    return inner_->delete_object(p);
  }
  MetaStream list(const std::optional<ObjectPath>& p) override { return inner_->list(p); }
  ClientResult<ListResult> list_with_delimiter(const std::optional<ObjectPath>& p) override {
    return inner_->list_with_delimiter(p);
  }
  ClientResult<void> copy(const ObjectPath& a, const ObjectPath& b) override {
    return inner_->copy(a, b);
  }
  ClientResult<void> copy_if_not_exists(const ObjectPath& a, const ObjectPath& b) override {
    return inner_->copy_if_not_exists(a, b);
  }

 protected:
  std::shared_ptr<ClientStore> inner_;
};

}  // namespace torvo::io::testing
