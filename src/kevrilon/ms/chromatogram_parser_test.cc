/*
 * Feeds small hand-built regions to parse_chromatograms and checks the rows, or the first error,
 * that come back. Two helpers assemble the markup: one wraps a body in a chromatogram element, the
 * other makes a time and an intensity array for that body. Calls with two arguments take the
 * overload that reads a view, even when given a temporary string; the five-argument call is the
 * one that hands a region over. The tests share no state, so each can run alone and in any order.
 */
#include "kevrilon/ms/chromatogram_parser.h"

#include <gtest/gtest.h>

#include "kevrilon/ms/test_util.h"

namespace kevrilon::ms {
namespace {

using testing::array_xml;
using testing::base64;
using testing::cv;
using testing::pack;

// Both arguments are pasted in as they stand, so the caller quotes and escapes the attribute
// values; some tests rely on this to write duplicated attributes or broken bodies.
std::string chrom(const std::string& attrs, const std::string& body) {
  return "<chromatogram " + attrs + ">" + body + "</chromatogram>";
}

// The number type term must agree with the element type packed beside it: MS:1000523 (64-bit
// float) goes with the doubles and MS:1000521 (32-bit float) with the floats. Only the time array
// also carries MS:1000576, which lets a test look for that term in the kept parameters.
std::string arrays(const std::vector<double>& time, const std::vector<float>& inten) {
  return "<binaryDataArrayList>" +
         array_xml(cv("MS:1000595") + cv("MS:1000523") + cv("MS:1000576"), base64(pack(time))) +
         array_xml(cv("MS:1000515") + cv("MS:1000521"), base64(pack(inten))) +
         "</binaryDataArrayList>";
}

TEST(ChromatogramParserTest, RowsInDocumentOrder) {
  const std::string region =
      "\n  " + chrom("index=\"0\" id=\"TIC\"", cv("MS:1000235") + arrays({1.5, 2.5}, {10, 20})) +
      "\n  " +
      chrom("index=\"1\"", "<precursor><isolationWindow>" + cv("MS:1000827", "500.5") +
                               "</isolationWindow></precursor>" + arrays({0.1}, {5})) +
      "\n  <chromatogram\nid=\"skipped\"></chromatogram>\n";
  auto rows = parse_chromatograms(region, "0123456789abcdef");
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  // Three elements give two rows: the last one has an empty body and yields none. Its line break
  // after the tag name checks that a start tag is recognised without a space there.
  ASSERT_EQ(rows->size(), 2u);
  const ChromatogramRow& tic = (*rows)[0];
  EXPECT_EQ(tic.run_id, "0123456789abcdef");
  EXPECT_EQ(tic.chrom_id, "TIC");
  EXPECT_EQ(tic.chrom_type, "TIC");
  EXPECT_EQ(tic.time, (std::vector<float>{1.5f, 2.5f}));
  EXPECT_EQ(tic.intensity, (std::vector<float>{10, 20}));
  // The no-compression term inside an array is kept here, unlike in spectra.
  ASSERT_TRUE(tic.cv_params.has_value());
  // This matches one run of text, so it also depends on section, kind and accession being written
  // next to each other in that order by append_param_json.
  EXPECT_NE(tic.cv_params->find("\"section\":\"binaryDataArray\",\"kind\":\"cv\",\"accession\":"
                                "\"MS:1000576\""),
            std::string::npos);
  const ChromatogramRow& second = (*rows)[1];
  // A missing id becomes an empty string, while a missing type stays unset.
  EXPECT_EQ(second.chrom_id, "");
  EXPECT_EQ(second.chrom_type, std::nullopt);
  // The 500.5 given in the isolation window does not fill precursor_mz; the parameter survives in
  // cv_params under its section, as checked below.
  EXPECT_EQ(second.precursor_mz, std::nullopt);
  EXPECT_EQ(second.time, (std::vector<float>{0.1f}));  // 64-bit times rounded to float
  ASSERT_TRUE(second.cv_params.has_value());
  EXPECT_NE(second.cv_params->find("\"section\":\"isolationWindow\""), std::string::npos);
}

// A region handed over is parsed in place: chromatograms that touch, or end the region, come out
// as from a region left intact, and so does the first failure.
TEST(ChromatogramParserTest, ARegionHandedOverParsesAsOneLeftIntact) {
  const std::string tic = chrom("id=\"TIC\"", cv("MS:1000235") + arrays({1.5, 2.5}, {10, 20}));
  const std::string sic = chrom("id=\"a&amp;b\"", cv("MS:1000627") + arrays({0.5}, {3}));
  // The first two regions are well formed, one with touching elements and one with white space
  // between them. The third closes a chromatogram while its binaryDataArrayList is still open, and
  // the fourth never closes its last one, each after a good chromatogram.
  const std::string regions[] = {
      tic + sic + tic,
      "\n " + sic + "\n " + tic + "\n",
      tic + chrom("id=\"broken\"", "<binaryDataArrayList>") + sic,
      tic + "<chromatogram id=\"open\">",
  };
  for (const std::string& region : regions) {
    SCOPED_TRACE(region);
    auto intact = parse_chromatograms(std::string_view(region), "r");
    // The temporary copy is what gets consumed, so `region` keeps its text for the trace and the
    // other parse.
    auto in_place = parse_chromatograms(std::string(region), "r", nullptr, nullptr, 0);
    ASSERT_EQ(intact.has_value(), in_place.has_value());
    if (intact) {
      // Without this, two empty results would compare equal and hide a parser that finds nothing.
      EXPECT_FALSE(intact->empty());
      EXPECT_EQ(*in_place, *intact);
    } else {
      EXPECT_EQ(in_place.error().to_string(), intact.error().to_string());
    }
  }
}

TEST(ChromatogramParserTest, TimesInMinutesAreStoredInSeconds) {
  struct Case {
    std::string unit;
    std::vector<float> want;
  };
  // Each case stores 1.5 and 0.01 under another unit, scaled by seconds_per_unit: minutes give 1.5
  // * 60 = 90 and 0.01 * 60 = 0.6, milliseconds give 1.5 * 0.001 = 0.0015. A time without a unit
  // is taken as seconds.
  const Case cases[] = {
      {" unitAccession=\"UO:0000031\" unitName=\"minute\"", {90.0f, 0.6f}},
      {" unitAccession=\"UO:0000010\" unitName=\"second\"", {1.5f, 0.01f}},
      {"", {1.5f, 0.01f}},
      {" unitAccession=\"UO:0000028\"", {0.0015f, 0.00001f}},
  };
  for (const Case& c : cases) {
    // A time array alone, placed directly in the chromatogram without a binaryDataArrayList, is
    // enough for a row.
    const std::string region =
        chrom("id=\"t\"", testing::array_xml(cv("MS:1000595", "", c.unit) + cv("MS:1000523"),
                                             base64(pack(std::vector<double>{1.5, 0.01}))));
    auto rows = parse_chromatograms(region, "r");
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    EXPECT_EQ(rows->at(0).time, c.want) << c.unit;
  }
  // 32-bit times in minutes are scaled in double precision, then rounded once.
  auto rows = parse_chromatograms(
      chrom("id=\"t\"", testing::array_xml(cv("MS:1000595", "", " unitAccession=\"UO:0000031\"") +
                                               cv("MS:1000521"),
                                           base64(pack(std::vector<float>{0.1f})))),
      "r");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->at(0).time, std::vector<float>{static_cast<float>(double(0.1f) * 60.0)});
}

// A parameter closed by an end tag of its own reads as its empty-element form: the type, the
// arrays' kind and number type, and the parameters kept.
TEST(ChromatogramParserTest, ParametersWithEndTagsReadAsEmptyElements) {
  // Swaps the final "/>" for "></name>", taking the name from after '<' up to the first space: in
  // "<userParam name=..." the space is at index 10, so 9 characters are copied. The parameter must
  // therefore end in "/>" and have a space after its name.
  const auto closed = [](std::string param) {
    return param.replace(param.size() - 2, 2, "></" + param.substr(1, param.find(' ') - 1) + ">");
  };
  const std::string user = "<userParam name=\"note\" value=\"v\"/>";
  // Takes the form as a function so that the two documents differ in nothing but how their
  // parameters are closed.
  const auto region = [&](const auto& form) {
    return chrom("id=\"c\"",
                 form(cv("MS:1000628")) + form(user) + "<binaryDataArrayList>" +
                     array_xml(form(cv("MS:1000595")) + form(cv("MS:1000523")),
                               base64(pack(std::vector<double>{1.5, 2.5}))) +
                     array_xml(form(cv("MS:1000515")) + form(cv("MS:1000521")),
                               base64(pack(std::vector<float>{10, 20}))) +
                     "</binaryDataArrayList>");
  };
  auto empty = parse_chromatograms(region([](const std::string& p) { return p; }), "r");
  auto with_end_tags = parse_chromatograms(region(closed), "r");
  ASSERT_TRUE(empty.has_value()) << empty.error().to_string();
  ASSERT_TRUE(with_end_tags.has_value()) << with_end_tags.error().to_string();
  ASSERT_EQ(with_end_tags->size(), 1u);
  const ChromatogramRow& row = with_end_tags->at(0);
  EXPECT_EQ(row.chrom_type, "BPC");
  EXPECT_EQ(row.time, (std::vector<float>{1.5f, 2.5f}));
  EXPECT_EQ(row.intensity, (std::vector<float>{10, 20}));
  ASSERT_TRUE(row.cv_params.has_value());
  EXPECT_NE(row.cv_params->find("\"name\":\"note\""), std::string::npos) << *row.cv_params;
  // Equality alone would also hold if both forms lost the same data, which is why the fields are
  // checked against known values first.
  EXPECT_EQ(*with_end_tags, *empty);
}

// A region with only white space and a comment succeeds with no rows; it is not an error.
TEST(ChromatogramParserTest, EmptyRegion) {
  auto rows = parse_chromatograms("\n  <!-- nothing -->\n", "r");
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());
}

