/*
 * Tests the local East-North-Up frame in two groups. The plain tests build an origin directly or
 * from positions and compare its conversions, covariance rotation and centroid with values worked
 * out by hand. The file tests use a scratch directory fixture: they write an origin, read it back
 * and compare bits, then provoke failures of opening, writing and parsing. Reading problems are
 * expected as an empty optional plus a log record, whereas writing problems are expected as
 * exceptions.
 */
#include "sfmkit/geometry/enu_frame.h"

#include <cstring>
#include <filesystem>

#include <Eigen/LU>
#include <gtest/gtest.h>

#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using testutil::LogCapture;
using EnuOriginFileTest = testutil::ScratchDirTest;

// Compares the stored bytes, which is stricter than ==: 0.0 and -0.0 differ here, and a NaN equals
// a NaN with the same bits.
bool BitEqual(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

TEST(EnuOrigin, ConvertsIntoAndOutOfTheFrame) {
  const EnuOrigin origin(47.5, 8.25, 400);
  EXPECT_EQ(origin.origin_lla(), Eigen::Vector3d(47.5, 8.25, 400));
  // Exact equality: the stored rotation has to be what EcefToEnuRotation returns for the same
  // degrees, with no further arithmetic on it.
  EXPECT_EQ(origin.enu_from_ecef(), EcefToEnuRotation(47.5, 8.25));
  EXPECT_LT((origin.enu_from_ecef() * origin.enu_from_ecef().transpose() -
             Eigen::Matrix3d::Identity()).norm(), 1e-15);
  // Exact as well, since the difference of two identical vectors is zero before the rotation is
  // applied.
  EXPECT_EQ(origin.EcefToEnu(origin.origin_ecef()), Eigen::Vector3d::Zero());
  const Eigen::Vector3d enu(120.5, -33.25, 7);
  // ECEF coordinates are millions of metres, where neighbouring doubles lie up to about 1e-9 m
  // apart, so the round trip cannot be held to a much tighter bound than 1e-8.
  EXPECT_LT((origin.EcefToEnu(origin.ToEcefTransform(enu)) - enu).norm(), 1e-8);

  const std::vector<Eigen::Vector3d> enus =
      origin.EllipsoidToEnu({{47.5, 8.25, 400}, {47.501, 8.25, 400}, {47.5, 8.25, 410}});
  EXPECT_LT(enus[0].norm(), 1e-8);
  EXPECT_NEAR(enus[1](0), 0, 1e-6);
  // A step of 0.001 degrees of latitude is about 6.37e6 m * 0.001 * pi / 180 = 111.2 m northwards,
  // and the east part stays zero because the longitude is unchanged.
  EXPECT_NEAR(enus[1](1), 111.2, 0.1);
  // Ten metres more height at the same latitude and longitude moves along the ellipsoid normal,
  // which is the frame's up axis.
  EXPECT_LT((enus[2] - Eigen::Vector3d(0, 0, 10)).norm(), 1e-6);
  EXPECT_EQ(origin.ToString(), "47.500000000, 8.250000000, 400.0000");
}

TEST(EnuOrigin, LocalStdDevsToCovariance) {
  const EnuOrigin origin(47.5, 8.25, 400);
  const Eigen::Vector3d sigma(0.5, 2, 3);
  const Eigen::Matrix3d at_origin = origin.LocalStdDevsToCovariance(47.5, 8.25, sigma);
  // At the origin the local axes coincide with the frame's axes, so the result is diagonal with
  // the squares 0.5^2 = 0.25, 2^2 = 4 and 3^2 = 9.
  EXPECT_LT((at_origin - Eigen::Vector3d(0.25, 4, 9).asDiagonal().toDenseMatrix()).norm(), 1e-12);
  // Elsewhere the axes turn but the covariance keeps its eigenvalues.
  const Eigen::Matrix3d far = origin.LocalStdDevsToCovariance(10, 100, sigma);
  // A clearly non-zero off-diagonal entry shows that the rotation was applied; the two checks
  // after it would also pass for an unrotated matrix.
  EXPECT_GT(std::abs(far(0, 1)), 0.1);
  // The trace is the sum of the eigenvalues, 0.25 + 4 + 9 = 13.25, and the determinant is their
  // product, 0.25 * 4 * 9 = 9.
  EXPECT_NEAR(far.trace(), 13.25, 1e-12);
  EXPECT_NEAR(far.determinant(), 9, 1e-9);
}

TEST(EnuOrigin, FromPositions) {
  const EnuOrigin single = EnuOriginFromPositions({{47.5, 8.25, 400}});
  // The position goes to ECEF and back, so it returns only approximately; the one bound covers
  // degrees and metres alike.
  EXPECT_LT((single.origin_lla() - Eigen::Vector3d(47.5, 8.25, 400)).cwiseAbs().maxCoeff(), 1e-9);
  // Two points 1 km apart on the equator: the chord midpoint lies below them.
  const double dlon = 1000.0 / 6378137 * 57.29577951308232;
  // The spacing dlon is 1000 m of arc at the equatorial radius, in degrees. The averaging happens
  // in ECEF, so the sag is 500^2 / (2 * 6378137) = 0.0196 m below the common height of 100 m.
  const EnuOrigin mid = EnuOriginFromPositions({{0, -dlon / 2, 100}, {0, dlon / 2, 100}});
  EXPECT_NEAR(mid.latitude(), 0, 1e-12);
  EXPECT_NEAR(mid.longitude(), 0, 1e-12);
  EXPECT_NEAR(mid.altitude(), 100 - 0.0196, 0.001);
  try {
    EnuOriginFromPositions({});
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "Check failed: !lat_lon_alt.empty() Cannot derive an ENU origin from an empty set "
              "of positions.");
  }
}

