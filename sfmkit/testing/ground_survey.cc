/*
 * Builds a labelled survey cloud by laying copies of one block side by side, then sampling the
 * surface on a jittered grid. At each sample a box takes precedence over a tree, and a tree over
 * bare ground; the label is set together with the height. All random draws come from one generator
 * in a fixed order, so adding or moving a draw changes every later point for a given seed.
 */
#include "sfmkit/testing/ground_survey.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace sfmkit {
namespace {

constexpr double kBlockX = 80;
constexpr double kBlockY = 60;

}  // namespace

double GroundSurvey::GroundHeight(double x, double /*y*/) {
  // Each block rises 4 m over its eastern half, so blocks join without a
  // step.
  const double block = std::floor(x / kBlockX);
  // At x = 60 the height is 100 + 0.1 * 20 = 102. At x = 80 the next block starts at 104, which is
  // what the slope reaches there.
  const double local = x - block * kBlockX;
  return 100 + 4 * block + 0.1 * std::max(0.0, local - 40);
}

const SurveyBox* FindSurveyBox(const std::vector<SurveyBox>& boxes, double x, double y) {
  for (const SurveyBox& box : boxes) {
    if (x >= box.x0 && x <= box.x0 + box.size_x && y >= box.y0 && y <= box.y0 + box.size_y) {
      return &box;
    }
  }
  return nullptr;
}

const SurveyBox* GroundSurvey::BoxAt(double x, double y) const {
  return FindSurveyBox(boxes, x, y);
}

GroundSurvey MakeGroundSurvey(double spacing, double noise, int tiles_x, int tiles_y,
                              uint32_t seed) {
  GroundSurvey survey;
  survey.size_x = kBlockX * tiles_x;
  survey.size_y = kBlockY * tiles_y;
  for (int ty = 0; ty < tiles_y; ++ty) {
    for (int tx = 0; tx < tiles_x; ++tx) {
      const double ox = kBlockX * tx;
      const double oy = kBlockY * ty;
      survey.boxes.push_back({ox + 10, oy + 10, 6, 6, 3});
      survey.boxes.push_back({ox + 30, oy + 30, 12, 12, 12});
      survey.boxes.push_back({ox + 58, oy + 12, 10, 10, 8});
      survey.trees.emplace_back(ox + 15, oy + 45, 2.5, 7);
      survey.trees.emplace_back(ox + 62, oy + 45, 2, 5);
      survey.trees.emplace_back(ox + 22, oy + 52, 3, 9);
    }
  }

  std::mt19937 random(seed);
  // Jitter of at most a tenth of the spacing keeps neighbouring samples in order, at least 0.8
  // spacings apart before clamping.
  std::uniform_real_distribution<double> jitter(-0.1 * spacing, 0.1 * spacing);
  std::normal_distribution<double> height_noise(0.0, noise);
  // The extra one includes the far edge: 80 m at 1 m spacing gives 81 columns.
  const int nx = static_cast<int>(std::floor(survey.size_x / spacing)) + 1;
  const int ny = static_cast<int>(std::floor(survey.size_y / spacing)) + 1;
  survey.points.reserve(static_cast<size_t>(nx) * ny);
  survey.is_ground.reserve(static_cast<size_t>(nx) * ny);
  int64_t under_crown = 0;
  for (int r = 0; r < ny; ++r) {
    for (int c = 0; c < nx; ++c) {
      const double x = std::clamp(c * spacing + jitter(random), 0.0, survey.size_x);
      const double y = std::clamp(r * spacing + jitter(random), 0.0, survey.size_y);
      double z = GroundSurvey::GroundHeight(x, y);
      bool ground = true;
      if (const SurveyBox* box = survey.BoxAt(x, y)) {
        // The roof is level even on the slope, as it uses the ground at the box's centre. The
        // third box of the first block is centred at x = 63, so its roof is at 102.3 + 8 = 110.3.
        z = GroundSurvey::GroundHeight(box->x0 + box->size_x / 2, box->y0 + box->size_y / 2) +
            box->height;
        ground = false;
      } else {
        for (const Eigen::Vector4d& tree : survey.trees) {
          const double d = std::hypot(x - tree[0], y - tree[1]);
          if (d > tree[2]) continue;
          // A dome of a crown; every third point below it reaches the ground.
          if (under_crown++ % 3 != 0) {
            // A 7 m tree reaches 7 m at its centre and 0.7 * 7 = 4.9 m at its rim.
            z += tree[3] * (0.7 + 0.3 * std::sqrt(1 - (d / tree[2]) * (d / tree[2])));
            ground = false;
          }
          break;
        }
      }
      survey.points.emplace_back(x, y, z + height_noise(random));
      survey.is_ground.push_back(ground);
    }
  }
  return survey;
}

}  // namespace sfmkit