TEST(ChromatogramParserTest, ErrorsDiscardEveryRow) {
  const std::string good = chrom("id=\"a\"", arrays({1}, {1}));
  struct Case {
    std::string region;
    std::string error;
  };
  // All but the last case put good chromatograms before the fault, so rows already parsed must be
  // dropped too. The stray \xFF lies between elements, which shows that bytes outside any
  // chromatogram are checked as well. The unsupported codec is refused even though its array text
  // is empty.
  const Case cases[] = {
      {good + good + "<chromatogram id=\"c\">", "malformed mzML: no </chromatogram>"},
      {good + "\xFF" + good, "malformed mzML: invalid utf-8 sequence of 1 bytes from index "},
      {good + chrom("id=\"b\"", array_xml(cv("MS:1000595"), "QQ")),
       "base64 error: Invalid padding"},
      {good + chrom("id=\"b\"", array_xml(cv("MS:1000595") + cv("MS:1002746"), "")),
       "unsupported: compression codec MS:1002746 not yet supported"},
      {chrom("id=\"b\" id=\"c\"", ""), "xml error: duplicated attribute id in <chromatogram>"},
  };
  for (const Case& c : cases) {
    auto rows = parse_chromatograms(c.region, "r");
    ASSERT_FALSE(rows.has_value()) << c.error;
    // Only the start is compared, which leaves open the byte index that ends the utf-8 message.
    EXPECT_TRUE(rows.error().to_string().starts_with(c.error)) << rows.error().to_string();
  }
}

