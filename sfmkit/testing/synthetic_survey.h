// A synthetic aerial survey for the raster command tests: a textured ground
// (flat or sloped) with boxes as buildings, photographed by a grid of
// near-nadir PINHOLE views (oblique ones on request) and rendered by the
// synthetic scene renderer, with everything a surface-model or orthophoto
// run reads: the images, the true sparse model, "enu_origin.txt", a dense
// cloud with normals and colours and its visibility file. The survey answers
// the truth: surface and ground heights, box outlines, which view sees a
// point.
//
// Frame: the world is the east-north-up frame of `origin` (WGS84 latitude,
// longitude in degrees, ellipsoidal height in metres): x east, y north, z up,
// metres. The ground covers [-size / 2, size / 2]² around the origin; its
// height is ground_height + ground_slope * x. A box stands on its footprint
// from below the ground up to a flat roof `height` metres above the ground
// at the footprint's centre. Ground, roofs and walls carry random grey
// textures of separate ranges (the ground darker, roofs brighter), or the
// ground a checkerboard.
//
// Files written into a folder W (created when missing):
//   W/images/<name>            one rendered image per view (view k: image k + 1);
//   W/sparse                   the true model, binary, every image registered,
//                              with "enu_origin.txt";
//   W/stereo                   the dense workspace folders;
//   W/dense.ply, W/dense.ply.vis   the dense cloud and, per point, the views
//                              that see it: u64 count, then per point u32 k
//                              and k u32 indices into the model's RegImageIds.
// The same options give the same survey and files.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/scene/reconstruction.h"
#include "sfmkit/testing/ground_survey.h"
#include "sfmkit/testing/synthetic_scene.h"
#include "sfmkit/util/ply.h"

namespace sfmkit {

struct SyntheticSurveyOptions {
  // WGS84 latitude, longitude (degrees) and height (metres) of the ENU origin.
  Eigen::Vector3d origin = Eigen::Vector3d(47.3769, 8.5417, 410);
  // Side of the square ground, metres.
  double size = 30;
  double ground_height = 0;
  // Rise of the ground per metre eastward.
  double ground_slope = 0;
  // A checkerboard of squares this wide (metres) on the ground instead of a
  // random texture; 0: random.
  double checker_size = 0;
  // Buildings; the defaults stand inside the 30 m ground.
  std::vector<SurveyBox> boxes = {
      {-10, -9, 6, 5, 4}, {1, 2, 7, 6, 8}, {5, -11, 5, 4, 3}};
  // Texture lattice nodes per metre.
  double texture_density = 4;

  // A grid of cols x rows nadir views `flight_height` above the ground's
  // centre height, `spacing_x` and `spacing_y` metres apart, centred on the
  // origin, each tilted at random by up to `max_tilt_deg`.
  int view_cols = 4;
  int view_rows = 3;
  double spacing_x = 5;
  double spacing_y = 6;
  double flight_height = 30;
  double max_tilt_deg = 2;
  // Oblique views added on a circle of this radius around the origin at the
  // flight height, looking at the origin; 0: none.
  int num_oblique = 0;
  double oblique_radius = 20;
  int width = 320;
  int height = 240;
  double focal_length = 300;
  uint32_t seed = 1;
};

class SyntheticSurvey {
 public:
  static SyntheticSurvey Make(const SyntheticSurveyOptions& options);

  const SyntheticSurveyOptions& Options() const { return options_; }
  const SyntheticScene& Scene() const { return scene_; }
  // Nadir grid first (row by row from the south-west), then the oblique views.
  const std::vector<SyntheticView>& Views() const { return views_; }

  double GroundHeight(double x, double y) const;
  // Roof height inside a box's footprint (edges included), else the ground.
  double SurfaceHeight(double x, double y) const;
  const SurveyBox* BoxAt(double x, double y) const;
  double RoofHeight(const SurveyBox& box) const;
  // Footprint corners, counter-clockwise from the south-west corner.
  static std::array<Eigen::Vector2d, 4> BoxOutline(const SurveyBox& box);
  // Whether the point projects into the view and nothing hides it.
  bool Sees(size_t view, const Eigen::Vector3d& point) const;

 private:
  SyntheticSurveyOptions options_;
  SyntheticScene scene_;
  std::vector<SyntheticView> views_;
};

struct SurveyCloudOptions {
  // Spacing of the samples along each surface (ground, roofs, walls), metres.
  double spacing = 0.25;
  bool walls = true;
  // Gaussian noise of every coordinate, metres.
  double noise = 0;
  // Points added at random in the volume from the ground to twice the
  // highest roof, as a share of the surface points.
  double outlier_ratio = 0;
  // Points added 0.5 to 3 m below the ground, as a share of the surface
  // points.
  double below_ground_ratio = 0;
  // Surface samples seen by fewer views are left out.
  int min_views = 2;
  uint32_t seed = 3;
};

// A dense cloud with the views (indices into Views()) of every point.
struct SurveyCloud {
  std::vector<PlyPoint> points;
  std::vector<std::vector<uint32_t>> views;
  // Per point: 0 surface sample, 1 outlier, 2 below the ground.
  std::vector<uint8_t> kinds;
};

// Samples of the visible ground, roofs and walls (normals pointing out of the
// surface, colours the texture's grey), then the outliers and the points
// below the ground, which list the views they project into.
SurveyCloud MakeSurveyCloud(const SyntheticSurvey& survey, const SurveyCloudOptions& options);

// Writes the cloud as a binary PLY with normals and `path` + ".vis", whose
// view indices are translated through `view_to_index`.
void WriteSurveyCloud(const SurveyCloud& cloud, const std::vector<uint32_t>& view_to_index,
                      const std::filesystem::path& path);

struct SyntheticSurveyFiles {
  std::filesystem::path folder;
  std::filesystem::path images;
  std::filesystem::path sparse;
  std::filesystem::path dense_ply;
  std::vector<std::string> image_names;
  Reconstruction model;
  SurveyCloud cloud;
  // Per view its index in model.RegImageIds().
  std::vector<uint32_t> view_to_index;
};

// Renders and writes the survey into `folder` (layout above). Throws
// std::runtime_error when a file cannot be written.
SyntheticSurveyFiles WriteSyntheticSurvey(const SyntheticSurvey& survey,
                                          const SurveyCloudOptions& cloud_options,
                                          const std::filesystem::path& folder);

}  // namespace sfmkit
