// What the parts of torvo_boundary_driver share (boundary_driver.cc says what it checks): the
// records of the tables' files and their integer fields, the tables, the child's reads, the
// cases and the child processes that run them.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "torvo/dataset/dataset.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/scan/scan_request.h"

namespace boundary {

namespace fs = std::filesystem;
namespace pb = google::protobuf;
using Bytes = std::string;
using torvo::Dataset;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Files and little-endian words of `width` bytes (boundary_records.cc).
Bytes read_file(const fs::path& p);
void write_file(const fs::path& p, const Bytes& b);
uint64_t load(const Bytes& b, size_t at, int width);
void store(Bytes& b, size_t at, int width, uint64_t v);
Bytes le(uint64_t v, int width);

// ---------------------------------------------------------------------------------------------
// Integer fields of protocol-buffer records (boundary_fields.cc).

struct Step {
  const pb::FieldDescriptor* field;
  int index;                        // -1: a singular field
  const pb::Descriptor* embedded;   // the message the byte field holds
};
using FieldPath = std::vector<Step>;

bool wide_field(const pb::FieldDescriptor& f);
// Null where the bytes are not a message of that type.
std::unique_ptr<pb::Message> parse_as(const pb::Descriptor& type, const Bytes& bytes);
// Every integer field of `m` (of its repeated ones the first three elements and the last).
void integer_paths(const pb::Message& m, FieldPath& prefix, std::vector<FieldPath>& out,
                   int depth = 0);
// Every message-typed member of `m` that is present and has presence (a singular message field,
// a oneof's message member), at any depth, as integer_paths walks.
void member_paths(const pb::Message& m, FieldPath& prefix, std::vector<FieldPath>& out);
std::string path_text(const FieldPath& path);
void apply(pb::Message& m, std::span<const Step> path, uint64_t v);
// The path's last member made absent.
void drop(pb::Message& m, std::span<const Step> path);
std::vector<uint64_t> values_for(bool wide);

// ---------------------------------------------------------------------------------------------
// Files and the records in them (boundary_records.cc, boundary_data_files.cc). A record is read
// out of its file, changed, and the file is put together again around it.

struct Record {
  std::string name;  // the record kind and where it sits
  const pb::Descriptor* type = nullptr;  // null: fixed-width words
  Bytes bytes;
  // Fixed words: (offset in `bytes`, width, name).
  std::vector<std::tuple<size_t, int, std::string>> words;
  // The whole file with this record's bytes replaced.
  std::function<Bytes(const Bytes&)> rebuild;
  // Or the numbers of JSON texts the record holds (by name), and the record with number i set.
  std::vector<std::string> numbers = {};
  std::function<Bytes(size_t, uint64_t)> set_number = {};
};

// The records of a file in the structural layout; false (and nothing added) for another file.
bool v2_records(const Bytes& file, const std::string& where, std::vector<Record>& out);
std::vector<Record> records_of(const fs::path& file, const std::string& where);
// The files of a table whose records are changed, relative to it: the latest manifest first.
std::vector<fs::path> table_files(const fs::path& table);

// ---------------------------------------------------------------------------------------------
// The tables (boundary_tables.cc).

constexpr int kRows = 300;
constexpr int kDim = 8;

struct TableShape {
  std::string name;
  std::string version;
  bool stable_row_ids;
  std::vector<std::string> vector_kinds;  // one vector column each
  bool scalar_indexes;
  bool frag_reuse;
};

arrow::RecordBatch rows(int vector_columns, bool nulls);
torvo::Result<std::shared_ptr<Dataset>> scalar_index(std::shared_ptr<Dataset> ds,
                                                     const std::string& column,
                                                     torvo::IndexType type,
                                                     const std::string& params = "{}",
                                                     const std::string& name = "");
const std::vector<TableShape>& table_shapes();
torvo::Result<void> write_table(const fs::path& dir, const TableShape& shape);

// ---------------------------------------------------------------------------------------------
// The child: every read of the table, one line each (boundary_child.cc, boundary_search.cc,
// boundary_writes.cc).

struct Settings {
  std::map<std::string, std::string> values;
  std::optional<uint64_t> u64(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return std::stoull(it->second);
  }
};

template <class T>
void report(const std::string& op, const torvo::Result<T>& r,
            const std::function<std::string(const T&)>& text) {
  if (r) {
    std::cout << op << "\tok\t" << text(*r) << "\n" << std::flush;
  } else {
    std::string message = r.error().to_string();
    std::replace(message.begin(), message.end(), '\n', ' ');
    std::cout << op << "\terror\t" << message.substr(0, 300) << "\n" << std::flush;
  }
}

std::string digest(const arrow::RecordBatch& batch);
// A scan under the case's batch size, readahead and buffer size.
torvo::scan::ScanRequest scan_request(const Settings& settings);
bool has_column(const Dataset& ds, const std::string& name);
void search_reads(const std::shared_ptr<const Dataset>& ds, const Settings& settings);
// The reads under a position, length or count setting (boundary_positions.cc).
void position_reads(const std::shared_ptr<const Dataset>& ds, const Settings& settings);
void write_settings_ops(std::shared_ptr<Dataset> ds, const Settings& settings);
int child(const std::string& dir, const Settings& settings);

// ---------------------------------------------------------------------------------------------
// The parent: cases, children, verdicts (boundary_cases.cc, boundary_settings.cc,
// boundary_runner.cc, boundary_driver.cc).

struct Case {
  std::string table;
  fs::path file;                  // relative to the table
  size_t record = 0;              // into records_of(file)
  std::optional<FieldPath> field; // a protocol-buffer field
  bool absent = false;            // the field made absent rather than set to `value`
  std::optional<size_t> word;     // or a fixed word of the record
  std::optional<size_t> number;   // or a number of its JSON texts
  uint64_t value = 0;
  std::vector<std::string> sets;  // child --set arguments
  std::vector<std::string> env;   // NAME=VALUE added to the child's environment
  std::string text;
  std::string kind;               // the record kind or setting, for the sample's spread
};

struct Outcome {
  std::string verdict;  // empty: an answer or an error, as required
  std::map<std::string, std::string> lines;
};

struct Fixture {
  fs::path root;
  std::map<std::string, std::vector<fs::path>> files;  // per table, relative
  std::map<std::pair<std::string, fs::path>, std::vector<Record>> records;
  std::map<std::string, std::set<fs::path>> every_file;  // per table, relative
  std::map<std::string, std::map<std::string, std::string>> baseline;
};

// "Message.member"; the members whose absence has a meaning, with that meaning.
std::string member_name(const pb::FieldDescriptor& f);
const std::map<std::string, std::string>& members_that_may_be_absent();

// The file of the case's record with the case's value in it.
Bytes mutated(const Record& r, const Case& c);
std::string file_kind(const fs::path& rel);
// The record cases, then the setting cases.
std::vector<Case> all_cases(const Fixture& fx);
void setting_cases(std::vector<Case>& out);
// Every kind once, then draws from the rest until `n` cases.
std::vector<Case> sample(std::vector<Case> cases, size_t n, uint64_t seed);

// --pids: "<pid>\t<case>" for each child.
extern std::ofstream pids_out;
// Runs the reads on `dir` in a child process; returns its verdict and its lines.
Outcome run_child(const fs::path& dir, const Case& c, int timeout_seconds);
void copy_table(const fs::path& from, const fs::path& to);

}  // namespace boundary