TEST_F(EnuOriginFileTest, WritesSixLinesAndRoundTripsBitForBit) {
  const EnuOrigin origin(47.123456789012344, -122.98765432109876, 0.1);
  origin.WriteEnuOrigin(dir_.string());  // a directory gets the default name
  const std::string path = Path("enu_origin.txt");
  // Seventeen significant digits identify a double uniquely, which is why 0.1 appears as
  // 0.10000000000000001. With fewer digits the bit comparisons below could fail.
  EXPECT_EQ(ReadText(path),
            "# SFMKIT ENU frame origin.\n"
            "# All georeferenced products of this reconstruction (model, fused\n"
            "# point cloud, meshes, DSM/ortho) are expressed in the local\n"
            "# East-North-Up frame anchored at this origin.\n"
            "# ellipsoid latitude_deg longitude_deg altitude_m\n"
            "WGS84 47.123456789012344 -122.98765432109876 0.10000000000000001\n");
  // The temporary sibling must be gone once the write has succeeded.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  // Reading has to resolve a directory to the default file name just as writing does.
  for (const std::string& read_path : {path, dir_.string()}) {
    const std::optional<EnuOrigin> read = ReadEnuOrigin(read_path);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(BitEqual(read->latitude(), origin.latitude()));
    EXPECT_TRUE(BitEqual(read->longitude(), origin.longitude()));
    EXPECT_TRUE(BitEqual(read->altitude(), origin.altitude()));
    EXPECT_EQ(read->origin_ecef(), origin.origin_ecef());
  }

  // An explicit file name is used as given, replacing an old file.
  WriteText("custom.txt", "old content that is longer than the new one would be ... ... ... "
                          "... ... ... ... ... ... ... ... ... ... ... ... ... ... ... ...\n");
  EnuOrigin(1, 2, 3).WriteEnuOrigin(Path("custom.txt"));
  EXPECT_EQ(ReadEnuOrigin(Path("custom.txt"))->origin_lla(), Eigen::Vector3d(1, 2, 3));
}

