// WriteWatch: the objects finished under one directory through a store (or any copy of it) while
// the watch is open. A writer that owns a new directory (an index build under its fresh uuid)
// learns from it what it wrote without listing the directory: a listing cannot tell an object a
// concurrent cleanup removed from one that was never written, so a commit that names what was
// listed would name too little and pass its check of the files it adds.
//
//   auto watch = store->write_watches->open(dir);
//   ... build, writing under dir ...
//   auto files = watch->objects();  // relative to dir, with their sizes
//
// Thread-safe: writers on any thread record into it. A store's deletes do not touch it (a
// cleanup's removals must not drop a file from the record); a writer that removes one of its own
// files says so with forget().
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "torvo/io/object_path.h"
#include "torvo/io/traits.h"

namespace torvo::io {

struct WrittenObject {
  std::string path;  // relative to the watched directory
  std::uint64_t size = 0;
  friend bool operator==(const WrittenObject&, const WrittenObject&) = default;
};

class WriteWatch {
 public:
  explicit WriteWatch(const ObjectPath& dir);
  bool covers(const ObjectPath& path) const;
  // An object finished at `path` with `size` bytes; a later write of the same path replaces it.
  void record(const ObjectPath& path, std::uint64_t size);
  void forget(const ObjectPath& path);
  // In path order.
  std::vector<WrittenObject> objects() const;

 private:
  std::string prefix_;  // the directory and its "/"
  mutable std::mutex mu_;
  std::map<std::string, std::uint64_t> written_;
};

// The open watches of one store and its copies.
class WriteWatches : public std::enable_shared_from_this<WriteWatches> {
 public:
  // A watch on `dir`, recording until its last reference is dropped.
  std::shared_ptr<WriteWatch> open(const ObjectPath& dir);
  // The open watches that cover `path`; none (one atomic load) while no watch is open.
  std::vector<std::weak_ptr<WriteWatch>> covering(const ObjectPath& path) const;
  void record(const ObjectPath& path, std::uint64_t size) const;
  void forget(const ObjectPath& path) const;

 private:
  void close(const WriteWatch* watch);

  std::atomic<std::size_t> open_{0};
  mutable std::mutex mu_;
  std::vector<std::weak_ptr<WriteWatch>> watches_;
};

// `writer` with every watch in `watches` told of the object once it is finished.
std::unique_ptr<PositionedWriter> recording_writer(std::unique_ptr<PositionedWriter> writer,
                                                   ObjectPath path,
                                                   std::vector<std::weak_ptr<WriteWatch>> watches);

}  // namespace torvo::io
