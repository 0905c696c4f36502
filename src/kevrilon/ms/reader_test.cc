/*
 * Checks the reader on documents built as strings, either framed in memory or written to a
 * temporary file and opened in pieces of a chosen size. Most tests go through read_all_of, which
 * drains the spectra, then takes the chromatograms, and turns the first error into text naming the
 * stage that failed. The in-memory read serves as the expected result for reads from disk, so
 * rows, frames and error texts must agree whatever the piece size. Other tests shorten or empty
 * the file after open to tell what was read then from what is read later, and feed in broken or
 * truncated documents for their error texts.
 */
#include "kevrilon/ms/reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "kevrilon/ms/test_util.h"
#include "platform/runtime/thread_pool.h"

namespace kevrilon::ms {
namespace {

using testing::base64;
using testing::cv;
using testing::document;
using testing::pack;
using testing::spectrum_xml;

struct ReadAll {
  std::vector<SpectrumRow> spectra;
  std::vector<ChromatogramRow> chromatograms;
};

// Reads every spectrum and the chromatograms; the first error as its display text.
base::Result<ReadAll, std::string> read_all_of(MzmlResult<MzmlReader> reader) {
  // The words before the colon name the call that failed. Expected errors include them, so a
  // document refused at open can't pass for one whose spectrum failed to parse.
  if (!reader) return std::unexpected("open mzml: " + reader.error().to_string());
  ReadAll out;
  while (true) {
    auto row = reader->next_spectrum();
    if (!row) return std::unexpected("parse spectrum: " + row.error().to_string());
    // An empty optional inside a successful result is the end of the list; an error has already
    // returned above.
    if (!*row) break;
    out.spectra.push_back(std::move(**row));
  }
  auto chroms = reader->chromatograms();
  if (!chroms) return std::unexpected("parse chromatograms: " + chroms.error().to_string());
  out.chromatograms = std::move(*chroms);
  return out;
}

// Opens the bytes in memory, then reads as read_all_of.
base::Result<ReadAll, std::string> read_all(std::string bytes) {
  // The fixed name matters to comparisons: the run id follows from name and size, so two documents
  // of different length get different run ids even when their spectra are equal.
  return read_all_of(MzmlReader::from_bytes("t.mzML", std::move(bytes)));
}

// One chromatogram of two points stored as 32-bit floats: the first array reads back as times 1
// and 2, the second as intensities 3 and 4.
const std::string kChrom = "<chromatogram index=\"0\" id=\"TIC\">" + cv("MS:1000235") +
                           testing::array_xml(cv("MS:1000595") + cv("MS:1000521"),
                                              base64(pack(std::vector<float>{1, 2}))) +
                           testing::array_xml(cv("MS:1000515") + cv("MS:1000521"),
                                              base64(pack(std::vector<float>{3, 4}))) +
                           "</chromatogram>";

TEST(MzmlReaderTest, ReadsSpectraAndChromatograms) {
  // The last argument wraps the document as indexedmzML, which the skeleton checks below rely on.
  // The line break between the spectra belongs to neither and must not disturb the framing.
  const std::string doc = document(spectrum_xml(0, {100, 200}, {1, 2}, cv("MS:1000511", "1")) +
                                       "\n" + spectrum_xml(1, {300}, {3}, cv("MS:1000511", "2")),
                                   kChrom, true);
  auto all = read_all(doc);
  ASSERT_TRUE(all.has_value()) << all.error();
  ASSERT_EQ(all->spectra.size(), 2u);
  EXPECT_EQ(all->spectra[0].scan_num, 1u);
  EXPECT_EQ(all->spectra[0].mz, (std::vector<double>{100, 200}));
  EXPECT_EQ(all->spectra[1].ms_level, 2);
  ASSERT_EQ(all->chromatograms.size(), 1u);
  EXPECT_EQ(all->chromatograms[0].time, (std::vector<float>{1, 2}));

  // Opened a second time because read_all gives back just the rows, while the skeleton and the run
  // row belong to the reader.
  auto reader = MzmlReader::from_bytes("t.mzML", doc);
  ASSERT_TRUE(reader.has_value());
  const MzmlSkeleton& s = reader->skeleton();
  EXPECT_TRUE(s.indexed);
  EXPECT_EQ(s.prefix.find("indexedmzML"), std::string::npos);
  // The line break after the dropped indexedmzML tag stays.
  EXPECT_TRUE(s.prefix.starts_with("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n\n<mzML"));
  // The start tag is kept as written: it still says 9 though the list holds two spectra.
  EXPECT_EQ(s.spectrum_list_open, "<spectrumList count=\"9\" defaultDataProcessingRef=\"dp\">");
  // The text between the two lists, here one line break. The suffix then starts right after the
  // end tag of the chromatogram list and stops at the end of mzML, which leaves the index out.
  EXPECT_EQ(s.inter, "\n");
  EXPECT_EQ(s.chromatogram_list_open, "<chromatogramList count=\"1\">");
  EXPECT_EQ(s.suffix, "\n</run>\n</mzML>");
  EXPECT_EQ(reader->run_row().instrument, "Q");
  EXPECT_EQ(reader->run_row().start_time, "2024-03-05T14:07:09Z");
  EXPECT_EQ(reader->run_id(), derive_run_id("t.mzML", doc.size()));
}

// A document whose header holds `groups` (the inside of a referenceableParamGroupList).
std::string with_groups(const std::string& groups, const std::string& spectra,
                        const std::string& chromatograms = "") {
  std::string doc = document(spectra, chromatograms);
  // The groups go in front of the run, where they are known before any spectrum refers to them.
  // The count written is 2 whatever is passed, for instance with the eight groups of the next
  // test.
  const size_t at = doc.find("<run ");
  return doc.insert(at, "<referenceableParamGroupList count=\"2\">" + groups +
                            "</referenceableParamGroupList>\n");
}

std::string group(const std::string& id, const std::string& params) {
  return "<referenceableParamGroup id=\"" + id + "\">" + params + "</referenceableParamGroup>";
}

// The inlining step below searches for exactly this text to replace it, so the reference is built
// here in both places.
std::string ref(const std::string& id) {
  return "<referenceableParamGroupRef ref=\"" + id + "\"/>";
}

TEST(MzmlReaderTest, ParamGroupsApplyWhereTheyAreReferenced) {
  // The arrays take their number type and compression from groups, the spectrum its level and
  // centroid flag, the scan its start time, the precursor its m/z.
  const std::string groups =
      group("mz32z", cv("MS:1000514") + cv("MS:1000521") + cv("MS:1000574")) +
      group("int64", cv("MS:1000515") + cv("MS:1000523")) +
      group("ms2",
            cv("MS:1000511", "2") + cv("MS:1000127") + "<userParam name=\"u\" value=\"v\"/>") +
      group("rt", cv("MS:1000016", "1.5", " unitAccession=\"UO:0000031\"")) +
      group("ion", cv("MS:1000744", "445.5") + cv("MS:1000041", "2"));
  // Each array carries nothing but its reference, and its bytes are packed to fit the group: m/z
  // as compressed 32-bit floats, intensity as plain doubles. Decoded without the group, they would
  // come out wrong or fail.
  const std::string spectrum =
      "<spectrum index=\"0\" id=\"s\" defaultArrayLength=\"2\">" + ref("ms2") + "<scanList><scan>" +
      ref("rt") +
      "</scan></scanList>"
      "<precursorList><precursor><selectedIonList><selectedIon>" +
      ref("ion") +
      "</selectedIon></selectedIonList></precursor></precursorList><binaryDataArrayList>" +
      testing::array_xml(ref("mz32z"), base64(testing::zlib(pack(std::vector<float>{100, 200})))) +
      testing::array_xml(ref("int64"), base64(pack(std::vector<double>{1.5, 2.5}))) +
      "</binaryDataArrayList></spectrum>";
  // The second array mixes a parameter of its own with a reference, and both must count: one makes
  // it the intensity array, the other gives its number type.
  const std::string chrom =
      "<chromatogram index=\"0\" id=\"c\">" + ref("tic") +
      testing::array_xml(ref("time32"), base64(pack(std::vector<float>{1, 2}))) +
      testing::array_xml(cv("MS:1000515") + ref("f32"), base64(pack(std::vector<float>{3, 4}))) +
      "</chromatogram>";
  const std::string chrom_groups =
      group("tic", cv("MS:1000235")) +
      group("time32", cv("MS:1000595", "", " unitAccession=\"UO:0000031\"") + cv("MS:1000521")) +
      group("f32", cv("MS:1000521"));
  auto all = read_all(with_groups(groups + chrom_groups, spectrum, chrom));
  ASSERT_TRUE(all.has_value()) << all.error();
  ASSERT_EQ(all->spectra.size(), 1u);
  const SpectrumRow& r = all->spectra[0];
  EXPECT_EQ(r.mz, (std::vector<double>{100, 200}));
  // The precision tells the width in the file, not in the row: m/z was stored as 32-bit floats and
  // is widened to double, intensity was stored as doubles and is narrowed to float. The values
  // chosen are exact in both widths.
  EXPECT_EQ(r.mz_precision, 32);
  EXPECT_EQ(r.intensity, (std::vector<float>{1.5f, 2.5f}));
  EXPECT_EQ(r.intensity_precision, 64);
  EXPECT_EQ(r.ms_level, 2);
  EXPECT_EQ(r.centroided, true);
  // The group's start time of 1.5 carries the unit of minutes, so the row holds 1.5 * 60 = 90
  // seconds. The chromatogram times 1 and 2 become 60 and 120 in the same way.
  EXPECT_EQ(r.rt, 90.0);
  ASSERT_TRUE(r.precursor.has_value());
  EXPECT_EQ(r.precursor->precursor_mz, 445.5);
  EXPECT_EQ(r.precursor->precursor_charge, 2);
  // A group parameter that sets nothing is kept as if written in the spectrum.
  ASSERT_TRUE(r.cv_params.has_value());
  auto kept = nlohmann::json::parse(*r.cv_params);
  // One entry is left of all the group parameters: those that set a field of the row are not kept
  // a second time.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["section"], "spectrum");
  EXPECT_EQ(kept[0]["name"], "u");
  ASSERT_EQ(all->chromatograms.size(), 1u);
  EXPECT_EQ(all->chromatograms[0].chrom_type, "TIC");
  EXPECT_EQ(all->chromatograms[0].time, (std::vector<float>{60, 120}));
  EXPECT_EQ(all->chromatograms[0].intensity, (std::vector<float>{3, 4}));

  // Written in place, the same document reads the same.
  std::string inline_doc = spectrum;
  // Puts the parameters of each group where its reference stood. The pairs repeat the group
  // contents above and have to be changed together with them; a reference missing from the text
  // would make replace throw.
  for (const auto& [id, params] :
       {std::pair{"ms2",
                  cv("MS:1000511", "2") + cv("MS:1000127") + "<userParam name=\"u\" value=\"v\"/>"},
        std::pair{"rt", cv("MS:1000016", "1.5", " unitAccession=\"UO:0000031\"")},
        std::pair{"ion", cv("MS:1000744", "445.5") + cv("MS:1000041", "2")},
        std::pair{"mz32z", cv("MS:1000514") + cv("MS:1000521") + cv("MS:1000574")},
        std::pair{"int64", cv("MS:1000515") + cv("MS:1000523")}}) {
    inline_doc.replace(inline_doc.find(ref(id)), ref(id).size(), params);
  }
  auto inlined = read_all(document(inline_doc));
  ASSERT_TRUE(inlined.has_value()) << inlined.error();
  SpectrumRow want = r;
  want.run_id = inlined->spectra.at(0).run_id;  // the run id follows the file's size
  EXPECT_EQ(inlined->spectra.at(0), want);
}

TEST(MzmlReaderTest, AReferenceToNoGroupIsRefused) {
  const std::string spectrum = "<spectrum index=\"0\">" + ref("gone") + "</spectrum>";
  // Both ways a name can be missing: a document without a group list, and one whose list lacks
  // that id.
  for (const std::string& doc : {document(spectrum), with_groups(group("other", ""), spectrum)}) {
    auto all = read_all(doc);
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(all.error(),
              "parse spectrum: malformed mzML: referenceableParamGroupRef names no "
              "referenceableParamGroup of the document: \"gone\"");
  }
  // So is a chromatogram's, in its arrays or outside them: the whole file fails.
  for (const std::string& inside :
       {ref("gone"), testing::array_xml(ref("gone"), base64(pack(std::vector<float>{1})))}) {
    const std::string chrom = "<chromatogram index=\"0\" id=\"c\">" + inside + "</chromatogram>";
    for (const std::string& doc :
         {document("", chrom), with_groups(group("other", ""), "", chrom)}) {
      // These documents hold no spectra, so the spectrum loop ends without error and the failure
      // comes from chromatograms().
      auto all = read_all(doc);
      ASSERT_FALSE(all.has_value());
      EXPECT_EQ(all.error(),
                "parse chromatograms: malformed mzML: referenceableParamGroupRef names no "
                "referenceableParamGroup of the document: \"gone\"");
    }
  }
}

TEST(MzmlReaderTest, DraftDocumentsCarryLevelAndScanNumberAsAttributes) {
  struct Case {
    std::string attrs;
    std::string params;
    uint8_t level;
    uint32_t scan;
  };
  // In the third row the attribute wins over the index, since index 4 alone would give scan 5. In
  // the last row neither attribute is usable: level "x" leaves 0, and scan number -2 falls back to
  // the index plus one, 3 + 1 = 4. The fourth row has no scanNumber and gets 4 the same way.
  const Case cases[] = {
      {"id=\"S19\" scanNumber=\"19\" msLevel=\"2\"", "", 2, 19},
      {"index=\"0\" id=\"S19\" scanNumber=\"19\" msLevel=\"1\"", "", 1, 19},
      {"scanNumber=\"19\" index=\"4\"", "", 0, 19},
      // A parameter of the spectrum still decides the level.
      {"index=\"3\" msLevel=\"1\"", cv("MS:1000511", "3"), 3, 4},
      {"index=\"3\" msLevel=\"x\" scanNumber=\"-2\"", "", 0, 4},
  };
  for (const Case& c : cases) {
    auto all = read_all(document("<spectrum " + c.attrs + ">" + c.params + "</spectrum>"));
    ASSERT_TRUE(all.has_value()) << all.error();
    ASSERT_EQ(all->spectra.size(), 1u);
    EXPECT_EQ(all->spectra[0].ms_level, c.level) << c.attrs;
    EXPECT_EQ(all->spectra[0].scan_num, c.scan) << c.attrs;
  }
}

TEST(MzmlReaderTest, CommentsCdataAndProcessingInstructionsAreNoMarkup) {
  const std::string s0 = spectrum_xml(0, {100, 200}, {1, 2}, cv("MS:1000511", "1"));
  const std::string s1 = spectrum_xml(1, {300}, {3}, cv("MS:1000511", "2"));
  // The document without any noise gives the rows that the noisy ones must reproduce.
  auto plain = read_all(document(s0 + s1, kChrom));
  ASSERT_TRUE(plain.has_value()) << plain.error();
  const std::string noise[] = {
      "<!-- </spectrumList> -->",
      "<!-- <spectrum index=\"9\"> -->",
      "<![CDATA[</spectrum></spectrumList><spectrum index=\"7\">]]>",
      "<?pi </spectrum> </chromatogramList> <chromatogram id=\"x\">?>",
      "<!-- <chromatogramList> </run> -->",
      "<!---->",
  };
  // Everywhere: in the header, between and inside spectra, around the chromatograms.
  for (const std::string& n : noise) {
    // Here the noise lands inside the spectrum, after its parameters and before its arrays. Taking
    // an end tag in it for a real one would cut the fragment short and lose the peaks.
    std::string in_s0 = s0;
    in_s0.insert(in_s0.find("<binaryDataArrayList"), n);
    std::string in_chrom = kChrom;
    in_chrom.insert(in_chrom.find("<binaryDataArray"), n);
    std::string header = document(n + s0 + n + s1 + n, n + in_chrom + n);
    // The noise texts hold "</run>" but not "<run ", so the search finds the real start tag and
    // the noise goes into the header.
    header.insert(header.find("<run "), n);
    for (const std::string& doc :
         {document(n + s0 + n + s1 + n, kChrom), document(in_s0 + s1, in_chrom), header}) {
      auto all = read_all(doc);
      ASSERT_TRUE(all.has_value()) << n << ": " << all.error();
      // Noise taken for markup would show here first: the comment and the CDATA section each name
      // a further spectrum, and several texts name the end of a list.
      ASSERT_EQ(all->spectra.size(), 2u) << n;
      for (size_t i = 0; i < 2; ++i) {
        SpectrumRow got = all->spectra[i];
        got.run_id = plain->spectra[i].run_id;  // the run id follows the file's size
        EXPECT_EQ(got, plain->spectra[i]) << n;
      }
      ASSERT_EQ(all->chromatograms.size(), 1u) << n;
      EXPECT_EQ(all->chromatograms[0].time, plain->chromatograms[0].time);
      EXPECT_EQ(all->chromatograms[0].intensity, plain->chromatograms[0].intensity);
    }
  }
  // Groups too are found past a comment naming their list.
  auto grouped = read_all(
      with_groups("<!-- </referenceableParamGroupList> -->" + group("two", cv("MS:1000511", "2")),
                  "<spectrum index=\"0\">" + ref("two") + "</spectrum>"));
  ASSERT_TRUE(grouped.has_value()) << grouped.error();
  EXPECT_EQ(grouped->spectra.at(0).ms_level, 2);
}

TEST(MzmlReaderTest, OpenReadsTheFileAndReportsIoErrors) {
  const std::string dir = ::testing::TempDir();
  const std::string path = dir + "/reader_open_test.mzML";
  const std::string doc = document(spectrum_xml(0, {1}, {2}));
  { std::ofstream(path, std::ios::binary) << doc; }
  // The block above closes the stream before this line; left open, part of the document could
  // still sit in its buffer and the reader would see a shorter file.
  auto reader = MzmlReader::open(path);
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  EXPECT_EQ(reader->file_size(), doc.size());
  EXPECT_EQ(reader->run_id(), derive_run_id(path, doc.size()));
  std::filesystem::remove(path);
  // The same path, now removed, so the error comes from the missing file and not from a badly
  // built name.
  auto missing = MzmlReader::open(path);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "io error: No such file or directory");
  // A directory exists but can't be read as a file, and it must give an error like any other
  // failed read.
  auto directory = MzmlReader::open(dir);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().to_string(), "io error: Is a directory");
}

