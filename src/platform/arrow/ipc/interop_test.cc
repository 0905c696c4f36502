// Files and streams exchanged with the Apache Arrow JavaScript library (npm "apache-arrow"):
// ours are read there, theirs are read here, and both sides compare the values they see.
// Skipped when node is missing or npm cannot install the library.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/ipc/reader.h"
#include "platform/arrow/ipc/writer.h"
#include "platform/arrow/test_util.h"

namespace arrow::ipc {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An unset variable gives an empty string, so callers can treat unset and empty alike. Building a
// std::string from the null pointer would be undefined.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Runs a shell command; its exit status and standard output.
std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  // No process was started, so -1 stands in for the status; callers treat whatever is not zero as
  // failure.
  if (p == nullptr) return {-1, out};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives the wait status, not the bare exit code: a command that exits with 1 typically
  // shows up as 256. Compare it with zero only.
  return {::pclose(p), out};
}

// Two lower-case digits per byte in storage order, high half first: the bytes 0x0f 0xa5 become
// "0fa5".
std::string hex(const uint8_t* p, int64_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (int64_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

// Copies the bytes out because p need not be aligned for T; dereferencing a cast pointer would
// need alignment.
template <class T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// Slot i rendered as interop.mjs renders values (see the comment there).
json value_json(const Array& a, int64_t i) {
  if (a.type_id() == TypeId::kNull || a.is_null(i)) return nullptr;
  const ArrayData& d = *a.data();
  // Raw buffers start at the unsliced array, so they are indexed with the offset added: slot 0 of
  // a slice at offset 1 is entry 1. The typed accessors below take plain i instead. Mixing the two
  // up shows only on sliced arrays.
  const int64_t at = a.offset() + i;
  const auto fixed = [&](int64_t width) { return d.buffers[1]->data() + at * width; };
  // Entry at and the one after it bound the slot's range. The large types store 64-bit offsets;
  // the others that get here, maps included, store 32-bit ones.
  const auto offsets = [&](int64_t& start, int64_t& end) {
    if (d.type.id() == TypeId::kLargeUtf8 || d.type.id() == TypeId::kLargeBinary ||
        d.type.id() == TypeId::kLargeList) {
      start = d.buffers[1]->data_as<int64_t>()[at], end = d.buffers[1]->data_as<int64_t>()[at + 1];
    } else {
      start = d.buffers[1]->data_as<int32_t>()[at], end = d.buffers[1]->data_as<int32_t>()[at + 1];
    }
  };
  switch (a.type_id()) {
    case TypeId::kBoolean:
      return a.as<BooleanArray>().value(i);
    case TypeId::kInt8:
      return load<int8_t>(fixed(1));
    case TypeId::kInt16:
      return load<int16_t>(fixed(2));
    case TypeId::kInt32:
    case TypeId::kDate32:
    case TypeId::kTime32:
      return load<int32_t>(fixed(4));
    case TypeId::kUInt8:
      return load<uint8_t>(fixed(1));
    case TypeId::kUInt16:
    case TypeId::kFloat16:
      // Half floats are compared by bit pattern, as an integer, so no rounding or formatting comes
      // into it.
      return load<uint16_t>(fixed(2));
    case TypeId::kUInt32:
      return load<uint32_t>(fixed(4));
    case TypeId::kFloat32:
      return static_cast<double>(load<float>(fixed(4)));
    case TypeId::kFloat64:
      return load<double>(fixed(8));
    case TypeId::kInt64:
    case TypeId::kDate64:
    case TypeId::kTime64:
    case TypeId::kTimestamp:
    case TypeId::kDuration:
      // 64-bit values travel as decimal text because a JavaScript number is exact only up to 2^53;
      // 9007199254740993 would come back as 9007199254740992.
      return std::to_string(load<int64_t>(fixed(8)));
    case TypeId::kUInt64:
      return std::to_string(load<uint64_t>(fixed(8)));
    case TypeId::kInterval:
    case TypeId::kDecimal128:
    case TypeId::kDecimal256:
    case TypeId::kFixedSizeBinary: {
      const int64_t width = *a.type().value_byte_width();
      return hex(fixed(width), width);
    }
    case TypeId::kUtf8:
    case TypeId::kLargeUtf8:
    case TypeId::kBinary:
    case TypeId::kLargeBinary: {
      int64_t s, e;
      offsets(s, e);
      const uint8_t* p = d.buffers[2]->data() + s;
      // Text goes in as it is, while binary becomes hex, since arbitrary bytes need not be valid
      // UTF-8 and the JSON library refuses to dump such strings.
      if (a.type().is_string()) return std::string(reinterpret_cast<const char*>(p), e - s);
      return hex(p, e - s);
    }
    case TypeId::kList:
    case TypeId::kLargeList:
    case TypeId::kMap: {
      int64_t s, e;
      offsets(s, e);
      // The child is taken whole, so the offsets read above index it directly, and the recursive
      // call applies the offset the child itself may have.
      const ArrayRef child = make_array(d.children[0]);
      json out = json::array();
      for (int64_t j = s; j < e; ++j) out.push_back(value_json(*child, j));
      return out;
    }
    case TypeId::kFixedSizeList: {
      const int64_t size = a.type().list_size();
      const ArrayRef child = make_array(d.children[0]);
      json out = json::array();
      // The slot's position is computed instead of looked up: with size 3 and at = 1, the child
      // slots are 3, 4 and 5.
      for (int64_t j = at * size; j < (at + 1) * size; ++j) out.push_back(value_json(*child, j));
      return out;
    }
    case TypeId::kStruct: {
      json out = json::object();
      for (size_t k = 0; k < d.children.size(); ++k) {
        // Children are not sliced along with the parent here, so they are read at the parent's
        // absolute position and not at i.
        out[a.type().fields()[k].name()] = value_json(*make_array(d.children[k]), at);
      }
      return out;
    }
    case TypeId::kDictionary: {
      const auto& dict = a.as<DictionaryArray>();
      // Null keys have already returned at the top, so the key is meaningful here. A null inside
      // the dictionary itself is rendered by the recursive call.
      return value_json(*dict.dictionary(), dict.key(i));
    }
    default:
      // Fails the test explicitly; a bare null could match a null on the other side and hide the
      // gap.
      ADD_FAILURE() << "no rendering for " << a.type().to_string();
      return nullptr;
  }
}

// Rows of successive batches are joined into one list per column, so the comparison covers values
// and not batch boundaries. Results are keyed by field name, which means the names in a schema
// have to be distinct.
json batches_json(const std::vector<RecordBatch>& batches, const Schema& schema) {
  json out = json::object();
  for (int c = 0; c < schema.num_fields(); ++c) {
    json values = json::array();
    for (const auto& b : batches) {
      for (int64_t i = 0; i < b.num_rows(); ++i) values.push_back(value_json(*b.column(c), i));
    }
    out[schema.field(c).name()] = values;
  }
  return out;
}

// Prepares the JavaScript side once per suite and gives each test its own scratch directory. A
// failed precondition is recorded in skip_, which SetUp turns into a skip for each test.
class JsInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    module_dir_ = env("ARROW_IPC_INTEROP_DIR");
    script_ = env("ARROW_IPC_INTEROP_SCRIPT");
    if (module_dir_.empty() || script_.empty()) {
      skip_ = "ARROW_IPC_INTEROP_DIR / ARROW_IPC_INTEROP_SCRIPT are not set (run through ctest)";
      return;
    }
    if (run("command -v node >/dev/null 2>&1").first != 0) {
      skip_ = "node is not installed";
      return;
    }
    // One file of the installed package serves as the sign that it is present, so later runs reuse
    // the directory and need no network. An install that exceeds 120 seconds ends with a nonzero
    // status and leads to a skip.
    if (!fs::exists(fs::path(module_dir_) / "node_modules/apache-arrow/Arrow.node.mjs")) {
      fs::create_directories(module_dir_);
      const auto [rc, out] = run("timeout 120 npm install --prefix '" + module_dir_ +
                                 "' apache-arrow@21 --no-audit --no-fund --silent 2>&1");
      if (rc != 0) {
        skip_ = "npm could not install apache-arrow: " + out;
        return;
      }
    }
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    // The process id and test name keep tests running in parallel processes out of each other's
    // files. Leftovers from an earlier process with the same id are removed first.
    dir_ = fs::temp_directory_path() /
           ("arrow_ipc_interop_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // After a skip dir_ was never assigned, and TearDown still runs.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Error output is merged into the returned text so that a failed assertion can print it. Callers
  // quote the paths inside args themselves.
  std::pair<int, std::string> node(const std::string& args) {
    return run("node '" + script_ + "' '" + module_dir_ + "' " + args + " 2>&1");
  }

  // The temporary stream is closed at the end of the statement, so the data has left this process
  // before node starts.
  static void write_bytes(const fs::path& p, const BufferRef& b) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b->data()), static_cast<std::streamsize>(b->size()));
  }

  inline static std::string module_dir_, script_, skip_;
  fs::path dir_;
};

