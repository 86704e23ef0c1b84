/*
 * Builds reconstructions with known poses, points and tracks, turns them into feature databases,
 * and scores a computed model against them. A layout function first yields one rig pose per frame
 * and a set of points with normals; MakeMapperScene then adds cameras, rigs, frames and images and
 * projects the points to form keypoints and tracks. WriteMapperSceneDatabase derives matches and
 * two-view geometries from those tracks, adding wrong matches and altered intrinsics on request,
 * and MakeMapperSceneCache wraps it in a temporary database. Image names tie a model back to the
 * truth in CompareWithTruth. Ids of rigs, frames and images run from 1 without gaps, which the
 * database loops rely on.
 */
#include "sfmkit/testing/mapper_scene.h"

#include <unistd.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>

#include "sfmkit/geometry/essential_matrix.h"
#include "sfmkit/testing/synthetic_scene.h"

namespace sfmkit {
namespace {

// A point with the direction it can be seen from: an image sees it when the
// angle between the normal and the direction to the camera is below ~78°.
struct ScenePoint {
  Eigen::Vector3d xyz;
  // Must have unit length, because its dot product with a unit direction is compared with a
  // cosine.
  Eigen::Vector3d normal;
};

// What a layout function decides: one rig pose per frame, in capture order, and the surface
// points. Cameras, ids and observations are added by MakeMapperScene.
struct Layout {
  std::vector<Rigid3d> rig_from_world;
  std::vector<ScenePoint> points;
};

// Disturbs a pose by up to max_radians about the camera's own x and y axes. The small rotation is
// applied on the left, so it acts in the camera frame rather than the world.
Rigid3d Tilted(const Rigid3d& cam_from_world, double max_radians, std::mt19937& rng) {
  std::uniform_real_distribution<double> angle(-max_radians, max_radians);
  const Eigen::Quaterniond delta(Eigen::AngleAxisd(angle(rng), Eigen::Vector3d::UnitX()) *
                                 Eigen::AngleAxisd(angle(rng), Eigen::Vector3d::UnitY()));
  // Turn the camera about its own centre.
  const Eigen::Vector3d center = Inverse(cam_from_world).translation;
  Rigid3d tilted;
  tilted.rotation = (delta * cam_from_world.rotation).normalized();
  // A camera with rotation R and centre c has translation -R * c, so the translation must be
  // recomputed whenever the rotation changes; keeping the old one would move the centre.
  tilted.translation = -(tilted.rotation * center);
  return tilted;
}

// Rolling ground under the rectangle [x0, x1] x [y0, y1].
std::vector<ScenePoint> GroundPoints(int num_points, double x0, double x1, double y0, double y1,
                                     std::mt19937& rng) {
  std::uniform_real_distribution<double> ux(x0, x1);
  std::uniform_real_distribution<double> uy(y0, y1);
  std::uniform_real_distribution<double> bump(-0.3, 0.3);
  std::vector<ScenePoint> points;
  for (int i = 0; i < num_points; ++i) {
    const double x = ux(rng);
    const double y = uy(rng);
    // The waves reach 0.8 and the bumps 0.3, so heights stay within 1.1 of zero, far below the
    // nadir cameras at 10.
    const double z = 0.8 * std::sin(0.45 * x) * std::cos(0.35 * y) + bump(rng);
    points.push_back({Eigen::Vector3d(x, y, z), Eigen::Vector3d::UnitZ()});
  }
  return points;
}

// Cameras stand on a circle of radius 10 and look inwards at a cylinder of radius 3 with ground
// around it. Wall normals point outwards, so a camera sees only the side facing it and the far
// side is left to the cameras opposite.
Layout MakeRing(const MapperSceneOptions& options, std::mt19937& rng) {
  Layout layout;
  const int n = options.num_frames;
  for (int i = 0; i < n; ++i) {
    const double angle = 2 * M_PI * i / n;
    // Camera heights vary between 1.1 and 1.9 around the circle, so the centres generally do not
    // share one plane.
    const Eigen::Vector3d eye(10 * std::cos(angle), 10 * std::sin(angle),
                              1.5 + 0.4 * std::sin(3 * angle));
    layout.rig_from_world.push_back(Tilted(LookAt(eye, Eigen::Vector3d(0, 0, 1.2)), 0.03, rng));
  }
  std::uniform_real_distribution<double> unit(0, 1);
  // Integer division leaves the remainder to the ground: 100 points give 66 on the wall and 34 on
  // the ground.
  const int num_wall = options.num_points * 2 / 3;
  for (int i = 0; i < options.num_points; ++i) {
    if (i < num_wall) {
      const double phi = 2 * M_PI * unit(rng);
      const Eigen::Vector3d normal(std::cos(phi), std::sin(phi), 0);
      layout.points.push_back({3 * normal + Eigen::Vector3d(0, 0, 3 * unit(rng)), normal});
    } else {
      // The radius runs from 3, the foot of the wall, to 6. The square root pushes points
      // outwards: only a quarter of them fall inside 4.5, the middle of the band.
      const double r = 3 + 3 * std::sqrt(unit(rng));
      const double phi = 2 * M_PI * unit(rng);
      layout.points.push_back({Eigen::Vector3d(r * std::cos(phi), r * std::sin(phi),
                                               0.1 * (unit(rng) - 0.5)),
                               Eigen::Vector3d::UnitZ()});
    }
  }
  return layout;
}

// A nadir camera at `eye` with image +y pointing south (north at the top)
// or, when `reversed`, north.
Rigid3d Nadir(const Eigen::Vector3d& eye, bool reversed) {
  // The view direction is vertical, so the up vector has to lie in the ground plane; a vertical
  // one would be parallel to it and leave the heading undefined.
  const Eigen::Vector3d up(0, reversed ? -1 : 1, 0);
  return LookAt(eye, eye - Eigen::Vector3d(0, 0, 10), up);
}

Layout MakeGrid(const MapperSceneOptions& options, std::mt19937& rng) {
  Layout layout;
  const int n = options.num_frames;
  // The grid is as square as the count allows, and its last row may be short: 7 frames give 3
  // columns and 3 rows with a single frame in the last.
  const int cols = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n))));
  const int rows = (n + cols - 1) / cols;
  for (int i = 0; i < n; ++i) {
    const Eigen::Vector3d eye(3.5 * (i % cols), 3.0 * (i / cols), 10);
    layout.rig_from_world.push_back(Tilted(Nadir(eye, false), 0.05, rng));
  }
  // The ground extends past the outermost cameras so that edge images see points on all sides. For
  // 7 frames it spans -5 to 12 in x and -4 to 10 in y.
  layout.points = GroundPoints(options.num_points, -5, 3.5 * (cols - 1) + 5, -4,
                               3.0 * (rows - 1) + 4, rng);
  return layout;
}

