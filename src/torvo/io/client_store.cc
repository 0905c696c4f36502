/*
 * Joins the chunks of a payload into one buffer, turns errors into text, and gives a store default
 * operations built from its own virtual ones. Ranged reads and head fill in one option and go
 * through get_opts; the renames are a copy followed by delete_object. Those inner calls are
 * virtual, so a store that overrides one changes the defaults resting on it. The two stream
 * operations work lazily, one item for each pull.
 */
#include "torvo/io/client_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <system_error>
#include <thread>

namespace torvo::io {

std::string ClientError::to_string() const {
  switch (kind) {
    case Kind::kGeneric:
      return fmt::format("Generic {} error: {}", store, source);
    case Kind::kNotFound:
      return fmt::format("Object at location {} not found: {}", path, source);
    case Kind::kInvalidPath:
      return fmt::format("Encountered object with invalid path: {}", source);
    case Kind::kJoinError:
      return fmt::format("Error joining spawned task: {}", source);
    case Kind::kNotSupported:
      return fmt::format("Operation not supported: {}", source);
    case Kind::kAlreadyExists:
      return fmt::format("Object at location {} already exists: {}", path, source);
    case Kind::kPrecondition:
      return fmt::format("Request precondition failure for path {}: {}", path, source);
    case Kind::kNotImplemented:
      return "Operation not yet implemented.";
  }
  // Reached only if kind holds a value outside the enumerators, as each case returns.
  return source;
}

namespace {

// Bytes [from, to) of the chunks' concatenation, to `out + from`.
void copy_chunks(const std::vector<Bytes>& chunks, std::uint8_t* out, std::uint64_t from,
                 std::uint64_t to) {
  // Offsets count from the start of the concatenation, so threads given disjoint ranges write
  // disjoint bytes. With chunks of 3, 0 and 4 bytes, the range 2..5 takes one byte of the first
  // and two of the third; the empty one fails lo < hi.
  std::uint64_t start = 0;
  for (const auto& c : chunks) {
    const std::uint64_t end = start + c.size();
    const std::uint64_t lo = std::max(start, from), hi = std::min(end, to);
    if (lo < hi) std::memcpy(out + lo, c.data() + (lo - start), hi - lo);
    start = end;
    if (start >= to) break;
  }
}

}  // namespace

Bytes PutPayload::concat() const {
  if (chunks.size() == 1) return chunks[0];
  // Aligned like every read buffer, so that slices of a stored object can be viewed as values.
  const std::uint64_t total = content_length();
  MutableBytes all;
  if (!MutableBytes::try_allocate(total, all)) throw std::bad_alloc();
  // A large object (the parts of an upload) is copied by a few threads side by side: most of
  // the time goes to the first touch of the new buffer's pages, which the kernel serves in
  // parallel.
  constexpr std::uint64_t kSliceBytes = std::uint64_t{32} << 20;
  // Under 64 MiB this is 0 or 1 and the calling thread copies everything; from 128 MiB on it stays
  // at 4.
  const std::uint64_t slices = std::min<std::uint64_t>(4, total / kSliceBytes);
  std::vector<std::thread> helpers;
  // Rounded up to a multiple of 4096, so the last slice is the shorter one. 70 MiB + 14 bytes make
  // 2 slices: a helper copies 35 MiB + 4096 bytes, this thread the remaining 35 MiB - 4082.
  const std::uint64_t step = slices > 1 ? (total / slices + 4095) / 4096 * 4096 : total;
  std::uint64_t from = 0;
  for (std::uint64_t i = 1; i < slices; ++i, from += step) {
    try {
      helpers.emplace_back(copy_chunks, std::cref(chunks), all.data(), from, from + step);
    } catch (const std::system_error&) {
      break;  // no thread to be had: this one copies the rest
    }
  }
  // A failed thread start leaves `from` at the slice it was meant for, so no gap remains.
  copy_chunks(chunks, all.data(), from, total);
  // The helpers write into `all` and read `chunks` by reference, so they must end before the
  // buffer is frozen.
  for (auto& t : helpers) t.join();
  return std::move(all).freeze();
}

ClientResult<Bytes> ClientStore::get_range(const ObjectPath& path, ByteRange range) {
  GetOptions options;
  options.range = range;
  TRY_ASSIGN(auto result, get_opts(path, options));
  return result.bytes();
}

// One get per range, answered in the order asked; a failure drops the ranges already read.
ClientResult<std::vector<Bytes>> ClientStore::get_ranges(const ObjectPath& path,
                                                         const std::vector<ByteRange>& ranges) {
  std::vector<Bytes> out;
  out.reserve(ranges.size());
  for (const auto& r : ranges) {
    TRY_ASSIGN(auto b, get_range(path, r));
    out.push_back(std::move(b));
  }
  return out;
}

ClientResult<ObjectMeta> ClientStore::head(const ObjectPath& path) {
  GetOptions options;
  options.head = true;
  TRY_ASSIGN(auto result, get_opts(path, options));
  return std::move(result.meta);
}

// Nothing is deleted until next() is called, and the store must outlive the stream. A failed item
// or delete comes out as an error, and the next pull goes on with the following path.
PathStream ClientStore::delete_stream(PathStream paths) {
  auto shared = std::make_shared<PathStream>(std::move(paths));
  return PathStream([this, shared]() -> std::optional<ClientResult<ObjectPath>> {
    auto item = shared->next();
    if (!item) return std::nullopt;
    if (!item->has_value()) return std::move(*item);
    ObjectPath p = std::move(**item);
    auto r = delete_object(p);
    if (!r) return ClientResult<ObjectPath>(std::unexpected(std::move(r).error()));
    return ClientResult<ObjectPath>(std::move(p));
  });
}

MetaStream ClientStore::list_with_offset(const std::optional<ObjectPath>& prefix,
                                         const ObjectPath& offset) {
  auto inner = std::make_shared<MetaStream>(list(prefix));
  return MetaStream([inner, offset]() -> std::optional<ClientResult<ObjectMeta>> {
    while (true) {
      auto item = inner->next();
      if (!item || !item->has_value()) return item;
      // Strictly greater, so the offset itself is left out; each item is compared, so the listing
      // need not be sorted.
      if ((*item)->location > offset) return item;
    }
  });
}

// The source goes only after the copy succeeded; if the delete then fails, both objects remain.
ClientResult<void> ClientStore::rename(const ObjectPath& from, const ObjectPath& to) {
  TRY(copy(from, to));
  return delete_object(from);
}

ClientResult<void> ClientStore::rename_if_not_exists(const ObjectPath& from, const ObjectPath& to) {
  TRY(copy_if_not_exists(from, to));
  return delete_object(from);
}

ClientResult<ByteRange> resolve_range(const char* store_label, ByteRange wanted,
                                      std::uint64_t size) {
  if (wanted.length() > 0 && wanted.start >= size) {
    return std::unexpected(ClientError::generic(
        store_label, fmt::format("Range {}..{} starts past the end of an object of {} bytes",
                                 wanted.start, wanted.end, size)));
  }
  // For 5 bytes, 3..100 becomes 3..5 and the empty 9..9 becomes 5..5; the outer max keeps a
  // reversed 4..2 at 4..4.
  const std::uint64_t start = std::min(wanted.start, size);
  return ByteRange{start, std::max(start, std::min(wanted.end, size))};
}

ClientError short_read_error(const char* store_label, std::uint64_t expected, std::uint64_t got) {
  return ClientError::generic(
      store_label,
      fmt::format("failed to fill whole buffer. Expected {} bytes, got {}", expected, got),
      std::make_error_code(std::errc::io_error));
}

ClientResult<std::vector<ObjectMeta>> collect(MetaStream stream) {
  std::vector<ObjectMeta> out;
  while (auto item = stream.next()) {
    if (!item->has_value()) return std::unexpected(std::move(*item).error());
    out.push_back(std::move(**item));
  }
  return out;
}

}  // namespace torvo::io