TEST(MzmlReaderTest, ALargeFileReadInPiecesOnAPoolReadsAsOneRead) {
  // Spectra of about 11 MB each, so the file spans several pieces and ends inside one.
  constexpr int kSpectra = 3;
  // A peak takes 8 bytes of m/z and 4 of intensity. 700,000 peaks make 8.4 MB, and base64 turns 3
  // bytes into 4 characters, hence about 11.2 MB a spectrum.
  constexpr size_t kPeaks = 700'000;
  std::string spectra;
  std::vector<std::vector<double>> mzs;
  for (int i = 0; i < kSpectra; ++i) {
    std::vector<double> mz(kPeaks);
    // The values are whole numbers, exact in a double, and no two spectra share one: spectrum 1
    // starts at 10,000,000, above the last value of spectrum 0. Bytes taken from the wrong place
    // in the file would therefore show.
    for (size_t k = 0; k < kPeaks; ++k) mz[k] = i * 1e7 + static_cast<double>(k);
    spectra += spectrum_xml(i, mz, std::vector<float>(kPeaks, static_cast<float>(i)));
    // Moved just after the XML is built from it; done earlier, the spectrum would be written
    // without peaks.
    mzs.push_back(std::move(mz));
  }
  const std::string doc = document(spectra, kChrom);
  // 24 MiB is six of the reader's default pieces, so the file can't be read whole at open.
  ASSERT_GT(doc.size(), size_t{24} << 20);
  const std::string path =
      ::testing::TempDir() + "/reader_pieces_" + std::to_string(::getpid()) + ".mzML";
  { std::ofstream(path, std::ios::binary) << doc; }
  // Declared before the reader and so destroyed after it: the reader gets a bare pointer and
  // doesn't own the pool.
  auto pool = runtime::ThreadPool::make_fixed("read-test", 4);
  auto reader = MzmlReader::open(path, pool.get());
  // On a POSIX system an open file stays readable after its name is removed. The spectra read
  // below therefore come through the file opened once, not through its path.
  std::filesystem::remove(path);
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  EXPECT_EQ(reader->file_size(), doc.size());
  for (int i = 0; i < kSpectra; ++i) {
    auto row = reader->next_spectrum();
    ASSERT_TRUE(row.has_value()) << row.error().to_string();
    ASSERT_TRUE(row->has_value());
    EXPECT_EQ((*row)->mz, mzs[i]) << "spectrum " << i;
    EXPECT_EQ((*row)->intensity, std::vector<float>(kPeaks, static_cast<float>(i)));
  }
  auto end = reader->next_spectrum();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
  auto chroms = reader->chromatograms();
  ASSERT_TRUE(chroms.has_value());
  EXPECT_EQ(chroms->size(), 1u);
}

