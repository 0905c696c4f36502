/*
 * Keeps the tags and branches of a table as small JSON files under "_refs/tags" and
 * "_refs/branches" of its root location, whichever branch the caller's own location is on. Work on
 * a single ref checks the name, builds the file path and tests that the file exists before it
 * reads, writes or deletes. Listings go the other way, from file names back to ref names, and read
 * the files concurrently into a map sorted by name. A tag records a version and the size of its
 * manifest, both found by looking the manifest up first. A branch has a directory with manifests
 * of its own besides its record, so creating or removing one touches both, in an order that
 * matters.
 */
#include "torvo/dataset/refs.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <span>

#include "platform/runtime/buffered.h"
#include "torvo/core/json_reader.h"
#include "torvo/core/json_text.h"
#include "torvo/core/utf8.h"
#include "torvo/dataset/dataset.h"
#include "torvo/index/params_json.h"
#include "torvo/io/io_runtime.h"
#include "torvo/table/commit.h"
#include "torvo/table/guarded_commit.h"
#include "torvo/table/manifest_io.h"
#include "torvo/table/manifest_utils.h"
#include "torvo/table/records.h"

namespace torvo {

namespace {

using Json = nlohmann::json;

// Serves tag names and the segments of branch names alike. A '/' is refused here, which is why
// check_valid_branch splits a name at its slashes before asking.
bool ref_char_ok(char32_t c) {
  return is_unicode_alphanumeric(c) || c == '-' || c == '.' || c == '_';
}

// A ref file is a few hundred bytes: it is read whole in one request rather than sized first
// and then read as a range. Bytes that are not UTF-8 are named as such, whatever the decoder
// would say of the first bad one.
Result<std::string> read_text(const io::ObjectStore& store, const io::ObjectPath& path) {
  TRY_ASSIGN(auto bytes, store.read_one_all(path));
  std::string text = bytes.to_string();
  if (!is_valid_utf8(text)) {
    return fail(TorvoError::corrupt_file(path.as_str(), "invalid utf-8 sequence"));
  }
  return text;
}

// The record `text` with only the keys `listed` names: the others are dropped unread, whatever
// they hold.
Result<Json> parse_json(std::string_view text, std::span<const torvo::json::ListedKey> listed,
                        const Json::parser_callback_t& callback) {
  TRY_ASSIGN(const std::string known, torvo::json::listed_members(text, listed));
  // The JSON library reports errors by throwing. They are caught here so that callers see failures
  // only as a Result.
  try {
    return Json::parse(known, callback);
  } catch (const Json::exception& e) {
    // A listed number past double range.
    return fail(TorvoError::from_json(e.what(), 0, 0));
  }
}

// An absent key reaches this as null, through `member`, so null is reported as a missing field.
// The parser marks a number as unsigned only when its literal has no sign, fraction or exponent
// and fits 64 bits: 7 passes, while -1, 7.0 and 18446744073709551616 are refused as the wrong
// type.
Result<uint64_t> required_u64(const Json& value, const char* key) {
  if (!value.is_number_unsigned()) {
    if (value.is_null())
      return fail(TorvoError::from_json(fmt::format("missing field `{}`", key), 0, 0));
    return fail(
        TorvoError::from_json(fmt::format("invalid type for `{}`, expected u64", key), 0, 0));
  }
  return value.get<uint64_t>();
}

// Null and an absent key both give an empty optional. An empty string is still a value and stays
// one.
Result<std::optional<std::string>> optional_string(const Json& value, const char* key) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) {
    return fail(
        TorvoError::from_json(fmt::format("invalid type for `{}`, expected a string", key), 0, 0));
  }
  return std::optional<std::string>(value.get<std::string>());
}

