/*
 * Checks the ground control point readers by writing small text files into a scratch directory,
 * reading them back and comparing the parsed values, return codes and captured log messages. Most
 * tests share one ENU origin, so a point placed exactly there must come out at zero. Output
 * arguments often start with stale contents, so that an assertion can tell a reader that replaces
 * them from one that appends or leaves them alone. A LogCapture has to exist before the read whose
 * messages it checks, which is why each sink is declared ahead of the call.
 */
#include "sfmkit/geometry/gcp_reader.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using testutil::LogCapture;
using GcpReaderTest = testutil::ScratchDirTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Rows at 47.5 8.25 400 coincide with this origin, so their ENU position is zero up to rounding
// and their covariance needs no visible rotation.
const EnuOrigin kOrigin(47.5, 8.25, 400);

TEST(TokenizeGcpLine, SplitsOnWhiteSpaceAndSkipsComments) {
  // A run of two spaces and a tab each count as one separator, so no empty tokens appear.
  EXPECT_THAT(TokenizeGcpLine("A  img1.jpg\t12.5 7"), ElementsAre("A", "img1.jpg", "12.5", "7"));
  EXPECT_THAT(TokenizeGcpLine(""), IsEmpty());
  EXPECT_THAT(TokenizeGcpLine("# A img1.jpg 1 2"), IsEmpty());
}

TEST_F(GcpReaderTest, PickOnlyFileDropsGcpsWithFewObservations) {
  // Rows of A and B are interleaved, so observations must be grouped by id and not by adjacency. A
  // collects three and stays; B collects two and falls below the minimum of three. The suffix in
  // "12.5px" is tolerated and the pixel still reads as 12.5.
  const std::string path = WriteText("gcps.txt",
                                     "# id image x y\n"
                                     "\n"
                                     "A img1.jpg 12.5px 20\n"
                                     "B img1.jpg 1 2\n"
                                     "   # indented comment\n"
                                     "A img2.jpg 13 21\n"
                                     "B img2.jpg 3 4\n"
                                     "A img3.jpg 14 22\n");
  // Two stale entries: the size of 1 expected below holds only if the reader discards them.
  std::vector<Gcp> gcps(2);
  // Starts as true so that the false expected for a four-column file must have been written by the
  // reader.
  bool has_world = true;
  LogCapture sink;
  ASSERT_TRUE(ReadGcpFile(path, kOrigin, &gcps, &has_world));
  EXPECT_FALSE(has_world);
  ASSERT_EQ(gcps.size(), 1);
  EXPECT_EQ(gcps[0].id, "A");
  EXPECT_FALSE(gcps[0].has_world);
  ASSERT_EQ(gcps[0].observations.size(), 3);
  EXPECT_EQ(gcps[0].observations[0].image_name, "img1.jpg");
  EXPECT_EQ(gcps[0].observations[0].pixel, Eigen::Vector2d(12.5, 20));
  EXPECT_EQ(gcps[0].observations[2].image_name, "img3.jpg");
  EXPECT_TRUE(sink.Has(google::GLOG_WARNING, "GCP `B` has only 2 observations (< 3); dropping."));
  EXPECT_TRUE(
      sink.Has(google::GLOG_INFO, "Parsed 1 GCP(s) from " + path + " (format: pick-only)"));
}