TEST(MzmlReaderTest, FramingEdgeCases) {
  // No chromatogram list: empty inter, absent open tag, suffix after the spectrum list.
  auto plain = MzmlReader::from_bytes("t", document(spectrum_xml(0, {1}, {1})));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->skeleton().inter, "");
  EXPECT_EQ(plain->skeleton().chromatogram_list_open, std::nullopt);
  EXPECT_EQ(plain->skeleton().suffix, "\n</run>\n</mzML>");
  EXPECT_FALSE(plain->skeleton().indexed);

  // A spectrum start tag followed by a line break is not cut out; neither is text between.
  auto skipped = read_all(
      document("junk <spectrum\nindex=\"0\"></spectrum> " + spectrum_xml(1, {2}, {2}) + " tail"));
  // The text around the elements is no error. The element with the line break vanishes without one
  // too, so a single row is left.
  ASSERT_TRUE(skipped.has_value()) << skipped.error();
  ASSERT_EQ(skipped->spectra.size(), 1u);
  // Index 1 gives scan number 2, which shows that the surviving row is the second element.
  EXPECT_EQ(skipped->spectra[0].scan_num, 2u);

  // A self-closed spectrum is a spectrum of its own, not the start of the next one's fragment.
  auto closed = read_all(document("<spectrum index=\"0\" id=\"a>b\" defaultArrayLength=\"0\"/>" +
                                  spectrum_xml(1, {2}, {2})));
  ASSERT_TRUE(closed.has_value()) << closed.error();
  ASSERT_EQ(closed->spectra.size(), 2u);
  // The ">" stands inside a quoted value and must not be taken for the end of the tag. The closing
  // "/>" after it is what makes the element complete.
  EXPECT_EQ(closed->spectra[0].native_id, "a>b");
  EXPECT_TRUE(closed->spectra[0].mz.empty());
  EXPECT_EQ(closed->spectra[1].mz, std::vector<double>{2});

  // A chromatogram list before the spectrum list is not seen.
  const std::string early = "<mzML><run><chromatogramList count=\"1\">" + kChrom +
                            "</chromatogramList>"
                            "<spectrumList count=\"0\"></spectrumList></run></mzML>";
  auto e = read_all(early);
  ASSERT_TRUE(e.has_value()) << e.error();
  // A list in that place is passed over without an error, so the caller gets an empty vector just
  // as for a document without chromatograms.
  EXPECT_TRUE(e->chromatograms.empty());

  // An empty chromatogram list keeps its start tag in the skeleton.
  auto empty_list = MzmlReader::from_bytes(
      "t",
      "<mzML><run><spectrumList count=\"0\"></spectrumList><chromatogramList count=\"0\">"
      "</chromatogramList></run></mzML>");
  ASSERT_TRUE(empty_list.has_value());
  EXPECT_EQ(empty_list->skeleton().chromatogram_list_open, "<chromatogramList count=\"0\">");

  // Invalid UTF-8 in the frame is replaced in the skeleton; it does not stop the read.
  auto frame = MzmlReader::from_bytes(
      "t", "<mzML>\xFF<run><spectrumList count=\"0\"></spectrumList></run></mzML>");
  ASSERT_TRUE(frame.has_value());
  // The one bad byte becomes the replacement character U+FFFD, three bytes in UTF-8: EF BF BD. The
  // prefix stops before the spectrum list, whose start tag is kept apart.
  EXPECT_EQ(frame->skeleton().prefix, "<mzML>\xEF\xBF\xBD<run>");

  // Many self-closed spectra and no end tag anywhere: each is its own row.
  std::string many;
  // No "</spectrum>" exists here, so a search for one finds nothing. Each element must count as
  // complete from its own start tag and must not swallow the ones after it.
  for (int i = 0; i < 1000; ++i) many += fmt::format("<spectrum index=\"{}\"/>", i);
  auto closed_only = read_all(document(many));
  ASSERT_TRUE(closed_only.has_value()) << closed_only.error();
  EXPECT_EQ(closed_only->spectra.size(), 1000u);

  // The count attribute is not trusted: the content decides.
  auto count = read_all(document(spectrum_xml(0, {1}, {1})));
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(count->spectra.size(), 1u);  // the list says count="9"
}