const Json& member(const Json& object, const char* key) {
  // The result is a reference either into `object` or to this one shared null, so it may be kept
  // only as long as `object` lives. Lookup goes through find because the library's const
  // operator[] must not be given a key that is absent.
  static const Json kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

Result<void> write_text(const io::ObjectStore& store, const io::ObjectPath& path,
                        const std::string& text) {
  TRY(store.put(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  return {};
}

Result<std::vector<std::string>> list_json_stems(const io::ObjectStore& store,
                                                 const io::ObjectPath& dir) {
  TRY_ASSIGN(auto names, store.list_dir(dir));
  std::vector<std::string> out;
  for (auto& name : names) {
    // Files with another ending are passed over without an error. The 5 is the length of ".json",
    // so "v1.json" gives the stem "v1".
    if (name.size() < 5 || !name.ends_with(".json")) continue;
    out.push_back(name.substr(0, name.size() - 5));
  }
  return out;
}

// Reads and parses the ref files of `names`, ten at a time: a table with many refs puts a
// bounded load on its store. The first failed read fails the whole listing.
template <typename Contents, typename PathOf>
Result<std::map<std::string, Contents>> read_ref_files(std::shared_ptr<io::ObjectStore> store,
                                                       std::vector<std::string> names,
                                                       PathOf path_of) {
  constexpr size_t kConcurrentReads = 10;
  using Read = Result<std::pair<std::string, Contents>>;
  auto reads = runtime::buffered_map(
      io::io_pool(), kConcurrentReads, std::move(names),
      [store = std::move(store), path_of](std::string name) -> Read {
        // These macros return from the lambda, not from read_ref_files: a failed read or parse
        // becomes this task's own result and is picked up in the loop below.
        TRY_ASSIGN(std::string text, read_text(*store, path_of(name)));
        TRY_ASSIGN(auto contents, Contents::parse(text));
        return std::pair(std::move(name), std::move(contents));
      },
      runtime::BufferedOrder::kUnordered);
  std::map<std::string, Contents> out;
  while (auto joined = reads.next()) {
    // There are two layers of failure. The outer one says that the task itself did not finish, the
    // inner one that the read or the parse failed.
    if (!*joined) {
      return fail(
          TorvoError::internal("ref read ended abnormally: " + joined->error().to_string()));
    }
    Read& read = **joined;
    if (!read) return fail(std::move(read).error());
    // Reads finish in no fixed order, and the map puts them back in order of name. Should two file
    // names decode to one name, emplace keeps the entry already there; both were read from the
    // same path.
    out.emplace(std::move(read->first), std::move(read->second));
  }
  return out;
}

std::string new_identifier_id() {
  auto text = table::uuid_to_string(table::new_uuid());
  std::erase(text, '-');
  return text;
}

}  // namespace

// Accepts names such as "v1.0" and refuses ".v1", "v1.", "a..b" and "a.lock". As a '/' is refused
// too, a tag name has no levels, unlike a branch name.
Result<void> check_valid_ref(std::string_view name) {
  if (name.empty()) return fail(TorvoError::invalid_ref("Ref cannot be empty"));
  if (!is_valid_utf8(name)) {
    return fail(
        TorvoError::invalid_ref("Ref characters must be either alphanumeric, '.', '-' or '_'"));
  }
  for (char32_t c : decode_utf8(name)) {
    if (!ref_char_ok(c)) {
      return fail(
          TorvoError::invalid_ref("Ref characters must be either alphanumeric, '.', '-' or '_'"));
    }
  }
  // From here on bytes are compared, not characters. That works for non-ASCII names too, since
  // UTF-8 never uses an ASCII byte such as '.' inside a longer character. front and back need the
  // name to be non-empty, which the first test ensures.
  if (name.front() == '.') return fail(TorvoError::invalid_ref("Ref cannot begin with a dot"));
  if (name.back() == '.') return fail(TorvoError::invalid_ref("Ref cannot end with a dot"));
  if (name.ends_with(".lock")) return fail(TorvoError::invalid_ref("Ref cannot end with .lock"));
  if (name.find("..") != name.npos) {
    return fail(TorvoError::invalid_ref("Ref cannot have two consecutive dots"));
  }
  return {};
}

Result<void> check_valid_branch(std::string_view name) {
  if (name.empty()) return fail(TorvoError::invalid_ref("Branch name cannot be empty"));
  // Together with the test for "//", this guarantees that the loop below meets no empty segment.
  // The loop itself would let one pass, as it has no character to object to.
  if (name.front() == '/' || name.back() == '/') {
    return fail(TorvoError::invalid_ref("Branch name cannot start or end with a '/'"));
  }
  if (name.find("//") != name.npos) {
    return fail(TorvoError::invalid_ref("Branch name cannot contain consecutive '/'"));
  }
  if (name.find("..") != name.npos || name.find('\\') != name.npos) {
    return fail(TorvoError::invalid_ref("Branch name cannot contain '..' or '\\'"));
  }
  // Walks the segments between slashes. For "a/b" the first round finds the slash at 1, takes "a"
  // and moves start to 2; the second finds no slash, takes "b" and stops. A name without slashes
  // is one segment.
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    std::string_view segment = name.substr(start, slash == name.npos ? name.npos : slash - start);
    bool ok = is_valid_utf8(segment);
    if (ok) {
      for (char32_t c : decode_utf8(segment)) ok = ok && ref_char_ok(c);
    }
    if (!ok) {
      return fail(TorvoError::invalid_ref(fmt::format(
          "Branch segment '{}' contains invalid characters. Only alphanumeric, '.', '-', '_' are "
          "allowed.",
          segment)));
    }
    if (slash == name.npos) break;
    start = slash + 1;
  }
  // The main branch is expressed as the absence of a branch and has no record file, so its name
  // cannot be given to another one.
  if (name == "main") return fail(TorvoError::invalid_ref("Branch name cannot be 'main'"));
  if (name.ends_with(".lock")) {
    return fail(TorvoError::invalid_ref("Branch name cannot end with '.lock'"));
  }
  return {};
}

std::optional<std::string> main_as_none(std::optional<std::string> branch) {
  if (branch && *branch == "main") branch.reset();
  return branch;
}

// None and "main" both mean the main branch, so they are equal to each other and to no other name.
// Both optionals are dereferenced only when neither side is main, and then both hold a value.
bool same_branch(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  const bool a_main = !a || *a == "main";
  const bool b_main = !b || *b == "main";
  return a_main || b_main ? a_main == b_main : *a == *b;
}

io::ObjectPath tag_file_path(const io::ObjectPath& root, std::string_view name) {
  return root.child("_refs").child("tags").child(std::string(name) + ".json");
}

// The whole name becomes one path segment with its slashes encoded: "team/exp" is stored as
// "team%2Fexp.json" directly in the directory, not in a subdirectory. Branches::list relies on
// this when it decodes file names.
io::ObjectPath branch_file_path(const io::ObjectPath& root, std::string_view name) {
  return root.child("_refs").child("branches").child(std::string(name) + ".json");
}

Result<TagContents> TagContents::parse(std::string_view text) {
  TRY_ASSIGN(auto record, index::parse_tag_file_record(text));
  return TagContents{std::move(record.branch), record.version, record.manifest_size};
}

// The doubled braces are fmt's escape for literal ones. Only the branch name needs JSON quoting,
// and that step can fail; the numbers go in as they are. A tag of main at version 3 has "branch":
// null and "version": 3.
Result<std::string> TagContents::to_json() const {
  std::string shown = "null";
  if (branch) {
    TRY_ASSIGN(shown, stored_json_text(Json(*branch), "Tag branch name"));
  }
  return fmt::format("{{\n  \"branch\": {},\n  \"version\": {},\n  \"manifestSize\": {}\n}}",
                     shown, version, manifest_size);
}

Result<TagContents> read_tag_contents(const io::ObjectStore& store, const BranchLocation& location,
                                      std::string_view name) {
  TRY(check_valid_ref(name));
  TRY_ASSIGN(BranchLocation root, location.root_location());
  io::ObjectPath path = tag_file_path(root.path, name);
  // Asking first lets an unknown tag be reported as a missing ref, apart from whatever error a
  // failed read would give.
  TRY_ASSIGN(bool exists, store.exists(path));
  if (!exists) {
    return fail(TorvoError::ref_not_found(fmt::format("tag {} does not exist", name)));
  }
  TRY_ASSIGN(std::string text, read_text(store, path));
  return TagContents::parse(text);
}

Tags::Tags(std::shared_ptr<io::ObjectStore> store, const BranchLocation& location,
           std::shared_ptr<const table::CommitHandler> commit_handler)
    : store_(std::move(store)),
      location_(std::make_unique<BranchLocation>(location)),
      commit_handler_(table::guard_commit_handler(std::move(commit_handler))) {}

Result<std::map<std::string, TagContents>> Tags::list() const {
  TRY_ASSIGN(BranchLocation root, location_->root_location());
  TRY_ASSIGN(auto stems, list_json_stems(*store_, root.path.child("_refs").child("tags")));
  std::vector<std::string> names;
  // A tag's file name is its name as an object-path segment, in which the path percent-encodes
  // the characters a segment may not hold: decoded, the listing gives the names the tags were
  // made with, which get, update and remove take, and each file is found again by encoding anew.
  for (const auto& stem : stems) names.push_back(io::percent_decode(stem));
  return read_ref_files<TagContents>(store_, std::move(names), [root = root.path](
                                                                   std::string_view name) {
    return tag_file_path(root, name);
  });
}

Result<TagContents> Tags::get(std::string_view name) const {
  return read_tag_contents(*store_, *location_, name);
}

// Finds the manifest of `version` on `branch` and builds the record from it without writing
// anything. create and update both call it before their write, so a version that cannot be found
// leaves the tag's file as it was.
Result<TagContents> Tags::contents_for(uint64_t version,
                                       const std::optional<std::string>& branch) const {
  TRY_ASSIGN(BranchLocation where, location_->resolve(branch));
  // The message names the main branch when none was given, as in "version main:7 does not exist".
  auto missing = [&] {
    return fail(TorvoError::version_not_found(
        fmt::format("version {}:{} does not exist", branch.value_or("main"), version)));
  };
  // A handler that keeps its own record of versions (an external manifest store) knows the
  // manifests its commits left staged, which the plain naming does not find.
  auto loc = commit_handler_
                 ? commit_handler_->resolve_version_location(where.path, version, *store_)
                 : table::resolve_version_location(*store_, where.path, version);
  if (!loc) {
    // A store that cannot answer is reported as such, not as a missing version.
    const auto kind = loc.error().kind();
    if (kind != TorvoErrorKind::kVersionNotFound && kind != TorvoErrorKind::kNotFound) {
      return fail(loc.error());
    }
    return missing();
  }
  // A handler may answer from its own record rather than from the files in the store, so the
  // manifest's presence is tested before a tag may point to it.
  if (commit_handler_) {
    TRY_ASSIGN(bool exists, store_->exists(loc->path));
    if (!exists) return missing();
  }
  uint64_t size = 0;
  // The store is asked for the size only when the lookup did not bring it along, which saves a
  // request.
  if (loc->size) {
    size = *loc->size;
  } else {
    TRY_ASSIGN(size, store_->size(loc->path));
  }
  // A tag of the main branch is stored with no branch, however the caller named main: every
  // reader then finds it among main's tags.
  return TagContents{main_as_none(branch), loc->version, size};
}

Result<void> Tags::create(std::string_view name, uint64_t version,
                          const std::optional<std::string>& branch) const {
  TRY(check_valid_ref(name));
  TRY_ASSIGN(BranchLocation root, location_->root_location());
  io::ObjectPath path = tag_file_path(root.path, name);
  TRY_ASSIGN(bool exists, store_->exists(path));
  if (exists) return fail(TorvoError::ref_conflict(fmt::format("tag {} already exists", name)));
  TRY_ASSIGN(TagContents contents, contents_for(version, branch));
  TRY_ASSIGN(const std::string text, contents.to_json());
  return write_text(*store_, path, text);
}

// The mirror image of create: the tag must already exist. The record is replaced as a whole and
// nothing is carried over from the old one, so leaving out the branch moves a tag of another
// branch to main.
Result<void> Tags::update(std::string_view name, uint64_t version,
                          const std::optional<std::string>& branch) const {
  TRY(check_valid_ref(name));
  TRY_ASSIGN(BranchLocation root, location_->root_location());
  io::ObjectPath path = tag_file_path(root.path, name);
  TRY_ASSIGN(bool exists, store_->exists(path));
  if (!exists) return fail(TorvoError::ref_not_found(fmt::format("tag {} does not exist", name)));
  TRY_ASSIGN(TagContents contents, contents_for(version, branch));
  TRY_ASSIGN(const std::string text, contents.to_json());
  return write_text(*store_, path, text);
}

Result<void> Tags::remove(std::string_view name) const {
  TRY(check_valid_ref(name));
  TRY_ASSIGN(BranchLocation root, location_->root_location());
  io::ObjectPath path = tag_file_path(root.path, name);
  TRY_ASSIGN(bool exists, store_->exists(path));
  if (!exists) return fail(TorvoError::ref_not_found(fmt::format("tag {} does not exist", name)));
  // Only the tag's own file goes. The version it named and its manifest are not touched.
  return store_->delete_object(path);
}

Result<BranchContents> BranchContents::parse(std::string_view text) {
  // A field given twice is refused rather than read as its last value: which of the two a
  // writer meant cannot be told.
  // So is the mapping given twice in its identifier.
  std::set<std::string> seen;
  bool mapping_seen = false;
  std::optional<std::string> repeated;
  // Watches the keys while the text is parsed, because the finished document holds just one value
  // for a repeated key. It always returns true, as false would make the parser drop the value. The
  // first repeat is remembered and reported after the parse, so a syntax error takes precedence.
  const auto note_fields = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // The parser reports the root object's opening at depth 0 and its keys at depth 1; an object
    // inside it opens at depth 1 and has its keys at depth 2. Clearing the mark at each such
    // opening counts version_mapping per object.
    if (event == Json::parse_event_t::object_start && depth == 1) mapping_seen = false;
    if (event != Json::parse_event_t::key || repeated) return true;
    static const std::set<std::string> kFields = {"parentBranch", "identifier", "parentVersion",
                                                  "createAt", "manifestSize"};
    const auto& key = parsed.get_ref<const std::string&>();
    if (depth == 1 && kFields.contains(key) && !seen.insert(key).second) repeated = key;
    if (depth == 2 && key == "version_mapping") {
      if (mapping_seen) repeated = key;
      mapping_seen = true;
    }
    return true;
  };
  static constexpr std::array<torvo::json::ListedKey, 1> kIdentifier{{{"version_mapping"}}};
  static constexpr std::array<torvo::json::ListedKey, 5> kListed{
      {{"parentBranch"}, {"identifier", kIdentifier}, {"parentVersion"}, {"createAt"},
       {"manifestSize"}}};
  TRY_ASSIGN(Json doc, parse_json(text, kListed, note_fields));
  if (repeated) {
    return fail(TorvoError::from_json(fmt::format("duplicate field `{}`", *repeated), 0, 0));
  }
  BranchContents out;
  const Json* parent = nullptr;
  const Json* identifier = nullptr;
  const Json *version = nullptr, *create_at = nullptr, *size = nullptr;
  // A marker recognised by its address, not its value. It lets the code below tell an identifier
  // that is absent from one that is written as null, which `member` would blur.
  static const Json kAbsent = Json::value_t::discarded;
  // A record may also be an array that gives the five fields by position, in the order read here.
  // No field can be left out in this form, so the identifier is never treated as absent.
  if (doc.is_array()) {
    if (doc.size() != 5) {
      return fail(TorvoError::from_json(
          fmt::format("invalid length {}, expected struct BranchContents with 5 elements",
                      doc.size()),
          0, 0));
    }
    parent = &doc[0];
    identifier = &doc[1];
    version = &doc[2];
    create_at = &doc[3];
    size = &doc[4];
  } else if (doc.is_object()) {
    parent = &member(doc, "parentBranch");
    // Only an absent identifier gets a fresh one; a null is no identifier object and is
    // refused below, as a branch read with a fresh lineage would protect none of the versions
    // it was made from.
    auto it = doc.find("identifier");
    identifier = it == doc.end() ? &kAbsent : &*it;
    version = &member(doc, "parentVersion");
    create_at = &member(doc, "createAt");
    size = &member(doc, "manifestSize");
  } else {
    return fail(TorvoError::from_json("invalid type, expected struct BranchContents", 0, 0));
  }
  TRY_ASSIGN(out.parent_branch, optional_string(*parent, "parentBranch"));
  TRY_ASSIGN(out.parent_version, required_u64(*version, "parentVersion"));
  TRY_ASSIGN(out.create_at, required_u64(*create_at, "createAt"));
  TRY_ASSIGN(out.manifest_size, required_u64(*size, "manifestSize"));
  // The made-up lineage has a single entry at version 0. Its id is created during this parse and
  // is not written back to the record.
  if (identifier == &kAbsent) {
    out.version_mapping = {{0, new_identifier_id()}};
  } else if (identifier->is_null()) {
    return fail(
        TorvoError::from_json("invalid type: null, expected struct BranchIdentifier", 0, 0));
  } else {
    const Json* mapping = nullptr;
    // The identifier is either an object with the key or an array whose one element is the
    // mapping. Every other shape leaves `mapping` null or not an array and is refused below.
    if (identifier->is_object()) {
      mapping = &member(*identifier, "version_mapping");
    } else if (identifier->is_array() && identifier->size() == 1) {
      mapping = &(*identifier)[0];
    }
    if (!mapping || !mapping->is_array()) {
      return fail(TorvoError::from_json("missing field `version_mapping`", 0, 0));
    }
    // Each entry is a pair of version and id, such as [5, "x"]. The order is kept, as it is the
    // order of descent, and an empty mapping is accepted.
    for (const auto& entry : *mapping) {
      if (!entry.is_array() || entry.size() != 2 || !entry[0].is_number_unsigned() ||
          !entry[1].is_string()) {
        return fail(TorvoError::from_json("invalid version_mapping entry", 0, 0));
      }
      out.version_mapping.emplace_back(entry[0].get<uint64_t>(), entry[1].get<std::string>());
    }
  }
  return out;
}

