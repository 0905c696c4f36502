/*
 * Turns write parameters into a tree of DebugValue nodes and renders it to one string at the end.
 * The overload for WriteParams is the root: it calls the other two overloads for nested store and
 * cleanup parameters, and small helpers for numbers, flags, durations and optional values. Objects
 * that the caller supplied are asked for their own debug text through a guard, so an exception
 * there becomes part of the output. Storage options are reduced to flags, which keeps their values
 * out of the text.
 */
#include "torvo/dataset/write/params_text.h"

#include <fmt/format.h>

#include <limits>

#include "platform/base/caller_code.h"
#include "torvo/dataset/dataset.h"
#include "torvo/encoding/version.h"
#include "torvo/sql/traced.h"

namespace torvo {

namespace {

using Members = std::vector<std::pair<std::string, DebugValue>>;

DebugValue num(uint64_t v) { return DebugValue::atom(std::to_string(v)); }
DebugValue flag(bool v) { return DebugValue::atom(v ? "true" : "false"); }
DebugValue none() { return DebugValue::atom("None"); }
// Wraps a present optional value, so that it reads Some(x) beside the bare None of an absent one.
DebugValue some(DebugValue v) { return DebugValue::tuple("Some", {std::move(v)}); }
// Takes nanoseconds, and coarser units convert to them implicitly: 250 milliseconds arrive as
// 250000000 and show as 250ms.
DebugValue duration(std::chrono::nanoseconds d) {
  return DebugValue::atom(sql::format_elapsed(d.count()));
}
// A count of milliseconds in the same units, also past what a count of nanoseconds holds.
DebugValue duration_millis(uint64_t ms) {
  // The largest millisecond count whose nanoseconds fit a signed 64-bit integer: 9223372036854.
  // One more would overflow in the conversion to nanoseconds, so larger counts are formatted by
  // hand below.
  constexpr uint64_t kNanosFit = std::numeric_limits<int64_t>::max() / 1'000'000;
  if (ms <= kNanosFit) return duration(std::chrono::milliseconds(static_cast<int64_t>(ms)));
  std::string text = std::to_string(ms / 1000);
  // Whole seconds get no fraction. The check also guarantees a nonzero digit, which is what stops
  // the trimming loop before the string is empty.
  if (ms % 1000 != 0) {
    // Padding to three digits keeps the place value: a remainder of 50 becomes "050", then "05",
    // and reads .05 instead of .5.
    std::string digits = fmt::format("{:03}", ms % 1000);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return DebugValue::atom(text + "s");
}

// The bare variant names of the data-file versions.
const char* version_name(encoding::TorvoFileVersion v) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a version is added. A value outside the enumerators falls through to "Unknown".
  switch (v) {
    case encoding::TorvoFileVersion::kLegacy:
      return "Legacy";
    case encoding::TorvoFileVersion::kV2_0:
      return "V2_0";
    case encoding::TorvoFileVersion::kStable:
      return "Stable";
    case encoding::TorvoFileVersion::kV2_1:
      return "V2_1";
    case encoding::TorvoFileVersion::kV2_2:
      return "V2_2";
    case encoding::TorvoFileVersion::kNext:
      return "Next";
    case encoding::TorvoFileVersion::kV2_3:
      return "V2_3";
  }
  return "Unknown";
}

DebugValue accessor(const io::StorageOptionsAccessor& a) {
  return DebugValue::record("StorageOptionsAccessor",
                            Members{{"has_initial_options", flag(a.initial_options().has_value())},
                                    // The options and the provider never appear in the text.
                                    {"has_provider", flag(a.has_provider())},
                                    {"refresh_offset", duration_millis(a.refresh_offset_millis())}});
}

DebugValue base_path(const table::BasePath& b) {
  // Free text such as the name and path goes in through text, while numbers and flags go in as
  // atoms. A missing name shows as None, which stays distinct from an empty one.
  return DebugValue::record("BasePath",
                            Members{{"id", num(b.id)},
                                    {"name", b.name ? some(DebugValue::text(*b.name)) : none()},
                                    {"is_dataset_root", flag(b.is_dataset_root)},
                                    {"path", DebugValue::text(b.path)}});
}

// The debug text of an object the caller supplied; one whose debug text throws shows as what
// it is and what it threw.
template <class T>
std::string caller_debug_text(const T& object, std::string_view kind) {
  // The second callback runs when debug_string throws and receives the message. With kind
  // "CommitHandler" and message "x" the result is: CommitHandler { debug text threw: x }. The
  // doubled braces are fmt's escape for literal ones.
  return base::call_caller([&] { return object.debug_string(); },
                           [&](const std::string& what) {
                             return fmt::format("{} {{ debug text threw: {} }}", kind, what);
                           });
}

}  // namespace

DebugValue debug_value(const AutoCleanupParams& p) {
  // The seconds are converted with std::to_string directly, because num takes an unsigned value
  // and would turn a negative count into a huge positive one.
  return DebugValue::record(
      "AutoCleanupParams",
      Members{{"interval", num(p.interval)},
              {"older_than",
               DebugValue::record("TimeDelta", Members{{"secs", DebugValue::atom(std::to_string(
                                                                    p.older_than_seconds))},
                                                       {"nanos", num(p.older_than_nanos)}})}});
}

DebugValue debug_value(const io::ObjectStoreParams& p) {
  DebugValue store = none();
  if (p.object_store) {
    // The empty tuple name gives a plain pair, so a set store reads Some((store, URL)). A null
    // store pointer inside a set pair shows as None in the first place. The URL goes through
    // to_display_string, which masks a password, so don't swap it for the raw URL text.
    store = some(DebugValue::tuple(
        "", {DebugValue::atom(p.object_store->first
                                  ? caller_debug_text(*p.object_store->first, "ClientStore")
                                  : std::string("None")),
             DebugValue::atom(p.object_store->second.to_display_string())}));
  }
  // Members are listed in the order in which they are shown. The wrapper is represented by a fixed
  // name, so the text tells whether one is set but not which one.
  return DebugValue::record(
      "ObjectStoreParams",
      Members{{"block_size", p.block_size ? some(num(*p.block_size)) : none()},
              {"object_store", std::move(store)},
              {"s3_credentials_refresh_offset", duration(p.s3_credentials_refresh_offset)},
              {"object_store_wrapper",
               p.object_store_wrapper ? some(DebugValue::atom("ObjectStoreWrapper")) : none()},
              {"storage_options_accessor",
               p.storage_options_accessor ? some(accessor(*p.storage_options_accessor)) : none()},
              {"use_constant_size_upload_parts", flag(p.use_constant_size_upload_parts)},
              {"list_is_lexically_ordered",
               p.list_is_lexically_ordered ? some(flag(*p.list_is_lexically_ordered)) : none()}});
}

// Optional collections are built first, as locals that start out as None, then moved into the
// record. A collection that is set but empty becomes Some of an empty list or map, so it can be
// told apart from one that was not given.
DebugValue debug_value(const WriteParams& p) {
  auto strings = [](const std::vector<std::string>& v) {
    std::vector<DebugValue> items;
    for (const auto& s : v) items.push_back(DebugValue::text(s));
    return DebugValue::list(std::move(items));
  };
  DebugValue properties = none();
  if (p.transaction_properties) {
    std::vector<std::pair<DebugValue, DebugValue>> entries;
    for (const auto& [k, v] : *p.transaction_properties) {
      entries.emplace_back(DebugValue::text(k), DebugValue::text(v));
    }
    properties = some(DebugValue::map(std::move(entries)));
  }
  DebugValue initial = none();
  if (p.initial_bases) {
    std::vector<DebugValue> items;
    for (const auto& b : *p.initial_bases) items.push_back(base_path(b));
    initial = some(DebugValue::list(std::move(items)));
  }
  DebugValue targets = none();
  if (p.target_bases) {
    std::vector<DebugValue> items;
    for (auto id : *p.target_bases) items.push_back(num(id));
    targets = some(DebugValue::list(std::move(items)));
  }
  // The order here is the order of the output, and the tests match runs of neighbouring fields, so
  // moving a member changes the text they look for. Progress is the one pointer shown without
  // Some: its debug text or None stands directly after the field name, while the commit handler
  // and session are wrapped.
  return DebugValue::record(
      "WriteParams",
      Members{
          {"max_rows_per_file", num(p.max_rows_per_file)},
          {"max_rows_per_group", num(p.max_rows_per_group)},
          {"max_bytes_per_file", num(p.max_bytes_per_file)},
          {"mode", DebugValue::atom(std::string(write_mode_name(p.mode)))},
          {"store_params", p.store_params ? some(debug_value(*p.store_params)) : none()},
          {"progress",
           DebugValue::atom(p.progress ? caller_debug_text(*p.progress, "FragmentWriteProgress")
                                       : "None")},
          {"commit_handler", p.commit_handler ? some(DebugValue::atom(caller_debug_text(
                                                    *p.commit_handler, "CommitHandler")))
                                              : none()},
          {"data_storage_version",
           p.data_storage_version ? some(DebugValue::atom(version_name(*p.data_storage_version)))
                                  : none()},
          {"enable_stable_row_ids", flag(p.enable_stable_row_ids)},
          {"enable_v2_manifest_paths", flag(p.enable_v2_manifest_paths)},
          {"session", p.session ? some(p.session->debug_value()) : none()},
          {"auto_cleanup", p.auto_cleanup ? some(debug_value(*p.auto_cleanup)) : none()},
          {"skip_auto_cleanup", flag(p.skip_auto_cleanup)},
          {"transaction_properties", std::move(properties)},
          {"initial_bases", std::move(initial)},
          {"target_bases", std::move(targets)},
          {"target_base_names_or_paths",
           p.target_base_names_or_paths ? some(strings(*p.target_base_names_or_paths)) : none()},
          {"allow_external_blob_outside_bases", flag(p.allow_external_blob_outside_bases)}});
}

std::string write_params_text(const WriteParams& params, bool pretty) {
  // Rendering is the last step, so the compact and the multi-line form come from the same tree and
  // differ in layout alone.
  return debug_value(params).render(pretty);
}

}  // namespace torvo
