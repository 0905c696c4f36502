/*
 * Checks how one <spectrum> fragment becomes a SpectrumRow or an error, using fragments assembled
 * from small XML helpers. Most of the small cases go through parse_spectrum, which works on its
 * own copy, and compare single fields or the start of an error message. The two long tests near
 * the end compare two routes through the parser: arrays decoded on a pool against arrays decoded
 * at their end tags, and long <binary> texts left out of the XML parse against a parse of the
 * whole. Both routes must give the same row or the same error text.
 */
#include "kevrilon/ms/spectrum_parser.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>

#include "platform/runtime/thread_pool.h"

#include "kevrilon/ms/test_util.h"

namespace kevrilon::ms {
namespace {

using testing::array_xml;
using testing::base64;
using testing::cv;
using testing::pack;

// A failed parse is recorded without ending the test, and the default row returned lets the
// caller's checks run on. The streamed error() is evaluated just when the expectation fails, which
// is when there is an error to read.
SpectrumRow parse_ok(const std::string& fragment) {
  auto r = parse_spectrum(fragment, "0123456789abcdef");
  EXPECT_TRUE(r.has_value()) << r.error().to_string() << "\n" << fragment;
  return r.has_value() ? *r : SpectrumRow{};
}

// An unexpected success is recorded and gives an empty string, which then also fails the caller's
// comparison with the wanted message.
std::string parse_error(const std::string& fragment) {
  auto r = parse_spectrum(fragment, "0123456789abcdef");
  EXPECT_FALSE(r.has_value()) << fragment;
  return r.has_value() ? "" : r.error().to_string();
}

std::string frag(const std::string& attrs, const std::string& body) {
  return "<spectrum " + attrs + ">" + body + "</spectrum>";
}

TEST(SpectrumParserTest, IndexAndId) {
  struct Case {
    std::string attrs;
    uint32_t scan_num;
  };
  // The scan number is the index plus one. 4294967295 stays as it is because adding one would wrap
  // to 0, and 4294967296 does not fit 32 bits, so it falls back to 1 like other unreadable text.
  // Without an index attribute the field keeps its default of 0.
  const Case cases[] = {
      {"index=\"41\"", 42},
      {"index=\"0\"", 1},
      {"index=\"+7\"", 8},
      {"index=\"4294967295\"", 4294967295u},
      {"index=\"4294967296\"", 1},
      {"index=\"4a\"", 1},
      {"index=\"-1\"", 1},
      {"index=\"\"", 1},
      {"id=\"scan=17\"", 0},
      // Leading zeros add no value, however many.
      {"index=\"" + std::string(30, '0') + "41\"", 42},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_ok(frag(c.attrs, "")).scan_num, c.scan_num) << c.attrs;
  }
  EXPECT_EQ(parse_ok(frag("id=\"scan=17\"", "")).native_id, "scan=17");
  // The id is stored with its entity references resolved.
  EXPECT_EQ(parse_ok(frag("id=\"a&amp;b\"", "")).native_id, "a&b");
}

TEST(SpectrumParserTest, EmptyFragmentGivesDefaults) {
  SpectrumRow row = parse_ok(frag("index=\"0\"", ""));
  // Beyond the defaults, just the run id and the scan number (index 0 plus one) are set. The
  // precursor stays absent because no parameter stood in one of its sections.
  SpectrumRow want;
  want.run_id = "0123456789abcdef";
  want.scan_num = 1;
  EXPECT_EQ(row, want);
}

TEST(SpectrumParserTest, RecognisedParameters) {
  // Places each recognised accession in the section where apply looks for it. The same accession
  // elsewhere would be kept as JSON instead, which the last check of this test would reveal.
  const std::string body =
      cv("MS:1000511", "2") + cv("MS:1000285", "1.5e3") + cv("MS:1000504", "445.3") +
      cv("MS:1000505", "12") + cv("MS:1000129") + cv("MS:1000127") +
      "<scanList count=\"1\"><scan>" +
      cv("MS:1000016", "1.5", " unitAccession=\"UO:0000031\" unitName=\"minute\"") +
      cv("MS:1002476", "0.8") + "<scanWindowList><scanWindow>" + cv("MS:1000501", "100") +
      cv("MS:1000500", "2000") +
      "</scanWindow></scanWindowList></scan></scanList>"
      "<precursorList><precursor><isolationWindow>" +
      cv("MS:1000827", "445.3") + cv("MS:1000828", "0.5") + cv("MS:1000829", "0.75") +
      "</isolationWindow><selectedIonList><selectedIon>" + cv("MS:1000744", "445.34") +
      cv("MS:1000041", "+2") + cv("MS:1000042", "1e5") +
      "</selectedIon></selectedIonList><activation>" + cv("MS:1000422") + cv("MS:1000045", "35") +
      "</activation></precursor></precursorList>";
  SpectrumRow row = parse_ok(frag("index=\"3\" id=\"s\"", body));
  EXPECT_EQ(row.ms_level, 2);
  EXPECT_EQ(row.tic, 1500.0);
  EXPECT_EQ(row.base_peak_mz, 445.3);
  EXPECT_EQ(row.base_peak_intensity, 12.0);
  EXPECT_EQ(row.polarity, -1);
  EXPECT_EQ(row.centroided, true);
  // The start time carries a minute unit: 1.5 * 60 = 90 seconds.
  EXPECT_EQ(row.rt, 90.0);
  EXPECT_EQ(row.inv_mobility, 0.8);
  EXPECT_EQ(row.scan_window_lower, 100.0);
  EXPECT_EQ(row.scan_window_upper, 2000.0);
  // The order is selected ion m/z, charge and intensity, then the isolation window's target, lower
  // and upper values. The ion's 445.34 and the target's 445.3 differ so that a mix-up would show.
  PrecursorInfo p{445.34, 2, 1e5, 445.3, 0.5, 0.75};
  EXPECT_EQ(row.precursor, p);
  EXPECT_EQ(row.activation, "HCD");
  EXPECT_EQ(row.collision_energy, 35.0f);
  EXPECT_EQ(row.cv_params, std::nullopt);  // everything was used
}

// Markup that is not an element reads as nothing: a parameter inside a comment or a CDATA
// section, behind a processing instruction, or under a namespace prefix is no parameter.
TEST(SpectrumParserTest, ParametersOnlyFromElementsOfTheirExactName) {
  const std::string level = cv("MS:1000511", "2");
  // The second member is the expected MS level; 0 is the row's default and means that the
  // parameter was not read.
  const std::pair<std::string, int> cases[] = {
      {level, 2},
      {"<!-- " + level + " -->", 0},
      {"<![CDATA[" + level + "]]>", 0},
      {"<?keep " + level + "?>", 0},
      {"<ms:cvParam cvRef=\"MS\" accession=\"MS:1000511\" value=\"2\"/>", 0},
      {"<CVPARAM cvRef=\"MS\" accession=\"MS:1000511\" value=\"2\"/>", 0},
      {"<!-- x -->" + level + "<?pi?>", 2},
  };
  for (const auto& [body, ms_level] : cases) {
    EXPECT_EQ(parse_ok(frag("index=\"0\"", body)).ms_level, ms_level) << body;
  }
}
TEST(SpectrumParserTest, RetentionTimeUnits) {
  struct Case {
    std::string extra;
    std::optional<double> rt;
  };
  // The value is 1.5 throughout, so each expectation is 1.5 times the unit's length in seconds: 60
  // for minutes, 0.001 for milliseconds, 3600 for hours. A missing unit counts as seconds, and a
  // unit name without an accession is enough.
  const Case cases[] = {
      {" unitAccession=\"UO:0000031\"", 90.0},
      {" unitAccession=\"MS:1000038\"", 90.0},
      {" unitAccession=\"UO:0000010\"", 1.5},
      {"", 1.5},
      {" unitName=\"minute\"", 90.0},
      {" unitAccession=\"UO:0000028\"", 0.0015},
      {" unitAccession=\"UO:0000032\"", 5400.0},
  };
  for (const Case& c : cases) {
    SpectrumRow row =
        parse_ok(frag("index=\"0\"", "<scan>" + cv("MS:1000016", "1.5", c.extra) + "</scan>"));
    EXPECT_EQ(row.rt, c.rt) << c.extra;
  }
}

TEST(SpectrumParserTest, SetOrClearAndUnchanged) {
  // A scan start time that is not a number leaves rt as the earlier one set it.
  SpectrumRow row =
      parse_ok(frag("index=\"0\"", "<scan>" + cv("MS:1000016", "7") + cv("MS:1000016", "seven") +
                                       "</scan>" + cv("MS:1000285", "5") + cv("MS:1000285", "n/a") +
                                       cv("MS:1000511", "3") + cv("MS:1000511", "x")));
  EXPECT_EQ(row.rt, 7.0);
  // The total ion current is assigned whatever number_of returns, so the unreadable second value
  // clears the 5 set before it.
  EXPECT_EQ(row.tic, std::nullopt);
  // The MS level is written just when the text parses, so "x" leaves the earlier 3 in place.
  EXPECT_EQ(row.ms_level, 3);
  // Charge states: in range, signed, or cleared.
  for (auto [value, want] : std::vector<std::pair<std::string, std::optional<int8_t>>>{
           {"+2", 2},
           {"-3", -3},
           {"200", std::nullopt},
           {"", std::nullopt},
           {"-" + std::string(25, '0') + "3", -3}}) {
    // The charge is a signed 8-bit value, so "200" is out of range and clears it, while 25 leading
    // zeros before the 3 do no harm. The precursor exists in each case because a parameter stood
    // in selectedIon, whether or not its value could be read.
    SpectrumRow r = parse_ok(frag("index=\"0\"", "<selectedIon>" + cv("MS:1000744", "1") +
                                                     cv("MS:1000041", value) + "</selectedIon>"));
    ASSERT_TRUE(r.precursor.has_value());
    EXPECT_EQ(r.precursor->precursor_charge, want) << value;
  }
  // Numbers: strict grammar, words in any case.
  for (auto [value, ok] : std::vector<std::pair<std::string, bool>>{{"1.", true},
                                                                    {".5", true},
                                                                    {"-1e-3", true},
                                                                    {"INF", true},
                                                                    {"NaN", true},
                                                                    {" 1", false},
                                                                    {"1 ", false},
                                                                    {"1e", false},
                                                                    {".", false},
                                                                    {"0x10", false}}) {
    // The total ion current serves as the probe for the number grammar: it is present exactly when
    // the text parsed. Surrounding blanks, a bare exponent sign, a lone point and hexadecimal
    // digits are refused, and infinities and NaN are accepted.
    SpectrumRow r = parse_ok(frag("index=\"0\"", cv("MS:1000285", value)));
    EXPECT_EQ(r.tic.has_value(), ok) << value;
  }
}

TEST(SpectrumParserTest, KeptParametersAndTheirJson) {
  // Mixes four reasons for keeping a parameter: an accession that its section does not use, a
  // userParam without an accession, the MS level accession standing in a scan, and a lower-case
  // accession, which does not match because the comparison is exact. The note's value holds an
  // entity, a raw tab and a control character to exercise the JSON escaping.
  const std::string body =
      "<cvParam cvRef=\"MS\" accession=\"MS:1000580\"/>"
      "<userParam name=\"note\" value=\"a&quot;b\tc&#1;/\xC3\xA9\"/>"
      "<scanList><scan>" +
      cv("MS:1000511", "2") +
      "</scan></scanList>"
      "<cvParam cvRef=\"MS\" accession=\"ms:1000511\" value=\"1\"/>";
  SpectrumRow row = parse_ok(frag("index=\"0\"", body));
  EXPECT_EQ(row.ms_level, 0);  // neither the scan's nor the lower-case one counts
  ASSERT_TRUE(row.cv_params.has_value());
  // The entries follow document order and have a fixed set of keys. An absent attribute is written
  // as null, not left out. The section is the name of the parent element, so the third entry says
  // scan while the others say spectrum.
  EXPECT_EQ(*row.cv_params,
            "[{\"section\":\"spectrum\",\"kind\":\"cv\",\"accession\":\"MS:1000580\",\"name\":null,"
            "\"value\":null,\"unit_accession\":null,\"unit_name\":null,\"unit_cv_ref\":null,"
            "\"cv_ref\":\"MS\"},"
            "{\"section\":\"spectrum\",\"kind\":\"user\",\"accession\":null,\"name\":\"note\","
            "\"value\":\"a\\\"b\\tc\\u0001/\xC3\xA9\",\"unit_accession\":null,\"unit_name\":null,"
            "\"unit_cv_ref\":null,\"cv_ref\":null},"
            "{\"section\":\"scan\",\"kind\":\"cv\",\"accession\":\"MS:1000511\",\"name\":\"x\","
            "\"value\":\"2\",\"unit_accession\":null,\"unit_name\":null,\"unit_cv_ref\":null,"
            "\"cv_ref\":\"MS\"},"
            "{\"section\":\"spectrum\",\"kind\":\"cv\",\"accession\":\"ms:1000511\",\"name\":null,"
            "\"value\":\"1\",\"unit_accession\":null,\"unit_name\":null,\"unit_cv_ref\":null,"
            "\"cv_ref\":\"MS\"}]");
  // A parameter standing at the top of nothing gets an empty section; parameters inside an array
  // are never kept.
  SpectrumRow arrays =
      parse_ok(frag("index=\"0\"", array_xml(cv("MS:1000514") + cv("MS:1000576") + cv("MS:1000523"),
                                             base64(pack(std::vector<double>{1.0})))));
  // on_param returns before keep for this section, so a parameter that the array code does not
  // recognise leaves no trace in the row.
  EXPECT_EQ(arrays.cv_params, std::nullopt);
  EXPECT_EQ(arrays.mz, std::vector<double>{1.0});
}

TEST(SpectrumParserTest, PrecursorGroupAndActivation) {
  SpectrumRow none = parse_ok(frag("index=\"0\"", "<precursorList><precursor>" + cv("MS:1000000") +
                                                      "</precursor></precursorList>"));
  // A parameter directly under <precursor> does not count as precursor data; just isolationWindow,
  // selectedIon and activation do. It is kept as JSON instead.
  EXPECT_EQ(none.precursor, std::nullopt);
  ASSERT_TRUE(none.cv_params.has_value());
  EXPECT_NE(none.cv_params->find("\"section\":\"precursor\""), std::string::npos);
  SpectrumRow unknown =
      parse_ok(frag("index=\"0\"", "<activation>" + cv("MS:1000999") + "</activation>"));
  // The section marks the precursor as seen before the accession is looked at, so an unknown
  // activation yields a precursor with empty fields and is kept as JSON too.
  EXPECT_EQ(unknown.precursor, PrecursorInfo{});
  EXPECT_NE(unknown.cv_params->find("\"section\":\"activation\""), std::string::npos);
  // Two selected ions: the last value of each accession wins.
  SpectrumRow two =
      parse_ok(frag("index=\"0\"", "<selectedIon>" + cv("MS:1000744", "100") +
                                       cv("MS:1000041", "2") + "</selectedIon><selectedIon>" +
                                       cv("MS:1000744", "200") + "</selectedIon>"));
  EXPECT_EQ(two.precursor->precursor_mz, 200.0);
  // Nothing is reset between two ions. The second names no charge, so the 2 from the first stays
  // beside the second's m/z of 200.
  EXPECT_EQ(two.precursor->precursor_charge, 2);
}

TEST(SpectrumParserTest, Arrays) {
  const std::vector<double> mz{100.5, 200.25, 300.125};
  const std::vector<double> inten64{1.0, 2.0, 3.0};
  const std::string z_mz = base64(testing::zlib(pack(mz)));
  // The white space around the m/z text must not reach the base64 decoder. The third array is of
  // neither stored kind, so its text is not decoded and cannot fail, although it is not base64.
  const std::string body =
      "<binaryDataArrayList>" +
      array_xml(cv("MS:1000514") + cv("MS:1000523") + cv("MS:1000574"), "\n  " + z_mz + "\n  ") +
      array_xml(cv("MS:1000515") + cv("MS:1000523"), base64(pack(inten64))) +
      array_xml(cv("MS:1000786") + cv("MS:1000521"), "!!ignored!!") + "</binaryDataArrayList>";
  SpectrumRow row = parse_ok(frag("index=\"0\"", body));
  EXPECT_EQ(row.mz, mz);
  // Intensities are stored as 32-bit floats whatever their width in the file; the precision field
  // below still records the 64 bits they came with.
  EXPECT_EQ(row.intensity, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(row.mz_precision, 64);
  EXPECT_EQ(row.intensity_precision, 64);
  // A second array of the same kind replaces the first.
  SpectrumRow twice = parse_ok(
      frag("index=\"0\"", array_xml(cv("MS:1000514"), base64(pack(std::vector<double>{1}))) +
                              array_xml(cv("MS:1000514"), base64(pack(std::vector<double>{2})))));
  // Neither array names a number type, and both are read as 64-bit floats.
  EXPECT_EQ(twice.mz, std::vector<double>{2});
  // Text pieces split by a comment are joined without their white space.
  const std::string text = base64(pack(std::vector<double>{5, 6}));
  // Each piece loses the blank next to the comment. White space inside a single piece is not
  // forgiven, as the Errors test shows with a line break.
  SpectrumRow split = parse_ok(
      frag("index=\"0\"", "<binaryDataArray>" + cv("MS:1000514") + "<binary>" + text.substr(0, 8) +
                              " <!-- c --> " + text.substr(8) + "</binary></binaryDataArray>"));
  EXPECT_EQ(split.mz, (std::vector<double>{5, 6}));
}

TEST(SpectrumParserTest, Errors) {
  struct Case {
    std::string fragment;
    std::string error;
  };
  // Two 64-bit values, 16 bytes, as plain base64. The cases spoil it through the codec named,
  // through a line break inside it, or by declaring it compressed when it is not.
  const std::string mz = base64(pack(std::vector<double>{1, 2}));
  // The wanted texts are the starts of messages. Lengths are made wrong by 12 bytes read as 8-byte
  // values and by 6 bytes read as 4-byte values. The mismatch offset of 28 is the 20 characters of
  // the spectrum tag, 6 of <scan> and 2 of "</", which leads to the name in the end tag.
  const Case cases[] = {
      {frag("index=\"0\"", array_xml(cv("MS:1000514") + cv("MS:1002312"), mz)),
       "unsupported: compression codec MS:1002312 not yet supported"},
      {frag("index=\"0\"", array_xml(cv("MS:1000514"), mz.substr(0, 4) + "\n" + mz.substr(4))),
       "base64 error: Invalid symbol 10, offset 4."},
      {frag("index=\"0\"", array_xml(cv("MS:1000514") + cv("MS:1000574"), mz)),
       "io error: corrupt deflate stream"},
      {frag("index=\"0\"", array_xml(cv("MS:1000514"), base64(std::string(12, 'x')))),
       "malformed mzML: f64 array length not multiple of 8"},
      {frag("index=\"0\"", array_xml(cv("MS:1000515") + cv("MS:1000521"), base64("abcdef"))),
       "malformed mzML: f32 array length not multiple of 4"},
      {frag("index=\"0\"", "<scan></scanList>"),
       "xml error: Start-end tags mismatch at offset 28 of the spectrum"},
      {frag("index=\"0\" index=\"1\"", ""), "xml error: duplicated attribute index in <spectrum>"},
      {frag("index=\"0\"", "<cvParam accession=\"a\" accession=\"b\"/>"),
       "xml error: duplicated attribute accession in <cvParam>"},
      {frag("index=\"0\"", "<cvParam accession=\"&bogus;\"/>"),
       "xml error: unknown entity reference &bogus; at offset 0"},
      {frag("id=\"&#xZZ;\"", ""), "xml error: invalid character"},
      {frag("index=\"0\"",
            "<binaryDataArray>" + cv("MS:1000514") + "<binary>&bad;</binary></binaryDataArray>"),
       "xml error: text of <binary>: unknown entity reference &bad; at offset 0"},
      {"<spectrum index=\"0\"><spectrum index=\"1\"></spectrum>",
       "malformed mzML: <spectrum> without its </spectrum>"},
  };
  for (const Case& c : cases) {
    // Should a fragment parse after all, this is empty and the prefix check below fails with it.
    const std::string error = parse_error(c.fragment);
    EXPECT_TRUE(error.starts_with(c.error)) << error << "\nwanted: " << c.error;
  }
}

TEST(SpectrumParserTest, ParamWithEndTagCountsLikeAnEmptyElement) {
  SpectrumRow row = parse_ok(
      frag("index=\"0\"", "<cvParam cvRef=\"MS\" accession=\"MS:1000511\" value=\"2\"></cvParam>"));
  EXPECT_EQ(row.ms_level, 2);
}

// The arrays of a spectrum are stored as they are, even when their lengths differ.
TEST(SpectrumParserTest, ArraysOfDifferentLengthsAreKept) {
  // The arrays are neither cut nor padded to a common length, and an empty one does not discard
  // the other.
  SpectrumRow row = parse_ok(testing::spectrum_xml(0, {1, 2, 3}, {7}));
  EXPECT_EQ(row.mz, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(row.intensity, (std::vector<float>{7}));
  row = parse_ok(testing::spectrum_xml(0, {}, {7, 8}));
  EXPECT_TRUE(row.mz.empty());
  EXPECT_EQ(row.intensity, (std::vector<float>{7, 8}));
}

// One zlib-compressed m/z array of `values` equal 64-bit numbers. `array_attrs` goes straight
// after the tag name, so a non-empty one must begin with a space.
std::string zlib_mz(size_t values, const std::string& array_attrs) {
  const std::string z = testing::zlib(pack(std::vector<double>(values, 1.5)));
  return "<binaryDataArray" + array_attrs + ">" + cv("MS:1000514") + cv("MS:1000523") +
         cv("MS:1000574") + "<binary>" + base64(z) + "</binary></binaryDataArray>";
}

// A small zlib stream may inflate to far more than the document declares: past twice the
// declared length (plus slack) the array is malformed instead of filling memory.
TEST(SpectrumParserTest, ZlibArrayBoundedByDeclaredLength) {
  // 64 MiB of zeros compresses to about 64 KiB.
  const std::string bomb = testing::zlib(std::string(size_t{64} << 20, '\0'));
  // No arrayLength here, so the limit comes from the spectrum's defaultArrayLength.
  const std::string bomb_array = "<binaryDataArray>" + cv("MS:1000514") + cv("MS:1000523") +
                                 cv("MS:1000574") + "<binary>" + base64(bomb) +
                                 "</binary></binaryDataArray>";
  // The ceiling is twice the declared bytes plus 64 KiB: 2 * 4 * 8 + 65536 = 65600.
  EXPECT_EQ(parse_error(frag("index=\"0\" defaultArrayLength=\"4\"", bomb_array)),
            "malformed mzML: zlib array inflates past 65600 bytes, more than its declared length "
            "allows");
  struct Case {
    std::string spectrum_attrs;
    std::string array_attrs;
    size_t values;
    bool ok;
  };
  // For 10000 declared values the ceiling is 2 * 80000 + 65536 = 225536 bytes, which is exactly
  // 20000 + 8192 values of 8 bytes; one value more fails. In the last two cases 50000 values need
  // 400000 bytes, while a declared length of 1 allows 16 + 65536 = 65552.
  const Case cases[] = {
      {"defaultArrayLength=\"10000\"", "", 10000, true},
      // Shorter than declared is fine; twice the declared bytes plus 64 KiB is the ceiling.
      {"defaultArrayLength=\"10000\"", "", 20000 + 8192, true},
      {"defaultArrayLength=\"10000\"", "", 20000 + 8193, false},
      // The array's own length wins over the spectrum's default, both ways.
      {"defaultArrayLength=\"1\"", " arrayLength=\"50000\"", 50000, true},
      {"defaultArrayLength=\"50000\"", " arrayLength=\"1\"", 50000, false},
  };
  for (const Case& c : cases) {
    const std::string f = frag("index=\"0\" " + c.spectrum_attrs, zlib_mz(c.values, c.array_attrs));
    auto r = parse_spectrum(f, "0123456789abcdef");
    // Ends the test on a mismatch, because the branches below read the row or the error according
    // to c.ok.
    ASSERT_EQ(r.has_value(), c.ok) << c.spectrum_attrs << c.array_attrs << " " << c.values;
    if (c.ok) {
      EXPECT_EQ(r->mz.size(), c.values);
    } else {
      EXPECT_NE(r.error().to_string().find("more than its declared length allows"),
                std::string::npos);
    }
  }
}

// A fragment large enough that its arrays are decoded together on a pool gives what decoding
// them one by one at their end tags gives: the same row, or the same first failure in document
// order, whatever fails after it (another bad array, a parameter that cannot be read).
TEST(SpectrumParserTest, ArraysDecodedTogetherOnAPoolGiveWhatOneByOneGives) {
  // A fixed seed gives the same data on each run. Random values compress poorly, which keeps the
  // zlib text long enough to reach the size at which arrays are deferred.
  std::mt19937_64 rng(38);
  std::uniform_real_distribution<double> value(100, 2000);
  std::vector<double> mz(40000);
  for (double& v : mz) v = value(rng);
  std::vector<float> intensity(mz.size());
  for (float& v : intensity) v = static_cast<float>(value(rng));
  const std::string z = cv("MS:1000574");
  const std::string big_mz =
      array_xml(cv("MS:1000514") + cv("MS:1000523") + z, base64(testing::zlib(pack(mz))));
  const std::string big_intensity =
      array_xml(cv("MS:1000515") + cv("MS:1000521"), base64(pack(intensity)));
  std::string cut = testing::zlib(pack(intensity));
  // Half of the stream is still valid base64, so the failure arises in inflating and not in
  // decoding the text.
  cut.resize(cut.size() / 2);
  const std::string cut_zlib = array_xml(cv("MS:1000515") + cv("MS:1000521") + z, base64(cut));
  std::string spoiled = base64(pack(mz));
  // '*' is character 42, the symbol named in the expected message.
  spoiled[spoiled.size() / 2] = '*';
  const std::string bad_symbol = array_xml(cv("MS:1000514") + cv("MS:1000523"), spoiled);
  // A single 32-bit value declared as 64-bit: 4 bytes cannot be divided into 8-byte numbers.
  const std::string odd_width =
      array_xml(cv("MS:1000515") + cv("MS:1000523"), base64(pack(std::vector<float>{1.5f})));
  // The text is valid base64, so the codec is the sole reason to fail. The parser queues such an
  // array even though decoding will refuse it, so that its error keeps its place in the order.
  const std::string refused = array_xml(cv("MS:1000515") + cv("MS:1002312"), "AAAA");
  // An array of neither stored kind is not queued, so its unreadable text must cause no error on
  // either route.
  const std::string not_kept = array_xml(cv("MS:1002816") + cv("MS:1000523"), "!!not base64!!");
  const std::string small_mz =
      array_xml(cv("MS:1000514") + cv("MS:1000523"), base64(pack(std::vector<double>{7, 8})));
  // This reference fails in the walk itself, not in decoding. On the pool route the walk stops
  // here with the earlier arrays still waiting, and they must be decoded first so that their
  // failure is the one reported.
  const std::string unknown_group = "<referenceableParamGroupRef ref=\"nowhere\"/>";
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // start of the error, empty when the fragment parses
  };
  // The failing cases put two defects in one fragment where the order matters, and expect the one
  // that comes first in the document even if another array finishes decoding sooner.
  const Case cases[] = {
      {"two good arrays", big_mz + big_intensity, ""},
      {"the last m/z array wins, an array not kept is not decoded",
       big_mz + not_kept + big_intensity + small_mz, ""},
      {"a cut stream late, a bad symbol after it", big_mz + cut_zlib + bad_symbol,
       "io error: corrupt deflate stream"},
      {"a bad symbol, a cut stream after it", big_intensity + bad_symbol + cut_zlib,
       "base64 error: Invalid symbol 42, offset"},
      {"a refused codec before a cut stream", big_mz + refused + cut_zlib,
       "unsupported: compression codec MS:1002312"},
      {"an odd width last", big_mz + big_intensity + odd_width,
       "malformed mzML: f64 array length not multiple of 8"},
      {"a bad array before a reference to no group", big_mz + cut_zlib + unknown_group,
       "io error: corrupt deflate stream"},
      {"good arrays before a reference to no group", big_mz + big_intensity + unknown_group,
       "malformed mzML: referenceableParamGroupRef names no"},
  };
  const auto pool = runtime::ThreadPool::make_fixed("arrays-test", 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fragment = frag("index=\"0\"", c.body);
    // Below this size the pool parser would also decode at the end tags, and the comparison would
    // prove nothing.
    ASSERT_GE(fragment.size(), SpectrumParser::kParallelFragmentBytes);
    SpectrumParser one_by_one;
    SpectrumParser together;
    together.decode_large_arrays_on(pool.get());
    // parse_in_place overwrites its input, so each parser needs a copy of its own.
    std::string a = fragment;
    std::string b = fragment;
    auto want = one_by_one.parse_in_place(a.data(), a.size(), "0123456789abcdef");
    auto got = together.parse_in_place(b.data(), b.size(), "0123456789abcdef");
    if (c.error.empty()) {
      ASSERT_TRUE(want.has_value()) << want.error().to_string();
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_TRUE(*got == *want);
      // Two rows that were both empty would also compare equal, so the contents are checked as
      // well.
      EXPECT_FALSE(got->mz.empty());
      EXPECT_EQ(got->intensity.size(), intensity.size());
      continue;
    }
    ASSERT_FALSE(want.has_value());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(want.error().to_string().substr(0, c.error.size()), c.error);
    // The first check ties the one-by-one error to the expected text; this one compares the full
    // messages, offsets included.
    EXPECT_EQ(got.error().to_string(), want.error().to_string());
  }
  // The parser is reused: a good fragment after the failing ones still reads whole.
  SpectrumParser together;
  together.decode_large_arrays_on(pool.get());
  // The failing fragment must come first: arrays or scratch data left over from it would then show
  // up in the row of the good one.
  for (const std::string& body : {big_mz + cut_zlib, big_mz + big_intensity}) {
    std::string f = frag("index=\"0\"", body);
    auto r = together.parse_in_place(f.data(), f.size(), "0123456789abcdef");
    if (body.find(cut_zlib) != std::string::npos) {
      EXPECT_FALSE(r.has_value());
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(r->mz, mz);
    }
  }
}


// A <binary> text long enough to be left out of what the XML parser reads gives what the whole
// parse gives: each case is parsed once short of the size where texts are left out and once
// padded past it with blanks at its end, every encoding and every way of failing alike.
TEST(SpectrumParserTest, LongArrayTextsLeftOutOfTheXmlParseGiveTheSameRowOrError) {
  std::mt19937_64 rng(15);
  std::uniform_real_distribution<double> value(100, 2000);
  // The counts are a compromise: each text is long by itself, yet two arrays stay under 64 KiB
  // together. For example, 4400 floats are 17600 bytes, or 23468 base64 characters.
  std::vector<double> f64(2400);
  for (double& v : f64) v = value(rng);
  std::vector<float> f32(4400);
  for (float& v : f32) v = static_cast<float>(value(rng));
  std::vector<int32_t> i32(4400);
  for (int32_t& v : i32) v = static_cast<int32_t>(rng());
  std::vector<int64_t> i64(2400);
  // The shift leaves 44 bits, so the values are not negative, and their zero high bytes let the
  // stream shrink.
  for (int64_t& v : i64) v = static_cast<int64_t>(rng() >> 20);
  const std::string z = cv("MS:1000574");
  const std::string mz_f64 = cv("MS:1000514") + cv("MS:1000523");
  const std::string in_f32 = cv("MS:1000515") + cv("MS:1000521");
  const std::string f64_zlib_text = base64(testing::zlib(pack(f64)));
  const std::string f32_text = base64(pack(f32));
  std::string bad_symbol = f32_text;
  // '.' is character 46, the symbol named in the expected error.
  bad_symbol[bad_symbol.size() * 2 / 3] = '.';
  std::string spoiled = testing::zlib(pack(f64));
  // Flips four bits of one byte in the middle, so the stream keeps its length and its base64 stays
  // valid while the compressed data is wrong.
  spoiled[spoiled.size() / 2] ^= 0x55;
  std::string cut = testing::zlib(pack(f64));
  // Forty bytes are more than the 4-byte checksum that ends a zlib stream, so compressed data is
  // missing too.
  cut.resize(cut.size() - 40);
  std::string with_reference = f32_text;
  const size_t a = with_reference.find('A', 1000);
  // The reference stands for the same letter 'A', so the array must decode to the values of the
  // untouched text once references are resolved.
  with_reference.replace(a, 1, "&#x41;");
  std::string with_bad_reference = f32_text;
  // Replacing zero characters inserts the unknown reference without removing any of the text.
  with_bad_reference.replace(2000, 0, "&bogus;");
  std::string with_nul = f32_text;
  with_nul[3000] = '\0';
  // The comment makes two text pieces of one array, which must be joined before decoding.
  const std::string split =
      f32_text.substr(0, 9000) + "<!-- between -->" + f32_text.substr(9000);
  const std::string mz_array = array_xml(mz_f64 + z, f64_zlib_text);
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // start of the error, empty when the fragment parses
  };
  // Besides the encodings, the cases cover places where a search for array tags could go astray:
  // an array inside a comment, which must be ignored, one inside an attribute value, and a text
  // followed by a stray start tag. The array that is not kept holds 20000 characters that are not
  // base64, so decoding it would fail.
  const Case cases[] = {
      {"zlib f64 and plain f32", mz_array + array_xml(in_f32, f32_text), ""},
      {"f32 as m/z, zlib f64 as intensity",
       array_xml(cv("MS:1000514") + cv("MS:1000521"), f32_text) +
           array_xml(cv("MS:1000515") + cv("MS:1000523") + z, f64_zlib_text),
       ""},
      {"i32 and zlib i64",
       array_xml(cv("MS:1000514") + cv("MS:1000519"), base64(pack(i32))) +
           array_xml(cv("MS:1000515") + cv("MS:1000522") + z, base64(testing::zlib(pack(i64)))),
       ""},
      {"an empty array beside a long one", mz_array + array_xml(in_f32, ""), ""},
      {"blank lines around the text", mz_array + array_xml(in_f32, "\n \t" + f32_text + "\r\n "),
       ""},
      {"a text split by a comment", mz_array + array_xml(in_f32, split), ""},
      {"a character reference in the text", mz_array + array_xml(in_f32, with_reference), ""},
      {"a long array in a comment", "<!-- " + array_xml(in_f32, f32_text) + " -->" + mz_array, ""},
      {"a long array in an attribute value",
       "<userParam name=\"n\" value=\"" + array_xml(in_f32, f32_text) + "\"/>" + mz_array,
       "xml error: Error parsing start element tag"},
      {"a long text of an array not kept",
       array_xml(cv("MS:1002816") + cv("MS:1000523"), std::string(20000, '!')) + mz_array, ""},
      {"a bad symbol", mz_array + array_xml(in_f32, bad_symbol),
       "base64 error: Invalid symbol 46, offset"},
      {"a spoiled zlib stream", array_xml(mz_f64 + z, base64(spoiled)) + array_xml(in_f32, f32_text),
       "io error: corrupt deflate stream"},
      {"a cut zlib stream", array_xml(mz_f64 + z, base64(cut)), "io error: corrupt deflate stream"},
      {"a refused codec", array_xml(cv("MS:1000515") + cv("MS:1002312"), f32_text) + mz_array,
       "unsupported: compression codec MS:1002312"},
      {"a bad reference in the text", mz_array + array_xml(in_f32, with_bad_reference),
       "xml error: text of <binary>"},
      {"a NUL in the text", mz_array + array_xml(in_f32, with_nul), "xml error:"},
      {"a text before a stray start tag",
       mz_array + "<binaryDataArray><binary>" + f32_text + "<b></binary></binaryDataArray>",
       "xml error: Start-end tags mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string whole = frag("index=\"4\" defaultArrayLength=\"2400\"", c.body);
    // Keeps the unpadded form below the size at which texts are left out, so that it really takes
    // the whole parse.
    ASSERT_LT(whole.size(), size_t{64} << 10);
    std::string padded = whole;
    // The 65536 blanks go just before the end tag, outside the arrays and after everything that
    // can fail. They add length alone, and the offsets in error messages stay the same.
    padded.insert(padded.size() - std::string_view("</spectrum>").size(),
                  std::string(size_t{64} << 10, ' '));
    auto want = parse_spectrum(whole, "0123456789abcdef");
    auto got = parse_spectrum(padded, "0123456789abcdef");
    if (c.error.empty()) {
      ASSERT_TRUE(want.has_value()) << want.error().to_string();
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_TRUE(*got == *want);
      // Guards against two rows that agree because both lost their m/z values.
      EXPECT_FALSE(got->mz.empty());
      continue;
    }
    ASSERT_FALSE(want.has_value());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(want.error().to_string().substr(0, c.error.size()), c.error);
    // The full messages must match, so an error found in a text that was left out has to report
    // the same symbol and offset.
    EXPECT_EQ(got.error().to_string(), want.error().to_string());
  }
  // A text cut short with the fragment: the same failure whatever follows the cut.
  const std::string whole = frag("index=\"4\"", mz_array + array_xml(in_f32, f32_text));
  // The last array's text is over 23000 characters long, so a cut 9000 before the end falls inside
  // it and leaves <binary> without its end tag.
  const std::string short_of_end = whole.substr(0, whole.size() - 9000);
  auto want = parse_spectrum(short_of_end, "0123456789abcdef");
  // 'A' is a valid base64 symbol, so the added characters simply lengthen the unfinished text past
  // the size limit. The message must not depend on how much text follows the cut.
  auto got = parse_spectrum(short_of_end + std::string(size_t{64} << 10, 'A'), "0123456789abcdef");
  ASSERT_FALSE(want.has_value());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), want.error().to_string());
}

}  // namespace
}  // namespace kevrilon::ms