TEST_F(GcpReaderTest, PickWorldFileUsesTheFirstRowOfEachGcp) {
  // Ten columns per row: id, image, pixel x and y, then latitude, longitude, altitude and three
  // standard deviations. Later rows of a known id carry zeros or unparsable words in the world
  // columns, and the read still succeeds, so those columns matter just on the row where an id
  // first appears. The column count must still match.
  const std::string path = WriteText("gcps.txt",
                                     "B i1 1 1 47.5 8.25 400 0.5 2 3\n"
                                     "A i1 5 6 47.501 8.25 410 1 1 1\n"
                                     "B i2 1 1 0 0 0 9 9 9\n"
                                     "A i2 5 6 bad bad bad bad bad bad\n"
                                     "B i3 1 1 x y z 1 1 1\n"
                                     "A i3 5 6 0 0 0 0 0 0\n");
  std::vector<Gcp> gcps;
  bool has_world = false;
  LogCapture sink;
  ASSERT_TRUE(ReadGcpFile(path, kOrigin, &gcps, &has_world));
  EXPECT_TRUE(has_world);
  ASSERT_EQ(gcps.size(), 2);
  EXPECT_EQ(gcps[0].id, "B");  // order of first appearance
  EXPECT_EQ(gcps[1].id, "A");
  EXPECT_TRUE(gcps[0].has_world);
  // Exact equality is right here because the values are parsed from text and stored without
  // arithmetic; the ENU values below are computed and need a tolerance.
  EXPECT_EQ(gcps[0].lla, Eigen::Vector3d(47.5, 8.25, 400));
  EXPECT_LT(gcps[0].enu.norm(), 1e-8);
  // Standard deviations 0.5, 2 and 3 along east, north and up are squared to the variances 0.25, 4
  // and 9 on the diagonal.
  EXPECT_LT((gcps[0].covariance - Eigen::Vector3d(0.25, 4, 9).asDiagonal().toDenseMatrix()).norm(),
            1e-12);
  EXPECT_EQ(gcps[1].lla, Eigen::Vector3d(47.501, 8.25, 410));
  // A step of 0.001 degrees in latitude is about 111.2 m northwards at this latitude.
  EXPECT_NEAR(gcps[1].enu(1), 111.2, 0.1);
  // The altitude differs by 10 m, and the tangent plane rises above the curved ellipsoid by only
  // about 1 mm over 111 m, well within the tolerance.
  EXPECT_NEAR(gcps[1].enu(2), 10, 0.01);
  EXPECT_TRUE(
      sink.Has(google::GLOG_INFO, "Parsed 2 GCP(s) from " + path + " (format: pick+world)"));
}

TEST_F(GcpReaderTest, MalformedFilesFailWithTheirMessage) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The first data row fixes the column count, so a short second row is reported as 4 vs 10, while
  // a first row of five columns is rejected by itself even after a header comment. A pixel value
  // must begin with a number and fit a double: "abc" and the overflowing 1e999 both fail. A bad
  // world value on the first row of an id fails the whole file.
  const Case cases[] = {
      {"A i1 1 1 47 8 400 1 1 1\nA i2 1 1\n",
       "GCP file: inconsistent column count 4 vs 10 in line: A i2 1 1"},
      {"# header\nA i1 1 1 5\n", "GCP file: unexpected column count 5 (expected 4 or 10) in line: A i1 1 1 5"},
      {"A i1 abc 1\n", "GCP file: failed to parse pixel coordinates in line: A i1 abc 1"},
      {"A i1 1 1e999\n", "GCP file: failed to parse pixel coordinates in line: A i1 1 1e999"},
      {"A i1 1 1 47 8 400 1 1 1\nB i1 1 1 47 east 400 1 1 1\n",
       "GCP file: failed to parse world coordinates in line: B i1 1 1 47 east 400 1 1 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // One stale entry, to show that a failed read leaves the list empty and not as it was.
    std::vector<Gcp> gcps(1);
    bool has_world = true;
    LogCapture sink;
    EXPECT_FALSE(ReadGcpFile(WriteText("bad.txt", c.text), kOrigin, &gcps, &has_world));
    EXPECT_TRUE(gcps.empty());
    EXPECT_TRUE(has_world);  // untouched
    EXPECT_TRUE(sink.Has(google::GLOG_ERROR, c.error));
  }
}

TEST_F(GcpReaderTest, CommentOnlyAndMissingFiles) {
  std::vector<Gcp> gcps;
  bool has_world = true;
  // A file with nothing but comments and blank lines is a successful read of zero points, unlike a
  // missing file, and it still sets the world flag to false.
  EXPECT_TRUE(ReadGcpFile(WriteText("c.txt", "# nothing\n\n# here\n"), kOrigin, &gcps, &has_world));
  EXPECT_TRUE(gcps.empty());
  EXPECT_FALSE(has_world);

  LogCapture sink;
  std::vector<BasicGcp> basic;
  std::vector<Eigen::Vector3d> lla;
  const std::string missing = Path("absent.txt");
  EXPECT_FALSE(ReadGcpFile(missing, kOrigin, &gcps, &has_world));
  EXPECT_FALSE(ReadBasicGcpFile(missing, kOrigin, &basic));
  EXPECT_FALSE(ReadGcpLatLonAlts(missing, &lla));
  size_t num_errors = 0;
  for (const auto& [severity, message] : sink.Records()) {
    // Only the start of the message is compared, up to the opening parenthesis; the reason that
    // follows is left open. The basic reader and the other two must each log one such error, hence
    // the count of three.
    if (severity == google::GLOG_ERROR &&
        message.rfind("Failed to read GCP file: " + missing + " (", 0) == 0) {
      ++num_errors;
    }
  }
  EXPECT_EQ(num_errors, 3);
}

