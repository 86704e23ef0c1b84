// Synthetic scenes for tests: textured planes and boxes rendered into images
// from known cameras, so that features, matches and poses computed from the
// images can be checked against the truth.
//
// World frame: x east, y north, z up (metres); the ground is z = 0. Cameras
// look along their +z axis with +x to the right and +y down the image.
// Image coordinates: pixel (c, r) covers [c, c + 1) x [r, r + 1), its centre
// is (c + 0.5, r + 0.5).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/geometry/rigid3.h"
#include "sfmkit/sensor/bitmap.h"
#include "sfmkit/sensor/models.h"

namespace sfmkit {

// A textured rectangle: the points origin + s * axis_s + t * axis_t with s, t
// in [0, 1]; the two axes are orthogonal. The texture is a lattice of
// texture_size x texture_size grey values (row t, column s) over the
// rectangle, smoothly interpolated between lattice nodes.
struct SyntheticSurface {
  Eigen::Vector3d origin = Eigen::Vector3d::Zero();
  Eigen::Vector3d axis_s = Eigen::Vector3d::UnitX();
  Eigen::Vector3d axis_t = Eigen::Vector3d::UnitY();
  int texture_size = 0;
  std::vector<float> texture;

  Eigen::Vector3d Point(double s, double t) const { return origin + s * axis_s + t * axis_t; }
  // The grey value at (s, t), clamped to the rectangle. Lattice node (i, j)
  // sits at s = i / (texture_size - 1), t = j / (texture_size - 1) and holds
  // texture[j * texture_size + i] exactly.
  double TextureValue(double s, double t) const;
};

// Where a ray meets a scene.
struct SyntheticHit {
  // Ray parameter: the hit is origin + distance * direction.
  double distance = 0;
  size_t surface_idx = 0;
  double s = 0;
  double t = 0;
  Eigen::Vector3d point = Eigen::Vector3d::Zero();
};

struct SyntheticSceneOptions {
  // Square ground of this side length centred on the origin.
  double ground_size = 8;
  // A wall of ground_size x wall_height along the northern edge; none at 0.
  double wall_height = 3;
  // Boxes standing on the ground near the origin.
  int num_boxes = 3;
  // Lattice nodes per metre of surface (at least 2 per surface side).
  double texture_density = 12;
  uint32_t seed = 1;
};

class SyntheticScene {
 public:
  // Ground, wall and boxes with random textures drawn from the seed; the
  // same options give the same scene.
  static SyntheticScene Make(const SyntheticSceneOptions& options);

  // Adds a rectangle with the given texture (texture_size² values).
  void AddSurface(const Eigen::Vector3d& origin, const Eigen::Vector3d& axis_s,
                  const Eigen::Vector3d& axis_t, int texture_size, std::vector<float> texture);

  const std::vector<SyntheticSurface>& Surfaces() const { return surfaces_; }

  // The nearest surface a ray meets at a distance above a small epsilon.
  std::optional<SyntheticHit> Intersect(const Eigen::Vector3d& origin,
                                        const Eigen::Vector3d& direction) const;

 private:
  std::vector<SyntheticSurface> surfaces_;
};

// A perspective camera (any model of sfmkit/sensor/models.h whose CamFromImg
// gives the normalised plane point) with its image size and pose.
struct SyntheticView {
  CameraModelId model_id = CameraModelId::kPinhole;
  std::vector<double> params;
  int width = 0;
  int height = 0;
  Rigid3d cam_from_world;

  Eigen::Vector3d Center() const;
  // The pixel of a world point in front of the camera and inside the image.
  std::optional<Eigen::Vector2d> Project(const Eigen::Vector3d& world_point) const;
  // The world ray (from the centre, unit direction) through an image point.
  bool Ray(const Eigen::Vector2d& image_point, Eigen::Vector3d* origin,
           Eigen::Vector3d* direction) const;
};

// cam_from_world of a camera at `eye` looking at `target`, with `up` (world)
// pointing up the image.
Rigid3d LookAt(const Eigen::Vector3d& eye, const Eigen::Vector3d& target,
               const Eigen::Vector3d& up = Eigen::Vector3d::UnitZ());

// num_views PINHOLE cameras (fx = fy = focal_length, principal point at the
// image centre) on an arc of arc_degrees around `target`, at the given
// distance in the horizontal plane and height above it, all looking at the
// target; the arc is centred south of the target.
std::vector<SyntheticView> MakeArcViews(int num_views, int width, int height, double focal_length,
                                        const Eigen::Vector3d& target, double distance,
                                        double height_above, double arc_degrees);

struct SyntheticRenderOptions {
  // Samples per pixel along each axis, averaged.
  int supersampling = 2;
  // Value of rays that meet no surface.
  uint8_t background = 0;
  bool as_rgb = false;
};

// The image a view sees of the scene.
Bitmap RenderSyntheticImage(const SyntheticScene& scene, const SyntheticView& view,
                            const SyntheticRenderOptions& options = {});

// The scene point seen at an image point, if any.
std::optional<Eigen::Vector3d> ScenePointAtPixel(const SyntheticScene& scene,
                                                 const SyntheticView& view,
                                                 const Eigen::Vector2d& image_point);

// True when the point projects into the view and no surface hides it (the
// first hit along the ray lies within `tolerance` metres of the point).
bool IsScenePointVisible(const SyntheticScene& scene, const SyntheticView& view,
                         const Eigen::Vector3d& world_point, double tolerance = 1e-6);

// Where the scene point seen at image_point1 in view1 appears in view2: no
// value when no surface is seen there or the point is outside or hidden in
// view2. A match (image_point1, image_point2) is true when this lies within
// a pixel or two of image_point2.
std::optional<Eigen::Vector2d> TrueCorrespondence(const SyntheticScene& scene,
                                                  const SyntheticView& view1,
                                                  const SyntheticView& view2,
                                                  const Eigen::Vector2d& image_point1);

// Sets EXIF tags that Bitmap::ExifFocalLength reads back as focal_length
// pixels (a 10 mm focal length with the matching focal-plane resolution).
void SetExifFocalLength(double focal_length, Bitmap* bitmap);

// Sets the EXIF GPS tags of (latitude, longitude, altitude) in degrees and
// metres, with their N/S, E/W and above/below-sea-level references.
void SetExifGps(const Eigen::Vector3d& lat_lon_alt, Bitmap* bitmap);

// (latitude, longitude, altitude) on WGS84 of a world point when the world
// frame is the east-north-up frame at origin_lat_lon_alt.
Eigen::Vector3d WorldToLatLonAlt(const Eigen::Vector3d& origin_lat_lon_alt,
                                 const Eigen::Vector3d& world_point);

struct SyntheticImageWriteOptions {
  SyntheticRenderOptions render;
  // File names are the prefix, the view index in at least three digits and
  // the extension (which chooses the format; EXIF tags need ".jpg").
  std::string name_prefix = "image";
  std::string extension = ".jpg";
  // Writes each view's focal length (params[0]) as EXIF tags.
  bool exif_focal_length = false;
  // When set, writes each camera centre's GPS position, the world being the
  // east-north-up frame at this (latitude, longitude, altitude).
  std::optional<Eigen::Vector3d> gps_origin;
};

// Renders every view into `dir` (which must exist) and returns the file
// names in view order. Throws std::runtime_error when a file cannot be
// written.
std::vector<std::string> WriteSyntheticImages(const SyntheticScene& scene,
                                              const std::vector<SyntheticView>& views,
                                              const std::filesystem::path& dir,
                                              const SyntheticImageWriteOptions& options = {});

}  // namespace sfmkit