Layout MakeStrips(const MapperSceneOptions& options, std::mt19937& rng) {
  Layout layout;
  const int num_strips = std::max(1, options.num_strips);
  const int n = options.num_frames;
  int longest = 0;
  for (int strip = 0; strip < num_strips; ++strip) {
    // The first strips take the remainder: 10 frames in 3 strips become 4, 3 and 3.
    const int count = n / num_strips + (strip < n % num_strips ? 1 : 0);
    longest = std::max(longest, count);
    for (int k = 0; k < count; ++k) {
      const bool reversed = strip % 2 == 1;
      // Odd strips are flown backwards, so 4 frames visit x = 6, 4, 2, 0. Consecutive frames
      // therefore stay close together across the turn between strips.
      const double x = 2.0 * (reversed ? count - 1 - k : k);
      layout.rig_from_world.push_back(
          Tilted(Nadir(Eigen::Vector3d(x, 6.0 * strip, 10), reversed), 0.03, rng));
    }
  }
  layout.points = GroundPoints(options.num_points, -6, 2.0 * (longest - 1) + 6, -5,
                               6.0 * (num_strips - 1) + 5, rng);
  return layout;
}

// An axis-aligned box building standing on the ground.
struct Building {
  double x0, x1, y0, y1, height;
  bool Covers(double x, double y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
};

// Parallel flight lines along y, flown back and forth at 30 m, over flat ground with box
// buildings. Exposures alternate between nadir and oblique views.
Layout MakeSurvey(const MapperSceneOptions& options, std::mt19937& rng) {
  constexpr double kAltitude = 30;
  constexpr double kForwardStep = 6.75;
  constexpr double kSideStep = 12;
  constexpr double kObliqueRadians = 15 * M_PI / 180;
  Layout layout;
  const int n = options.num_frames;
  // Chooses the number of lines that makes the covered area about square. For 48 frames, sqrt(48 *
  // 6.75 / 12) is 5.2, hence 5 lines of 10, 10, 10, 9 and 9 frames, about 60 m by 67.5 m.
  const int num_lines = std::max(
      1, static_cast<int>(std::lround(std::sqrt(n * kForwardStep / kSideStep))));
  int longest = 0;
  // Counts on across lines, unlike k, so the cycle of viewing directions does not restart at each
  // turn.
  int exposure = 0;
  for (int line = 0; line < num_lines; ++line) {
    const int count = n / num_lines + (line < n % num_lines ? 1 : 0);
    longest = std::max(longest, count);
    const bool reversed = line % 2 == 1;
    for (int k = 0; k < count; ++k, ++exposure) {
      const double y = kForwardStep * (reversed ? count - 1 - k : k);
      const Rigid3d nadir = Nadir(Eigen::Vector3d(kSideStep * line, y, kAltitude), reversed);
      Rigid3d cam_from_world = Tilted(nadir, 0.02, rng);
      // Even exposures stay nadir. Exposures 1, 3, 5 and 7 take turns 0 to 3, which tilt by +15
      // degrees about x, +15 about y, -15 about x and -15 about y; exposure 9 starts the cycle
      // again.
      if (exposure % 2 == 1) {
        // Forward, right, back, left in the camera's own frame (x right,
        // y down in the image).
        const int turn = (exposure / 2) % 4;
        const Eigen::Vector3d axis = turn % 2 == 0 ? Eigen::Vector3d::UnitX()
                                                   : Eigen::Vector3d::UnitY();
        const double angle = turn < 2 ? kObliqueRadians : -kObliqueRadians;
        const Eigen::Vector3d center = Inverse(cam_from_world).translation;
        cam_from_world.rotation =
            (Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis)) * cam_from_world.rotation)
                .normalized();
        // Keeps the camera centre in place while the view is tilted, as in Tilted.
        cam_from_world.translation = -(cam_from_world.rotation * center);
      }
      layout.rig_from_world.push_back(cam_from_world);
    }
  }

  const double x0 = -18, x1 = kSideStep * (num_lines - 1) + 18;
  const double y0 = -14, y1 = kForwardStep * (longest - 1) + 14;
  std::uniform_real_distribution<double> ux(x0, x1);
  std::uniform_real_distribution<double> uy(y0, y1);
  std::uniform_real_distribution<double> unit(0, 1);
  // About one building per 900 m².
  std::vector<Building> buildings;
  // With 5 lines of up to 10 frames the area is 84 x 88.75 = 7455 m², which gives 8 buildings.
  const int num_buildings = std::max(1, static_cast<int>((x1 - x0) * (y1 - y0) / 900));
  for (int b = 0; b < num_buildings; ++b) {
    const double cx = ux(rng), cy = uy(rng);
    // Footprints measure 6 to 12 m a side and heights 4 to 10 m. Buildings are placed
    // independently, so they may overlap or reach past the edge of the area.
    const double half_w = 3 + 3 * unit(rng), half_d = 3 + 3 * unit(rng);
    buildings.push_back({cx - half_w, cx + half_w, cy - half_d, cy + half_d, 4 + 6 * unit(rng)});
  }
  std::uniform_int_distribution<size_t> pick(0, buildings.size() - 1);
  const int num_building_points = options.num_points / 5;
  for (int i = 0; i < options.num_points; ++i) {
    if (i < num_building_points) {
      const Building& b = buildings[pick(rng)];
      const double w = b.x1 - b.x0, d = b.y1 - b.y0;
      // Roof and the four walls by their areas.
      const double areas[5] = {w * d, w * b.height, w * b.height, d * b.height, d * b.height};
      // Picks a face with probability proportional to its area, by walking u along the areas laid
      // end to end. With w = 10, d = 8 and height 5 the areas are 80, 50, 50, 40, 40; u = 150
      // leaves 70 after the roof and 20 after the first wall, so face 2 is chosen. The bound on
      // face keeps rounding from running past the last one.
      double u = unit(rng) * (areas[0] + areas[1] + areas[2] + areas[3] + areas[4]);
      int face = 0;
      while (face < 4 && u > areas[face]) u -= areas[face++];
      const double s = unit(rng), t = unit(rng);
      const double z = t * b.height;
      switch (face) {
        case 0:
          layout.points.push_back({Eigen::Vector3d(b.x0 + s * w, b.y0 + t * d, b.height),
                                   Eigen::Vector3d::UnitZ()});
          break;
        case 1:
          layout.points.push_back({Eigen::Vector3d(b.x0 + s * w, b.y0, z), -Eigen::Vector3d::UnitY()});
          break;
        case 2:
          layout.points.push_back({Eigen::Vector3d(b.x0 + s * w, b.y1, z), Eigen::Vector3d::UnitY()});
          break;
        case 3:
          layout.points.push_back({Eigen::Vector3d(b.x0, b.y0 + s * d, z), -Eigen::Vector3d::UnitX()});
          break;
        default:
          layout.points.push_back({Eigen::Vector3d(b.x1, b.y0 + s * d, z), Eigen::Vector3d::UnitX()});
          break;
      }
      continue;
    }
    // Ground points outside the buildings.
    double x = 0, y = 0;
    // Draws again until the position is clear of all footprints. A building covers at most 144 m²
    // and there is about one per 900 m², so at most around a fifth of the area is blocked and few
    // draws are needed.
    do {
      x = ux(rng);
      y = uy(rng);
    } while (std::any_of(buildings.begin(), buildings.end(),
                         [&](const Building& b) { return b.Covers(x, y); }));
    layout.points.push_back({Eigen::Vector3d(x, y, 0.1 * (unit(rng) - 0.5)),
                             Eigen::Vector3d::UnitZ()});
  }
  return layout;
}

