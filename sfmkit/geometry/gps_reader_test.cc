/*
 * Checks the GPS reference reader on small files written to a scratch directory. Rows that do not
 * parse must be skipped with a warning, while rows that parse but hold an impossible position must
 * throw with file and line. The remaining tests follow the same rows on to ENU positions,
 * covariances and the derived origin.
 */
#include "sfmkit/geometry/gps_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using testutil::LogCapture;
using GpsReferenceTest = testutil::ScratchDirTest;
using ::testing::ElementsAre;

const char kSkipped[] =
    "Skipping GPS reference line that is not 'name lat lon alt std_e std_n std_u': ";

// Of the five image rows, one lacks the deviations and one has a word as longitude; both are
// skipped. The row with an eighth field is kept, and so is the repeated img_001.jpg, since names
// need not be unique.
TEST_F(GpsReferenceTest, ReadsPositionsAccuraciesCommentsAndMalformedLines) {
  const std::string path = WriteText(
      "ref.txt",
      "# name lat lon alt std_e std_n std_u\n"
      "img_001.jpg 47.1 8.2 500 0.5 0.5 1.0\n"
      "\n"
      "   # indented comment\n"
      "img_002.jpg 47.2 8.3 510\n"
      "img_003.jpg 47.3 8.4 520 1 2 3 eighth-field\n"
      "img_004.jpg 47.4 north 530 1 1 1\n"
      "  img_001.jpg 47.5 8.6 540 0 1 2  \n");
  // The existing entry must survive, because names are appended.
  std::vector<std::string> names = {"existing"};
  std::vector<Eigen::Vector3d> lla, std_devs;
  LogCapture sink;
  EXPECT_TRUE(ReadGpsReferenceLatLonAlts(path, &names, &lla, &std_devs));
  EXPECT_THAT(names, ElementsAre("existing", "img_001.jpg", "img_003.jpg", "img_001.jpg"));
  EXPECT_THAT(lla, ElementsAre(Eigen::Vector3d(47.1, 8.2, 500), Eigen::Vector3d(47.3, 8.4, 520),
                               Eigen::Vector3d(47.5, 8.6, 540)));
  EXPECT_THAT(std_devs, ElementsAre(Eigen::Vector3d(0.5, 0.5, 1.0), Eigen::Vector3d(1, 2, 3),
                                    Eigen::Vector3d(0, 1, 2)));
  EXPECT_TRUE(sink.Has(google::GLOG_WARNING, std::string(kSkipped) + "img_002.jpg 47.2 8.3 510"));
  EXPECT_TRUE(
      sink.Has(google::GLOG_WARNING, std::string(kSkipped) + "img_004.jpg 47.4 north 530 1 1 1"));
  // Two warnings and nothing more: comments and blank lines are passed over silently.
  EXPECT_EQ(sink.Records().size(), 2);

  // Without a standard-deviation list the four-field line is still refused.
  std::vector<std::string> names2;
  std::vector<Eigen::Vector3d> lla2;
  EXPECT_TRUE(ReadGpsReferenceLatLonAlts(path, &names2, &lla2));
  EXPECT_EQ(lla2, std::vector<Eigen::Vector3d>(lla.begin(), lla.end()));
}

TEST_F(GpsReferenceTest, EmptyOrUnreadableFiles) {
  std::vector<std::string> names;
  std::vector<Eigen::Vector3d> lla;
  // The comment and the one-word row leave no position, so the read returns false without
  // throwing.
  EXPECT_FALSE(ReadGpsReferenceLatLonAlts(WriteText("c.txt", "# only a comment\nbad\n"), &names,
                                          &lla));
  EXPECT_THROW(ReadGpsReferenceLatLonAlts(Path("absent.txt"), &names, &lla),
               std::invalid_argument);
  try {
    // Reuses the c.txt written above in the same scratch directory.
    EnuOriginFromGpsReference(Path("c.txt"));
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    // The message contains the source text of the checked expression, so renaming a variable
    // inside that check breaks this comparison.
    EXPECT_EQ(std::string(e.what()),
              "Check failed: ReadGpsReferenceLatLonAlts(ref_images_path, &names, &lat_lon_alts) "
                  "No GPS reference positions in " + Path("c.txt").string() +
                  "; cannot derive an ENU origin.");
  }
}

TEST_F(GpsReferenceTest, EnuPositionsCovariancesAndOrigin) {
  const std::string path = WriteText("ref.txt",
                                     "a 47.5 8.25 400 0.5 2 3\n"
                                     "b 47.501 8.25 400 1 1 1\n");
  const EnuOrigin origin(47.5, 8.25, 400);
  std::vector<std::string> names;
  // Three stale positions against two rows show that the positions are replaced and not appended
  // to.
  std::vector<Eigen::Vector3d> enu = {Eigen::Vector3d(9, 9, 9), Eigen::Vector3d(9, 9, 9),
                                      Eigen::Vector3d(9, 9, 9)};
  std::vector<Eigen::Matrix3d> covs;
  ReadGpsReferenceEnu(path, origin, &names, &enu, &covs);
  EXPECT_THAT(names, ElementsAre("a", "b"));
  ASSERT_EQ(enu.size(), 2);
  ASSERT_EQ(covs.size(), 2);
  EXPECT_LT(enu[0].norm(), 1e-8);
  // 0.001 degrees further north is about 111.2 m along the second axis.
  EXPECT_NEAR(enu[1](1), 111.2, 0.1);
  // Image a lies at the origin, so its axes coincide with the frame's and the variances are just
  // the squares of 0.5, 2 and 3.
  EXPECT_LT((covs[0] - Eigen::Vector3d(0.25, 4, 9).asDiagonal().toDenseMatrix()).norm(), 1e-12);
  // Equal deviations in all three directions look the same under a rotation, so the identity is
  // expected even away from the origin.
  EXPECT_LT((covs[1] - Eigen::Matrix3d::Identity()).norm(), 1e-12);

  const EnuOrigin single = EnuOriginFromGpsReference(WriteText("one.txt", "a 47.5 8.25 400 1 1 1\n"));
  // The centroid of one position is that position; the tolerance covers the rounding of the
  // conversions.
  EXPECT_LT((single.origin_lla() - Eigen::Vector3d(47.5, 8.25, 400)).cwiseAbs().maxCoeff(), 1e-9);
}

// A line that reads but whose position cannot be right ends the read with
// its file and line; dropping it would silently lose an image's prior.
TEST_F(GpsReferenceTest, ImpossiblePositionsNameTheirLine) {
  struct Case {
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      {"b 95 8.25 400 1 1 1", "latitude 95 is outside [-90, 90]"},
      {"b -90.5 8.25 400 1 1 1", "latitude -90.5 is outside [-90, 90]"},
      {"b 47.5 200 400 1 1 1", "longitude 200 is outside [-180, 180]"},
      {"b 47.5 8.25 400 -1 1 1", "standard deviation -1 (east) is negative or not a number"},
      {"b 47.5 8.25 400 1 1 -0.1", "standard deviation -0.1 (up) is negative or not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string path = WriteText("ref.txt", "# header\na 90 -180 400 0 0 0\n\n" + c.line + "\n");
    std::vector<std::string> names;
    std::vector<Eigen::Vector3d> lla;
    LogCapture sink;
    try {
      ReadGpsReferenceLatLonAlts(path, &names, &lla);
      // Reached if the bad row is skipped or accepted and nothing is thrown.
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "GPS reference file " + path + " line 4: " + c.error);
    }
  }
}

}  // namespace
}  // namespace sfmkit
