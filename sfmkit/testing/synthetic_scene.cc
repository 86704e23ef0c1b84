/*
 * Builds scenes out of textured rectangles and answers questions about them by casting rays, so
 * images and exact geometry come from the same model. Make chooses the rectangles and passes them
 * to AddSurface, whose insertion order gives the indices reported in hits. SyntheticView turns
 * pixels into world rays with Ray and world points into pixels with Project. Rendering, point
 * lookup and the visibility test go through Intersect, which keeps the truth consistent with the
 * pixels. WriteSyntheticImages renders each view, attaches the requested EXIF tags and only then
 * writes the file.
 */
#include "sfmkit/testing/synthetic_scene.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <utility>

#include "sfmkit/geometry/enu_frame.h"
#include "sfmkit/geometry/gps.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

// Measured in ray parameter, so it is a length only for unit directions. It drops surfaces behind
// the ray and one that the ray starts on.
constexpr double kMinHitDistance = 1e-9;

// Uniform in [0, 1) from the raw generator output, the same on every library.
double UniformUnit(std::mt19937* rng) { return static_cast<double>((*rng)()) / 4294967296.0; }

// Takes texture_size² draws from the shared generator, so a change of size shifts all that is
// drawn afterwards.
std::vector<float> RandomTexture(int texture_size, std::mt19937* rng) {
  std::vector<float> texture(static_cast<size_t>(texture_size) * texture_size);
  for (float& value : texture) value = static_cast<float>(255.0 * UniformUnit(rng));
  return texture;
}

// One more node than intervals: 8 m at 12 per metre gives 96 intervals and 97 nodes. The minimum
// of 2 leaves TextureValue one full cell to interpolate in.
int TextureSizeFor(double length, double density) {
  return std::max(2, static_cast<int>(std::lround(length * density)) + 1);
}

// Smooth interpolation weight: continuous slope across lattice nodes, which
// gives round blobs rather than the creases of plain bilinear weights.
double SmoothStep(double w) { return w * w * (3 - 2 * w); }

}  // namespace

// Finds the lattice cell holding (s, t) and blends its four corners, first along s, then along t.
// With 5 nodes per side, s = 0.125 gives gx = 0.5, cell 0 and weight 0.25 * (3 - 1) = 0.5, halfway
// between nodes 0 and 1.
double SyntheticSurface::TextureValue(double s, double t) const {
  const int n = texture_size;
  const double gx = std::clamp(s, 0.0, 1.0) * (n - 1);
  const double gy = std::clamp(t, 0.0, 1.0) * (n - 1);
  // At s = 1, gx is n - 1 and x0 + 1 would run past the row. Capping at n - 2 uses the last cell
  // with weight 1, which still yields the last node exactly.
  const int x0 = std::min(static_cast<int>(gx), n - 2);
  const int y0 = std::min(static_cast<int>(gy), n - 2);
  const double wx = SmoothStep(gx - x0);
  const double wy = SmoothStep(gy - y0);
  const auto at = [&](int x, int y) {
    return static_cast<double>(texture[static_cast<size_t>(y) * n + x]);
  };
  const double top = at(x0, y0) * (1 - wx) + at(x0 + 1, y0) * wx;
  const double bottom = at(x0, y0 + 1) * (1 - wx) + at(x0 + 1, y0 + 1) * wx;
  return top * (1 - wy) + bottom * wy;
}