// Writes each sample as both file and stream, lists the paths with their expected values in a
// manifest, and lets one node process check the whole list.
TEST_F(JsInterop, JavaScriptReadsOurFilesAndStreams) {
  json manifest = json::array();
  const auto add = [&](const std::string& name, const SchemaRef& schema,
                       const std::vector<RecordBatch>& batches) {
    const json expected = batches_json(batches, *schema);
    const fs::path file = dir_ / (name + ".arrow"), stream = dir_ / (name + ".arrows");
    auto f = write_file(schema, batches);
    auto s = write_stream(schema, batches);
    ASSERT_TRUE(f && s) << name;
    write_bytes(file, *f);
    write_bytes(stream, *s);
    manifest.push_back({{"path", file.string()}, {"expected", expected}});
    manifest.push_back({{"path", stream.string()}, {"expected", expected}});
  };
  std::vector<Field> all_fields;
  std::vector<ArrayRef> all_columns;
  int n = 0;
  for (const auto& sample : arrow::testing::sample_arrays()) {
    const ArrayRef& a = sample.array;
    auto schema = Schema::make({Field("c", a->type(), true)});
    // Whole and sliced: slices must reach the other side rebased.
    add("t" + std::to_string(n++), schema,
        {*RecordBatch::make(schema, {a}),
         *RecordBatch::make(schema, {a->slice(1, a->length() - 2)})});
    // n was already advanced by the call above, so sample t0 becomes column c1. The number keeps
    // the names distinct, as batches_json needs.
    all_fields.emplace_back("c" + std::to_string(n), a->type(), true);
    // Columns of one batch must have equal length, so each sample is cut to its first six slots.
    all_columns.push_back(a->slice(0, 6));
  }
  auto all = Schema::make(all_fields, {{"origin", "kevrilon"}});
  add("all", all, {*RecordBatch::make(all, all_columns)});
  // A stream whose dictionary is replaced between batches.
  auto dict_schema =
      Schema::make({Field("d", DataType::dictionary(DataType::int16(), DataType::utf8()), true)});
  // The keys stay 1, 0, null while the dictionary changes: the first batch reads b, a, null and
  // the second d, c, null. A reader that kept the old dictionary would repeat the first result.
  const auto dict_batch = [&](std::vector<std::optional<std::string_view>> values) {
    return *RecordBatch::make(dict_schema,
                              {*DictionaryArray::make(Int16Array::from({1, 0, std::nullopt}),
                                                      StringArray::from(values))});
  };
  std::vector<RecordBatch> replaced{dict_batch({"a", "b"}), dict_batch({"c", "d"})};
  auto replaced_stream = write_stream(dict_schema, replaced);
  ASSERT_TRUE(replaced_stream.has_value());
  write_bytes(dir_ / "replaced.arrows", *replaced_stream);
  manifest.push_back({{"path", (dir_ / "replaced.arrows").string()},
                      {"expected", batches_json(replaced, *dict_schema)}});

  std::ofstream(dir_ / "manifest.json") << manifest.dump();
  const auto [rc, out] = node("read '" + (dir_ / "manifest.json").string() + "'");
  ASSERT_EQ(rc, 0) << out;
  // Exceptions are off, so output that is not JSON gives a discarded value, and the next assertion
  // prints the text instead of throwing.
  const json results = json::parse(out, nullptr, false);
  ASSERT_TRUE(results.is_array()) << out;
  // Catches entries that the script passed over, which the loop below could not notice.
  ASSERT_EQ(results.size(), manifest.size());
  for (const json& r : results) {
    EXPECT_TRUE(r["ok"].get<bool>()) << r["path"] << ": " << r["error"];
  }
}