// This process's anonymous resident memory (not the page cache of mapped files), in bytes.
size_t rss_anon() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line reads like "RssAnon:   1234 kB". substr(8) drops the label, stoull skips the blanks
    // and stops at the unit, and 1024 turns 1234 into 1,263,616 bytes.
    if (line.starts_with("RssAnon:")) return std::stoull(line.substr(8)) * 1024;
  }
  // Recorded without leaving the function, as the fatal ASSERT macros can't be used where a value
  // is returned.
  ADD_FAILURE() << "no RssAnon in /proc/self/status";
  return 0;
}

TEST(MzmlReaderTest, AnOpenedFileStaysOutOfTheProcessMemory) {
  // About 45 MB of spectra: held in memory, the document alone would be that much.
  constexpr int kSpectra = 4;
  constexpr size_t kPeaks = 700'000;
  std::string spectra;
  for (int i = 0; i < kSpectra; ++i) {
    std::vector<double> mz(kPeaks);
    for (size_t k = 0; k < kPeaks; ++k) mz[k] = i * 1e7 + static_cast<double>(k);
    spectra += spectrum_xml(i, mz, std::vector<float>(kPeaks, static_cast<float>(i)));
  }
  const std::string doc = document(spectra, kChrom);
  spectra = std::string();
  const std::string path =
      ::testing::TempDir() + "/reader_mapped_" + std::to_string(::getpid()) + ".mzML";
  { std::ofstream(path, std::ios::binary) << doc; }
  // Taken after the document is built, so the test's own copy of it counts in both measurements
  // and cancels out.
  const size_t before = rss_anon();
  auto reader = MzmlReader::open(path);
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  const size_t after = rss_anon();
  // An eighth of about 45 MB is 5.6 MB: enough for one piece of 4 MiB and some bookkeeping, far
  // too little for the document.
  EXPECT_LT(after, before + doc.size() / 8) << "the document was read into the process's memory";
  for (int i = 0; i < kSpectra; ++i) {
    auto row = reader->next_spectrum();
    ASSERT_TRUE(row.has_value()) << row.error().to_string();
    ASSERT_TRUE(row->has_value());
    // One value is enough to tell the spectra apart, as spectrum i starts at i * 1e7. The test
    // need not keep the arrays for that.
    EXPECT_EQ((*row)->mz.at(1), i * 1e7 + 1) << "spectrum " << i;
  }
  // The parse worked on copies: the file is as it was written.
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as the declaration
  // of a function.
  const std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, about 45 MB each, on a
  // mismatch.
  EXPECT_TRUE(back == doc);
}