Result<std::string> BranchContents::to_json() const {
  Json mapping = Json::array();
  // Pairs are written as two-element arrays, the form parse expects: (5, "x") and (9, "y") become
  // [[5, "x"], [9, "y"]].
  for (const auto& [v, id] : version_mapping) mapping.push_back(Json::array({v, id}));
  Json doc = Json::object();
  doc["parentBranch"] = parent_branch ? Json(*parent_branch) : Json(nullptr);
  // The library reads a braced list as an object when each element is a pair that starts with a
  // string, so this yields an object with one key, not an array.
  doc["identifier"] = Json{{"version_mapping", mapping}};
  doc["parentVersion"] = parent_version;
  doc["createAt"] = create_at;
  doc["manifestSize"] = manifest_size;
  return stored_json_text(doc, "Branch record text", 2);
}

Branches::Branches(std::shared_ptr<io::ObjectStore> store, const BranchLocation& location)
    : store_(std::move(store)), location_(std::make_unique<BranchLocation>(location)) {}

Result<std::map<std::string, BranchContents>> Branches::list() const {
  TRY_ASSIGN(BranchLocation root, location_->root_location());
  TRY_ASSIGN(auto stems, list_json_stems(*store_, root.path.child("_refs").child("branches")));
  std::vector<std::string> names;
  for (const auto& stem : stems) {
    // The name keeps a leading or trailing '/' of its stem ("%2Ffoo" lists as "/foo"), where a
    // decode as an object path would drop one of each: the listed name must read back the file
    // it was listed from, and "foo" names another file ("foo.json"), which need not exist.
    std::string decoded = io::percent_decode(stem);
    // The parsed path serves only to vet the name and is then dropped. One file name that cannot
    // be decoded fails the whole listing rather than being skipped.
    auto parsed = io::ObjectPath::parse(decoded);
    if (!is_valid_utf8(decoded) || !parsed) {
      return fail(TorvoError::invalid_ref(
          fmt::format("Failed to decode branch name: {} due to exception {}", stem,
                      parsed ? std::string("invalid utf-8") : parsed.error().message)));
    }
    names.push_back(std::move(decoded));
  }
  return read_ref_files<BranchContents>(store_, std::move(names), [root = root.path](
                                                                      std::string_view name) {
    return branch_file_path(root, name);
  });
}