Camera TrueCamera(const MapperSceneOptions& options, camera_t camera_id) {
  Camera camera = Camera::CreateFromModelId(camera_id, options.camera_model, 1000, options.width,
                                            options.height);
  // Replaces the whole parameter vector, focal length included, so it must have the length and
  // order the camera model expects.
  if (!options.camera_params.empty()) camera.params = options.camera_params;
  return camera;
}

}  // namespace

MapperScene MakeMapperScene(const MapperSceneOptions& options) {
  // One generator serves the layout and then the pixel noise, so a change in how many numbers a
  // layout draws also changes the noise.
  std::mt19937 rng(options.seed);
  Layout layout;
  switch (options.layout) {
    case MapperSceneLayout::kRing:
      layout = MakeRing(options, rng);
      break;
    case MapperSceneLayout::kGrid:
      layout = MakeGrid(options, rng);
      break;
    case MapperSceneLayout::kStrips:
      layout = MakeStrips(options, rng);
      break;
    case MapperSceneLayout::kSurvey:
      layout = MakeSurvey(options, rng);
      break;
  }

  MapperScene scene;
  scene.options = options;
  Reconstruction& model = scene.truth;
  const int num_cameras = std::max(1, options.num_cameras);
  // Reference cameras come first and second sensors after them. With 2 cameras and two-camera
  // rigs, rig 1 holds cameras 1 and 3 and rig 2 holds cameras 2 and 4.
  const int num_all_cameras = options.two_camera_rig ? 2 * num_cameras : num_cameras;
  for (int c = 1; c <= num_all_cameras; ++c) model.AddCamera(TrueCamera(options, c));
  // The second sensor sits 0.3 m to the right of the reference camera and
  // looks 5 degrees further right.
  const Rigid3d second_from_rig(
      Eigen::Quaterniond(Eigen::AngleAxisd(-5 * M_PI / 180, Eigen::Vector3d::UnitY())),
      Eigen::Vector3d(-0.3, 0, 0));
  for (int c = 1; c <= num_cameras; ++c) {
    Rig rig;
    // A rig has the same id as its reference camera; the frame loop below uses the camera id as
    // the rig id.
    rig.SetRigId(c);
    rig.AddRefSensor(sensor_t(SensorType::CAMERA, c));
    if (options.two_camera_rig) {
      rig.AddSensor(sensor_t(SensorType::CAMERA, c + num_cameras), second_from_rig);
    }
    model.AddRig(rig);
  }

  // Images in frame order, the reference image first.
  struct PlannedImage {
    image_t image_id;
    camera_t camera_id;
    frame_t frame_id;
  };
  std::vector<PlannedImage> planned;
  image_t next_image_id = 1;
  for (size_t f = 0; f < layout.rig_from_world.size(); ++f) {
    const frame_t frame_id = static_cast<frame_t>(f + 1);
    // Frames take the rigs in turn: with 2 cameras, frames 1, 2, 3 use rigs 1, 2, 1.
    const camera_t ref_camera = static_cast<camera_t>(f % num_cameras + 1);
    Frame frame;
    frame.SetFrameId(frame_id);
    frame.SetRigId(ref_camera);
    frame.SetRigFromWorld(layout.rig_from_world[f]);
    std::vector<camera_t> cameras = {ref_camera};
    if (options.two_camera_rig) cameras.push_back(ref_camera + num_cameras);
    for (const camera_t camera_id : cameras) {
      frame.AddDataId(data_t(sensor_t(SensorType::CAMERA, camera_id), next_image_id));
      planned.push_back({next_image_id++, camera_id, frame_id});
    }
    // Frames go in before the images because the next loop reads each image's pose from its frame.
    model.AddFrame(frame);
  }

  std::normal_distribution<double> noise(0, options.pixel_noise);
  std::vector<Track> tracks(layout.points.size());
  for (const PlannedImage& plan : planned) {
    Image image;
    image.SetImageId(plan.image_id);
    image.SetCameraId(plan.camera_id);
    image.SetFrameId(plan.frame_id);
    char name[32];
    std::snprintf(name, sizeof(name), "image%04u.jpg", plan.image_id);
    image.SetName(name);
    const Camera& camera = model.Camera(plan.camera_id);
    const Rigid3d cam_from_world =
        model.Frame(plan.frame_id).SensorFromWorld(sensor_t(SensorType::CAMERA, plan.camera_id));
    const Eigen::Vector3d center = Inverse(cam_from_world).translation;
    std::vector<Eigen::Vector2d> keypoints;
    for (size_t p = 0; p < layout.points.size(); ++p) {
      const ScenePoint& point = layout.points[p];
      // The cosine threshold of 0.2 corresponds to about 78 degrees. Nothing tests whether another
      // surface lies in between, so buildings do not hide the points behind them.
      if (point.normal.dot((center - point.xyz).normalized()) < 0.2) continue;
      const Eigen::Vector3d in_camera = cam_from_world * point.xyz;
      // A point behind the camera could still project to a plausible pixel, so it is dropped
      // first.
      if (in_camera.z() <= 0) continue;
      const std::optional<Eigen::Vector2d> pixel = camera.ImgFromCam(in_camera);
      // The one-pixel margin applies to the exact projection; noise is added afterwards and may
      // carry a keypoint across it.
      if (!pixel || pixel->x() < 1 || pixel->y() < 1 || pixel->x() >= options.width - 1 ||
          pixel->y() >= options.height - 1) {
        continue;
      }
      // The keypoint's index is the list's size before the push, so this has to come before the
      // next line.
      tracks[p].AddElement(plan.image_id, static_cast<point2D_t>(keypoints.size()));
      keypoints.push_back(*pixel + Eigen::Vector2d(noise(rng), noise(rng)));
    }
    image.SetPoints2D(keypoints);
    model.AddImage(image);
  }
  for (size_t p = 0; p < layout.points.size(); ++p) {
    // Points seen once get no 3D point. Their keypoints stay in the image without a link and can
    // later serve as wrong matches.
    if (tracks[p].Length() >= 2) model.AddPoint3D(layout.points[p].xyz, tracks[p]);
  }

  Eigen::Vector3d lo = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
  Eigen::Vector3d hi = -lo;
  for (const Rigid3d& rig_from_world : layout.rig_from_world) {
    const Eigen::Vector3d center = Inverse(rig_from_world).translation;
    lo = lo.cwiseMin(center);
    hi = hi.cwiseMax(center);
  }
  // The longest side of the box around the rig centres, about 20 for a ring. CompareWithTruth
  // divides by it, so the frames must not all share one position.
  scene.scene_size = (hi - lo).maxCoeff();
  return scene;
}