TEST(MzmlReaderTest, AFileOpenedFromDiskReadsAsItsBytesInMemory) {
  const std::string latin1 =
      "<?xml version='1.0' encoding='ISO-8859-1'?>\n<mzML><run>"
      "<spectrumList count=\"1\">" +
      spectrum_xml(0, {1}, {1}, "<userParam name=\"operator\" value=\"J\xF6rg\"/>") +
      "</spectrumList></run></mzML>";
  const std::string good =
      document(spectrum_xml(0, {100, 200}, {1, 2}, cv("MS:1000511", "1")) + "<!-- <spectrum -->" +
                   spectrum_xml(1, {300}, {3}, cv("MS:1000511", "2")),
               kChrom, true);
  // The first spectrum is valid and the second is not, so both readers must get past the first and
  // then fail with the same text.
  std::string bad_utf8 = document(spectrum_xml(0, {1}, {1}) + spectrum_xml(1, {2}, {2}, "\xFF"));
  std::string closed;
  // Inside double quotes neither the ">" nor the single quote ends anything. With very small
  // pieces the value is also split across reads.
  for (int i = 0; i < 5; ++i) closed += fmt::format("<spectrum index=\"{}\" id=\"a>'b\"/>", i);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"spectra, a comment and a chromatogram", good},
      {"comments, CDATA and instructions everywhere",
       "\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- <spectrumList> --><?pi </run> ?>" +
           document("<![CDATA[</spectrum></spectrumList>]]>" + spectrum_xml(0, {1}, {1}) +
                        "<!-- <spectrum index=\"9\"> -->" + spectrum_xml(1, {2}, {2}),
                    "<!-- </chromatogramList> -->" + kChrom, true)},
      {"self-closed spectra", document(closed)},
      {"a comment that never ends", document(spectrum_xml(0, {1}, {1}) + "<!-- </spectrumList>")},
      {"ISO-8859-1 with an accented letter", latin1},
      {"no chromatogram list", document(spectrum_xml(0, {5}, {6}))},
      {"invalid UTF-8 in the second spectrum", bad_utf8},
      {"no end of the spectrum list", good.substr(0, good.find("</spectrumList>"))},
      {"not mzML", "hello"},
      {"empty", ""},
  };
  const std::string path =
      ::testing::TempDir() + "/reader_same_" + std::to_string(::getpid()) + ".mzML";
  for (const auto& [name, doc] : cases) {
    { std::ofstream(path, std::ios::binary) << doc; }
    // Pieces of one byte up to more than the file: every search crosses their borders somewhere.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, MzmlReader::kPieceBytes}) {
      SCOPED_TRACE(name + ", pieces of " + std::to_string(piece));
      // The largest piece size exceeds all the documents here, so it takes the path that reads the
      // file whole; the small ones leave the longer documents to be read from disk as needed.
      auto disk_reader = MzmlReader::open(path, nullptr, piece);
      // Given the file's path as its name: the run id depends on name and size, and the rows are
      // compared with their run ids.
      auto memory_reader = MzmlReader::from_bytes(path, doc);
      ASSERT_EQ(disk_reader.has_value(), memory_reader.has_value());
      // The frames are compared when open succeeded. A document refused at open goes straight on
      // to the comparison of error texts.
      if (memory_reader) {
        const MzmlSkeleton& a = disk_reader->skeleton();
        const MzmlSkeleton& b = memory_reader->skeleton();
        EXPECT_EQ(a.prefix, b.prefix);
        EXPECT_EQ(a.spectrum_list_open, b.spectrum_list_open);
        EXPECT_EQ(a.inter, b.inter);
        EXPECT_EQ(a.chromatogram_list_open.value_or("(none)"),
                  b.chromatogram_list_open.value_or("(none)"));
        EXPECT_EQ(a.suffix, b.suffix);
        EXPECT_EQ(a.indexed, b.indexed);
        RunRow disk_run = disk_reader->run_row();
        disk_run.ingested_at = memory_reader->run_row().ingested_at;  // the time of each open
        EXPECT_EQ(disk_run, memory_reader->run_row());
      }
      // A failed open is passed on as well; read_all_of turns it into text, so errors of open and
      // of parsing are compared in one place.
      auto from_disk = read_all_of(std::move(disk_reader));
      auto in_memory = read_all_of(std::move(memory_reader));
      ASSERT_EQ(from_disk.has_value(), in_memory.has_value());
      if (!in_memory) {
        EXPECT_EQ(from_disk.error(), in_memory.error());
        continue;
      }
      // Two empty reads would agree too; this makes sure that the cases which succeed have rows to
      // compare.
      EXPECT_FALSE(in_memory->spectra.empty());
      EXPECT_TRUE(from_disk->spectra == in_memory->spectra);
      EXPECT_TRUE(from_disk->chromatograms == in_memory->chromatograms);
    }
  }
  std::filesystem::remove(path);
}

TEST(MzmlReaderTest, AFileCutShortAfterOpenIsAnIoErrorWhereTheMissingBytesAreReached) {
  const std::string s0 = spectrum_xml(0, {100, 200}, {1, 2});
  const std::string s1 = spectrum_xml(1, {300}, {3});
  const std::string doc = document(s0 + s1, kChrom);
  const size_t second = doc.find(s1);
  struct Case {
    std::string name;
    size_t keep;           // bytes left in the file
    size_t spectra_read;   // spectra read before the failure
  };
  // Each cut is an offset into the written document. The third keeps everything up to the first
  // array of the chromatogram, so both spectra are read and the failure waits for the chromatogram
  // list.
  const std::vector<Case> cases = {
      {"before the first spectrum", doc.find(s0) + 5, 0},
      {"inside the second spectrum", second + s1.size() / 2, 1},
      {"inside the chromatogram list", doc.find("<binaryDataArray", doc.find(kChrom)), 2},
      {"emptied", 0, 0},
  };
  const std::string path =
      ::testing::TempDir() + "/reader_cut_" + std::to_string(::getpid()) + ".mzML";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(path, std::ios::binary) << doc; }
    // Pieces of 64 bytes are far smaller than the document, which keeps the reader on the file
    // after open. Read whole, the document would survive the cut.
    auto reader = MzmlReader::open(path, nullptr, 64);
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    // Cut after open has framed the complete file: the reader knows where the lists lie, and fails
    // when it gets to bytes that are gone.
    std::filesystem::resize_file(path, c.keep);
    // The message gives the size left now and the size found at open, so it is the same whichever
    // call reaches the gap.
    const std::string expected = fmt::format(
        "io error: the file was cut short while it was read: {} of its {} bytes are left",
        c.keep, doc.size());
    size_t read = 0;
    while (true) {
      auto row = reader->next_spectrum();
      if (!row) {
        EXPECT_EQ(row.error().to_string(), expected);
        break;
      }
      // Reached in the chromatogram case, where the spectra end normally and the error is still to
      // come.
      if (!*row) break;
      ++read;
    }
    EXPECT_EQ(read, c.spectra_read);
    // Asked for even after a spectrum has failed: the list lies behind each of the cuts, so this
    // call reports the same error by itself.
    auto chroms = reader->chromatograms();
    ASSERT_FALSE(chroms.has_value());
    EXPECT_EQ(chroms.error().to_string(), expected);
  }
  std::filesystem::remove(path);
}