SyntheticScene SyntheticScene::Make(const SyntheticSceneOptions& options) {
  THROW_CHECK_GT(options.ground_size, 0);
  THROW_CHECK_GE(options.num_boxes, 0);
  THROW_CHECK_GT(options.texture_density, 0);
  // One generator feeds both textures and box shapes, in a fixed order. Adding the wall or
  // changing the density therefore also changes the boxes for the same seed.
  std::mt19937 rng(options.seed);
  SyntheticScene scene;
  const double g = options.ground_size;
  const double density = options.texture_density;
  const auto add = [&](const Eigen::Vector3d& origin, const Eigen::Vector3d& axis_s,
                       const Eigen::Vector3d& axis_t) {
    // The lattice is square, so the longer side sets its size and the shorter side gets denser
    // nodes: an 8 x 3 m wall at density 12 has 97 nodes along both axes.
    const int n = TextureSizeFor(std::max(axis_s.norm(), axis_t.norm()), density);
    scene.AddSurface(origin, axis_s, axis_t, n, RandomTexture(n, &rng));
  };

  add(Eigen::Vector3d(-g / 2, -g / 2, 0), Eigen::Vector3d(g, 0, 0), Eigen::Vector3d(0, g, 0));
  if (options.wall_height > 0) {
    add(Eigen::Vector3d(-g / 2, g / 2, 0), Eigen::Vector3d(g, 0, 0),
        Eigen::Vector3d(0, 0, options.wall_height));
  }
  // Each box has its own sector and is shifted by at most 0.3 of it. With three boxes the sectors
  // are 120 degrees and the shift stays below 36, so neighbouring centres are at least 84 degrees
  // apart.
  for (int i = 0; i < options.num_boxes; ++i) {
    // Boxes on a ring around the origin, sizes and headings drawn at random.
    const double angle = 2 * M_PI * (i + 0.3 * UniformUnit(&rng)) / options.num_boxes;
    // For g = 8 the centres lie 0.8 to 2 m from the origin.
    const double radius = g * (0.1 + 0.15 * UniformUnit(&rng));
    const Eigen::Vector3d center(radius * std::cos(angle), radius * std::sin(angle), 0);
    // Every draw has its own statement because the evaluation order within one expression may
    // differ between compilers, which would change the scene.
    const double sx = g * (0.06 + 0.06 * UniformUnit(&rng));
    const double sy = g * (0.06 + 0.06 * UniformUnit(&rng));
    const double sz = g * (0.06 + 0.1 * UniformUnit(&rng));
    // Half a turn is enough, since a rectangular footprint repeats after 180 degrees.
    const double heading = M_PI * UniformUnit(&rng);
    const Eigen::Vector3d ex = Eigen::Vector3d(std::cos(heading), std::sin(heading), 0) * sx;
    const Eigen::Vector3d ey = Eigen::Vector3d(-std::sin(heading), std::cos(heading), 0) * sy;
    const Eigen::Vector3d ez(0, 0, sz);
    const Eigen::Vector3d corner = center - ex / 2 - ey / 2;
    // The bottom is left out because it lies on the ground. The order of the faces fixes their
    // indices: with a wall, box i takes 2 + 5i to 6 + 5i, its top last, and the tests rely on
    // this.
    add(corner, ex, ez);            // side facing -ey
    add(corner + ey, ex, ez);       // side facing +ey
    add(corner, ey, ez);            // side facing -ex
    add(corner + ex, ey, ez);       // side facing +ex
    add(corner + ez, ex, ey);       // top
  }
  return scene;
}

void SyntheticScene::AddSurface(const Eigen::Vector3d& origin, const Eigen::Vector3d& axis_s,
                                const Eigen::Vector3d& axis_t, int texture_size,
                                std::vector<float> texture) {
  THROW_CHECK_GE(texture_size, 2);
  THROW_CHECK_EQ(texture.size(), static_cast<size_t>(texture_size) * texture_size);
  THROW_CHECK_GT(axis_s.norm(), 0);
  THROW_CHECK_GT(axis_t.norm(), 0);
  // Intersect computes s and t by separate projections, which is correct only for orthogonal axes.
  // Normalising first makes the limit apply to the cosine, whatever the side lengths.
  THROW_CHECK_LT(std::abs(axis_s.normalized().dot(axis_t.normalized())), 1e-9);
  SyntheticSurface surface;
  surface.origin = origin;
  surface.axis_s = axis_s;
  surface.axis_t = axis_t;
  surface.texture_size = texture_size;
  surface.texture = std::move(texture);
  surfaces_.push_back(std::move(surface));
}