// Two times and three intensities are neither trimmed, padded nor refused, so code that reads a
// row cannot assume equal lengths.
TEST(ChromatogramParserTest, ArraysOfDifferentLengthsAreKept) {
  const std::string region = chrom("index=\"0\" id=\"TIC\"", arrays({1, 2}, {10, 20, 30}));
  auto rows = parse_chromatograms(region, "0123456789abcdef");
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].time, (std::vector<float>{1, 2}));
  EXPECT_EQ((*rows)[0].intensity, (std::vector<float>{10, 20, 30}));
}

TEST(ChromatogramParserTest, ZlibArrayBoundedByDefaultLength) {
  const std::string z = testing::zlib(pack(std::vector<float>(100000, 2.0f)));
  // The array has no arrayLength of its own, so the chromatogram's defaultArrayLength is the
  // length that bounds it.
  const std::string body = "<binaryDataArrayList><binaryDataArray>" + cv("MS:1000515") +
                           cv("MS:1000521") + cv("MS:1000574") + "<binary>" + base64(z) +
                           "</binary></binaryDataArray></binaryDataArrayList>";
  auto ok = parse_chromatograms(chrom("id=\"a\" defaultArrayLength=\"100000\"", body), "r");
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ((*ok)[0].intensity.size(), 100000u);
  // The same 100000 floats inflate to 400000 bytes, far past the 65616 allowed when only 10 values
  // are declared.
  auto bad = parse_chromatograms(chrom("id=\"a\" defaultArrayLength=\"10\"", body), "r");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(),
            "malformed mzML: zlib array inflates past 65616 bytes, more than "
            "its declared length allows");
}

}  // namespace
}  // namespace kevrilon::ms