// Writes `doc` to `path` and reads it whole: the file must still hold `doc` afterwards.
::testing::AssertionResult read_leaves_the_file_as_it_was(const std::string& path,
                                                          const std::string& doc) {
  { std::ofstream(path, std::ios::binary) << doc; }
  // The reader is destroyed before the file is read back, so a change made while closing it would
  // be noticed too.
  if (auto read = read_all_of(MzmlReader::open(path)); !read) {
    return ::testing::AssertionFailure() << read.error();
  }
  std::ifstream in(path, std::ios::binary);
  const std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Returned with a short message so that the caller's EXPECT_TRUE names the reason without
  // printing two whole documents.
  if (back != doc) return ::testing::AssertionFailure() << "the file changed";
  return ::testing::AssertionSuccess();
}

TEST(MzmlReaderTest, AFileOfAtMostOnePieceIsReadWholeAtOpen) {
  const std::string doc =
      document(spectrum_xml(0, {100, 200}, {1, 2}) + spectrum_xml(1, {300}, {3}), kChrom);
  const std::string path =
      ::testing::TempDir() + "/reader_whole_" + std::to_string(::getpid()) + ".mzML";
  // Read under the same path as the files below, so the run ids in the rows agree.
  const auto expected = read_all_of(MzmlReader::from_bytes(path, doc));
  ASSERT_TRUE(expected.has_value()) << expected.error();
  // Emptied after open: a file no larger than a piece was read then, a larger one is read later.
  for (const size_t piece : {doc.size(), doc.size() + 1, doc.size() - 1}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece) + ", file of " + std::to_string(doc.size()));
    { std::ofstream(path, std::ios::binary) << doc; }
    // The limit includes equality. With a file of n bytes, pieces of n and n + 1 read it whole,
    // while pieces of n - 1 leave it to be read later.
    auto reader = MzmlReader::open(path, nullptr, piece);
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    EXPECT_EQ(reader->file_size(), doc.size());
    EXPECT_EQ(reader->run_id(), derive_run_id(path, doc.size()));
    // Emptying the file settles when it was read: what the reader still delivers after this must
    // have been in memory at open.
    std::filesystem::resize_file(path, 0);
    auto got = read_all_of(std::move(reader));
    if (piece < doc.size()) {
      ASSERT_FALSE(got.has_value());
      // Looked for anywhere in the text, because the words in front depend on which call reached
      // the missing bytes first.
      EXPECT_NE(got.error().find("the file was cut short while it was read"), std::string::npos)
          << got.error();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_TRUE(got->spectra == expected->spectra);
    EXPECT_TRUE(got->chromatograms == expected->chromatograms);
  }
  // The bytes parsed in place are the reader's copy: the file is left as it was.
  EXPECT_TRUE(read_leaves_the_file_as_it_was(path, doc));
  std::filesystem::remove(path);
}

// A document of a few hundred KiB to a few MiB is read whole into memory of its own (on huge
// pages): the reader's copy, parsed in place, whatever becomes of the file after open.
TEST(MzmlReaderTest, ALargerFileReadWholeAtOpenIsTheReadersOwn) {
  const std::string path =
      ::testing::TempDir() + "/reader_whole_large_" + std::to_string(::getpid()) + ".mzML";
  // At 12 bytes a point and base64's growth by a third, 20,000 points make about 320 KB and
  // 150,000 about 2.4 MB.
  for (const size_t points : {size_t{20'000}, size_t{150'000}}) {
    SCOPED_TRACE(points);
    std::vector<double> mz(points);
    std::vector<float> intensity(points);
    for (size_t i = 0; i < points; ++i) {
      mz[i] = 100.0 + 0.01 * static_cast<double>(i);
      // Whole numbers below 977, which a float holds exactly, so the comparison with the in-memory
      // read needs no tolerance.
      intensity[i] = static_cast<float>(i % 977);
    }
    const std::string doc =
        document(spectrum_xml(0, mz, intensity) + spectrum_xml(1, {300}, {3}), kChrom);
    // A document over one piece would stay on disk, and emptying the file would then make the read
    // fail.
    ASSERT_LT(doc.size(), MzmlReader::kPieceBytes);
    const auto expected = read_all_of(MzmlReader::from_bytes(path, doc));
    ASSERT_TRUE(expected.has_value()) << expected.error();
    { std::ofstream(path, std::ios::binary) << doc; }
    auto reader = MzmlReader::open(path);
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    EXPECT_EQ(reader->file_size(), doc.size());
    std::filesystem::resize_file(path, 0);
    auto got = read_all_of(std::move(reader));
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_TRUE(got->spectra == expected->spectra);
    EXPECT_TRUE(got->chromatograms == expected->chromatograms);
    // The bytes parsed in place are the reader's: the file is left as it was.
    EXPECT_TRUE(read_leaves_the_file_as_it_was(path, doc));
  }
  std::filesystem::remove(path);
}

// Either side of the sizes where a file read whole at open has its small pages faulted in at
// once, and where it goes on huge pages: every size reads what the same bytes in memory read.
TEST(MzmlReaderTest, FilesReadWholeAtOpenReadAlikeEitherSideOfTheirMemorysThresholds) {
  const std::string path =
      ::testing::TempDir() + "/reader_whole_sizes_" + std::to_string(::getpid()) + ".mzML";
  const std::string head = document(spectrum_xml(0, {100.5, 200.25}, {1, 2}), kChrom);
  const std::string marker = "<spectrumList";
  // One byte below a threshold, right on it and above it, so that a comparison off by one would
  // put a size on the wrong path.
  for (const size_t size : {kFaultedInBytes - 1, kFaultedInBytes, kFaultedInBytes + 4097,
                            kLargeBlockBytes - 1, kLargeBlockBytes, kLargeBlockBytes + 1}) {
    SCOPED_TRACE(size);
    // The document padded to exactly `size` bytes by a comment before its spectra.
    std::string doc = head;
    const size_t at = doc.find(marker);
    ASSERT_NE(at, std::string::npos);
    // The 7 bytes are the comment's own marks, 4 to open and 3 to close. A document of 1000 bytes
    // grown to 5000 takes 3993 letters: 1000 + 3993 + 7 = 5000. The subtraction is unsigned, so
    // `size` must be at least 7 more than the document's length.
    const size_t pad = size - doc.size() - 7;
    doc.insert(at, "<!--" + std::string(pad, 'p') + "-->");
    // Checks the padding itself: a size off by one would test the wrong side of a threshold
    // without anyone noticing.
    ASSERT_EQ(doc.size(), size);
    const auto expected = read_all_of(MzmlReader::from_bytes(path, doc));
    ASSERT_TRUE(expected.has_value()) << expected.error();
    ASSERT_EQ(expected->spectra.size(), 1u);
    { std::ofstream(path, std::ios::binary) << doc; }
    auto got = read_all_of(MzmlReader::open(path));
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_TRUE(got->spectra == expected->spectra);
    EXPECT_TRUE(got->chromatograms == expected->chromatograms);
    EXPECT_TRUE(read_leaves_the_file_as_it_was(path, doc));
  }
  std::filesystem::remove(path);
}

