#include "sfmkit/hsfm/error_map.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "sfmkit/hsfm/root/test_scene.h"

namespace sfmkit {
namespace {

TEST(ComputePointReprojectionErrors, MeanSquaredErrorOfPosedObservations) {
  EXPECT_TRUE(ComputePointReprojectionErrors(Reconstruction()).empty());

  test::PointChoiceScene scene;
  Reconstruction& model = scene.model;
  // Observed 1 px off in image 1 and 3 px off in image 2 (both posed), and
  // once more in an unposed image that does not count.
  const point3D_t mixed = scene.AddPoint(100, 200, 1, 3);
  model.Image(2).Point2D(0).xy.x() += 2;
  // Seen only in unposed images.
  Point3D unposed_only;
  unposed_only.track.AddElement(3, 5);
  unposed_only.track.AddElement(4, 5);
  model.AddPoint3DWithId(100, unposed_only);
  // An observation in an image that is gone from the model is ignored.
  Point3D gone = model.Point3D(mixed);
  gone.track.AddElement(99, 0);
  model.AddPoint3DWithId(101, gone);
  model.AddPoint3DWithId(102, Point3D());

  const auto errors = ComputePointReprojectionErrors(model);
  EXPECT_EQ(errors.size(), model.NumPoints3D());
  EXPECT_NEAR(errors.at(mixed), 5.0, 1e-9);
  EXPECT_EQ(errors.at(100), std::numeric_limits<double>::infinity());
  EXPECT_NEAR(errors.at(101), 5.0, 1e-9);
  EXPECT_EQ(errors.at(102), std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace sfmkit