void WriteMapperSceneDatabase(const MapperScene& scene, const MapperSceneDatabaseOptions& options,
                              Database* database) {
  const Reconstruction& truth = scene.truth;
  std::mt19937 rng(options.seed);
  DatabaseTransaction transaction(database);

  std::vector<camera_t> camera_ids;
  for (const auto& [camera_id, camera] : truth.Cameras()) camera_ids.push_back(camera_id);
  // Sorting makes the writing order independent of the order in which Cameras() iterates.
  std::sort(camera_ids.begin(), camera_ids.end());
  for (const camera_t camera_id : camera_ids) {
    Camera camera = truth.Camera(camera_id);
    // Only the stored camera is altered; the keypoints still follow the true one. A scale of 1.1
    // therefore turns a focal length of 1000 into 1100, which the mapper has to correct.
    for (const size_t idx : camera.FocalLengthIdxs()) camera.params[idx] *= options.focal_scale;
    if (!options.write_distortion) {
      for (const size_t idx : camera.ExtraParamsIdxs()) camera.params[idx] = 0;
    }
    camera.has_prior_focal_length = options.prior_focal_length;
    database->WriteCamera(camera, /*use_camera_id=*/true);
  }
  for (rig_t rig_id = 1; rig_id <= truth.NumRigs(); ++rig_id) {
    database->WriteRig(truth.Rig(rig_id));
  }

  std::normal_distribution<double> normal(0, 1);
  for (image_t image_id = 1; image_id <= truth.NumImages(); ++image_id) {
    const Image& image = truth.Image(image_id);
    // The record carries no id, yet the keypoints below are stored under image_id. The database
    // must therefore hand out 1, 2, 3 in this order, which calls for one without images.
    Image record;
    record.SetName(image.Name());
    record.SetCameraId(image.CameraId());
    database->WriteImage(record);
    FeatureKeypoints keypoints;
    for (const Point2D& point2D : image.Points2D()) {
      keypoints.emplace_back(static_cast<float>(point2D.xy.x()),
                             static_cast<float>(point2D.xy.y()));
    }
    database->WriteKeypoints(image_id, keypoints);
    if (options.pose_priors) {
      // Drawn even when the deviation is zero, so the choice of wrong matches further down does
      // not depend on the deviation.
      const Eigen::Vector3d noise(normal(rng), normal(rng), normal(rng));
      const Eigen::Vector3d position =
          image.ProjectionCenter() + options.prior_position_stddev * noise;
      PosePrior prior;
      if (options.wgs84_origin) {
        prior.position = WorldToLatLonAlt(*options.wgs84_origin, position);
        prior.coordinate_system = PosePrior::WGS84;
      } else {
        prior.position = position;
        prior.coordinate_system = PosePrior::CARTESIAN;
      }
      // With a zero deviation the covariance keeps its default, since an all-zero matrix could not
      // be inverted into a weight. A deviation of 0.5 gives variances of 0.25.
      if (options.prior_position_stddev > 0) {
        prior.position_covariance =
            options.prior_position_stddev * options.prior_position_stddev *
            Eigen::Matrix3d::Identity();
      }
      database->WritePosePrior(image_id, prior);
    }
  }
  for (frame_t frame_id = 1; frame_id <= truth.NumFrames(); ++frame_id) {
    // Copies just the rig and the data ids, so the true pose of the frame is not stored.
    Frame frame;
    frame.SetRigId(truth.Frame(frame_id).RigId());
    for (const data_t& data_id : truth.Frame(frame_id).DataIds()) frame.AddDataId(data_id);
    database->WriteFrame(frame);
  }

  // Matches of every pair of images that share enough points.
  std::vector<std::vector<std::pair<point3D_t, point2D_t>>> seen(truth.NumImages() + 1);
  // Lists each image's observations as pairs of point id and keypoint index, sorted by point id so
  // that two images can be merged in one pass. Slot 0 stays empty because image ids start at 1.
  for (image_t image_id = 1; image_id <= truth.NumImages(); ++image_id) {
    const Image& image = truth.Image(image_id);
    for (point2D_t idx = 0; idx < image.NumPoints2D(); ++idx) {
      if (image.Point2D(idx).HasPoint3D()) {
        seen[image_id].emplace_back(image.Point2D(idx).point3D_id, idx);
      }
    }
    std::sort(seen[image_id].begin(), seen[image_id].end());
  }
  for (image_t image_id1 = 1; image_id1 <= truth.NumImages(); ++image_id1) {
    for (image_t image_id2 = image_id1 + 1; image_id2 <= truth.NumImages(); ++image_id2) {
      FeatureMatches matches;
      const auto& a = seen[image_id1];
      const auto& b = seen[image_id2];
      // Advances whichever side has the smaller point id and records a match when they agree. Ids
      // {2, 5, 9} and {5, 7, 9} give matches for 5 and 9.
      for (size_t i = 0, j = 0; i < a.size() && j < b.size();) {
        if (a[i].first < b[j].first) {
          ++i;
        } else if (b[j].first < a[i].first) {
          ++j;
        } else {
          matches.emplace_back(a[i++].second, b[j++].second);
        }
      }
      // Decided on true matches alone, so wrong ones cannot lift a pair over the limit.
      if (matches.size() < options.min_num_matches) continue;

      // The ratio is relative to the true matches, not the final total: 0.1 with 57 matches adds
      // 6, making 63.
      const size_t num_outliers =
          static_cast<size_t>(std::round(options.outlier_ratio * matches.size()));
      if (num_outliers > 0) {
        // Wrong matches use only keypoints still unmatched in this pair, so no keypoint occurs
        // twice. A point seen by both images is matched already, so two leftover keypoints belong
        // to different points.
        std::unordered_set<point2D_t> used1, used2;
        for (const FeatureMatch& match : matches) {
          used1.insert(match.point2D_idx1);
          used2.insert(match.point2D_idx2);
        }
        std::vector<point2D_t> free1, free2;
        for (point2D_t k = 0; k < truth.Image(image_id1).NumPoints2D(); ++k) {
          if (!used1.count(k)) free1.push_back(k);
        }
        for (point2D_t k = 0; k < truth.Image(image_id2).NumPoints2D(); ++k) {
          if (!used2.count(k)) free2.push_back(k);
        }
        std::shuffle(free1.begin(), free1.end(), rng);
        std::shuffle(free2.begin(), free2.end(), rng);
        // Adds fewer than asked for when either image runs out of free keypoints.
        for (size_t k = 0; k < std::min({num_outliers, free1.size(), free2.size()}); ++k) {
          matches.emplace_back(free1[k], free2[k]);
        }
      }

      const Image& image1 = truth.Image(image_id1);
      const Image& image2 = truth.Image(image_id2);
      TwoViewGeometry geometry;
      geometry.config = TwoViewGeometry::CALIBRATED;
      // Goes from camera 1 to the world and on to camera 2; the order of the product matters.
      geometry.cam2_from_cam1 = image2.CamFromWorld() * Inverse(image1.CamFromWorld());
      geometry.E = EssentialMatrixFromPose(geometry.cam2_from_cam1);
      const Eigen::Matrix3d K1 = truth.Camera(image1.CameraId()).CalibrationMatrix();
      const Eigen::Matrix3d K2 = truth.Camera(image2.CameraId()).CalibrationMatrix();
      // Uses the true calibration rather than the scaled one stored above. K holds no distortion,
      // so F is exact only for cameras without it.
      geometry.F = K2.inverse().transpose() * geometry.E * K1.inverse();
      // The wrong matches are included, so readers of the verified geometry meet them too.
      geometry.inlier_matches = matches;
      database->WriteMatches(image_id1, image_id2, matches);
      database->WriteTwoViewGeometry(image_id1, image_id2, geometry);
    }
  }
}

