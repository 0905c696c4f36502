// KeptReads: the bytes of small reads of files that never change once written (a table
// version's data files), kept in memory and shared by the whole process, so that a later read
// lying inside a kept one is answered without reading the store again. Bounded by the bytes it
// holds; the least recently used read is given up first.
//
//   std::shared_ptr<RangeReader> reader = keeping_reads(std::move(opened), identity, size);
//   reader->read_range({100, 200});   // reads [0, 4096) of the file and keeps it
//   reader->read_range({120, 3000});  // from memory
//
// `identity` names the file's contents: two files of different contents must never share one
// (the store, the path and the size of a file that is written once under a unique name).
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/runtime/fork.h"
#include "torvo/io/bytes.h"
#include "torvo/io/traits.h"

namespace torvo::io {

class KeptReads {
 public:
  // Reads longer than this are not kept: they belong to scans, which would only push out the
  // pages of narrow reads.
  static constexpr std::uint64_t kLongestKeptRead = 4 * 1024 * 1024;
  // Reads up to this long are kept when first read. A longer one (a page of long arrays, which a
  // narrow window of a large table reads whole) is kept only when the same read comes again, so
  // that a scan, which reads each page once, does not push out what narrow reads keep.
  static constexpr std::uint64_t kLongestReadKeptAtOnce = 256 * 1024;

  explicit KeptReads(std::uint64_t capacity) : capacity_(capacity) {}
  // The one shared by every data file read of the process; room for nothing at first.
  static KeptReads& process();

  // Room for `capacity` bytes from now on (0: keep nothing); gives up what no longer fits.
  void set_capacity(std::uint64_t capacity);
  std::uint64_t capacity() const { return capacity_.load(std::memory_order_relaxed); }
  // Room for `bytes` more on probation (0, the default: none), beside the capacity: a long read
  // asked for the first time is kept there, moves to the rest when it is found again, and gives
  // way to the next long reads if it is not. A scan's reads, each asked for once, then only
  // push out one another, never what narrow reads keep, while a wide window's long reads are
  // answered from memory from its second ask on. Gives up what no longer fits.
  void set_probation(std::uint64_t bytes);
  std::uint64_t probation() const { return probation_capacity_.load(std::memory_order_relaxed); }

  // A file's name with its hash, worked out once by a reader that looks up many reads.
  struct FileKey {
    explicit FileKey(std::string_view file)
        : name(file), hash(std::hash<std::string_view>{}(file)) {}
    FileKey(std::string_view file, std::size_t file_hash) : name(file), hash(file_hash) {}
    std::string_view name;
    std::size_t hash;
  };
  // The bytes of `range` of the file, when a kept read holds them all.
  std::optional<Bytes> find(const FileKey& file, ByteRange range);
  std::optional<Bytes> find(const std::string& file, ByteRange range) {
    return find(FileKey(file), range);
  }
  // Keeps `bytes`, read at `start` of the file.
  void keep(const std::string& file, std::uint64_t start, Bytes bytes);
  // Keeps `bytes` on probation, unless a read at `start` of the file is kept already.
  void keep_on_probation(const std::string& file, std::uint64_t start, Bytes bytes);
  // All the bytes held, those on probation among them.
  std::uint64_t bytes_kept() const;
  std::uint64_t bytes_on_probation() const;
  // Whether [start, start + length) of the file was asked for here before; notes it if not. Only
  // the latest kRecalledReads reads asked for are recalled, and by a hash of the three: a read
  // wrongly recalled is merely kept at its first read.
  bool asked_before(const std::string& file, std::uint64_t start, std::uint64_t length);

 private:
  struct Read;
  using Recency = std::list<Read>;  // most recently used first
  struct Read {
    const std::string* file;  // the key of its entry in files_
    std::uint64_t start;
    Bytes bytes;
    bool on_probation;  // in probation_ rather than recency_
  };
  using FileReads = std::map<std::uint64_t, Recency::iterator>;  // by start

  // Forgets `read` (in recency_ or probation_). REQUIRES: mu_ held.
  void give_up(Recency::iterator read);
  void give_up_oldest();  // REQUIRES: mu_ held, something kept outside probation
  // Moves a read on probation to the front of recency_. REQUIRES: mu_ held.
  void take_off_probation(Recency::iterator read);

  std::atomic<std::uint64_t> capacity_;
  std::atomic<std::uint64_t> probation_capacity_{0};
  mutable std::mutex mu_;  // leaf lock
  // Looked up by name or by FileKey, whose hash is the name's.
  struct FileHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view file) const {
      return std::hash<std::string_view>{}(file);
    }
    std::size_t operator()(const FileKey& file) const { return file.hash; }
  };
  struct FileEqual {
    using is_transparent = void;
    static std::string_view name(std::string_view file) { return file; }
    static std::string_view name(const FileKey& file) { return file.name; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return name(a) == name(b);
    }
  };
  std::unordered_map<std::string, FileReads, FileHash, FileEqual> files_;
  Recency recency_;
  std::uint64_t bytes_ = 0;  // in recency_
  Recency probation_;        // most recently kept first
  std::uint64_t probation_bytes_ = 0;
  static constexpr std::size_t kRecalledReads = 1024;
  std::unordered_set<std::uint64_t> asked_;
  std::deque<std::uint64_t> asked_order_;  // oldest first

  // A child forked while another thread changed what is kept starts with nothing kept (the
  // settings stay).
  void renew_after_fork();
  runtime::ForkRenewal renewal_{[this] { renew_after_fork(); }};
};

// `inner` (a file of `size` bytes) with its reads of at most KeptReads::kLongestKeptRead bytes
// kept in `kept` under `identity`, each widened to whole 4 KiB blocks (within the file; a file of
// at most 16 KiB is read whole when `kept` has room for it) when it is read (a read longer than
// KeptReads::kLongestReadKeptAtOnce when it is read again, or on probation when first read if
// `kept` has room there); everything else goes to `inner` unchanged.
std::shared_ptr<RangeReader> keeping_reads(std::shared_ptr<RangeReader> inner,
                                           std::string identity, std::uint64_t size,
                                           KeptReads& kept = KeptReads::process());

// A file's identity for keeping_reads with its hash, worked out once for every reader made over
// the same file.
struct KeptFileIdentity {
  explicit KeptFileIdentity(std::string file)
      : name(std::move(file)), hash(std::hash<std::string_view>{}(name)) {}
  std::string name;
  std::size_t hash;
};
std::shared_ptr<RangeReader> keeping_reads(std::shared_ptr<RangeReader> inner,
                                           std::shared_ptr<const KeptFileIdentity> identity,
                                           std::uint64_t size,
                                           KeptReads& kept = KeptReads::process());

// Exactly the bytes of `range` of a file, when memory already holds them all: a kept read of a
// file read through keeping_reads, or a small object's reader whose whole fetch has finished.
// Answered without I/O. nullopt for a miss, a read too long to be kept, a fetch not finished or
// failed, or a reader that keeps nothing.
std::optional<Bytes> kept_bytes(RangeReader& reader, ByteRange range);

}  // namespace torvo::io
