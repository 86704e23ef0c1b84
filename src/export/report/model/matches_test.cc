/*
 * Runs matches_section on small models written to a scratch folder. Share adds tracks for an image
 * pair, WriteModel turns the tracks into images.bin and points3D.bin, and Positions supplies one
 * made-up camera position per image. Because the shared point counts are chosen exactly, the tests
 * can state the pairs, their order, their buckets and the isolated images in full. The grade
 * limits are checked directly through track_length_class.
 */
#include "src/export/report/model/matches.h"

#include <gtest/gtest.h>

#include "src/common/log.h"
#include "src/common/model_files_testing.h"
#include "src/common/testing.h"

namespace corvane::exports::report::model {
namespace {

using common::QualityClass;
using testutil::TestImage;
using testutil::TestPoint3D;

// A model whose images 1..n are registered and whose points are the given
// tracks.
void WriteModel(const testutil::ScratchDir& dir, std::uint32_t images,
                const std::vector<std::vector<std::uint32_t>>& tracks) {
  std::vector<TestImage> list;
  for (std::uint32_t id = 1; id <= images; ++id) {
    TestImage image;
    image.id = id;
    image.name = "img" + std::to_string(id);
    list.push_back(image);
  }
  std::vector<TestPoint3D> points;
  for (const auto& track : tracks) {
    TestPoint3D point;
    for (std::uint32_t id : track) point.track.push_back({id, 0});
    points.push_back(point);
  }
  // The files must carry these names, as matches_section looks for them in the folder it is given.
  dir.WriteText("images.bin", testutil::ImagesFile(list));
  dir.WriteText("points3D.bin", testutil::PointsFile(points));
}

// `count` points seen by both images.
void Share(std::vector<std::vector<std::uint32_t>>& tracks, std::uint32_t a, std::uint32_t b,
           int count) {
  // Each track holds just these two images, so the pair's count rises by exactly `count` and no
  // other pair changes.
  for (int i = 0; i < count; ++i) tracks.push_back({a, b});
}

std::vector<PointTriple> Positions(std::size_t n) {
  std::vector<PointTriple> positions;
  // The x coordinate is the index, and ids start at 1, so image 3 lies at x = 2. This lets an
  // expected edge show which images it joins.
  for (std::size_t i = 0; i < n; ++i) positions.push_back({double(i), 0, 0});
  return positions;
}

TEST(MatchesSectionTest, TracksOfLengthOne) {
  testutil::ScratchDir dir;
  // Three points, each seen by one image, form no pair. All three images are therefore isolated
  // and the pair figures are 0.
  WriteModel(dir, 3, {{1}, {2}, {3}});
  common::ReconstructionStatistics statistics;
  statistics.num_observations = 3;
  statistics.mean_track_length = 1.0;
  NoteList notes;
  const auto section = matches_section(dir.path(), statistics, Positions(3), notes);
  ASSERT_TRUE(section) << section.error();
  EXPECT_EQ(section->pair_count_display, "0");
  EXPECT_EQ(section->median_pair_points, "0");
  EXPECT_EQ(section->mean_pair_points, "0");
  EXPECT_EQ(section->isolated_images, 3u);
  EXPECT_TRUE(section->edges.empty());
  EXPECT_FALSE(section->edge_capped);
  EXPECT_EQ(section->track_length_class, QualityClass::kPoor);
  EXPECT_EQ(section->bucket_labels,
            (std::vector<std::string>{"200", "400", "800", "1,200", "2,000"}));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], note_with_params("note.isolatedImages", NoteSeverity::kCaution,
                                       ReportScope::kMatches, {{"count", "3"}}));
}