Result<BranchContents> Branches::get(std::string_view name) const {
  // This also refuses "main", so asking for the main branch gives an invalid-ref error, not a
  // not-found one. Callers have to treat main separately, as create does for its parent.
  TRY(check_valid_branch(name));
  TRY_ASSIGN(BranchLocation root, location_->root_location());
  io::ObjectPath path = branch_file_path(root.path, name);
  TRY_ASSIGN(bool exists, store_->exists(path));
  if (!exists) {
    return fail(TorvoError::ref_not_found(fmt::format("branch {} does not exist", name)));
  }
  TRY_ASSIGN(std::string text, read_text(*store_, path));
  return BranchContents::parse(text);
}

Result<void> Branches::create(std::string_view name, const Dataset& source) const {
  TRY(check_valid_branch(name));
  TRY_ASSIGN(BranchLocation root, location_->root_location());
  io::ObjectPath file = branch_file_path(root.path, name);
  TRY_ASSIGN(bool exists, store_->exists(file));
  if (exists) {
    return fail(TorvoError::ref_conflict(fmt::format("branch {} already exists", name)));
  }
  std::string branch(name);
  TRY_ASSIGN(BranchLocation where, root.resolve(branch));
  // The branch's first version is the source version itself, recorded on the new branch.
  table::Manifest manifest = source.manifest();
  manifest.branch = branch;
  // Files the branch inherits stay where they are: the source's directory becomes a base path
  // of the branch and every inherited file that lay in it names that base.
  TRY_ASSIGN(const uint32_t base_id, table::next_base_path_id(manifest));
  manifest.base_paths[base_id] = table::BasePath{base_id, std::nullopt, true, source.uri()};
  // The manifest copy shares its fragment list with the source, and the list is const. It is
  // therefore copied, changed and put back as a new list, which leaves the source dataset's own
  // list alone.
  auto fragments = *manifest.fragments;
  for (auto& f : fragments) {
    for (auto& file : f.files) {
      // A file that already names a base lies outside the source's directory and keeps that base.
      // If the new id is 2, a file without a base gets 2 and one with base 1 stays at 1. The same
      // holds for deletion files.
      if (!file.base_id) file.base_id = base_id;
    }
    if (f.deletion_file && !f.deletion_file->base_id) f.deletion_file->base_id = base_id;
  }
  manifest.fragments = std::make_shared<const std::vector<table::Fragment>>(std::move(fragments));
  TRY(manifest.apply_feature_flags(false, false));
  manifest.index_section.reset();
  manifest.transaction_section.reset();
  // Unlike Tags, this class holds no commit handler, so one is chosen by the store's scheme. The
  // commit uses the source's naming scheme, so the branch's manifest is named in the same way.
  auto handler = table::commit_handler_for_scheme(store_->scheme);
  auto committed =
      handler->commit(manifest, nullptr, where.path, *store_, table::write_manifest_file,
                      source.location().naming_scheme, nullptr);
  if (!committed) return fail(committed.error().to_torvo_error(manifest.version));

  BranchContents contents;
  // Taken from the source's manifest and not from the copy, whose branch field already holds the
  // new name.
  contents.parent_branch = main_as_none(source.manifest().branch);
  // The lineage is the parent's with one entry added. If "dev" left main at version 5 it holds (5,
  // id1), and a branch made from "dev" at version 9 gets (5, id1), (9, id2). A parent on main has
  // no record to read, so the list then starts with the new entry.
  if (contents.parent_branch) {
    TRY_ASSIGN(auto parent, get(*contents.parent_branch));
    contents.version_mapping = parent.version_mapping;
  }
  contents.version_mapping.emplace_back(source.version(), new_identifier_id());
  contents.parent_version = source.version();
  // Whole seconds since the Unix epoch; the fraction is cut off.
  contents.create_at =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
  // A 0 here means that the commit did not report a size.
  contents.manifest_size = committed->size.value_or(0);
  TRY_ASSIGN(const std::string text, contents.to_json());
  // The record is written last. As list and get go by this file, a branch becomes visible only
  // once its first manifest has been committed.
  return write_text(*store_, file, text);
}

Result<void> Branches::remove(std::string_view name) const {
  // Since "main" is refused here, the directory removal below cannot be aimed at the main branch
  // by its name.
  TRY(check_valid_branch(name));
  TRY_ASSIGN(BranchLocation root, location_->root_location());
  io::ObjectPath file = branch_file_path(root.path, name);
  TRY_ASSIGN(bool exists, store_->exists(file));
  if (!exists) {
    return fail(TorvoError::ref_not_found(fmt::format("branch {} does not exist", name)));
  }
  TRY_ASSIGN(BranchLocation where, root.resolve(std::string(name)));
  // The directory goes before the record. If its removal fails, the record is still there, so the
  // branch stays listed and remove can be called again; in the other order a retry would stop at
  // the existence test.
  TRY(store_->remove_dir_all(where.path));
  return store_->delete_object(file);
}

}  // namespace torvo
