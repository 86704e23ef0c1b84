/*
 * Checks the parameter positions of the camera models against a hand-written table, then the slot
 * lookups, the free-parameter lists and the image radius built on them. The table is compared
 * field by field, so a change in a model's parameter names or order shows up as a mismatch in the
 * field concerned.
 */
#include "sfmkit/hsfm/calib/layout.h"

#include <gtest/gtest.h>

#include <vector>

namespace sfmkit {
namespace {

// Mirrors the fields of CameraParamLayout in the order the rows below are written; -1 and empty
// lists stand for absent entries.
struct LayoutCase {
  CameraModelId id;
  int32_t focal, fy, cx, cy;
  std::vector<int32_t> radial;
  std::vector<int32_t> tangential;
  int32_t affine_c;
  std::vector<int32_t> other;
};

TEST(CameraParamLayoutTest, EveryModelLaysOutItsNamedIntrinsics) {
  using Id = CameraModelId;
  // The positions in a row together cover 0 up to the parameter count without overlap: FULL_OPENCV
  // uses 0 to 3, then 4, 5, 8, then 6, 7, then 9 to 11, which makes 12.
  const std::vector<LayoutCase> cases = {
      {Id::kSimplePinhole, 0, -1, 1, 2, {}, {}, -1, {}},
      {Id::kPinhole, 0, 1, 2, 3, {}, {}, -1, {}},
      {Id::kSimpleRadial, 0, -1, 1, 2, {3}, {}, -1, {}},
      {Id::kRadial, 0, -1, 1, 2, {3, 4}, {}, -1, {}},
      {Id::kOpenCV, 0, 1, 2, 3, {4, 5}, {6, 7}, -1, {}},
      {Id::kFullOpenCV, 0, 1, 2, 3, {4, 5, 8}, {6, 7}, -1, {9, 10, 11}},
      {Id::kFOV, 0, 1, 2, 3, {}, {}, -1, {4}},
      {Id::kSphereCamera, 0, -1, 1, 2, {}, {}, -1, {}},
      {Id::kOpenCVDrone, 0, 1, 2, 3, {4, 5, 8}, {6, 7}, -1, {}},
      {Id::kOpenCVFrame, 0, 1, 2, 3, {4, 5, 8}, {6, 7}, -1, {9}},
      {Id::kRadialExtended, 0, -1, 1, 2, {3, 4, 5}, {}, -1, {}},
      {Id::kFrameBrown, 0, -1, 1, 2, {3, 4, 5}, {6, 7}, -1, {}},
      {Id::kFrameBrownFull, 0, -1, 1, 2, {3, 4, 5, 8}, {6, 7}, -1, {}},
      {Id::kScaramuzza, 0, -1, 1, 2, {3, 4, 5}, {}, 6, {7, 8}},
  };
  for (const LayoutCase& c : cases) {
    // Adds the model name to failures, since the loop would otherwise report the same source line
    // for every row.
    SCOPED_TRACE(CameraModelIdToName(c.id));
    const CameraParamLayout layout(c.id);
    EXPECT_EQ(layout.focal, c.focal);
    EXPECT_EQ(layout.fy, c.fy);
    EXPECT_EQ(layout.cx, c.cx);
    EXPECT_EQ(layout.cy, c.cy);
    EXPECT_EQ(layout.radial, c.radial);
    EXPECT_EQ(layout.tangential, c.tangential);
    EXPECT_EQ(layout.affine_c, c.affine_c);
    EXPECT_EQ(layout.other, c.other);
  }
}

TEST(CameraParamLayoutTest, SlotsAndFreeIndices) {
  // Two-focal models answer -1 for the focal slot even though their layout has a valid `focal`
  // position.
  EXPECT_EQ(CameraParamLayout(CameraModelId::kPinhole).IndexOfSlot(IntrinsicSlot::kFocal), -1);
  EXPECT_EQ(CameraParamLayout(CameraModelId::kOpenCV).IndexOfSlot(IntrinsicSlot::kFocal), -1);
  EXPECT_EQ(CameraParamLayout(CameraModelId::kSimpleRadial).IndexOfSlot(IntrinsicSlot::kFocal),
            0);
  EXPECT_EQ(CameraParamLayout(CameraModelId::kSimpleRadial).IndexOfSlot(IntrinsicSlot::kK2), -1);
  EXPECT_EQ(CameraParamLayout(CameraModelId::kFrameBrown).IndexOfSlot(IntrinsicSlot::kP2), 7);

  IntrinsicsFreeMask focal_only;
  focal_only.f = true;
  const Camera pinhole = Camera::CreateFromModelId(1, CameraModelId::kPinhole, 100, 10, 10);
  // Freeing only the focal length of a two-focal model gives an empty list, not the positions of
  // fx and fy.
  EXPECT_TRUE(FreeIntrinsicIndices(pinhole, focal_only).empty());

  // The braces fill the eight flags in declaration order. FRAME_BROWN has neither k4 nor the
  // affine "c", so those two flags add nothing and exactly its positions 0 to 7 come back.
  IntrinsicsFreeMask all{true, true, true, true, true, true, true, true};
  const Camera brown = Camera::CreateFromModelId(1, CameraModelId::kFrameBrown, 100, 10, 10);
  EXPECT_EQ(FreeIntrinsicIndices(brown, all), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  IntrinsicsFreeMask k2_tangential;
  k2_tangential.k2 = true;
  k2_tangential.p1p2 = true;
  // k2 sits at 4 and the tangential pair at 6 and 7; position 5, k3, stays out because its flag is
  // false.
  EXPECT_EQ(FreeIntrinsicIndices(brown, k2_tangential), (std::vector<uint64_t>{4, 6, 7}));
  const Camera fisheye = Camera::CreateFromModelId(1, CameraModelId::kScaramuzza, 100, 10, 10);
  IntrinsicsFreeMask c_only;
  c_only.c = true;
  EXPECT_EQ(FreeIntrinsicIndices(fisheye, c_only), (std::vector<uint64_t>{6}));
}

TEST(CameraParamLayoutTest, LensKindAndNormalizingRadius) {
  EXPECT_EQ(LensKindOfModel(CameraModelId::kSphereCamera), LensKind::kSphere);
  EXPECT_EQ(LensKindOfModel(CameraModelId::kScaramuzza), LensKind::kFisheye);
  EXPECT_EQ(LensKindOfModel(CameraModelId::kOpenCV), LensKind::kPerspective);
  // The diagonal of 4000 by 3000 is 5000, so half is 2500; the fisheye case takes half the shorter
  // side, 1500.
  EXPECT_DOUBLE_EQ(NormalizingRadius(LensKind::kPerspective, 4000, 3000), 2500.0);
  EXPECT_DOUBLE_EQ(NormalizingRadius(LensKind::kFisheye, 4000, 3000), 1500.0);
}

}  // namespace
}  // namespace sfmkit