TEST(MatchesSectionTest, PairsBucketsAndTieOrder) {
  testutil::ScratchDir dir;
  std::vector<std::vector<std::uint32_t>> tracks;
  Share(tracks, 4, 5, 19);   // too few: no pair
  Share(tracks, 3, 4, 20);   // bucket 0
  Share(tracks, 1, 2, 200);  // bucket 1, tied with the next
  Share(tracks, 1, 3, 200);
  Share(tracks, 2, 3, 1200);  // bucket 4
  // Image 6 is registered but appears in no track.
  WriteModel(dir, 6, tracks);
  common::ReconstructionStatistics statistics;
  statistics.mean_track_length = 6.0;
  NoteList notes;
  // The capture must exist before the calls whose debug line is counted below.
  log::Capture capture;
  const auto section = matches_section(dir.path(), statistics, Positions(6), notes);
  ASSERT_TRUE(section) << section.error();
  EXPECT_EQ(section->pair_count_display, "4");
  // The sorted counts are 20, 200, 200 and 1200, so the median lies midway between two equal
  // values.
  EXPECT_EQ(section->median_pair_points, "200");
  EXPECT_EQ(section->mean_pair_points, "405");  // 1620 / 4
  // Images 5 (only 19 shared points) and 6 are isolated.
  EXPECT_EQ(section->isolated_images_display, "2");
  ASSERT_EQ(section->edges.size(), 4u);
  // The empty first braces initialise the JsonRecord base. The edges run from the strongest pair
  // to the weakest: 2-3 comes first, then 1-2 before 1-3, which tie at 200 and share their first
  // id, so the second id decides.
  const std::vector<CovisibilityEdge> expected = {
      {{}, {1, 0, 0}, {2, 0, 0}, 1200, 4},
      {{}, {0, 0, 0}, {1, 0, 0}, 200, 1},
      {{}, {0, 0, 0}, {2, 0, 0}, 200, 1},
      {{}, {2, 0, 0}, {3, 0, 0}, 20, 0},
  };
  EXPECT_EQ(section->edges, expected);
  EXPECT_FALSE(section->edge_capped);
  EXPECT_EQ(section->track_length_class, QualityClass::kExcellent);

  // Fewer positions than images: no edges, one debug line.
  const auto skipped = matches_section(dir.path(), statistics, Positions(5), notes);
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->edges.empty());
  EXPECT_EQ(capture.Count(log::Level::kDebug, "Match graph skipped: 5 solved positions for 6 images"),
            1);
  // Without solved positions the section is still built, only without edges.
  const auto none = matches_section(dir.path(), statistics, std::nullopt, notes);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->edges.empty());
}

TEST(MatchesSectionTest, EdgesCappedAtFourThousand) {
  testutil::ScratchDir dir;
  // 101 images, 5000 pairs of 20 shared points: one point per pair seen by
  // both images, 20 times.
  std::vector<std::vector<std::uint32_t>> tracks;
  int pairs = 0;
  for (std::uint32_t a = 1; a <= 101 && pairs < 5000; ++a) {
    // 101 images allow 101 * 100 / 2 = 5050 pairs, enough to reach 5000. Both loops test the
    // count, so the inner one stops partway and the outer one then ends. Twenty points is the
    // smallest number that still makes a pair.
    for (std::uint32_t b = a + 1; b <= 101 && pairs < 5000; ++b, ++pairs) Share(tracks, a, b, 20);
  }
  WriteModel(dir, 101, tracks);
  NoteList notes;
  const auto section =
      matches_section(dir.path(), common::ReconstructionStatistics{}, Positions(101), notes);
  ASSERT_TRUE(section);
  EXPECT_EQ(section->pair_count_display, "5,000");
  EXPECT_EQ(section->edges.size(), 4000u);
  EXPECT_EQ(section->edges_drawn_display, "4,000");
  // 4000 edges out of 5000 pairs, so the flag is set.
  EXPECT_TRUE(section->edge_capped);
}

TEST(MatchesSectionTest, TrackLengthGrades) {
  // A limit belongs to the better grade, so 6.0 is excellent while 5.99 is only good. Zero, NaN
  // and infinity check that values without a meaningful mean stay unrated instead of taking the
  // lowest or highest grade.
  const struct {
    double mean;
    QualityClass grade;
  } cases[] = {{6.0, QualityClass::kExcellent}, {5.99, QualityClass::kGood},
               {4.0, QualityClass::kGood},      {3.0, QualityClass::kMarginal},
               {2.5, QualityClass::kPoor},      {0.0, QualityClass::kUnrated},
               {NAN, QualityClass::kUnrated},   {INFINITY, QualityClass::kUnrated}};
  for (const auto& c : cases) EXPECT_EQ(track_length_class(c.mean), c.grade) << c.mean;
}

TEST(MatchesSectionTest, UnreadablePoints) {
  // The folder is left empty, so reading points3D.bin fails.
  testutil::ScratchDir dir;
  NoteList notes;
  const auto section = matches_section(dir.path(), {}, std::nullopt, notes);
  ASSERT_FALSE(section);
  // Only the start of the message is compared, because the text after the colon comes from the
  // reader.
  EXPECT_TRUE(section.error().starts_with("Failed to read points3D.bin in " + dir.path().string() +
                                          ": "))
      << section.error();
  EXPECT_TRUE(notes.empty());
}

}  // namespace
}  // namespace corvane::exports::report::model
