// Transactions: what produced a version. Every change to a table is one `Transaction` holding
// the version it was built against, an identity and exactly one operation.
//
//   auto txn = Transaction::create(read_version, op::Append{.fragments = std::move(frags)});
//   pb::Transaction msg = transaction_to_protobuf(txn);
//   TRY_ASSIGN(auto back, Transaction::from_pb(std::move(msg)));
//   TRY_ASSIGN(auto name, write_transaction_file(store, base, txn));   // "_transactions/{}-{}.txn"
//
// Copies are deep except `transaction_properties`, which copies share read-only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/core/schema.h"
#include "torvo/io/object_path.h"
#include "torvo/io/object_store.h"
#include "torvo/table/fragment.h"
#include "torvo/table/proto/table.pb.h"
#include "torvo/table/records.h"

namespace torvo::table {

inline constexpr std::string_view kFragReuseIndexName = "__torvo_frag_reuse";
inline constexpr std::string_view kMemWalIndexName = "__torvo_mem_wal";

struct RewriteGroup {
  std::vector<Fragment> old_fragments{};
  std::vector<Fragment> new_fragments{};
  friend bool operator==(const RewriteGroup&, const RewriteGroup&) = default;
};

// The typed details of an index entry: a type URL and its encoded value.
struct TypedDetails {
  std::string type_url{};
  std::string value{};
  friend bool operator==(const TypedDetails&, const TypedDetails&) = default;
};

struct RewrittenIndex {
  Uuid old_id{};
  Uuid new_id{};
  TypedDetails new_index_details{};
  uint32_t new_index_version = 0;
  std::optional<std::vector<IndexFile>> new_index_files{};
  friend bool operator==(const RewrittenIndex&, const RewrittenIndex&) = default;
};

struct DataReplacementGroup {
  uint64_t fragment_id = 0;
  DataFile new_file{};
  friend bool operator==(const DataReplacementGroup&, const DataReplacementGroup&) = default;
};

struct MergedGeneration {
  Uuid region_id{};
  uint64_t generation = 0;
  static Result<MergedGeneration> try_from_pb(const pb::MergedGeneration& message);
  pb::MergedGeneration to_pb() const;
  friend bool operator==(const MergedGeneration&, const MergedGeneration&) = default;
};

// The records in their order; the first that fails to convert fails the whole list.
Result<std::vector<MergedGeneration>> merged_generations_from_pb(
    const google::protobuf::RepeatedPtrField<pb::MergedGeneration>& messages);

struct UpdateMapEntry {
  std::string key{};
  std::optional<std::string> value{};  // absent: remove the key
  friend bool operator==(const UpdateMapEntry&, const UpdateMapEntry&) = default;
};

// Changes to a text map: `replace` makes the entries the whole new content.
struct UpdateMap {
  std::vector<UpdateMapEntry> update_entries{};
  bool replace = false;

  void apply(std::map<std::string, std::string>& target) const;
  void apply(Metadata& target) const;
  friend bool operator==(const UpdateMap&, const UpdateMap&) = default;
};

enum class UpdateMode : uint8_t { kRewriteRows = 0, kRewriteColumns = 1 };

struct BloomKeyFilter {
  std::string bitmap{};
  uint32_t num_bits = 0;
  uint64_t number_of_items = 0;
  double probability = 0;
  friend bool operator==(const BloomKeyFilter&, const BloomKeyFilter&) = default;
};

struct ExactKeySetFilter {
  std::set<uint64_t> key_hashes{};
  friend bool operator==(const ExactKeySetFilter&, const ExactKeySetFilter&) = default;
};

// The keys of the rows a merge insert inserted.
struct KeyExistenceFilter {
  std::vector<int32_t> field_ids{};
  std::variant<ExactKeySetFilter, BloomKeyFilter> filter{};
  friend bool operator==(const KeyExistenceFilter&, const KeyExistenceFilter&) = default;
};

namespace op {

struct Append {
  std::vector<Fragment> fragments{};
  friend bool operator==(const Append&, const Append&) = default;
};
struct Delete {
  std::vector<Fragment> updated_fragments{};
  std::vector<uint64_t> deleted_fragment_ids{};
  std::string predicate{};
  friend bool operator==(const Delete&, const Delete&) = default;
};
struct Overwrite {
  std::vector<Fragment> fragments{};
  Schema schema{};
  std::optional<std::map<std::string, std::string>> config_upsert_values{};
  std::optional<std::vector<BasePath>> initial_bases{};
  friend bool operator==(const Overwrite&, const Overwrite&) = default;
};
struct CreateIndex {
  std::vector<IndexMetadata> new_indices{};
  std::vector<IndexMetadata> removed_indices{};
  friend bool operator==(const CreateIndex&, const CreateIndex&) = default;
};
struct Rewrite {
  std::vector<RewriteGroup> groups{};
  std::vector<RewrittenIndex> rewritten_indices{};
  // Held in memory only: the stored form has no place for it.
  std::optional<IndexMetadata> frag_reuse_index{};
  friend bool operator==(const Rewrite&, const Rewrite&) = default;
};
struct DataReplacement {
  std::vector<DataReplacementGroup> replacements{};
  friend bool operator==(const DataReplacement&, const DataReplacement&) = default;
};
struct Merge {
  std::vector<Fragment> fragments{};
  Schema schema{};
  friend bool operator==(const Merge&, const Merge&) = default;
};
struct Restore {
  uint64_t version = 0;
  friend bool operator==(const Restore&, const Restore&) = default;
};
struct ReserveFragments {
  uint32_t num_fragments = 0;
  friend bool operator==(const ReserveFragments&, const ReserveFragments&) = default;
};
struct Update {
  std::vector<uint64_t> removed_fragment_ids{};
  std::vector<Fragment> updated_fragments{};
  std::vector<Fragment> new_fragments{};
  std::vector<uint32_t> fields_modified{};
  std::vector<MergedGeneration> merged_generations{};
  std::vector<uint32_t> fields_for_preserving_frag_bitmap{};
  std::optional<UpdateMode> update_mode{};
  std::optional<KeyExistenceFilter> inserted_rows_filter{};
  friend bool operator==(const Update&, const Update&) = default;
};
struct Project {
  Schema schema{};
  friend bool operator==(const Project&, const Project&) = default;
};
struct UpdateConfig {
  std::optional<UpdateMap> config_updates{};
  std::optional<UpdateMap> table_metadata_updates{};
  std::optional<UpdateMap> schema_metadata_updates{};
  std::map<int32_t, UpdateMap> field_metadata_updates{};
  friend bool operator==(const UpdateConfig&, const UpdateConfig&) = default;
};
struct UpdateMemWalState {
  std::vector<MergedGeneration> merged_generations{};
  friend bool operator==(const UpdateMemWalState&, const UpdateMemWalState&) = default;
};
struct Clone {
  bool is_shallow = false;
  std::optional<std::string> ref_name{};
  uint64_t ref_version = 0;
  std::string ref_path{};
  std::optional<std::string> branch_name{};
  friend bool operator==(const Clone&, const Clone&) = default;
};
struct UpdateBases {
  std::vector<BasePath> new_bases{};
  friend bool operator==(const UpdateBases&, const UpdateBases&) = default;
};

}  // namespace op

// The kinds in their declared order.
using Operation =
    std::variant<op::Append, op::Delete, op::Overwrite, op::CreateIndex, op::Rewrite,
                 op::DataReplacement, op::Merge, op::Restore, op::ReserveFragments, op::Update,
                 op::Project, op::UpdateConfig, op::UpdateMemWalState, op::Clone, op::UpdateBases>;

// "Append", "Delete", ..., "UpdateBases": the kind's name exactly.
std::string_view operation_name(const Operation& operation);

using TransactionProperties = std::map<std::string, std::string>;

struct Transaction {
  uint64_t read_version = 0;
  std::string uuid{};
  Operation operation{};
  std::optional<std::string> tag{};
  std::shared_ptr<const TransactionProperties> transaction_properties{};

