// Random round trips of data files, for the test slice and the stress program
// (bench/roundtrip): a case drawn from a seed (columns of random shapes and null patterns, a file
// version, page sizes and encoding settings), written through the file's writer, read back by a
// full scan, a take of random rows and random ranges, and compared with what was written.
//
//   RoundTripCase c = draw_case(seed, {.most_rows = 3000});
//   RoundTripResult r = run_case(c);          // kReadBack, kRefused (with the text) or kFailed
//   if (r.outcome == Outcome::kFailed) c = shrink(c);   // fewer columns and rows, still failing
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "torvo/encoding/testing/random_shapes.h"
#include "torvo/encoding/version.h"

namespace torvo::file::testing {

using encoding::TorvoFileVersion;
using encoding::testing::Shape;

// How a column's rows take their nulls. kRandom: each depth holds nulls or not; kRuns: runs of
// nulls, of empty lists (list-like columns) and of values, up to tens of thousands of rows long.
enum class NullPattern { kRandom, kNone, kAll, kAlternating, kRuns };

struct ColumnCase {
  Shape shape;
  NullPattern nulls = NullPattern::kRandom;
  uint32_t seed = 0;  // of its values
};

struct RoundTripCase {
  uint64_t seed = 0;
  TorvoFileVersion version = TorvoFileVersion::kV2_1;
  std::vector<ColumnCase> columns;
  uint64_t rows = 0;
  uint64_t batch_rows = 1;
  std::optional<uint64_t> cache_bytes;     // the writer's data cache
  std::optional<uint64_t> max_page_bytes;  // the writer's page limit
  bool end_pages = false;                  // pages end after every batch
  bool retain_input_arrays = false;        // the writer's option of that name
  // Each batch builds its own dictionaries, and a dictionary column of the top level draws from
  // more values than 8-bit keys count, so that batches joined in one page outgrow their keys.
  bool batch_dictionaries = false;

  // Version, rows, batches, settings and every column's shape and pattern, one line.
  std::string describe() const;
};

struct DrawOptions {
  uint64_t most_rows = 3000;
  // One case in `long_every` may hold up to `most_long_rows` rows (0: never).
  uint64_t long_every = 0;
  uint64_t most_long_rows = 100000;
  std::optional<TorvoFileVersion> version;  // none: drawn (legacy, 2.0, 2.1, 2.2, 2.3)
  // One case in `limits_every` gets a column at a layout's limit (limit_shape) and at most 6
  // rows (0: never).
  uint64_t limits_every = 0;
  // One case in `batch_dictionaries_every` builds its dictionaries batch by batch (0: never).
  uint64_t batch_dictionaries_every = 6;
};

// A column at a limit some layout stores or checks: fixed-size binary items of 2^16 and 2^20
// bits and a byte either side, alone, in fixed-size lists of 1 or 2 and under a list or struct;
// fixed-size lists of bytes as many a value; 62 to 65 levels of structs, lists or fixed-size
// lists; fixed-size lists of 2 to 4 layers whose inner layers may be all null.
Shape limit_shape(std::mt19937& rng);

RoundTripCase draw_case(uint64_t seed, const DrawOptions& options);

enum class Outcome { kReadBack, kRefused, kFailed };

struct RoundTripResult {
  Outcome outcome = Outcome::kReadBack;
  std::string text;  // kRefused: the writer's error; kFailed: what went wrong
};

// Writes the case to an in-memory store and reads it back. A version that cannot hold a column
// must refuse it when the writer is made (legacy: then or when its batch is written) with an
// error of kind NotSupported or InvalidInput; every other failure, and every row that reads back
// other than it was written, fails the case.
RoundTripResult run_case(const RoundTripCase& c);

// Random batches through the writer with invalid ones among them: a case drawn as draw_case
// does (nulls at any version), some levels of its columns made non-null, and at 2.2+ now and then
// a blob v2 column of claimed sizes up to the largest and rows of an unknown kind. A batch with
// nulls under a non-null field or an unknown blob kind must be refused; any refused batch must
// leave the file as it was and the writer taking the next; the finished file must read back as
// exactly the batches taken.
struct MixedResult {
  Outcome outcome = Outcome::kReadBack;  // kRefused: the writer refused the schema
  std::string text;
  std::string description;
  uint64_t batches = 0, refused = 0;
  // Batches of values the layout holds that an encoder still refused (InvalidInput).
  uint64_t refused_by_encoders = 0;
  // The encoders refused values of a valid batch once they had taken part of it: the writer
  // refused every later call and completed no file.
  bool spent = false;
};
MixedResult run_mixed_case(uint64_t seed, const DrawOptions& options);

// A smaller case (fewer columns, fewer rows, one batch, shapes cut down) that still fails as
// `c` does (same outcome), trying each cut while it keeps failing.
RoundTripCase shrink(RoundTripCase c);

}  // namespace torvo::file::testing
