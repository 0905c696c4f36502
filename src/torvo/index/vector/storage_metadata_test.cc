/*
 * Sends the records of PQ, RaBitQ and scalar quantizers through their JSON text and back, and
 * feeds damaged text to those readers and to the flat one. The parse functions answer bad text by
 * repeating it whole, while the record readers give an Arrow error with the reason, so the two
 * groups of refusal tests look for different messages. Codebooks and dense rotations travel beside
 * the text as Tensor bytes, so a reader needs two steps: parse the record, then load or decode the
 * bytes. The order counts, since a parsed dense quantizer has no matrix until load_rabitq_rotation
 * has run.
 */
#include "torvo/index/vector/storage_metadata.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "torvo/index/vector/tensor.h"
#include "torvo/index/vector/test_util.h"
#include "torvo/index/vector/vector_values.h"

namespace torvo::index {
namespace {

using testing::fsl32;
using testing::random_floats;

TEST(PqMetadataTest, WritesCompactTextAndReadsItBack) {
  // nbits is left at its default and no codebook is set. The text still comes out complete,
  // because it depends on the six written fields and not on the codebook pointer.
  ProductQuantizationMetadata m;
  m.codebook_position = 3;
  m.num_sub_vectors = 16;
  m.dimension = 128;
  m.transposed = true;
  const std::string text = pq_metadata_json(m);
  EXPECT_EQ(text,
            R"({"codebook_position":3,"nbits":8,"num_sub_vectors":16,"dimension":128,"codebook_tensor":[],"transposed":true})");
  // 0 and 255 are the two ends of a byte, so the tensor has to be written as plain numbers and
  // read back without a sign. nbits moves off its default of 8, so a reader that dropped the key
  // would be noticed.
  m.codebook_tensor = {0, 255, 7};
  m.nbits = 4;
  m.transposed = false;
  auto back = parse_pq_metadata(pq_metadata_json(m)).value();
  EXPECT_EQ(back.codebook_position, 3u);
  EXPECT_EQ(back.nbits, 4u);
  EXPECT_EQ(back.num_sub_vectors, 16u);
  EXPECT_EQ(back.dimension, 128u);
  EXPECT_EQ(back.codebook_tensor, (std::vector<uint8_t>{0, 255, 7}));
  EXPECT_FALSE(back.transposed);
  // Other key orders, unknown keys, blanks and the positional form read the same.
  for (const char* alt :
       {R"( {"transposed":false,"extra":{"a":[1]},"dimension":128,"num_sub_vectors":16,"nbits":4,"codebook_tensor":[0,255,7],"codebook_position":3} )",
        R"([3,4,16,128,[0,255,7],false])"}) {
    auto a = parse_pq_metadata(alt).value();
    // Writing both records again compares all six fields in one step, and the text does not depend
    // on how the input was ordered or spaced.
    EXPECT_EQ(pq_metadata_json(a), pq_metadata_json(back)) << alt;
  }
}

TEST(PqMetadataTest, RefusesDamagedText) {
  // In order: empty text, no `transposed`, a negative position, a fraction, nbits of 2^32 (one
  // more than a uint32_t holds), a tensor byte of 256, a repeated key, a number where a boolean
  // belongs, text after the closing brace, and a positional record with five values instead of
  // six.
  for (const char* text : {
           "",
           R"({"codebook_position":3,"nbits":8,"num_sub_vectors":16,"dimension":128,"codebook_tensor":[]})",
           R"({"codebook_position":-1,"nbits":8,"num_sub_vectors":16,"dimension":128,"codebook_tensor":[],"transposed":true})",
           R"({"codebook_position":1.5,"nbits":8,"num_sub_vectors":16,"dimension":128,"codebook_tensor":[],"transposed":true})",
           R"({"codebook_position":3,"nbits":4294967296,"num_sub_vectors":16,"dimension":128,"codebook_tensor":[],"transposed":true})",
           R"({"codebook_position":3,"nbits":8,"num_sub_vectors":16,"dimension":128,"codebook_tensor":[256],"transposed":true})",
           R"({"codebook_position":3,"nbits":8,"nbits":8,"num_sub_vectors":16,"dimension":128,"codebook_tensor":[],"transposed":true})",
           R"({"codebook_position":3,"nbits":8,"num_sub_vectors":16,"dimension":128,"codebook_tensor":[],"transposed":1})",
           R"({"codebook_position":3,"nbits":8,"num_sub_vectors":16,"dimension":128,"codebook_tensor":[],"transposed":true} x)",
           R"([3,8,16,128,[]])",
       }) {
    auto r = parse_pq_metadata(text);
    ASSERT_FALSE(r.has_value()) << text;
    // The message ends in the text exactly as given, so for the empty text it stops right after
    // the colon and the space.
    EXPECT_EQ(r.error().message(), std::string("Failed to parse PQ metadata: ") + text);
  }
}

TEST(PqMetadataTest, CodebookTravelsThroughItsTensorBytes) {
  ProductQuantizationMetadata m;
  EXPECT_FALSE(m.codebook_buffer().has_value());
  EXPECT_FALSE(m.resolve_codebook().has_value());  // no codebook and empty record
  // 512 values in rows of 2 give 256 centroids, as many as the default 8 bits can number.
  m.codebook = fsl32(random_floats(256 * 2, 3), 2);
  const std::string bytes = m.codebook_buffer().value();
  ProductQuantizationMetadata read;
  read.codebook_tensor.assign(bytes.begin(), bytes.end());
  // `read` has no codebook pointer, so the result can only come from decoding codebook_tensor.
  EXPECT_TRUE(read.resolve_codebook().value()->equals(*m.codebook));
  // Half of an encoded record has to be an error; a shorter codebook returned in its place would
  // leave some codes without a centroid.
  read.codebook_tensor.resize(read.codebook_tensor.size() / 2);
  EXPECT_FALSE(read.resolve_codebook().has_value());
}

// The record of a quantizer carries its sizes and shares its codebook; the position is the
// writer's to set and starts at 0, the tensor bytes are made only when written.
TEST(PqMetadataTest, TheRecordOfAQuantizerSharesItsCodebook) {
  auto book = fsl32(random_floats(16 * 12, 5), 12);  // 4 bits: 16 centroids of dimension 12
  // Six sub-vectors over dimension 12 take 2 values each, and 4 bits number the 16 centroids of
  // the book.
  const ProductQuantizer pq =
      ProductQuantizer::make(6, 4, 12, book, linalg::DistanceType::kL2).value();
  for (const bool transposed : {false, true}) {
    SCOPED_TRACE(transposed);
    const ProductQuantizationMetadata m = ProductQuantizationMetadata::of(pq, transposed);
    // Doubled braces are how fmt prints a single one, and fmt writes a bool as true or false,
    // which is also its JSON spelling.
    EXPECT_EQ(pq_metadata_json(m),
              fmt::format(R"({{"codebook_position":0,"nbits":4,"num_sub_vectors":6,"dimension":12,"codebook_tensor":[],"transposed":{}}})",
                          transposed));
    ASSERT_TRUE(m.codebook);
    // Compares addresses and not contents: an equal copy of the codebook would fail here.
    EXPECT_EQ(m.codebook.get(), pq.codebook.get());
  }
}

TEST(RabitqMetadataTest, RoundTripsBothRotations) {
  auto training = fsl32(random_floats(40 * 16, 8), 16);
  auto fast = RabitQuantizer::build(*training, RabitRotationType::kFast, 1).value();
  const std::string text = rabitq_metadata_json(fast);
  // Built by hand so that the whole text can be spelled out. rotation_type, num_bits and packed
  // are not set, so the text also shows their defaults in a new quantizer: fast, 1 and false.
  RabitQuantizer small;
  small.fast_rotation_signs = std::vector<uint8_t>{1, 200};
  small.code_dim = 16;
  EXPECT_EQ(rabitq_metadata_json(small),
            R"({"rotate_mat_position":null,"fast_rotation_signs":[1,200],"rotation_type":"fast","code_dim":16,"num_bits":1,"packed":false})");
  auto back = parse_rabitq_metadata(text).value();
  EXPECT_EQ(back.rotation_type, RabitRotationType::kFast);
  EXPECT_EQ(back.fast_rotation_signs, fast.fast_rotation_signs);
  EXPECT_EQ(back.code_dim, fast.code_dim);
  EXPECT_EQ(back.num_bits, 1);
  EXPECT_EQ(rabitq_metadata_json(back), text);
  // The outer value() says the call succeeded, the inner has_value() that there is nothing to
  // store. A fast rotation keeps its state as signs inside the text, so a missing buffer is no
  // error.
  EXPECT_FALSE(rabitq_rotation_buffer(fast).value().has_value());

  auto dense = RabitQuantizer::build(*training, RabitRotationType::kMatrix, 1).value();
  // The first value() opens the Result, the second the optional, which is filled here because this
  // rotation has a matrix.
  auto bytes = rabitq_rotation_buffer(dense).value().value();
  // The text refers to the matrix by this position alone. It has to be set before the record is
  // written, or the key would hold null.
  dense.rotate_mat_position = 2;
  auto read = parse_rabitq_metadata(rabitq_metadata_json(dense)).value();
  EXPECT_EQ(read.rotate_mat_position, std::optional<uint32_t>(2));
  // Parsing brings back the position but not the matrix, so the load below has to come before
  // quantize.
  EXPECT_FALSE(read.rotate_mat);
  ASSERT_TRUE(load_rabitq_rotation(read, bytes).has_value());
  EXPECT_TRUE(read.rotate_mat->equals(*dense.rotate_mat));
  // The reloaded quantizer codes vectors exactly as the one that was written.
  auto vectors = fsl32(random_floats(10 * 16, 9), 16);
  EXPECT_TRUE(read.quantize(*vectors).value()->equals(*dense.quantize(*vectors).value()));
}

TEST(RabitqMetadataTest, DefaultsAndPositionalForm) {
  // num_bits and packed are the two keys that must be present. `future` is unknown and is skipped.
  auto m = parse_rabitq_metadata(R"({"num_bits":1,"packed":true,"future":7})").value();
  // A text without rotation_type means a dense matrix, although a newly made RabitQuantizer starts
  // as fast. A reader that kept the default of the struct would take such a record for the wrong
  // kind.
  EXPECT_EQ(m.rotation_type, RabitRotationType::kMatrix);
  EXPECT_EQ(m.code_dim, 0u);
  EXPECT_FALSE(m.rotate_mat_position.has_value());
  EXPECT_TRUE(m.packed);
  // Without code_dim the matrix's row count fills it in.
  auto mat = fsl32(std::vector<float>(16 * 16, 0.25f), 16);
  ASSERT_TRUE(load_rabitq_rotation(m, tensor_from_fsl(*mat).value().SerializeAsString()).has_value());
  EXPECT_EQ(m.code_dim, 16u);
  // The positional order is that of the written keys: matrix position, signs, rotation type,
  // code_dim, num_bits, packed.
  auto p = parse_rabitq_metadata(R"([null,[1,2],"fast",16,1,false])").value();
  EXPECT_EQ(p.fast_rotation_signs, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(p.code_dim, 16u);
}

TEST(RabitqMetadataTest, RefusesDamagedTextAndRotations) {
  // Both required keys are left out in turn; then come a variant name in the wrong case, values
  // too large for a byte (256 and 300), and a negative code_dim. 12 and 4294967295 are refused
  // because neither is a multiple of 8: they leave remainders of 4 and 7, so the last byte of a
  // code would be partly filled. A repeated key, trailing text and a positional record one value
  // short end the list.
  for (const char* text : {
           R"({"packed":true})",
           R"({"num_bits":1})",
           R"({"num_bits":1,"packed":true,"rotation_type":"Fast"})",
           R"({"num_bits":256,"packed":true})",
           R"({"num_bits":1,"packed":true,"fast_rotation_signs":[1,300]})",
           R"({"num_bits":1,"packed":true,"code_dim":-8})",
           R"({"num_bits":1,"packed":true,"code_dim":12})",
           R"({"num_bits":1,"packed":true,"code_dim":4294967295})",
           R"({"num_bits":1,"num_bits":1,"packed":true})",
           R"({"num_bits":1,"packed":true}])",
           R"([null,null,"fast",16,1])",
       }) {
    auto r = parse_rabitq_metadata(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), std::string("Failed to parse RaBitQ metadata: ") + text);
  }
  // The same quantizer goes through several failing loads below, and the last check expects that
  // none of them left a matrix behind.
  RabitQuantizer q = parse_rabitq_metadata(R"({"num_bits":1,"packed":true,"code_dim":16})").value();
  // Bytes that do not decode as a Tensor at all are reported as an IO error.
  EXPECT_EQ(load_rabitq_rotation(q, "\xff\xff garbage").error().kind(), TorvoErrorKind::kIO);
  // A matrix that does not match the code dimension would read past its rows.
  auto wrong = fsl32(std::vector<float>(8 * 8, 1.0f), 8);
  EXPECT_FALSE(load_rabitq_rotation(q, tensor_from_fsl(*wrong).value().SerializeAsString()).has_value());
  // Without a stored code_dim, a matrix whose size does not fill each code's bytes whole.
  RabitQuantizer unsized = parse_rabitq_metadata(R"({"num_bits":1,"packed":true})").value();
  // Twelve dimensions at one bit each come to a byte and a half.
  auto twelve = fsl32(std::vector<float>(12 * 12, 1.0f), 12);
  EXPECT_FALSE(load_rabitq_rotation(unsized, tensor_from_fsl(*twelve).value().SerializeAsString())
                   .has_value());
  // Rows of 16 fit the code dimension, but there are 4 of them where a square matrix needs 16.
  auto ragged = fsl32(std::vector<float>(4 * 16, 1.0f), 16);
  EXPECT_FALSE(load_rabitq_rotation(q, tensor_from_fsl(*ragged).value().SerializeAsString()).has_value());
  // A square matrix of integers would be read as doubles that are not there.
  pb::Tensor integers;
  // The shape is 16 by 16 and the data holds the 1024 bytes that 4-byte elements need, so the
  // element type is the one thing left to refuse.
  integers.set_data_type(pb::Tensor::UINT32);
  integers.add_shape(16);
  integers.add_shape(16);
  integers.set_data(std::string(16 * 16 * 4, '\0'));
  auto refused = load_rabitq_rotation(q, integers.SerializeAsString());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("RaBitQ rotation of type "), std::string::npos);
  EXPECT_FALSE(q.rotate_mat);
}

}  // namespace
// Whether `text` reads as the record `Read` reads.
template <auto Read>
Result<void> reads(std::string_view text) {
  // Drops the record and keeps only success or error. The four readers return different types, and
  // this gives them one signature that a single table of cases can hold.
  TRY(Read(text));
  return {};
}

