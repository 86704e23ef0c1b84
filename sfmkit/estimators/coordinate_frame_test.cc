/*
 * Checks the coordinate-frame functions on small synthetic scenes whose right answer is known in
 * closed form. MakeModel turns a list of poses and points into a reconstruction, while CameraAt,
 * CameraLookingDown, Tilted and TiltedPlane supply inputs with a chosen centre, axis or plane. The
 * tests run from the bare axis and point-set functions to the two alignments that modify a whole
 * model. For those, the moved points are compared both with the expected geometry and with the
 * transform written to tform. Refusals are tested as well, by return value or by the text of the
 * thrown check.
 */
#include "sfmkit/estimators/coordinate_frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

#include "sfmkit/geometry/gps.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::HasSubstr;
using Points = std::vector<Eigen::Vector3d>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One pinhole camera on a one-camera rig; every pose becomes a registered
// frame with one image, every position a 3D point (ids from 1).
Reconstruction MakeModel(const std::vector<Rigid3d>& cams_from_world, const Points& points) {
  // Frame, image and data ids are all i + 1, so Image(1) is the camera of the first pose and the
  // first registered frame is the one built from cams_from_world[0].
  Reconstruction model;
  model.AddCamera(Camera::CreateFromModelId(1, CameraModelId::kPinhole, 500, 640, 480));
  Rig rig;
  rig.SetRigId(1);
  rig.AddRefSensor(sensor_t(SensorType::CAMERA, 1));
  model.AddRig(rig);
  for (size_t i = 0; i < cams_from_world.size(); ++i) {
    const auto id = static_cast<uint32_t>(i + 1);
    Frame frame;
    frame.SetFrameId(id);
    frame.SetRigId(1);
    frame.AddDataId(data_t(sensor_t(SensorType::CAMERA, 1), id));
    // The camera is the rig's reference sensor, so the rig pose set here is also the camera's
    // pose.
    frame.SetRigFromWorld(cams_from_world[i]);
    model.AddFrame(frame);
    Image image;
    image.SetImageId(id);
    image.SetCameraId(1);
    image.SetFrameId(id);
    image.SetName("image" + std::to_string(id) + ".jpg");
    model.AddImage(image);
  }
  for (size_t j = 0; j < points.size(); ++j) {
    Point3D point3D;
    point3D.xyz = points[j];
    // Point ids are j + 1. The tests rely on this to get from a point back to its input, as
    // points[id - 1].
    model.AddPoint3DWithId(j + 1, point3D);
  }
  return model;
}

// A camera at `center` with identity orientation.
Rigid3d CameraAt(const Eigen::Vector3d& center) {
  // A camera maps X to R X + t and its centre is where that gives zero. With R the identity this
  // means t = -center.
  return Rigid3d(Eigen::Quaterniond::Identity(), -center);
}

// A rotation whose second row (the image's downward axis in world
// coordinates) is `down`, spun by `spin` radians about it.
Rigid3d CameraLookingDown(const Eigen::Vector3d& down, double spin) {
  const Eigen::Vector3d g = down.normalized();
  // Any unit vector perpendicular to g will do as the start; the spin then turns it about g, so
  // cameras with different spins share only their downward axis.
  const Eigen::Vector3d side = g.unitOrthogonal();
  const Eigen::Vector3d r0 = Eigen::AngleAxisd(spin, g) * side;
  Eigen::Matrix3d rotation;
  rotation.row(0) = r0.transpose();
  rotation.row(1) = g.transpose();
  // With r0 and g orthonormal, r0 x g completes a right-handed set, which makes the determinant
  // +1. The opposite order would give a reflection, which no quaternion can represent.
  rotation.row(2) = r0.cross(g).transpose();
  // The translation is an arbitrary non-zero vector: the gravity estimate reads rotations only, so
  // it must not influence the result.
  return Rigid3d(Eigen::Quaterniond(rotation), Eigen::Vector3d(1, 2, 3));
}