// The opposite direction: the script fills the directory, and each .json file there names a pair
// of .arrow and .arrows files that must both yield its values.
TEST_F(JsInterop, WeReadJavaScriptFilesAndStreams) {
  const auto [rc, out] = node("write '" + dir_.string() + "'");
  ASSERT_EQ(rc, 0) << out;
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    if (entry.path().extension() != ".json") continue;
    const std::string stem = entry.path().stem().string();
    SCOPED_TRACE(stem);
    std::ifstream in(entry.path());
    const json expected = json::parse(in);
    std::vector<RecordBatch> from_file, from_stream;
    ASSERT_OK_AND_ASSIGN(auto file, FileReader::open_file((dir_ / (stem + ".arrow")).string()));
    ASSERT_OK_AND_ASSIGN(from_file, file->read_all());
    ASSERT_OK_AND_ASSIGN(auto stream,
                         StreamReader::open_file((dir_ / (stem + ".arrows")).string()));
    ASSERT_OK_AND_ASSIGN(from_stream, stream->read_all());
    EXPECT_EQ(batches_json(from_file, *file->schema()), expected);
    EXPECT_EQ(batches_json(from_stream, *stream->schema()), expected);
    ++checked;
  }
  // Without a lower bound, a script that wrote nothing would let the loop pass without checking a
  // thing.
  EXPECT_GT(checked, 30);
}

}  // namespace
}  // namespace arrow::ipc