TEST(MzmlReaderTest, CrlfAndLatin1Documents) {
  std::string crlf = document(spectrum_xml(0, {1, 2}, {3, 4}), kChrom, true);
  // The search goes on 2 bytes further, past the "\r\n" just written. A step of 1 would land on
  // the same line feed and insert carriage returns without end.
  for (size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) {
    crlf.replace(at, 1, "\r\n");
  }
  auto a = read_all(crlf);
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a->spectra.at(0).mz, (std::vector<double>{1, 2}));
  EXPECT_EQ(a->chromatograms.size(), 1u);

  const std::string latin1 =
      "<?xml version='1.0' encoding='ISO-8859-1'?>\n<mzML><run>"
      "<spectrumList count=\"1\">" +
      spectrum_xml(0, {1}, {1}, "<userParam name=\"operator\" value=\"J\xF6rg \xB5\"/>") +
      "</spectrumList></run></mzML>";
  auto b = read_all(latin1);
  ASSERT_TRUE(b.has_value()) << b.error();
  ASSERT_TRUE(b->spectra.at(0).cv_params.has_value());
  // ISO-8859-1 gives each character one byte. F6 and B5 become the UTF-8 pairs C3 B6 and C2 B5,
  // which the kept parameter must hold.
  EXPECT_NE(b->spectra[0].cv_params->find("J\xC3\xB6rg \xC2\xB5"), std::string::npos);
}

// A declared ISO-8859-1 document is transcoded when any byte of it is high: one such byte alone,
// wherever it falls among the blocks the check reads at a time.
TEST(MzmlReaderTest, ALatin1DocumentWithOneHighByteAnywhereIsTranscoded) {
  // Each step moves the high byte one place further, over 140 places in a row. For blocks of up to
  // 140 bytes it therefore falls on each position within a block.
  for (size_t pad = 0; pad < 140; ++pad) {
    const std::string doc =
        "<?xml version='1.0' encoding='ISO-8859-1'?>\n<mzML><run><spectrumList count=\"1\">" +
        spectrum_xml(0, {1}, {1},
                     "<userParam name=\"operator\" value=\"" + std::string(pad, 'a') +
                         "\xF6\"/>") +
        "</spectrumList></run></mzML>";
    auto read = read_all(doc);
    ASSERT_TRUE(read.has_value()) << pad << ": " << read.error();
    ASSERT_TRUE(read->spectra.at(0).cv_params.has_value());
    // The padding is part of the text searched for, which shows that the plain letters in front
    // came through unchanged along with the converted one.
    EXPECT_NE(read->spectra[0].cv_params->find(std::string(pad, 'a') + "\xC3\xB6"),
              std::string::npos)
        << pad;
  }
}

// The pool is asked for only where it is used, the transcoding of an ISO-8859-1 file read in
// pieces that spans several reads, so that a caller can leave making it to a thread of its own
// otherwise; the file reads the same either way.
TEST(MzmlReaderTest, ThePoolIsAskedForOnlyToTranscodeALargeLatin1File) {
  // The two variants have different encoding declarations and one different letter: F6 in the
  // ISO-8859-1 one, a plain "o" in the other. The padding comment makes the file large without
  // adding peaks to parse.
  const auto doc = [](bool latin1, size_t padding) {
    const std::string head = latin1 ? "<?xml version='1.0' encoding='ISO-8859-1'?>\n"
                                    : "<?xml version='1.0' encoding='UTF-8'?>\n";
    return head + "<mzML><!--" + std::string(padding, 'p') + "--><run><spectrumList count=\"1\">" +
           spectrum_xml(0, {1, 2}, {3, 4},
                        std::string("<userParam name=\"operator\" value=\"J") +
                            (latin1 ? "\xF6" : "o") + "rg\"/>") +
           "</spectrumList></run></mzML>";
  };
  constexpr size_t kLarge = size_t{17} << 20;  // over two of the reader's reads
  struct Case {
    std::string name;
    std::string doc;
    size_t piece;
    int asked;
  };
  // A small document is transcoded without the pool, read whole or in pieces, and a large one in
  // UTF-8 needs no transcoding. The last row meets both conditions and must ask exactly once.
  const std::vector<Case> cases = {
      {"a small ISO-8859-1 file read whole", doc(true, 10), MzmlReader::kPieceBytes, 0},
      {"a small ISO-8859-1 file read in pieces", doc(true, 10), 64, 0},
      {"a large UTF-8 file read in pieces", doc(false, kLarge), MzmlReader::kPieceBytes, 0},
      {"a large ISO-8859-1 file read in pieces", doc(true, kLarge), MzmlReader::kPieceBytes, 1},
  };
  auto pool = runtime::ThreadPool::make_fixed("read-test", 2);
  const std::string path =
      ::testing::TempDir() + "/reader_asked_" + std::to_string(::getpid()) + ".mzML";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(path, std::ios::binary) << c.doc; }
    int asked = 0;
    // The callback counts its calls and hands out a pool made beforehand, so making one is not
    // part of what is tested.
    auto got = read_all_of(MzmlReader::open_asking(
        path,
        [&] {
          ++asked;
          return pool.get();
        },
        c.piece));
    auto want = read_all_of(MzmlReader::from_bytes(path, c.doc));
    ASSERT_TRUE(want.has_value()) << want.error();
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(asked, c.asked);
    // As the bytes read in memory, transcoded there: the same spectra, the same run.
    EXPECT_TRUE(got->spectra == want->spectra);
  }
  std::filesystem::remove(path);
}