using testutil::ThrownMessage;

// Gravity axis

Eigen::Vector3d Tilted(double degrees) {
  // The angle is measured from +z towards +x: Tilted(0) is z and Tilted(90) is x, up to rounding.
  const double rad = degrees * std::numbers::pi / 180;
  return Eigen::Vector3d(std::sin(rad), 0, std::cos(rad));
}

TEST(FindConsensusAxis, Cases) {
  const Eigen::Vector3d z(0, 0, 1);
  const Eigen::Vector3d x(1, 0, 0);
  const Eigen::Vector3d y(0, 1, 0);
  Points ten_and_three(10, z);
  // The outliers go into the middle of the list, so the winning set is not a contiguous run. x and
  // -x have distance 2, so opposite axes do not support each other.
  ten_and_three.insert(ten_and_three.begin() + 4, {x, y, -x});
  struct Case {
    std::string name;
    Points axes;
    Eigen::Vector3d expected;
  };
  const Case cases[] = {
      {"empty", {}, Eigen::Vector3d::Zero()},
      {"single", {Eigen::Vector3d(0.6, 0.8, 0)}, Eigen::Vector3d(0.6, 0.8, 0)},
      {"ten agree, three at 90 degrees", ten_and_three, z},
      // Equal sizes: the tight later group beats the spread earlier one.
      {"smaller distance sum wins", {Tilted(85), Tilted(90), Tilted(95), z, z, z}, z},
      // Equal sizes and sums: the group of the lower index stays.
      {"tie keeps the earlier group", {x, x, z, z}, x},
      // Not renormalised: the mean of axes 5 degrees either side is short.
      {"mean is not normalised",
       {Tilted(-5), z, Tilted(5)},
       Eigen::Vector3d(0, 0, (2 * std::cos(5 * std::numbers::pi / 180) + 1) / 3)},
      {"a NaN axis never joins", {z, Eigen::Vector3d(kNaN, 0, 0), z}, z},
  };
  for (const Case& c : cases) {
    const Eigen::Vector3d axis = FindConsensusAxis(c.axes, 0.05);
    // A NaN that slipped into the mean would fail here too, because a comparison with NaN is
    // false.
    EXPECT_LT((axis - c.expected).norm(), 1e-12) << c.name << ": " << axis.transpose();
  }
}

// Ten cameras share the downward axis but differ in spin, and three look along a perpendicular
// axis, at distance 1 from the first. The mean must therefore be taken over the ten alone, to
// rounding accuracy.
TEST(EstimateGravityFromImageAxes, SharedDownAxisOutvotesOthers) {
  const Eigen::Vector3d gravity = Eigen::Vector3d(0.2, -0.9, 0.3).normalized();
  std::vector<Rigid3d> poses;
  for (int i = 0; i < 10; ++i) poses.push_back(CameraLookingDown(gravity, 0.6 * i));
  const Eigen::Vector3d across = gravity.unitOrthogonal();
  for (int i = 0; i < 3; ++i) poses.push_back(CameraLookingDown(across, 1.0 + i));
  const Reconstruction model = MakeModel(poses, {});
  EXPECT_LT((EstimateGravityFromImageAxes(model, 0.05) - gravity).norm(), 1e-12);

  // A lone camera is its own consensus, so its axis comes back unchanged.
  const Reconstruction one = MakeModel({CameraLookingDown(across, 0.3)}, {});
  EXPECT_LT((EstimateGravityFromImageAxes(one, 0.05) - across).norm(), 1e-12);
  EXPECT_EQ(EstimateGravityFromImageAxes(Reconstruction(), 0.05), Eigen::Vector3d::Zero());
}

// Principal-plane frame

