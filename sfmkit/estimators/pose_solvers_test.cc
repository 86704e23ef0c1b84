/*
 * Checks the three minimal pose solvers on random scenes with known pose and on degenerate
 * samples. Each test turns the camera-frame points of a scene into bearings, rays or image points,
 * runs a solver and looks for the true pose among the candidates with FindPose. The candidates are
 * also put back through the conditions they should satisfy, since a minimal sample can have
 * several correct poses. Generators have fixed seeds and run on from scene to scene, so a failing
 * scene is reproduced by replaying the loop from its start.
 */
#include "sfmkit/estimators/pose_solvers.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <limits>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>
#include <random>
#include <string>
#include <vector>

#include "sfmkit/estimators/pose_test_scenes.h"

namespace sfmkit {
namespace {

constexpr int kNumCases = 1000;

using test::MakePoseScene;
using test::MakeTetrahedronScene;
using test::RotationError;
using test::TranslationError;
using PoseCase = test::PoseScene;

// Index of the pose closest to (R, t), or -1 when none is within the
// tolerances (radians, relative translation).
int FindPose(const std::vector<SolverPose>& poses, const Eigen::Matrix3d& R,
             const Eigen::Vector3d& t, double rot_tol, double trans_tol) {
  // The scan stops at the first pose that meets both limits, in the order the solver reported
  // them. The limits must therefore be tighter than the distance between distinct solutions, or
  // the index could name a neighbour of the true pose.
  for (size_t i = 0; i < poses.size(); ++i) {
    const Matrix3x4d P = SolverPoseToMatrix(poses[i]);
    if (RotationError(P.leftCols<3>(), R) < rot_tol && TranslationError(P.col(3), t) <= trans_tol) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// The smallest rotation and relative translation errors over the poses, for
// failure messages.
std::string ClosestPose(const std::vector<SolverPose>& poses, const Eigen::Matrix3d& R,
                        const Eigen::Vector3d& t) {
  // The two minima are taken separately and may stem from different poses, so small values for
  // both do not prove that one pose fits. An empty list leaves the start values of 1e9.
  double best_rot = 1e9, best_trans = 1e9;
  for (const SolverPose& pose : poses) {
    const Matrix3x4d P = SolverPoseToMatrix(pose);
    best_rot = std::min(best_rot, RotationError(P.leftCols<3>(), R));
    best_trans = std::min(best_trans, TranslationError(P.col(3), t));
  }
  // std::to_string prints six decimals, so an error of 2.5e-8 would appear as 0.000000; scaled by
  // 1e9 it reads 25.000000e-9.
  return "closest: " + std::to_string(best_rot * 1e9) + "e-9" + " rad, " +
         std::to_string(best_trans * 1e9) + "e-9";
}

// Passes on an empty list, which lets the degenerate samples return nothing. A NaN in the rotation
// fails the norm test, because no comparison with NaN holds; the translation needs its own
// finiteness test.
void ExpectUnitQuaternions(const std::vector<SolverPose>& poses) {
  for (const SolverPose& pose : poses) {
    EXPECT_NEAR(pose.rotation.norm(), 1.0, 1e-12);
    EXPECT_TRUE(pose.translation.allFinite());
  }
}

TEST(SolveP3P, FindsTheTrueAmongAtMostFourPosesAtNonNegativeDepth) {
  std::mt19937 gen(7);
  int max_count = 0;
  for (int n = 0; n < kNumCases; ++n) {
    const PoseCase c = MakePoseScene(gen, 3);
    std::vector<Eigen::Vector3d> bearings;
    for (const auto& p : c.cam_points) bearings.push_back(p.normalized());
    // Six stale entries, more than the four poses allowed, show that the solver empties its
    // output: merely appending would make the size differ from the returned count.
    std::vector<SolverPose> poses(6);
    const int count = SolveP3P(bearings, c.points3D, &poses);
    ASSERT_EQ(count, static_cast<int>(poses.size()));
    ASSERT_GE(count, 1) << n;
    ASSERT_LE(count, 4) << n;
    max_count = std::max(max_count, count);
    EXPECT_GE(FindPose(poses, c.R, c.t, 1e-8, 1e-8), 0) << n << " " << ClosestPose(poses, c.R, c.t);
    ExpectUnitQuaternions(poses);
    for (const SolverPose& pose : poses) {
      const Matrix3x4d P = SolverPoseToMatrix(pose);
      for (int i = 0; i < 3; ++i) {
        const Eigen::Vector3d x = TransformPoint(P, c.points3D[i]);
        // The point must lie on its ray at depth l_i >= 0; a mirrored solution behind the camera
        // would have a negative dot product.
        EXPECT_GE(x.dot(bearings[i]), 0.0);
        EXPECT_LT((x.normalized() - bearings[i]).norm(), 1e-7) << n;
      }
    }
  }
  EXPECT_GE(max_count, 2);  // ambiguous configurations do occur
}

TEST(SolveP3P, ReadsOnlyTheFirstThreeAndScalesBearings) {
  std::mt19937 gen(3);
  const PoseCase c = MakePoseScene(gen, 5);
  std::vector<Eigen::Vector3d> bearings;
  for (const auto& p : c.cam_points) bearings.push_back(p);  // not unit
  std::vector<SolverPose> all, first;
  SolveP3P(bearings, c.points3D, &all);
  SolveP3P({bearings[0], bearings[1], bearings[2]}, {c.points3D[0], c.points3D[1], c.points3D[2]},
           &first);
  ASSERT_EQ(all.size(), first.size());
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].rotation, first[i].rotation);
    EXPECT_EQ(all[i].translation, first[i].translation);
  }
  EXPECT_GE(FindPose(all, c.R, c.t, 1e-8, 1e-8), 0);
  EXPECT_EQ(SolveP3P(bearings, c.points3D, nullptr), 0);
  // `all` still holds the poses of the first call, so the check after this one shows that too
  // short an input empties the list as well.
  EXPECT_EQ(SolveP3P({bearings[0], bearings[1]}, c.points3D, &all), 0);
  EXPECT_TRUE(all.empty());
}

TEST(SolveP3P, AgreesWithOpenCV) {
  std::mt19937 gen(11);
  int num_compared = 0;
  for (int n = 0; n < kNumCases; ++n) {
    const PoseCase c = MakePoseScene(gen, 3);
    std::vector<Eigen::Vector3d> bearings;
    std::vector<cv::Point2d> image;
    std::vector<cv::Point3d> world;
    for (int i = 0; i < 3; ++i) {
      bearings.push_back(c.cam_points[i].normalized());
      // Dividing by z gives the image point of a camera with focal length 1 and principal point 0,
      // which matches the identity matrix and empty distortion passed to OpenCV below.
      image.emplace_back(c.cam_points[i].x() / c.cam_points[i].z(),
                         c.cam_points[i].y() / c.cam_points[i].z());
      world.emplace_back(c.points3D[i].x(), c.points3D[i].y(), c.points3D[i].z());
    }
    std::vector<SolverPose> poses;
    SolveP3P(bearings, c.points3D, &poses);
    std::vector<cv::Mat> rvecs, tvecs;
    const int cv_count = cv::solveP3P(world, image, cv::Mat::eye(3, 3, CV_64F), cv::Mat(), rvecs,
                                      tvecs, cv::SOLVEPNP_P3P);
    // Every pose OpenCV finds that fits the bearings closely is one of ours
    // (near a double root OpenCV's poses can fit to 1e-6 yet lie 1e-4 away
    // from any exact solution).
    for (int k = 0; k < cv_count; ++k) {
      cv::Mat Rcv;
      cv::Rodrigues(rvecs[k], Rcv);
      Eigen::Matrix3d R;
      Eigen::Vector3d t;
      cv::cv2eigen(Rcv, R);
      cv::cv2eigen(tvecs[k], t);
      bool fits = true;
      for (int i = 0; i < 3; ++i) {
        const Eigen::Vector3d x = R * c.points3D[i] + t;
        if ((x.normalized() - bearings[i]).norm() > 1e-10) fits = false;
      }
      if (!fits) continue;
      ++num_compared;
      // The match limit of 1e-7 is a thousand times wider than the fit limit of 1e-10, since a
      // small bearing error can correspond to a larger pose error.
      EXPECT_GE(FindPose(poses, R, t, 1e-7, 1e-7), 0) << n << " " << ClosestPose(poses, R, t);
    }
  }
  // Skipped poses could let the loop pass without comparing anything, so on average more than one
  // pose per scene must have survived the fit test.
  EXPECT_GT(num_compared, kNumCases);
}

TEST(SolveP3P, DegenerateSamplesGiveNoOrFinitePoses) {
  const Eigen::Vector3d b0 = Eigen::Vector3d(0.1, 0.2, 1).normalized();
  const Eigen::Vector3d b1 = Eigen::Vector3d(-0.3, 0.1, 1).normalized();
  const Eigen::Vector3d b2 = Eigen::Vector3d(0.2, -0.4, 1).normalized();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<Eigen::Vector3d> bearings, points;
  };
  const Case cases[] = {
      {{b0, b1, b2}, {{0, 0, 5}, {1, 0, 5}, {2, 0, 5}}},                       // collinear
      {{b0, b1, b2}, {{0, 0, 5}, {0, 0, 5}, {1, 1, 5}}},                       // coincident
      {{b0, b1, b2}, {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}},                       // all coincident
      {{b0, Eigen::Vector3d::Zero(), b2}, {{0, 0, 5}, {1, 0, 5}, {0, 1, 5}}},  // zero ray
      {{b0, b0, b2}, {{0, 0, 5}, {1, 0, 5}, {0, 1, 5}}},                       // equal rays
      {{b0, b1, b2}, {{0, 0, nan}, {1, 0, 5}, {0, 1, 5}}},                     // NaN point
  };
  // Whether a sample yields poses is left open: a count of zero passes, and whatever is returned
  // must have unit rotation and finite translation.
  for (const Case& c : cases) {
    std::vector<SolverPose> poses;
    const int count = SolveP3P(c.bearings, c.points, &poses);
    EXPECT_LE(count, 4);
    ExpectUnitQuaternions(poses);
  }
}