TEST_F(EnuOriginFileTest, UnwritablePathThrowsAndLeavesNothing) {
  // The parent directory is absent and must not be created by the writer. The message names the
  // requested path, not the temporary sibling.
  const std::string path = Path("missing_dir/enu_origin.txt");
  try {
    EnuOrigin(1, 2, 3).WriteEnuOrigin(path);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "Check failed: (file).is_open() Could not open " + path +
                  ". Is the path a directory or does the parent dir not exist?");
  }
  EXPECT_FALSE(std::filesystem::exists(Path("missing_dir")));
}

TEST_F(EnuOriginFileTest, WriteFailureIsReportedAndKeepsTheOldFile) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // A full device: the stream accepts the text but the flush on close fails.
  // Writing goes through the ".tmp" sibling, so point that sibling at /dev/full.
  const std::string path = Path("enu_origin.txt");
  EnuOrigin(1, 2, 3).WriteEnuOrigin(path);
  std::filesystem::create_symlink("/dev/full", path + ".tmp");
  EXPECT_THROW(EnuOrigin(4, 5, 6).WriteEnuOrigin(path), std::invalid_argument);
  // The old values survive because the failing write touched the sibling, not the file itself.
  EXPECT_EQ(ReadEnuOrigin(path)->origin_lla(), Eigen::Vector3d(1, 2, 3));
}

TEST_F(EnuOriginFileTest, ReadRefusesBadFiles) {
  struct Case {
    std::string text;
    std::optional<Eigen::Vector3d> origin;
    std::string error;  // the logged error with "PATH" for the file path
  };
  // The first case shows that indented comments and blank lines are skipped, that a field after
  // the altitude is ignored, and that the first data line wins over a later one. The second shows
  // that garbage after that line does no harm, and the third that the ellipsoid name is
  // case-sensitive.
  const Case cases[] = {
      {"# c\n  # indented comment\n\nWGS84 47.5 8.25 400 extra\nWGS84 1 2 3\n",
       Eigen::Vector3d(47.5, 8.25, 400), ""},
      {"WGS84 47.5 8.25 400\ngarbage\n", Eigen::Vector3d(47.5, 8.25, 400), ""},
      {"wgs84 47.5 8.25 400\n", std::nullopt,
       "Unsupported ellipsoid `wgs84` in PATH (only WGS84 is supported)."},
      {"WGS84 47.5 8.25\n", std::nullopt, "Malformed ENU origin line in PATH: WGS84 47.5 8.25"},
      {"WGS84 north 8.25 400\n", std::nullopt,
       "Malformed ENU origin line in PATH: WGS84 north 8.25 400"},
      {"# only\n# comments\n", std::nullopt, "No ENU origin data line found in PATH"},
      {"", std::nullopt, "No ENU origin data line found in PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = WriteText("origin.txt", c.text);
    LogCapture sink;
    const std::optional<EnuOrigin> origin = ReadEnuOrigin(path);
    // Must stop the test on a mismatch, because the comparison below dereferences the expected
    // origin whenever one was read.
    ASSERT_EQ(origin.has_value(), c.origin.has_value());
    if (origin) {
      EXPECT_EQ(origin->origin_lla(), *c.origin);
    }
    if (!c.error.empty()) {
      std::string error = c.error;
      error.replace(error.find("PATH"), 4, path);
      EXPECT_TRUE(sink.Has(google::GLOG_ERROR, error));
    } else {
      // Accepted files have to be read without any log record, including those with ignored
      // trailing content.
      EXPECT_TRUE(sink.Records().empty());
    }
  }
  LogCapture sink;
  EXPECT_FALSE(ReadEnuOrigin(Path("absent.txt")).has_value());
  // Neither name exists, so this one is taken as a file path: the default file name is appended
  // only for an existing directory.
  EXPECT_FALSE(ReadEnuOrigin(Path("empty_dir_without_file")).has_value());
  EXPECT_TRUE(sink.Records().empty());
}

}  // namespace
}  // namespace sfmkit