// A grid of 20 x 10 points on the plane through `center` spanned by a and b
// (10 x 5 units, `center` at no grid point), plus `num_outliers` points about
// 100 units along the normal, alternately on either side: the set is
// symmetric about `center`.
Points TiltedPlane(const Eigen::Vector3d& center, const Eigen::Vector3d& a,
                   const Eigen::Vector3d& b, int num_outliers) {
  // The half-step offsets put the grid at -4.75 to 4.75 along a and -2.25 to 2.25 along b, in
  // steps of 0.5. Both ranges are symmetric, so the mean is `center` although no point lies there.
  Points points;
  for (int i = -10; i < 10; ++i) {
    for (int j = -5; j < 5; ++j)
      points.push_back(center + 0.5 * (i + 0.5) * a + 0.5 * (j + 0.5) * b);
  }
  const Eigen::Vector3d normal = a.cross(b).normalized();
  // Each odd k mirrors the even k before it: k = 2 gives center + (100 normal + 0.1 a) and k = 3
  // the same offset negated. The symmetry therefore needs an even number of outliers.
  for (int k = 0; k < num_outliers; ++k) {
    points.push_back(center + (k % 2 == 0 ? 1 : -1) * (100 * normal + 0.1 * (k / 2) * a));
  }
  return points;
}

const Eigen::Vector3d kPlaneCenter(3, -1, 7);
const Eigen::Vector3d kPlaneA = Eigen::Vector3d(-2, 0.5, 1).normalized();
const Eigen::Vector3d kPlaneB = kPlaneA.cross(Eigen::Vector3d(1, 1, 1)).normalized();

TEST(EstimatePrincipalPlaneFrame, TiltedPlaneIgnoresFarOutliers) {
  // In-plane directions of largest spread, leaning on every axis and sign.
  const Eigen::Vector3d directions[] = {{-2, 0.5, 1}, {2, 0.5, 1},  {0.5, -2, 1},
                                        {0.5, 2, -1}, {1, 0.3, -2}, {-0.3, 1, -2}};
  for (const Eigen::Vector3d& direction : directions) {
    const Eigen::Vector3d a = direction.normalized();
    const Eigen::Vector3d b = a.cross(Eigen::Vector3d(1, 1, 1)).normalized();
    const Eigen::Vector3d normal = a.cross(b);
    // 200 plane points and 10 outliers (4.8 %): the quantile keeps exactly
    // the plane.
    const Points points = TiltedPlane(kPlaneCenter, a, b, 10);
    // 210 points times 0.95 is 199.5, rounded up to 200 inliers. One more would let in an outlier
    // 100 units away.
    const auto frame = EstimatePrincipalPlaneFrame(points, 0.95);
    ASSERT_TRUE(frame.has_value()) << direction.transpose();
    const Eigen::Vector3d u = frame->axes.col(0);
    const Eigen::Vector3d v = frame->axes.col(1);
    const Eigen::Vector3d up = frame->axes.col(2);
    // The sign of a plane normal is arbitrary, so the expected one is first flipped to
    // non-negative z, the convention of the frame.
    EXPECT_LT((up - (normal.z() < 0 ? -normal : normal)).norm(), 1e-9) << direction.transpose();
    // u is the direction with its largest-magnitude component made positive.
    int largest = 0;
    a.cwiseAbs().maxCoeff(&largest);
    EXPECT_LT((u - (a(largest) < 0 ? -a : a)).norm(), 1e-9) << direction.transpose();
    EXPECT_LT((u.cross(v) - up).norm(), 1e-12);
    // The grid is twice as long along a as along b, which makes the order of u and v unambiguous.
    EXPECT_GT(frame->spread(0), frame->spread(1));
    EXPECT_LT(frame->spread(2), 1e-6);
    EXPECT_LT((frame->centroid - kPlaneCenter).norm(), 1e-9);

    // Keeping every point lets the outliers pull the frame off the plane.
    const auto all = EstimatePrincipalPlaneFrame(points, 1.0);
    ASSERT_TRUE(all.has_value());
    // Ten points at distance 100 add far more variance along the normal than the grid has in the
    // plane. The normal becomes the direction of largest spread and `up` falls into the plane,
    // nearly perpendicular to it.
    EXPECT_LT(std::abs(all->axes.col(2).dot(normal)), 0.5);
  }
}