  // Without a uuid, a fresh random one in its 36-character text form.
  static Transaction create(uint64_t read_version, Operation operation,
                            std::optional<std::string> uuid = {},
                            std::optional<std::string> tag = {},
                            std::optional<TransactionProperties> properties = {});
  // A stored message back into the record; a message without an operation is Internal.
  static Result<Transaction> from_pb(pb::Transaction message);

  std::string_view operation_name() const { return table::operation_name(operation); }
  template <typename Op>
  const Op* as() const {
    return std::get_if<Op>(&operation);
  }
  template <typename Op>
  Op* as() {
    return std::get_if<Op>(&operation);
  }
  friend bool operator==(const Transaction& a, const Transaction& b);
};

// The texts a caller gives a transaction (tag, properties, schemas, metadata and config changes,
// index names, base paths, clone references) are stored as text that readers take only as
// well-formed UTF-8: any other is refused here, InvalidInput naming what it is, before anything of
// the commit is written. The fragments' own paths are the writer's and are not looked at.
Result<void> check_transaction_text(const Transaction& transaction);
// Keys and values of a text map ("Transaction property", "Config"), as check_transaction_text.
Result<void> check_text_map(const std::map<std::string, std::string>& map, std::string_view what);
// Names and paths of base locations, as check_transaction_text.
Result<void> check_bases_text(const std::vector<BasePath>& bases);

// The stored form; absent optional texts, maps and lists are written empty.
pb::Transaction transaction_to_protobuf(const Transaction& transaction);

// The name of a version's transaction file under "_transactions".
std::string transaction_file_name(const Transaction& transaction);

// Writes the transaction file (one unconditional put); answers its name under "_transactions".
Result<std::string> write_transaction_file(const io::ObjectStore& store, const io::ObjectPath& base,
                                           const Transaction& transaction);
Result<std::string> write_transaction_file(const io::ObjectStore& store, const io::ObjectPath& base,
                                           const pb::Transaction& transaction);
// One transaction message from exactly `bytes`. Bytes that break the wire rules are an IO error
// naming the reason and the fields it sits in (check_wire).
Result<pb::Transaction> decode_transaction(std::span<const uint8_t> bytes);
// Reads and decodes a transaction file; undecodable bytes are an IO error.
Result<pb::Transaction> read_transaction_file(const io::ObjectStore& store,
                                              const io::ObjectPath& base, const std::string& name);
Result<Transaction> read_transaction_record(const io::ObjectStore& store,
                                            const io::ObjectPath& base, const std::string& name);

// A transaction message of `read_version` with a fresh UUID and no operation yet.
pb::Transaction new_transaction(uint64_t read_version);
// A stored transaction must carry an operation.
Result<void> check_transaction(const pb::Transaction& transaction);
// Whether `bytes` are a transaction's plain form (each field at most once but the repeated ones,
// of its own wire type and range, no field the message does not define, ASCII strings, no map
// key twice) of an append or an index change whose records convert, so that its parse and
// Transaction::from_pb succeed. False for any other bytes, which only their parse can check.
bool plain_transaction(std::span<const uint8_t> bytes);

}  // namespace torvo::table