TEST(MzmlReaderTest, BrokenDocumentsFailWithTheirReason) {
  const std::string good =
      document(spectrum_xml(0, {100, 200}, {1, 2}) + spectrum_xml(1, {300}, {3}), kChrom, true);
  // Two doubles, 16 bytes, valid as plain numbers. The cases using them fail because of the
  // compression declared beside them.
  const std::string mz = base64(pack(std::vector<double>{1, 2}));
  // Wraps one array in an otherwise sound document, so the array's parameters or its text are the
  // only thing that can fail.
  auto with_array = [&](const std::string& params, const std::string& text) {
    return document("<spectrum index=\"0\" id=\"s\">" + testing::array_xml(params, text) +
                    "</spectrum>");
  };
  struct Case {
    std::string name;
    std::string doc;
    // Only the start is compared, which leaves room where the rest of a message comes from the XML
    // parser.
    std::string error;  // expected start of the error text
  };
  // Offsets in the UTF-8 errors count from the start of the spectrum: its tag takes 20 bytes and
  // the text up to the opening quote of the name another 17, hence index 37. Symbols in the base64
  // errors are character codes: 33 is "!", 61 is "=". For the widths, 12 bytes are not a multiple
  // of 8, nor 6 of 4. The UTF-16 text is given with its length because it holds zero bytes.
  const std::vector<Case> cases = {
      {"empty file", "", "open mzml: malformed mzML: no <spectrumList> found"},
      {"not mzML", "hello world", "open mzml: malformed mzML: no <spectrumList> found"},
      {"utf-16", std::string("<\0m\0z\0M\0L\0", 10),
       "open mzml: malformed mzML: no <spectrumList> found"},
      {"spectrum list open cut", "<mzML><run><spectrumList count=\"1\"",
       "open mzml: malformed mzML: malformed <spectrumList> open"},
      {"self-closed spectrum list", "<mzML><run><spectrumList count=\"0\"/></run></mzML>",
       "open mzml: malformed mzML: no </spectrumList> found"},
      {"cut after the spectrum list", "<run><spectrumList></spectrumList>\n<chromatogramLi",
       "open mzml: malformed mzML: no </run> found: the document is cut short"},
      {"chromatogram list open cut",
       "<run><spectrumList></spectrumList><chromatogramList count=\"1\"",
       "open mzml: malformed mzML: malformed <chromatogramList> open"},
      {"chromatogram list end missing",
       "<run><spectrumList></spectrumList><chromatogramList count=\"1\">" + kChrom,
       "open mzml: malformed mzML: no </chromatogramList> found"},
      {"spectrum end missing",
       "<run><spectrumList><spectrum index=\"0\"><cvParam/></spectrumList></run>",
       "parse spectrum: malformed mzML: no </spectrum>"},
      {"spectrum end missing before the next spectrum",
       document("<spectrum index=\"0\" id=\"a\">" + cv("MS:1000511", "1") +
                spectrum_xml(1, {1}, {1})),
       "parse spectrum: malformed mzML: <spectrum> without its </spectrum>"},
      {"invalid utf-8 in a spectrum",
       document("<spectrum index=\"0\"><userParam name=\"\xC3\x28\"/></spectrum>"),
       "parse spectrum: malformed mzML: invalid utf-8 sequence of 1 bytes from index 37"},
      {"cut utf-8 in a spectrum", document("<spectrum index=\"0\">\xE2\x82</spectrum>"),
       "parse spectrum: malformed mzML: invalid utf-8 sequence of 2 bytes from index 20"},
      {"bad base64", with_array(cv("MS:1000514"), "AAAA!AAA"),
       "parse spectrum: base64 error: Invalid symbol 33, offset 4."},
      {"base64 bad padding", with_array(cv("MS:1000514"), "AAAAAA"),
       "parse spectrum: base64 error: Invalid padding"},
      {"corrupt zlib", with_array(cv("MS:1000514") + cv("MS:1000574"), mz),
       "parse spectrum: io error: corrupt deflate stream"},
      {"truncated zlib",
       with_array(cv("MS:1000514") + cv("MS:1000574"),
                  base64(testing::zlib(pack(std::vector<double>(100, 1.5))).substr(0, 10))),
       "parse spectrum: io error: corrupt deflate stream"},
      {"f64 width", with_array(cv("MS:1000514"), base64(std::string(12, 'x'))),
       "parse spectrum: malformed mzML: f64 array length not multiple of 8"},
      {"f32 width", with_array(cv("MS:1000515") + cv("MS:1000521"), base64("123456")),
       "parse spectrum: malformed mzML: f32 array length not multiple of 4"},
      {"numpress", with_array(cv("MS:1000514") + cv("MS:1002313"), mz),
       "parse spectrum: unsupported: compression codec MS:1002313 not yet supported"},
      {"mismatched end tag", document("<spectrum index=\"0\"><scan></scanList></spectrum>"),
       "parse spectrum: xml error: Start-end tags mismatch"},
      {"nested garbage", document("<spectrum index=\"0\"><a><b><c></b></c></a></spectrum>"),
       "parse spectrum: xml error: Start-end tags mismatch"},
      {"garbage tag", document("<spectrum index=\"0\"><<<>>></spectrum>"),
       "parse spectrum: xml error: "},
      {"unquoted attribute", document("<spectrum index=0></spectrum>"),
       "parse spectrum: xml error: "},
      {"duplicated attribute",
       document("<spectrum index=\"0\"><cvParam value=\"1\" value=\"2\"/></spectrum>"),
       "parse spectrum: xml error: duplicated attribute value in <cvParam>"},
      {"unknown entity", document("<spectrum index=\"0\" id=\"&nope;\"></spectrum>"),
       "parse spectrum: xml error: unknown entity reference &nope;"},
      {"chromatogram without end",
       "<run><spectrumList></spectrumList><chromatogramList>" + kChrom +
           "<chromatogram id=\"x\"></chromatogramList>",
       "parse chromatograms: malformed mzML: no </chromatogram>"},
      {"chromatogram bad base64",
       "<run><spectrumList></spectrumList><chromatogramList><chromatogram id=\"x\">" +
           testing::array_xml(cv("MS:1000595"), "====") + "</chromatogram></chromatogramList>",
       "parse chromatograms: base64 error: Invalid symbol 61, offset 0."},
  };
  for (const Case& c : cases) {
    auto r = read_all(c.doc);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
  }
  // The good document itself reads, so each case fails for its own reason.
  ASSERT_TRUE(read_all(good).has_value());
}

TEST(MzmlReaderTest, TruncatedAnywhereNeverCrashesAndExplainsItself) {
  const std::string good =
      document(spectrum_xml(0, {100, 200}, {1, 2}, cv("MS:1000511", "1")) +
                   spectrum_xml(1, {300}, {3},
                                "<scanList><scan>" + cv("MS:1000016", "5") + "</scan></scanList>"),
               kChrom, true);
  size_t failures = 0;
  // Takes each proper prefix of the document, from the empty one to the one lacking just the last
  // byte.
  for (size_t n = 0; n < good.size(); ++n) {
    auto r = read_all(good.substr(0, n));
    if (r.has_value()) {
      // A cut in the index tail leaves every row intact.
      EXPECT_EQ(r->spectra.size(), 2u) << n;
      EXPECT_EQ(r->chromatograms.size(), 1u) << n;
      continue;
    }
    ++failures;
    // The cut may fall before a tag that has to be there, inside a spectrum, or inside the start
    // tag of a list. An error with another opening would mean that a damaged part had been taken
    // for a complete one.
    EXPECT_TRUE(r.error().starts_with("open mzml: malformed mzML: no ") ||
                r.error().starts_with("parse spectrum: malformed mzML: no </spectrum>") ||
                r.error().starts_with("open mzml: malformed mzML: malformed <"))
        << n << ": " << r.error();
  }
  // Most cuts fall before the index and must fail; without this, a reader that accepted too much
  // would be harder to notice.
  EXPECT_GT(failures, good.size() / 2);
}

TEST(MzmlReaderTest, HugeAttributeValues) {
  // 4 MiB, as long as one default piece, used both as an id and as a parameter's value. Neither
  // may be cut to a limit.
  const std::string huge(4 << 20, 'v');
  auto r = read_all(document("<spectrum index=\"0\" id=\"" + huge + "\">" + cv("MS:1000580", huge) +
                             "</spectrum>"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->spectra.at(0).native_id->size(), huge.size());
  // The parameters are kept as JSON, whose names and quotes come on top of the value, so the text
  // is longer than the value alone.
  EXPECT_GT(r->spectra[0].cv_params->size(), huge.size());
}

TEST(MzmlReaderTest, DeepNestingDoesNotExhaustTheStack) {
  std::string body;
  // 200,000 open elements at once. A parser that called itself for each level would need as many
  // stack frames, so nesting has to be tracked without recursion.
  for (int i = 0; i < 200000; ++i) body += "<a>";
  for (int i = 0; i < 200000; ++i) body += "</a>";
  auto r = read_all(document("<spectrum index=\"0\">" + body + "</spectrum>"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->spectra.size(), 1u);
}

}  // namespace
}  // namespace kevrilon::ms