// The records of auxiliary.idx read leniently, and one that does not read says why in the JSON
// reader's words, as an Arrow error.
TEST(StorageMetadataRecordTest, ADamagedRecordIsAnArrowErrorWithItsReason) {
  using Read = Result<void> (*)(std::string_view);
  const Read pq = &reads<read_pq_metadata_record>;
  const Read sq = &reads<read_sq_metadata_record>;
  const Read rq = &reads<read_rabitq_metadata_record>;
  const Read flat = &reads<read_flat_metadata_record>;
  struct Case {
    const Read* read;
    // A std::string and not a C string, because one case has a NUL byte in the middle. A C string
    // would end there, and the reader would see just the valid record before it.
    std::string text;
    std::string reason;  // empty: the record reads
  };
  // Columns count from 1: `{"dim":8}` fills columns 1 to 9, so after a blank the stray x stands at
  // column 11, and a NUL byte directly behind the brace at column 10. The number 1e400 is beyond
  // the range of a double; it is an error in a listed field and is ignored under an unknown key.
  const std::vector<Case> cases = {
      {&pq, R"({"nbits":8,"num_sub_vectors":4,"dimension":8,"codebook_tensor":[],"transposed":true})",
       "missing field `codebook_position`"},
      {&pq, R"({"codebook_position":0,"nbits":8,"num_sub_vectors":4,"dimension":8,"transposed":true})",
       "missing field `codebook_tensor`"},
      {&pq, R"({"transposed":true,"codebook_tensor":[],"dimension":8,"num_sub_vectors":4,"nbits":8,"codebook_position":0,"extra":[1]})",
       ""},
      {&pq, R"({"codebook_position":0,"nbits":8,"nbits":8,"num_sub_vectors":4,"dimension":8,"codebook_tensor":[],"transposed":true})",
       "duplicate field `nbits`"},
      {&pq, R"([0,8,4,8])", "invalid length 4, expected struct ProductQuantizationMetadata with 6 elements"},
      {&pq, R"({"codebook_position":0,"nbits":4294967296,"num_sub_vectors":4,"dimension":8,"codebook_tensor":[],"transposed":true})",
       "invalid value for `nbits`"},
      {&sq, R"({"dim":8,"num_bits":8})", "missing field `bounds`"},
      {&sq, R"([8,8])", "invalid length 2, expected struct ScalarQuantizationMetadata with 3 elements"},
      {&sq, R"({"dim":8,"num_bits":70000,"bounds":{"start":0,"end":1}})", "invalid value for `num_bits`"},
      {&sq, R"({"dim":8,"num_bits":8,"bounds":[0,1]})", ""},
      {&rq, R"({"num_bits":1})", "missing field `packed`"},
      {&rq, R"([null,null,"fast",16])", "invalid length 4, expected struct RabitQuantizationMetadata with 6 elements"},
      {&rq, R"([null,null,"fast",16,1])", "invalid length 5, expected struct RabitQuantizationMetadata with 6 elements"},
      {&rq, R"({"num_bits":1,"packed":true,"rotation_type":"Matrix"})", "unknown variant `Matrix`"},
      {&flat, R"({"dimension":8})", "missing field `dim`"},
      {&flat, R"([])", "invalid length 0, expected struct FlatMetadata with 1 element"},
      {&flat, R"({"dim":8} x)", "trailing characters at line 1 column 11"},
      // Nothing but white space around the record: no byte-order mark, no NUL byte and more.
      {&flat, "\xEF\xBB\xBF" R"({"dim":8})", "expected value at line 1 column 0"},
      {&flat, std::string(R"({"dim":8})") + '\0' + "junk", "trailing characters at line 1 column 10"},
      // A key the record does not list is skipped whatever it holds; its own keys are still
      // checked for repeats and kinds.
      {&flat, R"({"dim":3,"x":{"a":1,"a":2}})", ""},
      {&flat, R"({"dim":3,"x":1e400,"x":[-1e999]})", ""},
      {&flat, R"({"dim":1e400})", "number overflow"},
      {&flat, R"({"dim":3,"x":{"a":1} x)", "expected `,` or `}` at line 1 column 21"},
      {&pq, R"({"codebook_position":0,"nbits":8,"num_sub_vectors":4,"dimension":8,"codebook_tensor":[],"transposed":true,"x":{"a":{"b":1,"b":2}},"y":1e400})",
       ""},
      {&sq, R"({"dim":3,"num_bits":8,"bounds":{"start":0,"end":1,"n":{"a":1,"a":2},"m":1e400},"x":[1e400]})",
       ""},
      {&sq, R"({"dim":3,"num_bits":8,"bounds":{"start":0,"start":0,"end":1}})",
       "duplicate field `start`"},
      {&sq, R"({"dim":3,"num_bits":8,"bounds":{"start":1e400,"end":1}})", "number overflow"},
      {&rq, R"({"num_bits":1,"packed":true,"x":"\ud83d\ude00\n","x":{"k":1,"k":1e400}})", ""},
      {&rq, R"({"num_bits":1,"packed":true,"packed":true})", "duplicate field `packed`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = (*c.read)(c.text);
    if (c.reason.empty()) {
      // The streamed part runs only if the check fails, so error() is not called on a record that
      // was read.
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), TorvoErrorKind::kArrow);
    // Looks for the reason inside the message, which leaves the reader free to put other words
    // around it.
    EXPECT_NE(r.error().message().find(c.reason), std::string::npos) << r.error().message();
  }
}

