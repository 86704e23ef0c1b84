/*
 * Writes a reconstruction in an arbitrary frame together with the WGS84 truth it should be
 * georeferenced to. Two copies of the scene are kept: `truth`, in metres, supplies GPS positions,
 * ground control points and the ground sampling, while `model`, moved by kModelFromWorld, supplies
 * the sparse files and the recorded poses. Images are processed before control points, because
 * points are marked only in images the record lists. One seeded generator supplies both kinds of
 * noise, so the order of the draws affects the values.
 */
#include "src/testing/georeference_fixture.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <stdexcept>

#include "sfmkit/geometry/gps.h"
#include "sfmkit/scene/database.h"
#include "sfmkit/testing/mapper_scene.h"
#include "sfmkit/testing/synthetic_scene.h"
#include "src/common/chunk_paths.h"
#include "src/testing/chunk_fixture.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

// The WGS84 origin of the scene's east-north-up world.
const Eigen::Vector3d kSceneOrigin(46.5, 6.6, 400);

// Where the model lies: a frame of its own, 0.3 model units to the metre.
const sfmkit::Sim3d kModelFromWorld(
    0.3, Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized())),
    Eigen::Vector3d(5, -3, 2));

// Each observation is one sample, so a point seen in five images counts five times. Depth over
// focal length is the ground size of a pixel: 20 m at 1000 pixels gives 0.02 m. It needs the
// unmoved scene, as the model's depths are scaled by 0.3.
double MedianDepthOverFocal(const sfmkit::Reconstruction& truth) {
  std::vector<double> samples;
  for (const auto& [point_id, point] : truth.Points3D()) {
    for (const sfmkit::TrackElement& element : point.track.Elements()) {
      const sfmkit::Image& image = truth.Image(element.image_id);
      const double depth = (image.CamFromWorld() * point.xyz).z();
      samples.push_back(depth / truth.Camera(image.CameraId()).params[0]);
    }
  }
  if (samples.empty()) throw std::runtime_error("the scene has no observations");
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

// The pixel of a world point in a true image, when it lies inside.
std::optional<Eigen::Vector2d> Project(const sfmkit::Reconstruction& truth,
                                       const sfmkit::Image& image, const Eigen::Vector3d& world) {
  const sfmkit::Camera& camera = truth.Camera(image.CameraId());
  const Eigen::Vector3d cam = image.CamFromWorld() * world;
  // A point behind the camera is rejected before projection, because dividing by a negative depth
  // could still give a pixel inside the image.
  if (cam.z() <= 0) return std::nullopt;
  const std::optional<Eigen::Vector2d> xy = camera.ImgFromCam(cam);
  // The upper bounds are exclusive: x equal to the width is outside. Whether another surface hides
  // the point is not tested.
  if (!xy || xy->x() < 0 || xy->y() < 0 || xy->x() >= camera.width || xy->y() >= camera.height) {
    return std::nullopt;
  }
  return xy;
}

// `count` scene points seen by at least three listed images, chosen far
// apart (each the farthest from those chosen before).
std::vector<Eigen::Vector3d> GcpPositions(const sfmkit::Reconstruction& truth,
                                          const std::vector<sfmkit::image_t>& images,
                                          std::size_t count) {
  std::vector<Eigen::Vector3d> candidates;
  for (const auto& [point_id, point] : truth.Points3D()) {
    int seen = 0;
    for (const sfmkit::image_t id : images) seen += Project(truth, truth.Image(id), point.xyz) ? 1 : 0;
    if (seen >= 4) candidates.push_back(point.xyz);
  }
  if (candidates.size() < count) throw std::runtime_error("too few scene points for the GCPs");
  // Starts from the first candidate in the order the scene lists its points. `count` must be at
  // least 1, which the caller ensures.
  std::vector<Eigen::Vector3d> chosen = {candidates.front()};
  while (chosen.size() < count) {
    const auto farthest = std::max_element(
        candidates.begin(), candidates.end(), [&](const auto& a, const auto& b) {
          const auto nearest = [&](const Eigen::Vector3d& p) {
            double best = INFINITY;
            for (const Eigen::Vector3d& c : chosen) best = std::min(best, (p - c).norm());
            return best;
          };
          // Ranks a candidate by its distance to the closest chosen point. With 0 chosen from
          // positions 0, 4 and 10 on a line, 10 comes next, then 4. A chosen point has distance 0,
          // so it is not picked again while a distinct candidate remains.
          return nearest(a) < nearest(b);
        });
    chosen.push_back(*farthest);
  }
  return chosen;
}

}  // namespace