// Meets each surface's plane first, then checks that the point lies inside the rectangle. Surfaces
// are hit from either side, and the direction need not be a unit vector: from z = 5 along (0, 0,
// -2), the ground is at distance 2.5.
std::optional<SyntheticHit> SyntheticScene::Intersect(const Eigen::Vector3d& origin,
                                                      const Eigen::Vector3d& direction) const {
  std::optional<SyntheticHit> nearest;
  for (size_t i = 0; i < surfaces_.size(); ++i) {
    const SyntheticSurface& surface = surfaces_[i];
    const Eigen::Vector3d normal = surface.axis_s.cross(surface.axis_t);
    const double denominator = normal.dot(direction);
    // Skips rays nearly parallel to the plane before the division. Scaling by both norms makes
    // this a limit on the angle, independent of surface size and direction length.
    if (std::abs(denominator) < 1e-12 * normal.norm() * direction.norm()) continue;
    const double distance = normal.dot(surface.origin - origin) / denominator;
    // Written as a negation so that a NaN distance is rejected too.
    if (!(distance > kMinHitDistance)) continue;
    // On equal distances the surface added first wins.
    if (nearest && distance >= nearest->distance) continue;
    const Eigen::Vector3d point = origin + distance * direction;
    const Eigen::Vector3d offset = point - surface.origin;
    // Dividing by the squared length turns the projection into a fraction of the side: an offset
    // of 1 along a 4 m axis gives 4 / 16 = 0.25.
    const double s = offset.dot(surface.axis_s) / surface.axis_s.squaredNorm();
    const double t = offset.dot(surface.axis_t) / surface.axis_t.squaredNorm();
    // The borders count as inside, so rays that land exactly on an edge still hit.
    if (s < 0 || s > 1 || t < 0 || t > 1) continue;
    nearest = SyntheticHit{distance, i, s, t, point};
  }
  return nearest;
}

Eigen::Vector3d SyntheticView::Center() const { return Inverse(cam_from_world).translation; }

std::optional<Eigen::Vector2d> SyntheticView::Project(const Eigen::Vector3d& world_point) const {
  const Eigen::Vector3d cam_point = cam_from_world * world_point;
  // Points on or behind the camera plane are rejected before the camera model is applied.
  if (!(cam_point.z() > 0)) return std::nullopt;
  const std::optional<Eigen::Vector2d> pixel = CameraModelImgFromCam(model_id, params, cam_point);
  // The bounds are half-open, like the pixels: at width 640, x = 0 is inside and x = 640 is
  // outside.
  if (!pixel || !(pixel->x() >= 0 && pixel->x() < width && pixel->y() >= 0 &&
                  pixel->y() < height)) {
    return std::nullopt;
  }
  return pixel;
}

// Leaves both outputs unset when it returns false. The image point is not checked against the
// image size. As the direction has unit length, hit distances along it are metres from the centre,
// not depths along the optical axis.
bool SyntheticView::Ray(const Eigen::Vector2d& image_point, Eigen::Vector3d* origin,
                        Eigen::Vector3d* direction) const {
  const std::optional<Eigen::Vector2d> normalized =
      CameraModelCamFromImg(model_id, params, image_point);
  if (!normalized) return false;
  const Rigid3d world_from_cam = Inverse(cam_from_world);
  *origin = world_from_cam.translation;
  *direction = RotateByQuaternion(world_from_cam.rotation,
                                  Eigen::Vector3d(normalized->x(), normalized->y(), 1))
                   .normalized();
  return true;
}

Rigid3d LookAt(const Eigen::Vector3d& eye, const Eigen::Vector3d& target,
               const Eigen::Vector3d& up) {
  const Eigen::Vector3d forward = (target - eye).normalized();
  Eigen::Vector3d right = forward.cross(up);
  // Without this check the cross product would be almost zero and its direction meaningless.
  // Straight-down views must therefore pass another up, as the tests do with UnitY.
  THROW_CHECK_GT(right.norm(), 1e-9) << "The viewing direction is parallel to up";
  right.normalize();
  // This order of the product makes right, down and forward a right-handed frame, so the matrix is
  // a proper rotation that a quaternion can hold. The result already has unit length.
  const Eigen::Vector3d down = forward.cross(right);
  // Rows of world-to-camera rotation: the camera axes in world coordinates.
  Eigen::Matrix3d cam_from_world_rotation;
  cam_from_world_rotation.row(0) = right;
  cam_from_world_rotation.row(1) = down;
  cam_from_world_rotation.row(2) = forward;
  const Eigen::Quaterniond rotation(cam_from_world_rotation);
  // The translation is chosen so that the eye maps to the camera origin.
  return Rigid3d(rotation, -(cam_from_world_rotation * eye));
}

std::vector<SyntheticView> MakeArcViews(int num_views, int width, int height, double focal_length,
                                        const Eigen::Vector3d& target, double distance,
                                        double height_above, double arc_degrees) {
  THROW_CHECK_GT(num_views, 0);
  std::vector<SyntheticView> views;
  for (int i = 0; i < num_views; ++i) {
    // A single view sits in the middle of the arc, which also avoids dividing zero by zero.
    const double fraction = num_views == 1 ? 0.5 : static_cast<double>(i) / (num_views - 1);
    // -90 degrees is south. Three views over 60 degrees stand at -120, -90 and -60, running from
    // west to east with both ends included.
    const double angle = (-90 + arc_degrees * (fraction - 0.5)) * M_PI / 180;
    const Eigen::Vector3d eye =
        target + Eigen::Vector3d(distance * std::cos(angle), distance * std::sin(angle),
                                 height_above);
    SyntheticView view;
    view.model_id = CameraModelId::kPinhole;
    view.params = {focal_length, focal_length, width / 2.0, height / 2.0};
    view.width = width;
    view.height = height;
    view.cam_from_world = LookAt(eye, target);
    views.push_back(std::move(view));
  }
  return views;
}

