/*
 * Turns the settings of a write into what the write needs: opened stores for its target bases, a
 * commit handler and random names. Target bases are resolved in stages: conflicting options are
 * refused first, then existing and newly registered bases are merged into one map by id,
 * references become ids, and each id is opened through one registry. That registry comes from the
 * session in the parameters when there is one. Refusals are returned as InvalidInput errors.
 */
#include "torvo/dataset/write_params.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "platform/base/thread_random.h"
#include "torvo/dataset/dataset.h"

namespace torvo {

WriteParams WriteParams::with_storage_version(encoding::TorvoFileVersion version) {
  WriteParams params;
  params.data_storage_version = version;
  return params;
}

std::shared_ptr<io::ObjectStoreRegistry> WriteParams::store_registry() const {
  // Without a session each call builds another registry, so a caller that wants sharing must keep
  // the returned pointer.
  if (session) return session->registry();
  return io::ObjectStoreRegistry::new_default();
}

std::string_view write_mode_name(WriteMode mode) {
  switch (mode) {
    case WriteMode::kCreate:
      return "Create";
    case WriteMode::kAppend:
      return "Append";
    case WriteMode::kOverwrite:
      return "Overwrite";
  }
  // Reached only by a value outside the three enumerators.
  return "Create";
}

std::string new_uuid_string() {
  // Straight from the system's random source: names of concurrent writers must not collide.
  // Where the system call fails, std::random_device (the same kernel source through its device
  // file, or the processor's generator) answers instead of stopping the process: a write goes on
  // with names as unpredictable as the kernel's.
  std::array<uint8_t, 16> bytes{};
  base::system_random(bytes);
  // Keeps the low four bits and sets the high four to 4: 0xE7 becomes 0x47.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  // Forces the top two bits to 10: 0xFF becomes 0xBF.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(50);
  for (size_t i = 0; i < 3; ++i) {
    // Byte 0xA1 gives "10100001".
    for (int bit = 7; bit >= 0; --bit) out.push_back(((bytes[i] >> bit) & 1) ? '1' : '0');
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 3; i < bytes.size(); ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

Result<std::optional<std::vector<TargetBase>>> resolve_target_bases(
    WriteParams& params, const std::map<uint32_t, table::BasePath>* existing_bases) {
  // Tests presence, not content: an empty list is refused outside Create mode too.
  if (params.initial_bases && params.mode != WriteMode::kCreate) {
    return fail(TorvoError::invalid_input(fmt::format(
        "Cannot register new bases in {} mode. Only CREATE mode can register new bases.",
        write_mode_name(params.mode))));
  }
  if (params.target_base_names_or_paths && params.target_bases) {
    return fail(TorvoError::invalid_input(
        "Cannot specify both target_base_names_or_paths and target_bases. Use one or the "
        "other."));
  }
  std::map<uint32_t, table::BasePath> bases;
  // Works on a copy, so the caller's map stays unchanged; null counts as no existing bases.
  if (existing_bases) bases = *existing_bases;
  if (params.initial_bases) {
    // The map is ordered by id, so its last key is the highest: with existing ids 1 and 4,
    // numbering starts at 5.
    uint32_t next_id = bases.empty() ? 1 : bases.rbegin()->first + 1;
    for (table::BasePath& base : *params.initial_bases) {
      // The loop variable is a reference, so the new id stays in `params` even if a later step
      // fails.
      if (base.id == 0) base.id = next_id++;
      bases[base.id] = base;
    }
  }
  std::vector<uint32_t> ids;
  if (params.target_base_names_or_paths) {
    for (const std::string& reference : *params.target_base_names_or_paths) {
      // Scans in ascending id order, so when several bases match a name or path, the lowest id
      // wins.
      auto found = std::find_if(bases.begin(), bases.end(), [&](const auto& entry) {
        const table::BasePath& base = entry.second;
        return (base.name && *base.name == reference) || base.path == reference;
      });
      if (found == bases.end()) {
        return fail(TorvoError::invalid_input(
            fmt::format("Base reference '{}' not found in available bases", reference)));
      }
      ids.push_back(found->first);
    }
  } else if (params.target_bases) {
    // Taken unchecked here; unknown ids are caught by the lookup in the opening loop.
    ids = *params.target_bases;
  } else {
    return std::optional<std::vector<TargetBase>>();
  }
  // An empty list would leave the files nowhere to go.
  if (ids.empty()) return fail(TorvoError::invalid_input("the list of target bases is empty"));

  std::shared_ptr<io::ObjectStoreRegistry> registry = params.store_registry();
  const io::ObjectStoreParams store_params = params.store_params.value_or(io::ObjectStoreParams{});
  std::vector<TargetBase> out;
  // Keeps the requested order, and a repeated id yields a repeated target.
  for (uint32_t id : ids) {
    auto it = bases.find(id);
    if (it == bases.end()) {
      return fail(TorvoError::invalid_input(
          fmt::format("Target base ID {} not found in available bases", id)));
    }
    TRY_ASSIGN(auto opened, io::from_uri_and_params(*registry, it->second.path, store_params));
    // The pair holds the store first and the path second, the reverse of TargetBase's field order.
    out.push_back(TargetBase{std::move(opened.second), std::move(opened.first), id,
                             it->second.is_dataset_root});
  }
  return std::optional<std::vector<TargetBase>>(std::move(out));
}

Result<std::shared_ptr<const table::CommitHandler>> resolve_commit_handler(
    std::string_view uri, std::shared_ptr<const table::CommitHandler> given,
    const std::optional<io::ObjectStoreParams>& store_params) {
  if (given) {
    if (uri.starts_with("s3+ddb")) {
      return fail(TorvoError::invalid_input(
          "`s3+ddb://` scheme and custom commit handler are mutually exclusive"));
    }
    return given;
  }
  // Only a ready-made store is refused; parameters without one go on to the choice by URL.
  if (store_params && store_params->object_store) {
    return fail(TorvoError::invalid_input(
        "when creating a dataset with a custom object store the commit_handler must also be "
        "specified"));
  }
  return table::commit_handler_from_url(uri);
}

}  // namespace torvo