TEST_F(GcpReaderTest, NullOutputsAreProgrammingErrors) {
  std::vector<Gcp> gcps;
  bool has_world = false;
  std::vector<Eigen::Vector3d> lla;
  // The file exists and is well formed, so the null output is the sole reason for a call to fail.
  const std::string path = WriteText("g.txt", "A i 1 1\n");
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  // Each message quotes the parameter name of the function called, so renaming a parameter there
  // changes the expected text here.
  const Case cases[] = {
      {[&] { ReadGcpFile(path, kOrigin, nullptr, &has_world); }, "'gcps' Must be non NULL"},
      {[&] { ReadGcpFile(path, kOrigin, &gcps, nullptr); }, "'has_world_coords' Must be non NULL"},
      {[&] { ReadBasicGcpFile(path, kOrigin, nullptr); }, "'gcps' Must be non NULL"},
      {[&] { ReadGcpLatLonAlts(path, nullptr); }, "'lat_lon_alts' Must be non NULL"},
      {[&] { EnuOriginFromGcpFile(path, nullptr); }, "'frame' Must be non NULL"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      // Reached when the call returns normally, which would otherwise let the test pass without
      // checking anything.
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST_F(GcpReaderTest, BasicList) {
  const std::string path = WriteText("basic.txt",
                                     "# id lat lon alt std_e std_n std_u\n"
                                     "P1 47.5 8.25 400 0.5 2 3\n"
                                     "P1 47.501 8.25 400 1 1 1\n");
  // Three stale entries, so the size of 2 below also shows that the list is replaced.
  std::vector<BasicGcp> gcps(3);
  LogCapture sink;
  ASSERT_TRUE(ReadBasicGcpFile(path, kOrigin, &gcps));
  ASSERT_EQ(gcps.size(), 2);  // the same id twice gives two entries
  EXPECT_EQ(gcps[0].id, "P1");
  EXPECT_EQ(gcps[1].lla, Eigen::Vector3d(47.501, 8.25, 400));
  EXPECT_LT(gcps[0].enu.norm(), 1e-8);
  EXPECT_LT((gcps[0].covariance - Eigen::Vector3d(0.25, 4, 9).asDiagonal().toDenseMatrix()).norm(),
            1e-12);
  EXPECT_TRUE(sink.Has(google::GLOG_INFO, "Parsed 2 basic GCP(s) from " + path));

  // Rows read before a failing row stay.
  ASSERT_FALSE(ReadBasicGcpFile(
      WriteText("bad.txt", "P1 47.5 8.25 400 1 1 1\nP2 47.5 8.25 400 1 1\nP3 1 2 3 1 1 1\n"),
      kOrigin, &gcps));
  // P1 is stored, P2 has six columns and ends the read, and P3 is not reached. The two entries of
  // the earlier read are gone as well.
  EXPECT_EQ(gcps.size(), 1);
  EXPECT_TRUE(sink.Has(google::GLOG_ERROR,
                       "GCP file: unexpected column count 6 (expected 7: id lat lon alt std_e "
                       "std_n std_u) in line: P2 47.5 8.25 400 1 1"));
  ASSERT_FALSE(ReadBasicGcpFile(WriteText("bad2.txt", "P1 47.5 x 400 1 1 1\n"), kOrigin, &gcps));
  EXPECT_TRUE(sink.Has(google::GLOG_ERROR,
                       "GCP file: failed to parse world coordinates in line: P1 47.5 x 400 1 1 1"));
}

TEST_F(GcpReaderTest, LatLonAltsAndOriginFromGcpFile) {
  const std::string world = WriteText("world.txt",
                                      "A i1 1 1 47.5 8.25 400 1 1 1\n"
                                      "A i2 1 1 10 10 10 1 1 1\n"
                                      "A i3 1 1 20 20 20 1 1 1\n");
  // The stale vector must vanish. The three rows share the id A, so a single position results,
  // taken from the first row; the 10 10 10 and 20 20 20 rows add nothing.
  std::vector<Eigen::Vector3d> lla = {Eigen::Vector3d::Ones()};
  ASSERT_TRUE(ReadGcpLatLonAlts(world, &lla));
  EXPECT_THAT(lla, ElementsAre(Eigen::Vector3d(47.5, 8.25, 400)));

  EnuOrigin frame(0, 0, 0);
  ASSERT_TRUE(EnuOriginFromGcpFile(world, &frame));
  EXPECT_LT((frame.origin_lla() - Eigen::Vector3d(47.5, 8.25, 400)).cwiseAbs().maxCoeff(), 1e-9);

  const std::string picks = WriteText("picks.txt", "A i1 1 1\nA i2 1 1\nA i3 1 1\n");
  EnuOrigin unchanged(1, 2, 3);
  // Declared after the successful reads, so the record list covers just the two failing calls.
  LogCapture sink;
  EXPECT_FALSE(ReadGcpLatLonAlts(picks, &lla));
  EXPECT_FALSE(EnuOriginFromGcpFile(picks, &unchanged));
  // A file without world columns yields no origin, and the caller's frame must keep its previous
  // value.
  EXPECT_EQ(unchanged.origin_lla(), Eigen::Vector3d(1, 2, 3));
  EXPECT_TRUE(sink.Records().empty());  // a wrong shape is not logged
}

// Positions that cannot be right fail every reader that meets them, naming
// the file and the line; the bounds themselves are accepted.
TEST_F(GcpReaderTest, ImpossiblePositionsNameTheirLine) {
  struct Case {
    std::string world;
    std::string error;
  };
  const Case cases[] = {
      {"90.5 8.25 400 1 1 1", "latitude 90.5 is outside [-90, 90]"},
      {"47.5 -181 400 1 1 1", "longitude -181 is outside [-180, 180]"},
      {"47.5 8.25 400 1 -0.5 1", "standard deviation -0.5 (north) is negative or not a number"},
      {"47.5 8.25 400 nan 1 1", "standard deviation nan (east) is negative or not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.world);
    // The row for A sits on the limits, latitude -90, longitude 180 and zero deviations, and must
    // be accepted. The bad row for B is the third line because the header counts. B has one
    // observation, too few to be kept, yet its position still fails the read.
    const std::string full = WriteText("full.txt", "# id image x y lat lon alt std_e std_n std_u\n"
                                                   "A i1 1 1 -90 180 0 0 0 0\n"
                                                   "B i1 1 1 " + c.world + "\n");
    // Without a header the same bad row is the second line, so both readers are shown to count
    // physical lines.
    const std::string basic = WriteText("basic.txt", "A -90 180 0 0 0 0\nB " + c.world + "\n");
    std::vector<Gcp> gcps;
    std::vector<BasicGcp> basic_gcps;
    std::vector<Eigen::Vector3d> lla;
    bool has_world = false;
    LogCapture sink;
    EXPECT_FALSE(ReadGcpFile(full, kOrigin, &gcps, &has_world));
    EXPECT_TRUE(sink.Has(google::GLOG_ERROR, "GCP file " + full + " line 3: " + c.error));
    EXPECT_FALSE(ReadGcpLatLonAlts(full, &lla));
    EXPECT_FALSE(ReadBasicGcpFile(basic, kOrigin, &basic_gcps));
    EXPECT_TRUE(sink.Has(google::GLOG_ERROR, "GCP file " + basic + " line 2: " + c.error));
  }
}

// Each observation keeps the line it was read from, for messages about it.
TEST_F(GcpReaderTest, ObservationsKeepTheirLine) {
  const std::string path = WriteText("gcps.txt", "# picks\nA i1 1 2\n\nA i2 3 4\nA i3 5 6\n");
  std::vector<Gcp> gcps;
  bool has_world = false;
  ASSERT_TRUE(ReadGcpFile(path, kOrigin, &gcps, &has_world));
  ASSERT_EQ(gcps.size(), 1);
  EXPECT_EQ(gcps[0].observations[0].line_number, 2);
  EXPECT_EQ(gcps[0].observations[1].line_number, 4);
  EXPECT_EQ(gcps[0].observations[2].line_number, 5);
}

}  // namespace
}  // namespace sfmkit