std::shared_ptr<DatabaseCache> MakeMapperSceneCache(const MapperScene& scene,
                                                    const MapperSceneDatabaseOptions& options) {
  // The process id separates processes and the atomic counter separates calls and threads within
  // one, so parallel tests do not share a file.
  static std::atomic<int> counter{0};
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("mapper_scene_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".db");
  // Process ids are reused, so a file left by an earlier run could have this name.
  std::filesystem::remove(path);
  std::shared_ptr<DatabaseCache> cache;
  {
    // The inner scope closes the database before its files are deleted; the cache is declared
    // outside so that it outlives it.
    Database database(path);
    WriteMapperSceneDatabase(scene, options, &database);
    cache = DatabaseCache::Create(database, options.min_num_matches,
                                  /*ignore_watermarks=*/false, {});
  }
  std::error_code error;
  // SQLite may keep -wal and -shm files beside the database. The error-code overload keeps a
  // failed cleanup from throwing.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(path.string() + suffix, error);
  }
  return cache;
}

MapperSceneComparison CompareWithTruth(const MapperScene& scene, const Reconstruction& model) {
  MapperSceneComparison comparison;
  std::vector<const Image*> model_images;
  std::vector<const Image*> true_images;
  for (const image_t image_id : model.RegImageIds()) {
    const Image& image = model.Image(image_id);
    const Image* truth = scene.truth.FindImageWithName(image.Name());
    // Images whose name is unknown to the truth are left out of both the count and the errors.
    if (truth == nullptr) continue;
    model_images.push_back(&image);
    true_images.push_back(truth);
  }
  comparison.num_registered_images = model_images.size();
  // Two centres leave the rotation about the line joining them open, so three is the minimum for
  // an alignment. Infinite errors make any upper bound on them fail.
  if (model_images.size() < 3) {
    comparison.max_centre_error = std::numeric_limits<double>::infinity();
    comparison.max_rotation_error_deg = std::numeric_limits<double>::infinity();
    return comparison;
  }
  Eigen::Matrix3Xd src(3, model_images.size());
  Eigen::Matrix3Xd dst(3, model_images.size());
  for (size_t i = 0; i < model_images.size(); ++i) {
    src.col(static_cast<Eigen::Index>(i)) = model_images[i]->ProjectionCenter();
    dst.col(static_cast<Eigen::Index>(i)) = true_images[i]->ProjectionCenter();
  }
  // A reconstruction is free in position, orientation and scale, so the best similarity transform
  // between the camera centres is removed before measuring errors.
  const Eigen::Matrix4d true_from_model = Eigen::umeyama(src, dst, /*with_scaling=*/true);
  const Eigen::Matrix3d scaled_rotation = true_from_model.topLeftCorner<3, 3>();
  // The upper-left block is scale times rotation, so each column's length is the scale. A model at
  // half the true size gives 2.
  comparison.scale = scaled_rotation.col(0).norm();
  const Eigen::Matrix3d rotation = scaled_rotation / comparison.scale;
  for (size_t i = 0; i < model_images.size(); ++i) {
    const Eigen::Vector3d aligned =
        scaled_rotation * src.col(static_cast<Eigen::Index>(i)) +
        true_from_model.topRightCorner<3, 1>();
    // Expressed as a fraction of the scene: 0.02 off in a scene of size 20 counts as 0.001.
    comparison.max_centre_error =
        std::max(comparison.max_centre_error,
                 (aligned - dst.col(static_cast<Eigen::Index>(i))).norm() / scene.scene_size);
    // cam_from_true = cam_from_model * model_from_true.
    const Eigen::Matrix3d aligned_cam_from_world =
        model_images[i]->CamFromWorld().rotation.toRotationMatrix() * rotation.transpose();
    const Eigen::Matrix3d difference =
        aligned_cam_from_world * true_images[i]->CamFromWorld().rotation.toRotationMatrix().transpose();
    // The half-angle form keeps small angles exact.
    const Eigen::Quaterniond q(difference);
    // q and -q are the same rotation, so the absolute value selects the shorter angle; q = (w =
    // -1, vec = 0) gives 0 and not 360 degrees.
    const double angle = 2.0 * std::atan2(q.vec().norm(), std::abs(q.w()));
    comparison.max_rotation_error_deg =
        std::max(comparison.max_rotation_error_deg, angle * 180.0 / M_PI);
  }
  return comparison;
}

}  // namespace sfmkit