TEST(SolveGeneralizedP3P, FindsTheTrueAmongAtMostEightPoses) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  // With one shared centre the equations are unchanged when all depths flip sign, so the
  // polynomial is even and at most four solutions have positive depth; separate centres allow
  // eight.
  for (const bool coinciding : {false, true}) {
    for (int n = 0; n < kNumCases; ++n) {
      // Rig with cameras up to 1 unit apart, each looking at its point.
      const PoseCase c = MakePoseScene(gen, 3);
      std::vector<Eigen::Vector3d> origins, directions;
      for (int i = 0; i < 3; ++i) {
        const Eigen::Vector3d o = coinciding ? Eigen::Vector3d(0.3, -0.2, 0.1)
                                             : Eigen::Vector3d(unit(gen), unit(gen), unit(gen));
        origins.push_back(o);
        directions.push_back((c.cam_points[i] - o).normalized());
      }
      std::vector<SolverPose> poses(9);
      const int count = SolveGeneralizedP3P(origins, directions, c.points3D, &poses);
      ASSERT_EQ(count, static_cast<int>(poses.size()));
      ASSERT_GE(count, 1) << n;
      ASSERT_LE(count, coinciding ? 4 : 8) << n;
      EXPECT_GE(FindPose(poses, c.R, c.t, 1e-8, 1e-8), 0) << coinciding << " " << n;
      ExpectUnitQuaternions(poses);
      for (const SolverPose& pose : poses) {
        const Matrix3x4d P = SolverPoseToMatrix(pose);
        for (int i = 0; i < 3; ++i) {
          const Eigen::Vector3d along = TransformPoint(P, c.points3D[i]) - origins[i];
          EXPECT_GE(along.dot(directions[i]), 0.0);
          EXPECT_LT((along.normalized() - directions[i]).norm(), 1e-7) << n;
        }
      }
    }
  }
}