GeoreferenceFixture write_georeference_fixture(const fs::path& folder,
                                               const GeoreferenceFixtureOptions& options) {
  sfmkit::MapperSceneOptions scene_options;
  scene_options.num_frames = options.views;
  scene_options.num_points = options.points;
  const sfmkit::MapperScene scene = sfmkit::MakeMapperScene(scene_options);
  const sfmkit::Reconstruction& truth = scene.truth;

  const common::ReconPaths paths = common::recon_paths(folder.string());
  fs::create_directories(paths.sparse);
  // Removes a database left by an earlier run, so the scene is written to a new one.
  fs::remove(paths.database);
  {
    sfmkit::Database database(paths.database);
    sfmkit::WriteMapperSceneDatabase(scene, {}, &database);
  }
  sfmkit::Reconstruction model = truth;
  // Moves only the copy; `truth` stays in metres. Ten metres in the scene become 3 units in the
  // model.
  model.Transform(kModelFromWorld);
  model.WriteBinary(paths.sparse.string());

  GeoreferenceFixture fixture;
  fixture.true_gsd = MedianDepthOverFocal(truth);
  common::ProjectChunk& chunk = fixture.chunk;
  // The scene's camera with id 1 is the one the whole record refers to. Its parameters are in
  // pixels, so they also hold for the moved and scaled model.
  const sfmkit::Camera& true_camera = truth.Camera(1);
  chunk = new_fixture_chunk(folder, "Georeference fixture", "5d0c7b3e-2f4a-4e8b-a1c6-9b7e3d2f4a60",
                            options.device_type, static_cast<std::uint32_t>(true_camera.width),
                            static_cast<std::uint32_t>(true_camera.height), true_camera.params);
  common::ChunkCamera& camera = chunk.camera_list.front();
  set_finished_reconstruction(chunk);
  common::ReconstructionInfo& info = chunk.reconstruction_info;
  common::CameraIntrinsics intrinsics;
  intrinsics.camera_id = 1;
  intrinsics.model = common::CameraModel::kSimpleRadial;
  intrinsics.width = camera.width;
  intrinsics.height = camera.height;
  intrinsics.params = camera.params;
  info.reconstruction_optimized_camera_intrinsic_list.push_back(intrinsics);

  // The fixed seed makes the fixture repeat from run to run with the same standard library.
  std::mt19937 random(11);
  // The option is the length of the whole error vector, so each axis gets a share: 0.5 m becomes
  // about 0.289 m per axis, and the root of 3 * 0.289² is 0.5 again. The standard requires a
  // deviation above zero.
  std::normal_distribution<double> noise(0.0, options.gps_noise_m / std::sqrt(3.0));
  std::vector<sfmkit::image_t> image_ids = truth.RegImageIds();
  // The indices in `without_gps` and `unlisted` count positions in this sorted order, not image
  // ids.
  std::sort(image_ids.begin(), image_ids.end());
  for (std::size_t k = 0; k < image_ids.size(); ++k) {
    const sfmkit::Image& image = model.Image(image_ids[k]);
    const Eigen::Vector3d centre = truth.Image(image_ids[k]).ProjectionCenter();
    const Eigen::Vector3d lla = sfmkit::WorldToLatLonAlt(kSceneOrigin, centre);
    // Added before the skip below, so this list covers the unlisted image too. With 20 views and
    // image 17 unlisted it has 20 entries and the chunk's image list 19, so match the two by name
    // rather than by index.
    fixture.true_positions.push_back({image.Name(), {lla.x(), lla.y(), lla.z()}});
    const int index = static_cast<int>(k);
    // The image is left out of the pose list as well as the image list, but it stays in the sparse
    // model and the database.
    if (index == options.unlisted) continue;

    common::VisualOdometryImagePose seen;
    seen.image_id = image.ImageId();
    seen.image_name = image.Name();
    seen.camera_id = image.CameraId();
    const sfmkit::Rigid3d cam_from_world = image.CamFromWorld();
    const Eigen::Quaterniond& q = cam_from_world.rotation;
    // Stored scalar first, as the rotation from model to camera. The centre below is in model
    // coordinates, not in metres.
    seen.quaternion = {q.w(), q.x(), q.y(), q.z()};
    const Eigen::Vector3d model_centre = image.ProjectionCenter();
    seen.camera_center = {model_centre.x(), model_centre.y(), model_centre.z()};
    info.visual_odometry_image_pose_list.push_back(seen);

    common::ImageExtractedInformation record;
    record.path = (folder / "images" / image.Name()).string();
    record.image_name = image.Name();
    record.camera_id = 1;
    record.image_width = camera.width;
    record.image_height = camera.height;
    record.frame_number = k;
    record.camera_make_model = camera.camera_make_model;
    const bool has_gps = std::find(options.without_gps.begin(), options.without_gps.end(),
                                   index) == options.without_gps.end();
    if (has_gps) {
      // The error is added in metres in the scene's frame and only then converted to degrees.
      // Images without GPS draw no noise.
      const Eigen::Vector3d offset(noise(random), noise(random), noise(random));
      const Eigen::Vector3d tagged = sfmkit::WorldToLatLonAlt(kSceneOrigin, centre + offset);
      record.has_geo_prior = true;
      record.prior_lat = tagged.x();
      record.prior_lon = tagged.y();
      record.prior_alt = tagged.z();
      record.has_geo_prior_accuracy = true;
      record.accuracy_horizontal_meters = options.gps_noise_m;
      record.accuracy_vertical_meters = options.gps_noise_m;
    }
    chunk.image_extracted_information_list.push_back(std::move(record));
  }
  // Counts listed images only, so it has to follow the loop.
  camera.image_count = chunk.image_extracted_information_list.size();

  const std::size_t gcp_count =
      static_cast<std::size_t>(options.orientation_gcps + options.control_gcps);
  if (gcp_count > 0) {
    // Control points are chosen and marked using these images alone, so no observation names an
    // image the record lacks.
    std::vector<sfmkit::image_t> listed;
    for (const sfmkit::image_t id : image_ids) {
      const std::string& name = truth.Image(id).Name();
      if (std::any_of(chunk.image_extracted_information_list.begin(),
                      chunk.image_extracted_information_list.end(),
                      [&](const auto& record) { return record.image_name == name; })) {
        listed.push_back(id);
      }
    }
    std::normal_distribution<double> pixel_noise(0.0, options.gcp_pixel_noise);
    const std::vector<Eigen::Vector3d> positions = GcpPositions(truth, listed, gcp_count);
    auto& gcps = chunk.georeference_info.ground_control_info.gcp_list;
    for (std::size_t g = 0; g < positions.size(); ++g) {
      const bool orientation = g < static_cast<std::size_t>(options.orientation_gcps);
      common::GroundControlPoint point;
      // Numbering restarts for the control points: with three orientation points, index 3 gives 3
      // + 1 - 3 = 1, hence "C1".
      const std::size_t number = orientation ? g + 1 : g + 1 - options.orientation_gcps;
      point.id = (orientation ? "O" : "C") + std::to_string(number);
      point.name = point.id;
      point.kind = orientation ? common::GroundControlPointKind::kOrientation
                               : common::GroundControlPointKind::kControl;
      const Eigen::Vector3d lla = sfmkit::WorldToLatLonAlt(kSceneOrigin, positions[g]);
      point.lat = lla.x();
      point.lon = lla.y();
      point.alt = lla.z();
      // This is only the stated survey deviation; the recorded position itself is exact.
      point.std_east = point.std_north = point.std_up = 0.02;
      for (const sfmkit::image_t id : listed) {
        const sfmkit::Image& image = truth.Image(id);
        const std::optional<Eigen::Vector2d> xy = Project(truth, image, positions[g]);
        if (!xy) continue;
        // Visibility is decided on the exact projection and the noise added afterwards, so a mark
        // near the border can fall slightly outside the image.
        point.observation_list.push_back({{}, image.Name(), xy->x() + pixel_noise(random),
                                          xy->y() + pixel_noise(random)});
      }
      point.status = common::GroundControlPointStatus::kPending;
      fixture.true_gcp_positions.push_back({lla.x(), lla.y(), lla.z()});
      gcps.push_back(std::move(point));
    }
  }
  write_chunk_record(chunk);
  return fixture;
}

double wgs84_distance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  const sfmkit::GPSTransform wgs84(sfmkit::GPSTransform::WGS84);
  const std::vector<Eigen::Vector3d> ecef =
      wgs84.EllipsoidToECEF({Eigen::Vector3d(a[0], a[1], a[2]), Eigen::Vector3d(b[0], b[1], b[2])});
  return (ecef[0] - ecef[1]).norm();
}

}  // namespace corvane::testing