// Ten collinear points, five identical ones, two points and none: each set lacks a second
// direction of spread or has too few points.
TEST(EstimatePrincipalPlaneFrame, DegenerateSets) {
  Points line;
  for (int i = 0; i < 10; ++i) {
    line.push_back(Eigen::Vector3d(1, 2, 3) + i * Eigen::Vector3d(1, -1, 2));
  }
  const Points same(5, Eigen::Vector3d(1, 1, 1));
  const Points two = {{0, 0, 0}, {1, 0, 0}};
  for (const Points& points : {line, same, two, Points()}) {
    EXPECT_FALSE(EstimatePrincipalPlaneFrame(points, 1.0).has_value()) << points.size();
  }
  // Three points off a line are the smallest set with a frame. Their componentwise median is (0,
  // 0, 5), so the expected centroid (4/3, 1/3, 5) shows that the inliers' mean is returned, not
  // the median.
  const auto triangle = EstimatePrincipalPlaneFrame({{0, 0, 5}, {4, 0, 5}, {0, 1, 5}}, 1.0);
  ASSERT_TRUE(triangle.has_value());
  EXPECT_LT(triangle->spread(2), 1e-12);
  EXPECT_LT((triangle->axes.col(2) - Eigen::Vector3d(0, 0, 1)).norm(), 1e-12);
  EXPECT_LT((triangle->centroid - Eigen::Vector3d(4.0 / 3, 1.0 / 3, 5)).norm(), 1e-12);
}

// The interval is open at 0 and closed at 1: zero itself is refused, whereas 1.0 is accepted in
// the tests above.
TEST(EstimatePrincipalPlaneFrame, RefusesQuantileOutsideUnitInterval) {
  const Points points = TiltedPlane(kPlaneCenter, kPlaneA, kPlaneB, 0);
  EXPECT_THAT(ThrownMessage([&] { EstimatePrincipalPlaneFrame(points, 0.0); }),
              HasSubstr("Check failed: inlier_quantile > 0.0"));
  EXPECT_THAT(ThrownMessage([&] { EstimatePrincipalPlaneFrame(points, 1.5); }),
              HasSubstr("Check failed: inlier_quantile <= 1.0"));
}

// The x coordinate of each point carries its id, so the kept positions tell which ids were chosen.
// One million points give ceil(1) = 1 and all are kept; one more gives ceil(1.000001) = 2.
TEST(SubsamplePointPositions, StrideStartsAboveOneMillionPoints) {
  EXPECT_TRUE(SubsamplePointPositions(Reconstruction()).empty());
  Reconstruction model;
  for (point3D_t id = 1; id <= 1000000; ++id) {
    Point3D point3D;
    point3D.xyz = Eigen::Vector3d(static_cast<double>(id), 0, 0);
    model.AddPoint3DWithId(id, point3D);
  }
  EXPECT_EQ(SubsamplePointPositions(model).size(), 1000000u);
  Point3D extra;
  extra.xyz = Eigen::Vector3d(1000001, 0, 0);
  model.AddPoint3DWithId(1000001, extra);
  // Stride 2: the even ids only.
  const Points kept = SubsamplePointPositions(model);
  EXPECT_EQ(kept.size(), 500000u);
  for (const Eigen::Vector3d& position : kept) {
    ASSERT_EQ(static_cast<point3D_t>(position.x()) % 2, 0u);
  }
}

// Principal-plane alignment of a model

Sim3d AlignToPlane(Reconstruction* model) {
  Sim3d tform;
  EXPECT_TRUE(AlignReconstructionToPrincipalPlane(model, &tform));
  return tform;
}