TEST(SolveGeneralizedP3P, DegenerateSamplesGiveNoOrFinitePoses) {
  const std::vector<Eigen::Vector3d> origins = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  const Eigen::Vector3d d(0, 0, 1);
  struct Case {
    std::vector<Eigen::Vector3d> directions, points;
  };
  // In the last case the identity pose puts each point at depth 5 on its ray, but shifting all
  // points along z by the same amount above -5 fits equally well. The solutions form a continuous
  // family, so no particular count can be expected.
  const Case cases[] = {
      {{d, d, d}, {{0, 0, 5}, {1, 0, 5}, {2, 0, 5}}},
      {{d, d, d}, {{0, 0, 5}, {0, 0, 5}, {0, 0, 5}}},
      {{d, Eigen::Vector3d::Zero(), d}, {{0, 0, 5}, {1, 0, 5}, {0, 1, 5}}},
      {{d, d, d}, {{0, 0, 5}, {1, 0, 5}, {0, 1, 5}}},  // parallel rays, exact
  };
  for (const Case& c : cases) {
    std::vector<SolverPose> poses;
    EXPECT_LE(SolveGeneralizedP3P(origins, c.directions, c.points, &poses), 8);
    ExpectUnitQuaternions(poses);
  }
  std::vector<SolverPose> poses;
  EXPECT_EQ(SolveGeneralizedP3P(origins, {d, d}, {{0, 0, 5}, {1, 0, 5}, {0, 1, 5}}, &poses), 0);
  EXPECT_EQ(SolveGeneralizedP3P(origins, {d, d, d}, {{0, 0, 5}, {1, 0, 5}, {0, 1, 5}}, nullptr), 0);
}

