/*
 * Pins down the texts a run row is built from: the id hashed from path and length, the prefix
 * without its indexed wrapper, the timestamps, and the JSON stored as run metadata. A row goes
 * through two stages, begin_run_row with the cleaned prefix and then finish_run_row with the
 * counters and the skeleton, and the tests check each stage by itself. The last test compares
 * skeleton_json with what nlohmann::json writes for the same fields, rather than with a literal.
 */
#include "kevrilon/ms/run.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kevrilon::ms {
namespace {

TEST(RunIdTest, DependsOnPathTextAndLengthOnly) {
  const std::string id = derive_run_id("data/a.mzML", 1234);
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(derive_run_id("data/a.mzML", 1234), id);
  // The path is hashed as text without being normalised, so two spellings of one file give two
  // ids.
  EXPECT_NE(derive_run_id("./data/a.mzML", 1234), id);
  EXPECT_NE(derive_run_id("data/A.mzML", 1234), id);
  EXPECT_NE(derive_run_id("data/a.mzML", 1235), id);
  // SHA-256 of "" followed by eight zero bytes is af5570f5a1810b7a...
  EXPECT_EQ(derive_run_id("", 0), "af5570f5a1810b7a");
}

TEST(RunIdTest, LeadingZerosAreWritten) {
  // Find a length whose digest starts with a zero nibble and check the text keeps it.
  for (uint64_t n = 0; n < 1000; ++n) {
    // About one digest in 16 starts with a zero nibble, so the chance that 1000 lengths give none
    // is near 1 in 10^28.
    const std::string id = derive_run_id("p", n);
    if (id[0] == '0') {
      EXPECT_EQ(id.size(), 16u);
      return;
    }
  }
  FAIL() << "no run id with a leading zero among 1000 lengths";
}

TEST(CleanPrefixTest, DropsTheIndexedTagAndLeadingLineBreaks) {
  // The tag goes, but the line breaks on both sides of it stay because the text does not begin
  // with them; hence the two in a row.
  EXPECT_EQ(clean_prefix("<?xml version=\"1.0\"?>\n<indexedmzML a=\"1\">\n<mzML>"),
            "<?xml version=\"1.0\"?>\n\n<mzML>");
  // With the tag first, the CR LF after it now opens the text and is dropped as well.
  EXPECT_EQ(clean_prefix("<indexedmzML>\r\n<mzML>"), "<mzML>");
  EXPECT_EQ(clean_prefix("<mzML>"), "<mzML>");
  // A tag without its closing '>' is left as it is.
  EXPECT_EQ(clean_prefix("<indexedmzML"), "<indexedmzML");
}

TEST(Rfc3339Test, FractionDigits) {
  using namespace std::chrono;
  const sys_time<nanoseconds> base = sys_days{year{2024} / 3 / 5} + 14h + 7min + 9s;
  EXPECT_EQ(rfc3339_utc(time_point_cast<system_clock::duration>(base)),
            "2024-03-05T14:07:09+00:00");
  EXPECT_EQ(rfc3339_utc(time_point_cast<system_clock::duration>(base + 120ms)),
            "2024-03-05T14:07:09.120+00:00");
  EXPECT_EQ(rfc3339_utc(time_point_cast<system_clock::duration>(base + 120us)),
            "2024-03-05T14:07:09.000120+00:00");
  // The cast cuts to the clock's own tick, so this expectation needs a system_clock that counts
  // nanoseconds.
  EXPECT_EQ(rfc3339_utc(time_point_cast<system_clock::duration>(base + 7ns)),
            "2024-03-05T14:07:09.000000007+00:00");
  // A time before 1970 counts its fraction forward from the second before it.
  const sys_time<nanoseconds> before_epoch = sys_days{year{1970} / 1 / 1} - 500ms;
  // Half a second before the epoch is second -1 plus 500 ms. Rounding toward zero would give
  // second 0 and a negative fraction instead.
  EXPECT_EQ(rfc3339_utc(time_point_cast<system_clock::duration>(before_epoch)),
            "1969-12-31T23:59:59.500+00:00");
}

TEST(BeginRunRowTest, InstrumentAndStartTime) {
  // An absent optional means that no value was found; an empty string means that the value was
  // there and empty, as in the second case.
  struct Case {
    std::string prefix;
    std::optional<std::string> instrument;
    std::optional<std::string> start_time;
  };
  const Case cases[] = {
      {"<cvParam name=\"instrument model\" value=\"Q Exactive\"/><run id=\"a\" "
       "startTimeStamp=\"2024-01-01T00:00:00Z\">",
       "Q Exactive", "2024-01-01T00:00:00Z"},
      {"<cvParam name=\"instrument model\" value=\"\"/><run id=\"a\">", "", std::nullopt},
      // A neighbour's value is not the model's.
      {"<userParam value=\"neighbour\"/><cvParam name=\"instrument model\"/>", std::nullopt,
       std::nullopt},
      // The model carried by a parameter group that the instrument configuration refers to: the
      // group stands in the header, where the run row looks.
      {"<referenceableParamGroupList count=\"1\"><referenceableParamGroup "
       "id=\"CommonInstrumentParams\">"
       "<cvParam name=\"instrument model\" value=\"LTQ FT\"/></referenceableParamGroup>"
       "</referenceableParamGroupList><instrumentConfigurationList count=\"1\">"
       "<instrumentConfiguration id=\"IC1\"><referenceableParamGroupRef "
       "ref=\"CommonInstrumentParams\"/>"
       "</instrumentConfiguration></instrumentConfigurationList><run id=\"a\">",
       "LTQ FT", std::nullopt},
      {"<run startTimeStamp=\"x", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    RunRow row = begin_run_row("p.mzML", "0123456789abcdef", c.prefix);
    EXPECT_EQ(row.instrument, c.instrument) << c.prefix;
    EXPECT_EQ(row.start_time, c.start_time) << c.prefix;
    EXPECT_EQ(row.source_path, "p.mzML");
    EXPECT_EQ(row.source_format, "mzml");
    // The ingestion time is the current time, so the test can check its offset but not its digits.
    EXPECT_TRUE(row.ingested_at.has_value() && row.ingested_at->ends_with("+00:00"));
    // These four stay unset until finish_run_row fills them.
    EXPECT_FALSE(row.spectrum_count || row.ms1_count || row.ms2_count || row.run_metadata);
  }
}

TEST(FinishRunRowTest, CountersAndMetadata) {
  MzmlSkeleton s;
  s.prefix = "a\"b\\c\n\t\x01/\xC3\xA9";
  s.spectrum_list_open = "<spectrumList count=\"2\">";
  s.suffix = "</mzML>";
  auto row = finish_run_row(RunRow{}, s, 5, 2, 3);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->spectrum_count, 5u);
  EXPECT_EQ(row->ms1_count, 2u);
  EXPECT_EQ(row->ms2_count, 3u);
  EXPECT_EQ(row->run_metadata,
            "{\"prefix\":\"a\\\"b\\\\c\\n\\t\\u0001/\xC3\xA9\",\"spectrum_list_open\":"
            "\"<spectrumList count=\\\"2\\\">\",\"inter\":\"\",\"chromatogram_list_open\":null,"
            "\"suffix\":\"</mzML>\",\"indexed\":false}");
  // A chromatogram list with no entries is still written as its text; null stands for a skeleton
  // without the list.
  s.chromatogram_list_open = "<chromatogramList count=\"0\">";
  s.indexed = true;
  auto with = finish_run_row(RunRow{}, s, 0, 0, 0);
  ASSERT_TRUE(with.has_value());
  EXPECT_NE(
      with->run_metadata->find("\"chromatogram_list_open\":\"<chromatogramList count=\\\"0\\\">\""),
      std::string::npos);
  EXPECT_TRUE(with->run_metadata->ends_with("\"indexed\":true}"));
}

// The run's metadata is the JSON library's own text of the skeleton, byte for byte, whatever its
// fields hold; text that is not UTF-8 fails as the library fails it.
TEST(FinishRunRowTest, MetadataIsWhatTheJsonLibraryWrites) {
  // ordered_json keeps keys in insertion order, where the plain json type sorts them by name, so
  // the order here must match the one skeleton_json writes. dump() without arguments is compact
  // and throws on text that is not valid UTF-8.
  const auto library = [](const MzmlSkeleton& s) {
    using Json = nlohmann::ordered_json;
    const Json list = s.chromatogram_list_open ? Json(*s.chromatogram_list_open) : Json(nullptr);
    return Json{{"prefix", s.prefix},         {"spectrum_list_open", s.spectrum_list_open},
                {"inter", s.inter},           {"chromatogram_list_open", list},
                {"suffix", s.suffix},         {"indexed", s.indexed}}
        .dump();
  };
  std::string every_byte;
  for (int c = 1; c < 0x80; ++c) every_byte.push_back(static_cast<char>(c));
  // The loop starts at 1, so NUL is added here, with an explicit length of 12 because a plain C
  // string would end at it. The rest adds characters of two, three and four bytes.
  every_byte += std::string("\0x\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 12);
  const std::string texts[] = {"", "<mzML>", every_byte, "\"\\\"", std::string(5000, 'a') + "\n"};
  for (const std::string& t : texts) {
    // The variants move the text through the fields: 1 puts it in spectrum_list_open, 2 in inter,
    // 2 and 3 in chromatogram_list_open, and the odd ones set indexed.
    for (int variant = 0; variant < 4; ++variant) {
      MzmlSkeleton s;
      s.prefix = t;
      s.spectrum_list_open = variant == 1 ? t : "<spectrumList count=\"1\">";
      s.inter = variant == 2 ? t : "";
      // With the empty text this is a present but empty value, which must come out as "" and not
      // as null.
      if (variant >= 2) s.chromatogram_list_open = t;
      s.suffix = t + "</mzML>";
      s.indexed = variant % 2 == 1;
      auto got = skeleton_json(s);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, library(s)) << variant;
    }
  }
  MzmlSkeleton bad;
  // The byte 0xFF occurs in no valid UTF-8 text.
  bad.suffix = "ok \xFF";
  auto got = skeleton_json(bad);
  ASSERT_FALSE(got.has_value());
  try {
    library(bad);
    ADD_FAILURE() << "the library took text that is not UTF-8";
  } catch (const nlohmann::json::exception& e) {
    EXPECT_EQ(got.error().to_string(), json_error_to_mzml(e.what()).to_string());
  }
}

}  // namespace
}  // namespace kevrilon::ms
