/*
 * Checks the subtitle parser from its smallest part upwards: time texts, whole files with both
 * field forms, the nearest entry, and the search for the file beside a video. The parsing tests
 * run on texts in memory, and only the sibling test creates files, in a scratch directory.
 */
#include "src/add_chunk/dji_srt_parser.h"

#include <gtest/gtest.h>

#include "src/common/testing.h"

namespace corvane::add_chunk::dji_srt_parser {
namespace {

namespace fs = std::filesystem;
// Shortens the rows below, where it stands for an empty field or result.
constexpr std::nullopt_t kNone = std::nullopt;

// The values follow the member order of SrtEntry, so a reordered struct would silently swap them.
SrtEntry Entry(double start, std::optional<double> lat, std::optional<double> lon,
               std::optional<double> alt, std::optional<double> focal) {
  return {start, lat, lon, alt, focal};
}

TEST(SrtTimeTest, HoursMinutesSeconds) {
  const struct Case {
    const char* text;
    std::optional<double> seconds;
  } cases[] = {
      {"00:01:02,500", 62.5}, {"01:00:00.250", 3600.25}, {"00:00:07", 7.0},
      {"00:07", kNone},       {"aa:00:01,000", kNone},   {"", kNone},
      {"00:00:", kNone},
  };
  // Compares exactly, which works because 62.5, 3600.25 and 7 have exact binary forms. "00:00:"
  // has its three parts, but the last is empty and so no number.
  for (const Case& c : cases) EXPECT_EQ(parse_srt_time(c.text), c.seconds) << c.text;
}

TEST(SrtParseTest, BlocksAndFields) {
  const struct Case {
    const char* name;
    std::string text;
    std::vector<SrtEntry> entries;
  } cases[] = {
      {"empty file", "", {}},
      {"bracket fields, CR LF",
       "1\r\n00:00:01,000 --> 00:00:02,000\r\n"
       "<font>[latitude: 22.543210] [longitude: 113.942101] [abs_alt: 35.550] [focal_len: 24.00]"
       "</font>\r\n\r\n"
       "2\r\n00:00:02,000 --> 00:00:03,000\r\n[latitude: 22.5] [longitude: 113.9]\r\n",
       {Entry(1.0, 22.54321, 113.942101, 35.55, 24.0), Entry(2.0, 22.5, 113.9, kNone, kNone)}},
      {"line fields, keys in any case",
       "1\n00:00:00,500 --> 00:00:01,000\nLatitude: 10.5\nLONGITUDE: 20.25\nabs alt: 99\n",
       {Entry(0.5, 10.5, 20.25, 99.0, kNone)}},
      {"a bracket wins over a line; the last bracket, the first line",
       "1\n00:00:01,000 --> 00:00:02,000\n[latitude: 10] [latitude: 11]\nlatitude: 20\n"
       "longitude: 30\nlongitude: 31\n",
       {Entry(1.0, 11.0, 30.0, kNone, kNone)}},
      {"upper-case keys, units behind the number, a value without a leading number",
       "1\n00:00:01,000 --> 00:00:02,000\n[LATITUDE: 1.5] [longitude: 113.942101°] "
       "[altitude: N 22.5]\n",
       {Entry(1.0, 1.5, 113.942101, kNone, kNone)}},
      {"rel_alt and abs_alt in one bracket give no altitude",
       "1\n00:00:01,000 --> 00:00:02,000\n[rel_alt: 1.200 abs_alt: 35.550]\n",
       {Entry(1.0, kNone, kNone, kNone, kNone)}},
      {"blocks without text lines; text before the first time line is ignored",
       "[latitude: 5]\n1\n00:00:01,000 --> 00:00:02,000\n2\n00:00:02,000 --> 00:00:03,000\n",
       {Entry(1.0, kNone, kNone, kNone, kNone), Entry(2.0, kNone, kNone, kNone, kNone)}},
      {"a broken time line is text; a bracket without its end is skipped",
       "1\n00:00:01,000 --> 00:00:02,000\n00:xx --> 00:00:03,000\n[latitude 5] [longitude: 7\n",
       {Entry(1.0, kNone, kNone, kNone, kNone)}},
  };
  // Entries compare member by member without tolerance; 22.543210 and 22.54321 are the same
  // double.
  for (const Case& c : cases) EXPECT_EQ(parse_srt(c.text), c.entries) << c.name;
}

// Offset 1.5 is 0.5 away from both first entries, so the earlier one wins; 1.6 is 0.6 from the
// first and 0.4 from the second. Comparing addresses shows that the result points into the given
// vector.
TEST(SrtNearestTest, NearestStartAndTheEarlierOnATie) {
  const std::vector<SrtEntry> entries = {Entry(1.0, 1, 1, kNone, kNone),
                                         Entry(2.0, 2, 2, kNone, kNone),
                                         Entry(3.0, 3, 3, kNone, kNone)};
  EXPECT_EQ(nearest_entry({}, 1.0), nullptr);
  EXPECT_EQ(nearest_entry(entries, 1.5), &entries[0]);
  EXPECT_EQ(nearest_entry(entries, 1.6), &entries[1]);
  EXPECT_EQ(nearest_entry(entries, 100.0), &entries[2]);
  EXPECT_EQ(nearest_entry(entries, -5.0), &entries[0]);
}

// The files appear in reverse order of preference, so each new one must take over from the one
// before. This needs a file system that tells letter case apart. Empty files are enough, as the
// content is not read.
TEST(SrtSiblingTest, ProbesLowerThenUpperThenCapitalised) {
  testutil::ScratchDir scratch("srt_sibling");
  const fs::path video = scratch.Path("DJI_0001.MP4");
  EXPECT_EQ(find_sibling_srt(video), kNone);
  testutil::WriteFile(scratch.Path("DJI_0001.Srt"), "");
  EXPECT_EQ(find_sibling_srt(video), scratch.Path("DJI_0001.Srt"));
  testutil::WriteFile(scratch.Path("DJI_0001.SRT"), "");
  EXPECT_EQ(find_sibling_srt(video), scratch.Path("DJI_0001.SRT"));
  testutil::WriteFile(scratch.Path("DJI_0001.srt"), "");
  EXPECT_EQ(find_sibling_srt(video), scratch.Path("DJI_0001.srt"));
}

}  // namespace
}  // namespace corvane::add_chunk::dji_srt_parser