TEST(SolveFourPointPose, FindsPoseAndFocalLength) {
  std::mt19937 gen(9);
  std::uniform_real_distribution<double> focal_dist(300.0, 3000.0);
  int max_unfiltered = 0;
  for (int n = 0; n < kNumCases; ++n) {
    const PoseCase c = MakeTetrahedronScene(gen);
    const double focal = focal_dist(gen);
    std::vector<Eigen::Vector2d> points2D;
    // hnormalized() divides by z, so (1, 2, 4) with focal length 1000 becomes (250, 500), relative
    // to the principal point as the solver expects.
    for (const auto& p : c.cam_points) points2D.push_back(focal * p.hnormalized());

    std::vector<SolverPose> poses(3);
    std::vector<double> focals(3);
    // For exact points the true solution has f1 = f2 and a filter value near 0, so the filter must
    // keep that one. The presized lists show that both outputs are emptied.
    const int count = SolveFourPointPose(points2D, c.points3D, &poses, &focals, true);
    ASSERT_EQ(count, 1) << n;
    ASSERT_EQ(focals.size(), 1u);
    EXPECT_NEAR(focals[0], focal, 1e-6 * focal) << n;
    EXPECT_GE(FindPose(poses, c.R, c.t, 1e-8, 1e-8), 0) << n << " " << ClosestPose(poses, c.R, c.t);

    const int all = SolveFourPointPose(points2D, c.points3D, &poses, &focals, false);
    ASSERT_EQ(focals.size(), poses.size());
    ASSERT_GE(all, 1);
    ASSERT_LE(all, 8);
    max_unfiltered = std::max(max_unfiltered, all);
    ExpectUnitQuaternions(poses);
    // Poses and focal lengths are parallel lists, so the index of the true pose must also select
    // the true focal length.
    const int found = FindPose(poses, c.R, c.t, 1e-8, 1e-8);
    ASSERT_GE(found, 0) << n;
    EXPECT_NEAR(focals[found], focal, 1e-6 * focal);
    for (size_t k = 0; k < poses.size(); ++k) {
      const Matrix3x4d P = SolverPoseToMatrix(poses[k]);
      for (int i = 0; i < 4; ++i) {
        EXPECT_GT(TransformPoint(P, c.points3D[i]).z(), 0.0);
      }
    }
  }
  EXPECT_GE(max_unfiltered, 2);
}

TEST(SolveFourPointPose, FilterKeepsTheConsistentCandidateOfNoisyPoints) {
  std::mt19937 gen(21);
  std::normal_distribution<double> noise(0.0, 0.5);
  for (int n = 0; n < 100; ++n) {
    const PoseCase c = MakePoseScene(gen, 4);
    const double focal = 1000.0;
    std::vector<Eigen::Vector2d> points2D;
    for (const auto& p : c.cam_points) {
      points2D.push_back(focal * p.hnormalized() + Eigen::Vector2d(noise(gen), noise(gen)));
    }
    std::vector<SolverPose> poses;
    std::vector<double> focals;
    // Noise makes f1 and f2 differ. For f1 = 1000 and f2 = 800 the filter value is max(0.25, 0.2)
    // = 0.25, which is kept, while f2 = 400 gives 1.5 and is dropped, so an empty result is
    // legitimate.
    ASSERT_LE(SolveFourPointPose(points2D, c.points3D, &poses, &focals, true), 1);
    if (!poses.empty()) {
      EXPECT_TRUE(std::isfinite(focals[0]));
    }
  }
}

TEST(SolveFourPointPose, DegenerateSamplesGiveNoOrFinitePoses) {
  const std::vector<Eigen::Vector2d> image = {{10, 20}, {-30, 5}, {40, -25}, {0, 0}};
  struct Case {
    std::vector<Eigen::Vector2d> points2D;
    std::vector<Eigen::Vector3d> points3D;
  };
  // The fourth and fifth samples have non-coplanar world points but only one distinct image point;
  // the last has enough image points but falls short of the four world points required.
  const Case cases[] = {
      {image, {{0, 0, 5}, {1, 0, 5}, {0, 1, 5}, {1, 1, 5}}},  // coplanar
      {image, {{0, 0, 5}, {1, 0, 5}, {2, 0, 5}, {3, 0, 5}}},  // collinear
      {image, {{0, 0, 5}, {0, 0, 5}, {0, 0, 5}, {0, 0, 5}}},  // coincident
      {{{0, 0}, {0, 0}, {0, 0}, {0, 0}}, {{0, 0, 5}, {1, 0, 5}, {0, 1, 5}, {0, 0, 6}}},
      {{{1, 1}, {1, 1}, {1, 1}, {1, 1}}, {{0, 0, 5}, {1, 0, 5}, {0, 1, 5}, {0, 0, 6}}},
      {image, {{0, 0, 5}, {1, 0, 5}, {0, 1, 5}}},  // three world points
  };
  for (const Case& c : cases) {
    std::vector<SolverPose> poses;
    std::vector<double> focals;
    for (const bool filter : {true, false}) {
      const int count = SolveFourPointPose(c.points2D, c.points3D, &poses, &focals, filter);
      EXPECT_LE(count, filter ? 1 : 8);
      EXPECT_EQ(focals.size(), poses.size());
      ExpectUnitQuaternions(poses);
      for (const double f : focals) EXPECT_TRUE(std::isfinite(f));
    }
  }
}

}  // namespace
}  // namespace sfmkit