// The same points are aligned twice, with the first camera 3 units from the plane on one side and
// then on the other. Both runs must end with that camera at z = 3.
TEST(AlignReconstructionToPrincipalPlane, FlattensPlaneWithFirstCameraAbove) {
  const Points points = TiltedPlane(kPlaneCenter, kPlaneA, kPlaneB, 0);
  const Eigen::Vector3d normal = kPlaneA.cross(kPlaneB).normalized();
  Eigen::Matrix3d rotations[2];
  int side_index = 0;
  for (const double side : {1.0, -1.0}) {
    // The second camera on the other side is never consulted.
    const Reconstruction original = MakeModel(
        {CameraAt(kPlaneCenter + side * 3 * normal), CameraAt(kPlaneCenter - side * 3 * normal)},
        points);
    Reconstruction model = original;
    const Sim3d tform = AlignToPlane(&model);
    EXPECT_EQ(tform.scale, 1);
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (const auto& [id, point3D] : model.Points3D()) {
      EXPECT_NEAR(point3D.xyz.z(), 0, 1e-9);
      // Ties the written transform to what was done to the model: each point must be where tform
      // takes its original.
      EXPECT_LT((point3D.xyz - tform * original.Point3D(id).xyz).norm(), 1e-12);
      sum += point3D.xyz;
    }
    EXPECT_LT(sum.norm() / static_cast<double>(points.size()), 1e-12);
    EXPECT_NEAR(model.Image(1).ProjectionCenter().z(), 3, 1e-9) << side;
    EXPECT_NEAR(model.Image(2).ProjectionCenter().z(), -3, 1e-9) << side;
    rotations[side_index++] = tform.rotation.toRotationMatrix();
  }
  // The camera below the plane turns the frame half about x.
  const Eigen::Matrix3d half_turn_x = Eigen::Vector3d(1, -1, -1).asDiagonal();
  // Both runs start from the same plane axes, so the rotations differ by the extra turn H alone:
  // R1 = H R0, hence R1 R0^T = H. diag(1, -1, -1) flips z without mirroring the model.
  EXPECT_LT((rotations[1] * rotations[0].transpose() - half_turn_x).norm(), 1e-9);
}

// The sentinel has a scale, rotation and translation unlike the identity, so any write to tform
// would show. Comparisons are exact because nothing may have been touched.
TEST(AlignReconstructionToPrincipalPlane, RefusesFewerThanTwoPoints) {
  const Sim3d sentinel(3, Eigen::Quaterniond(Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitY())),
                       Eigen::Vector3d(1, 2, 3));
  for (const Points& points : {Points(), Points{Eigen::Vector3d(1, 2, 3)}}) {
    Reconstruction model = MakeModel({CameraAt(Eigen::Vector3d(0, 0, 5))}, points);
    Sim3d tform = sentinel;
    EXPECT_FALSE(AlignReconstructionToPrincipalPlane(&model, &tform)) << points.size();
    EXPECT_EQ(tform.ToMatrix(), sentinel.ToMatrix());
    EXPECT_EQ(model.Image(1).ProjectionCenter(), Eigen::Vector3d(0, 0, 5));
    for (const auto& [id, point3D] : model.Points3D()) EXPECT_EQ(point3D.xyz, points[id - 1]);
  }
}

