/*
 * Checks similarity transforms in memory and through their text file. The algebra is tested on
 * hand-computed values and by applying transforms one after another; the file tests work in a
 * scratch directory and cover exact round trips, loose whitespace, damaged content and paths that
 * cannot be opened.
 */
#include "sfmkit/geometry/sim3.h"

#include <filesystem>
#include <functional>
#include <fstream>

#include <gtest/gtest.h>

#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;

using Sim3dFileTest = testutil::ScratchDirTest;

TEST(Sim3d, MapsComposesAndInverts) {
  const Sim3d sim(2, Eigen::Quaterniond::Identity(), Eigen::Vector3d(1, 0, 0));
  EXPECT_EQ(sim * Eigen::Vector3d(1, 1, 1), Eigen::Vector3d(3, 2, 2));
  const Sim3d inv = Inverse(sim);
  EXPECT_EQ(inv.scale, 0.5);
  // Undoing 2 x + (1, 0, 0) gives (x - (1, 0, 0)) / 2, hence -0.5.
  EXPECT_EQ(inv.translation, Eigen::Vector3d(-0.5, 0, 0));

  const Sim3d b_from_a(
      0.7, Eigen::Quaterniond(Eigen::AngleAxisd(1.1, Eigen::Vector3d(1, -1, 2).normalized())),
      Eigen::Vector3d(3, -2, 1));
  const Sim3d c_from_b(3.0, Eigen::Quaterniond(Eigen::AngleAxisd(-0.4, Eigen::Vector3d::UnitZ())),
                       Eigen::Vector3d(0, 5, 0));
  const Eigen::Vector3d x(1, 2, 3);
  EXPECT_LT(((c_from_b * b_from_a) * x - c_from_b * (b_from_a * x)).norm(), 1e-12);
  EXPECT_LT((Inverse(b_from_a) * (b_from_a * x) - x).norm(), 1e-12);
  const Sim3d id = b_from_a * Inverse(b_from_a);
  EXPECT_NEAR(id.scale, 1, 1e-15);
  EXPECT_LT((id.rotation.coeffs() - Eigen::Vector4d(0, 0, 0, 1)).norm(), 1e-12);
  EXPECT_LT(id.translation.norm(), 1e-12);

  const Matrix3x4d m = b_from_a.ToMatrix();
  EXPECT_LT((TransformPoint(m, x) - b_from_a * x).norm(), 1e-12);
  const Sim3d back = Sim3d::FromMatrix3x4(m);
  EXPECT_NEAR(back.scale, 0.7, 1e-15);
  // Comparing mapped points avoids depending on the sign of the recovered quaternion.
  EXPECT_LT((back * x - b_from_a * x).norm(), 1e-12);
}

TEST_F(Sim3dFileTest, WritesDefaultAndRoundTripsExactly) {
  WriteSim3d(Sim3d(), Path("default.txt"));
  EXPECT_EQ(ReadText(Path("default.txt")), "1 1 0 0 0 0 0 0\n");

  // 0.1 and 1/3 have no finite binary form, and the magnitudes run from 1e-300 to 7e12, so a loss
  // of digits would show in the exact comparisons below.
  const Sim3d sim(0.1, Eigen::Quaterniond(0.5, -0.5, 0.5, 1.0 / 3.0), Eigen::Vector3d(1e-300, -7e12, 0.3));
  WriteSim3d(sim, Path("sim.txt"));
  EXPECT_EQ(ReadText(Path("sim.txt")).substr(0, 20), "0.10000000000000001 ");
  // The temporary sibling must be gone once the target is in place.
  EXPECT_FALSE(fs::exists(Path("sim.txt.tmp")));
  const Sim3d read = ReadSim3d(Path("sim.txt"));
  EXPECT_EQ(read.scale, sim.scale);
  EXPECT_EQ(read.rotation.coeffs(), sim.rotation.coeffs());  // not normalised
  EXPECT_EQ(read.translation, sim.translation);
}

TEST_F(Sim3dFileTest, ReadsAcrossLineBreaksAndIgnoresTrailingText) {
  const Sim3d sim = ReadSim3d(WriteText("lines.txt", "2\n1 0 0\n0\n4 5 6 trailing words\n"));
  EXPECT_EQ(sim.scale, 2);
  EXPECT_EQ(sim.rotation.coeffs(), Eigen::Vector4d(0, 0, 0, 1));
  EXPECT_EQ(sim.translation, Eigen::Vector3d(4, 5, 6));
}

TEST_F(Sim3dFileTest, RefusesDamagedFiles) {
  // Empty, one value, seven values, a word in fifth place, and a nan, which stream extraction does
  // not accept as a number.
  for (const std::string text : {"", "2", "1 1 0 0 0 0 0\n", "1 1 0 0 x 0 0 0\n", "nan 1 0 0 0 0 0 0"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(ReadSim3d(WriteText("damaged.txt", text)), std::invalid_argument);
  }
}

TEST_F(Sim3dFileTest, UnopenablePathsFailTheCheck) {
  // The parent directory does not exist, so opening fails for the reader and for the writer's
  // temporary file alike.
  const std::string missing = Path("no_dir/sim.txt");
  for (const auto& op : {std::function<void()>([&] { ReadSim3d(missing); }),
                         std::function<void()>([&] { WriteSim3d(Sim3d(), missing); })}) {
    try {
      op();
      ADD_FAILURE() << "no throw";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Check failed: file.good() " + missing);
    }
  }
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace sfmkit
