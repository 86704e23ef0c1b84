// A synthetic survey cloud for terrain tests: bare ground that is flat in the
// west and sloped in the east, with flat-roofed boxes (buildings) standing on
// it and a few tree crowns that let some ground show through.
//
// Frame: x east, y north, z up, metres. Points lie on a regular plan grid
// of the given spacing (a little jittered in plan) with Gaussian height
// noise; under a box only its roof is seen, under a crown one point in three
// is ground. The same arguments give the same cloud.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace sfmkit {

struct SurveyBox {
  // South-west corner and size in plan, metres.
  double x0 = 0;
  double y0 = 0;
  double size_x = 0;
  double size_y = 0;
  // Roof height above the ground at the box's centre.
  double height = 0;
};

// The first box whose footprint (edges included) holds (x, y), or null.
const SurveyBox* FindSurveyBox(const std::vector<SurveyBox>& boxes, double x, double y);

struct GroundSurvey {
  // Extent of the cloud: [0, size_x] x [0, size_y].
  double size_x = 0;
  double size_y = 0;
  std::vector<SurveyBox> boxes;
  // Tree crowns: centre in plan, radius and crown height above ground.
  std::vector<Eigen::Vector4d> trees;
  std::vector<Eigen::Vector3d> points;
  // Whether each point is bare ground (true) or roof or crown (false).
  std::vector<bool> is_ground;

  // The true ground height at a plan position: 100 m west of x = 40,
  // rising 1 in 10 to the east of it.
  static double GroundHeight(double x, double y);
  // The box whose footprint holds (x, y), or null.
  const SurveyBox* BoxAt(double x, double y) const;
};

// The base block is 80 m x 60 m with three boxes (6 m across and 3 m high on
// the flat, 12 m across and 12 m high across the slope's foot, 10 m x 8 m
// and 8 m high on the slope) and three trees; `tiles_x` x `tiles_y` blocks
// are laid side by side for larger clouds. `noise` is the standard deviation
// of the height noise, metres.
GroundSurvey MakeGroundSurvey(double spacing, double noise = 0.02, int tiles_x = 1,
                              int tiles_y = 1, uint32_t seed = 7);

}  // namespace sfmkit