// Casts supersampling² rays per pixel and tests each against every surface, so the cost grows with
// the product of these. A 480 x 360 image at the default 2 takes 691,200 rays.
Bitmap RenderSyntheticImage(const SyntheticScene& scene, const SyntheticView& view,
                            const SyntheticRenderOptions& options) {
  THROW_CHECK_GT(view.width, 0);
  THROW_CHECK_GT(view.height, 0);
  THROW_CHECK_GE(options.supersampling, 1);
  const int n = options.supersampling;
  Bitmap bitmap(view.width, view.height, /*as_rgb=*/false);
  std::vector<uint8_t>& data = bitmap.RowMajorData();
  for (int row = 0; row < view.height; ++row) {
    for (int col = 0; col < view.width; ++col) {
      double sum = 0;
      for (int sy = 0; sy < n; ++sy) {
        for (int sx = 0; sx < n; ++sx) {
          // Samples sit at the centres of an n x n subdivision: offset 0.5 for n = 1, 0.25 and
          // 0.75 for n = 2.
          const Eigen::Vector2d image_point(col + (sx + 0.5) / n, row + (sy + 0.5) / n);
          Eigen::Vector3d origin;
          Eigen::Vector3d direction;
          std::optional<SyntheticHit> hit;
          // When Ray fails, origin and direction are uninitialised, so the hit stays empty and the
          // sample counts as background.
          if (view.Ray(image_point, &origin, &direction)) hit = scene.Intersect(origin, direction);
          sum += hit ? scene.Surfaces()[hit->surface_idx].TextureValue(hit->s, hit->t)
                     : options.background;
        }
      }
      // The clamp matters for textures given to AddSurface, whose values are not limited to 0 to
      // 255; the cast to a byte would wrap them.
      data[static_cast<size_t>(row) * view.width + col] =
          static_cast<uint8_t>(std::clamp(std::lround(sum / (n * n)), 0L, 255L));
    }
  }
  return options.as_rgb ? bitmap.CopyAsRgb() : bitmap;
}

std::optional<Eigen::Vector3d> ScenePointAtPixel(const SyntheticScene& scene,
                                                 const SyntheticView& view,
                                                 const Eigen::Vector2d& image_point) {
  Eigen::Vector3d origin;
  Eigen::Vector3d direction;
  if (!view.Ray(image_point, &origin, &direction)) return std::nullopt;
  const std::optional<SyntheticHit> hit = scene.Intersect(origin, direction);
  if (!hit) return std::nullopt;
  return hit->point;
}

bool IsScenePointVisible(const SyntheticScene& scene, const SyntheticView& view,
                         const Eigen::Vector3d& world_point, double tolerance) {
  // Intersect knows nothing of the image borders, so the field of view has to be tested
  // separately.
  if (!view.Project(world_point)) return false;
  const Eigen::Vector3d center = view.Center();
  const Eigen::Vector3d direction = (world_point - center).normalized();
  const std::optional<SyntheticHit> hit = scene.Intersect(center, direction);
  // Comparing positions also rejects a point floating in front of a surface, since the ray passes
  // through it and hits further on.
  return hit && (hit->point - world_point).norm() <= tolerance;
}

std::optional<Eigen::Vector2d> TrueCorrespondence(const SyntheticScene& scene,
                                                  const SyntheticView& view1,
                                                  const SyntheticView& view2,
                                                  const Eigen::Vector2d& image_point1) {
  const std::optional<Eigen::Vector3d> point = ScenePointAtPixel(scene, view1, image_point1);
  // The tolerance absorbs the rounding of the two ray intersections.
  if (!point || !IsScenePointVisible(scene, view2, *point, 1e-6 * (1 + point->norm()))) {
    return std::nullopt;
  }
  // Has a value here, because the visibility test already required the same projection to succeed.
  return view2.Project(*point);
}