TEST(AlignReconstructionToPrincipalPlane, RequiresAFirstRegisteredImage) {
  const Points points = TiltedPlane(kPlaneCenter, kPlaneA, kPlaneB, 0);
  // The model has plenty of points, so the missing frame is the only reason to refuse it.
  Reconstruction no_frames = MakeModel({}, points);
  Sim3d tform;
  EXPECT_THAT(ThrownMessage([&] { AlignReconstructionToPrincipalPlane(&no_frames, &tform); }),
              HasSubstr("Check failed: reconstruction->NumRegFrames() > 0"));

  // A registered frame without images comes first.
  Reconstruction empty_first;
  // Built by hand, since MakeModel gives each frame an image. This frame has a pose but no image
  // whose side of the plane could be looked up.
  empty_first.AddCamera(Camera::CreateFromModelId(1, CameraModelId::kPinhole, 500, 640, 480));
  Rig rig;
  rig.SetRigId(1);
  rig.AddRefSensor(sensor_t(SensorType::CAMERA, 1));
  empty_first.AddRig(rig);
  Frame frame;
  frame.SetFrameId(1);
  frame.SetRigId(1);
  frame.SetRigFromWorld(Rigid3d());
  empty_first.AddFrame(frame);
  for (size_t j = 0; j < points.size(); ++j) {
    Point3D point3D;
    point3D.xyz = points[j];
    empty_first.AddPoint3DWithId(j + 1, point3D);
  }
  EXPECT_THAT(ThrownMessage([&] { AlignReconstructionToPrincipalPlane(&empty_first, &tform); }),
              HasSubstr("Check failed: frame0_image_ids.begin() != frame0_image_ids.end()"));
  // The check must fire before any point has been moved.
  EXPECT_EQ(empty_first.Point3D(1).xyz, points[0]);
}

// ENU alignment

TEST(AlignReconstructionToEnuPlane, EcefModelBecomesLocalEnu) {
  // The points are laid out in a local frame, converted to ECEF and handed over as the model;
  // alignment has to recover the local coordinates.
  const GPSTransform gps(GPSTransform::GRS80);
  // Offsets with zero mean, so that the centroid is the ENU origin.
  Points enu;
  for (const Eigen::Vector3d& offset : {Eigen::Vector3d(30, 0, 0), Eigen::Vector3d(0, 20, 0),
                                        Eigen::Vector3d(0, 0, 5), Eigen::Vector3d(10, -10, 2)}) {
    enu.push_back(offset);
    enu.push_back(-offset);
  }
  const Points ecef = gps.ENUToECEF(enu, 47.3, 8.5, 420);
  struct Case {
    bool unscaled;
    double incoming_scale;
    double expected_scale;
  };
  // Without `unscaled` the incoming scale is ignored. With it, an incoming 2 gives a scale of 0.5,
  // so the offset (30, 0, 0) ends up at (15, 0, 0).
  for (const Case c : {Case{false, 2, 1}, Case{true, 2, 0.5}, Case{true, 1, 1}}) {
    Reconstruction model = MakeModel({}, ecef);
    Sim3d tform(c.incoming_scale, Eigen::Quaterniond::Identity(), Eigen::Vector3d::Zero());
    ASSERT_TRUE(AlignReconstructionToEnuPlane(&model, &tform, c.unscaled));
    EXPECT_EQ(tform.scale, c.expected_scale);
    for (size_t j = 0; j < enu.size(); ++j) {
      const Eigen::Vector3d& aligned = model.Point3D(j + 1).xyz;
      // ECEF coordinates are of the order of 6e6 metres, where doubles are about 1e-9 apart; the
      // tolerance of 1e-6 leaves room for that rounding.
      EXPECT_LT((aligned - c.expected_scale * enu[j]).norm(), 1e-6) << c.unscaled << " " << j;
      EXPECT_LT((aligned - tform * ecef[j]).norm(), 1e-6);
    }
  }
}

// Asks for `unscaled`, the mode that reads tform, and starts from a non-default tform to show that
// neither it nor the camera is altered.
TEST(AlignReconstructionToEnuPlane, RefusesModelWithoutPoints) {
  Reconstruction model = MakeModel({CameraAt(Eigen::Vector3d(1, 2, 3))}, {});
  Sim3d tform(2, Eigen::Quaterniond::Identity(), Eigen::Vector3d(4, 5, 6));
  EXPECT_FALSE(AlignReconstructionToEnuPlane(&model, &tform, true));
  EXPECT_EQ(tform.scale, 2);
  EXPECT_EQ(tform.translation, Eigen::Vector3d(4, 5, 6));
  EXPECT_EQ(model.Image(1).ProjectionCenter(), Eigen::Vector3d(1, 2, 3));
}

}  // namespace
}  // namespace sfmkit