// The bounds of a scalar quantizer are written in their shortest form, with an exponent only
// outside the plain range and then without "+" or leading zeros, in the current record and in the
// older two-file layout's record with its keys sorted; a record of the older form ("1e+16",
// "1e-07") reads as well.
TEST(SqMetadataTest, BoundsTakeTheirShortestTextAndBothFormsRead) {
  struct Case {
    double lo, hi;
    std::string start, end;  // the bounds as written
  };
  // The pairs sit on both sides of each switch: 1e15 is written out and 1e16 takes an exponent,
  // 0.00001 is written out and 0.000001 becomes 1e-6. Whole numbers in plain form keep ".0".
  // 4.9e-324 and 5e-324 name the same double, and the shorter one is written. 12345678901234567
  // has no exact double, so the text shows its neighbour ending in 568.
  const std::vector<Case> cases = {
      {-1.5, 2.0, "-1.5", "2.0"},
      {1e16, 1e-7, "1e16", "1e-7"},
      {1e15, 0.00001, "1000000000000000.0", "0.00001"},
      {1.5e16, 0.000001, "1.5e16", "1e-6"},
      {123456.789, -2.5e-300, "123456.789", "-2.5e-300"},
      {0.1, 1.7976931348623157e308, "0.1", "1.7976931348623157e308"},
      {-0.0, 4.9e-324, "-0.0", "5e-324"},
      {-3.0000001, 12345678901234567.0, "-3.0000001", "1.2345678901234568e16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start + " " + c.end);
    const ScalarQuantizer q{.dim = 4, .num_bits = 8, .lo = c.lo, .hi = c.hi};
    // The quantizer's lo and hi appear in the text as start and end.
    const std::string current = R"({"dim":4,"num_bits":8,"bounds":{"start":)" + c.start +
                                R"(,"end":)" + c.end + "}}";
    const std::string sorted = R"({"bounds":{"end":)" + c.end + R"(,"start":)" + c.start +
                               R"(},"dim":4,"num_bits":8})";
    EXPECT_EQ(sq_metadata_json(q), current);
    EXPECT_EQ(sq_metadata_sorted_json(q), sorted);
    for (const std::string& text : {current, sorted}) {
      auto back = read_sq_metadata_record(text).value();
      // Exact equality is intended: the shortest text still has to lead back to the very same
      // double. Since -0.0 == 0.0 holds, the sign of a zero is checked by the text comparison
      // above and not here.
      EXPECT_EQ(back.lo, c.lo);
      EXPECT_EQ(back.hi, c.hi);
      EXPECT_EQ(back.dim, 4u);
    }
  }
  // JSON allows both the plus sign and the leading zero in an exponent, so these are valid numbers
  // that the writer merely spells differently.
  auto older = read_sq_metadata_record(
                   R"({"dim":4,"num_bits":8,"bounds":{"start":1e+16,"end":1e-07}})")
                   .value();
  EXPECT_EQ(older.lo, 1e16);
  EXPECT_EQ(older.hi, 1e-7);
}

}  // namespace torvo::index