void SetExifFocalLength(double focal_length, Bitmap* bitmap) {
  THROW_CHECK_GT(focal_length, 0);
  constexpr float kFocalLengthMm = 10;
  // A reference into the bitmap's own metadata, so the tags must be set before the bitmap is
  // written.
  OIIO::ImageSpec& spec = AsOIIOMetaData(bitmap->GetMetaData())->spec;
  // Only the product with the resolution matters: 500 pixels become 10 mm at 50 pixels per
  // millimetre.
  spec.attribute("Exif:FocalLength", kFocalLengthMm);
  // Pixels per millimetre on the focal plane.
  spec.attribute("Exif:FocalPlaneXResolution", static_cast<float>(focal_length / kFocalLengthMm));
  spec.attribute("Exif:FocalPlaneYResolution", static_cast<float>(focal_length / kFocalLengthMm));
  spec.attribute("Exif:FocalPlaneResolutionUnit", 4);
}

void SetExifGps(const Eigen::Vector3d& lat_lon_alt, Bitmap* bitmap) {
  OIIO::ImageSpec& spec = AsOIIOMetaData(bitmap->GetMetaData())->spec;
  const auto set_degrees = [&spec](const char* value_name, const char* ref_name, double degrees,
                                   const char* positive_ref, const char* negative_ref) {
    // The sign is carried by the reference letter alone, so -122.25 becomes 122, 15, 0 with "W".
    const double magnitude = std::abs(degrees);
    const double whole = std::floor(magnitude);
    // 47.51 splits into 47 degrees, 30 minutes and about 36 seconds. Whole degrees and minutes are
    // exact as floats, so rounding affects only the seconds, far less than storing the angle in
    // one float.
    const double minutes = std::floor((magnitude - whole) * 60);
    const double seconds = ((magnitude - whole) * 60 - minutes) * 60;
    const float dms[3] = {static_cast<float>(whole), static_cast<float>(minutes),
                          static_cast<float>(seconds)};
    spec.attribute(value_name, OIIO::TypeDesc(OIIO::TypeDesc::FLOAT, 3), dms);
    spec.attribute(ref_name, degrees < 0 ? negative_ref : positive_ref);
  };
  set_degrees("GPS:Latitude", "GPS:LatitudeRef", lat_lon_alt.x(), "N", "S");
  set_degrees("GPS:Longitude", "GPS:LongitudeRef", lat_lon_alt.y(), "E", "W");
  spec.attribute("GPS:Altitude", static_cast<float>(std::abs(lat_lon_alt.z())));
  spec.attribute("GPS:AltitudeRef", lat_lon_alt.z() < 0 ? 1 : 0);
}

Eigen::Vector3d WorldToLatLonAlt(const Eigen::Vector3d& origin_lat_lon_alt,
                                 const Eigen::Vector3d& world_point) {
  const EnuOrigin origin(origin_lat_lon_alt.x(), origin_lat_lon_alt.y(), origin_lat_lon_alt.z());
  const GPSTransform gps(GPSTransform::WGS84);
  // The conversion works on a list of points, hence the single-element list and the [0].
  return gps.ECEFToEllipsoid({origin.ToEcefTransform(world_point)})[0];
}

std::vector<std::string> WriteSyntheticImages(const SyntheticScene& scene,
                                              const std::vector<SyntheticView>& views,
                                              const std::filesystem::path& dir,
                                              const SyntheticImageWriteOptions& options) {
  std::vector<std::string> names;
  for (size_t i = 0; i < views.size(); ++i) {
    std::string index = std::to_string(i);
    // The test is needed because 3 - size is unsigned and would wrap for longer indices. View 7
    // becomes "007", while 1000 keeps its four digits.
    if (index.size() < 3) index.insert(0, 3 - index.size(), '0');
    const std::string name = options.name_prefix + index + options.extension;
    Bitmap bitmap = RenderSyntheticImage(scene, views[i], options.render);
    // at(0) throws if the view has no parameters.
    if (options.exif_focal_length) SetExifFocalLength(views[i].params.at(0), &bitmap);
    if (options.gps_origin) {
      SetExifGps(WorldToLatLonAlt(*options.gps_origin, views[i].Center()), &bitmap);
    }
    const std::string path = (dir / name).string();
    // A failure stops the loop, and the images written before it stay in the directory.
    if (!bitmap.Write(path)) throw std::runtime_error("Could not write " + path);
    names.push_back(name);
  }
  return names;
}

}  // namespace sfmkit
