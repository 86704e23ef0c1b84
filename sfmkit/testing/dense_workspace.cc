/*
 * Turns a synthetic scene and its views into a dense workspace on disk, with ground truth taken
 * from ray intersections instead of estimation. WriteDenseWorkspace checks the views, creates the
 * folders and renders the images, and the names it gets back tie the later steps together.
 * TrueModel samples surface points through random pixels and builds the sparse model from them,
 * which is written out and also returned. If maps are wanted, the finished folder is opened
 * through the reader of the dense steps, and WriteTrueMaps fills the paths it reports. Both the
 * sampling and the maps cast their rays through HitAtPixel.
 */
#include "sfmkit/testing/dense_workspace.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>

#include "sfmkit/image/undistortion.h"
#include "sfmkit/mvs/mat.h"
#include "sfmkit/mvs/workspace.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;

// Empty either when the view gives no ray for the image point or when the ray meets no surface;
// callers treat the two alike. Pixel centres are at +0.5, so pixel (0, 0) is passed as (0.5, 0.5).
std::optional<SyntheticHit> HitAtPixel(const SyntheticScene& scene, const SyntheticView& view,
                                       const Eigen::Vector2d& image_point) {
  Eigen::Vector3d origin;
  Eigen::Vector3d direction;
  if (!view.Ray(image_point, &origin, &direction)) return std::nullopt;
  return scene.Intersect(origin, direction);
}

// One camera, rig, frame and image per view (all with id view index + 1);
// keypoints and 3D points sampled from the views.
Reconstruction TrueModel(const SyntheticScene& scene, const std::vector<SyntheticView>& views,
                         const std::vector<std::string>& image_names,
                         const DenseWorkspaceOptions& options) {
  struct SampledPoint {
    Eigen::Vector3d xyz;
    Eigen::Matrix<uint8_t, 3, 1> color;
    Track track;
  };
  std::mt19937 rng(options.seed);
  // One list per view, filled from samples of any view: a point drawn in view 0 also adds a
  // keypoint to each other view that sees it. The images can therefore be built only after the
  // sampling loop has ended.
  std::vector<std::vector<Eigen::Vector2d>> keypoints(views.size());
  std::vector<SampledPoint> points;
  for (const SyntheticView& view : views) {
    std::uniform_int_distribution<int> col(0, view.width - 1);
    std::uniform_int_distribution<int> row(0, view.height - 1);
    std::vector<bool> taken(static_cast<size_t>(view.width) * view.height, false);
    for (int n = 0; n < options.num_samples_per_view; ++n) {
      const int c = col(rng);
      const int r = row(rng);
      const size_t pixel = static_cast<size_t>(r) * view.width + c;
      // A pixel drawn twice would give the same point twice. The repeat is skipped and not
      // redrawn, so num_samples_per_view is an upper limit.
      if (taken[pixel]) continue;
      taken[pixel] = true;
      const std::optional<SyntheticHit> hit = HitAtPixel(scene, view, {c + 0.5, r + 0.5});
      if (!hit) continue;
      // The tolerance absorbs the rounding of two ray intersections.
      const double tolerance = 1e-6 * (1 + hit->point.norm());
      std::vector<size_t> seen_by;
      // The view the pixel was drawn in is tested like the others, so it joins the track only if
      // it passes the same visibility check.
      for (size_t k = 0; k < views.size(); ++k) {
        if (IsScenePointVisible(scene, views[k], hit->point, tolerance)) seen_by.push_back(k);
      }
      // This has to come before keypoints are added; a point dropped later would leave keypoints
      // that belong to no track.
      if (static_cast<int>(seen_by.size()) < options.min_track_length) continue;
      SampledPoint point;
      point.xyz = hit->point;
      const double grey = scene.Surfaces()[hit->surface_idx].TextureValue(hit->s, hit->t);
      // Rounded and clamped first, because converting a double outside the range of uint8_t is
      // undefined. A grey of 254.6 becomes 255.
      point.color.setConstant(static_cast<uint8_t>(std::clamp(std::round(grey), 0.0, 255.0)));
      for (const size_t k : seen_by) {
        // The track element takes the list's size as its index, so it must be added before the
        // keypoint is pushed.
        point.track.AddElement(static_cast<image_t>(k + 1),
                               static_cast<point2D_t>(keypoints[k].size()));
        // Dereferenced without a check: this relies on the visibility test above having accepted
        // the point for view k.
        keypoints[k].push_back(*views[k].Project(hit->point));
      }
      points.push_back(std::move(point));
    }
  }

  Reconstruction model;
  for (size_t k = 0; k < views.size(); ++k) {
    const SyntheticView& view = views[k];
    const auto id = static_cast<uint32_t>(k + 1);
    Camera camera = Camera::CreateFromModelId(id, CameraModelId::kPinhole, view.params.at(0),
                                              view.width, view.height);
    // Replaces the parameters made from the single focal length, so that both focal lengths and
    // the principal point are those of the view.
    camera.params = view.params;
    model.AddCamera(camera);
    Rig rig;
    rig.SetRigId(id);
    rig.AddRefSensor(sensor_t(SensorType::CAMERA, id));
    model.AddRig(rig);
    Frame frame;
    frame.SetFrameId(id);
    frame.SetRigId(id);
    // The camera is its rig's reference sensor, so the rig pose is the camera pose.
    frame.SetRigFromWorld(view.cam_from_world);
    frame.AddDataId(data_t(sensor_t(SensorType::CAMERA, id), id));
    model.AddFrame(frame);
    Image image;
    image.SetImageId(id);
    image.SetCameraId(id);
    image.SetFrameId(id);
    image.SetName(image_names[k]);
    image.SetPoints2D(keypoints[k]);
    model.AddImage(image);
  }
  for (SampledPoint& point : points) {
    // Points follow the images because their tracks refer to image ids and keypoint indices. The
    // track is moved out, leaving the sample unusable afterwards.
    model.AddPoint3D(point.xyz, std::move(point.track), point.color);
  }
  return model;
}

void WriteTrueMaps(const SyntheticScene& scene, const SyntheticView& view,
                   const fs::path& depth_map_path, const fs::path& normal_map_path) {
  const auto width = static_cast<size_t>(view.width);
  const auto height = static_cast<size_t>(view.height);
  // Sizes are given as width then height, while Set takes row then column; swapping them goes
  // unnoticed on square images.
  mvs::Mat depths(width, height, 1);
  mvs::NormalMap normal_map(width, height);
  // The range starts inverted, so the first hit sets both ends. Pixels without a hit are skipped
  // and do not pull the minimum to 0.
  float depth_min = std::numeric_limits<float>::max();
  float depth_max = 0;
  for (size_t r = 0; r < height; ++r) {
    for (size_t c = 0; c < width; ++c) {
      const std::optional<SyntheticHit> hit =
          HitAtPixel(scene, view, {static_cast<double>(c) + 0.5, static_cast<double>(r) + 0.5});
      if (!hit) continue;
      const Eigen::Vector3d in_camera = view.cam_from_world * hit->point;
      const SyntheticSurface& surface = scene.Surfaces()[hit->surface_idx];
      Eigen::Vector3d normal =
          view.cam_from_world.rotation * surface.axis_s.cross(surface.axis_t).normalized();
      // The sign of the cross product depends on how the surface axes were chosen. A positive dot
      // product with the viewing direction means the normal points away: for a point at (0, 0, 5),
      // normal (0, 0, 1) becomes (0, 0, -1).
      if (normal.dot(in_camera) > 0) normal = -normal;
      const auto depth = static_cast<float>(in_camera.z());
      depths.Set(r, c, depth);
      depth_min = std::min(depth_min, depth);
      depth_max = std::max(depth_max, depth);
      for (size_t k = 0; k < 3; ++k) normal_map.Set(r, c, k, static_cast<float>(normal[k]));
    }
  }
  // With no hit at all the minimum would still be the largest float; this makes the range 0 to 0.
  if (depth_max == 0) depth_min = 0;
  mvs::DepthMap(depths, depth_min, depth_max).WriteMapFile(depth_map_path);
  normal_map.WriteMapFile(normal_map_path);
}

}  // namespace

DenseWorkspace WriteDenseWorkspace(const SyntheticScene& scene,
                                   const std::vector<SyntheticView>& views,
                                   const DenseWorkspaceOptions& options,
                                   const fs::path& folder) {
  // The views are checked before anything is created, so a rejected call leaves the disk
  // untouched.
  THROW_CHECK(!views.empty()) << "A dense workspace needs at least one view";
  for (const SyntheticView& view : views) {
    THROW_CHECK(view.model_id == CameraModelId::kPinhole)
        << "Dense workspace views must be undistorted PINHOLE cameras";
  }

  const fs::path images_path = folder / "images";
  const fs::path stereo_path = folder / "stereo";
  const char* const map_folders[] = {"depth_maps", "normal_maps", "consistency_graphs"};
  fs::create_directories(folder / "sparse");
  // A name prefix may hold sub-folders.
  fs::create_directories((images_path / (options.images.name_prefix + "_")).parent_path());
  for (const char* map_folder : map_folders) fs::create_directories(stereo_path / map_folder);

  DenseWorkspace workspace;
  workspace.image_names = WriteSyntheticImages(scene, views, images_path, options.images);
  workspace.sparse = TrueModel(scene, views, workspace.image_names, options);
  // Must precede the map step below, which opens this folder as a workspace.
  workspace.sparse.WriteBinary((folder / "sparse").string());
  for (const char* map_folder : map_folders) {
    workspace.sparse.CreateImageDirs((stereo_path / map_folder).string());
  }
  WriteStereoConfigs(stereo_path, workspace.image_names, options.num_patch_match_src_images);

  if (options.write_maps) {
    mvs::EnsureStereoFormatVersion(stereo_path);
    // The map paths as the dense steps look them up.
    mvs::Workspace::Options workspace_options;
    workspace_options.workspace_path = folder.string();
    // Selects which kind of map the reader's paths refer to, so the files written below carry the
    // name a later step with the same type will look for.
    workspace_options.input_type = options.map_type;
    const mvs::Workspace reader(workspace_options);
    for (size_t k = 0; k < views.size(); ++k) {
      // Looked up by name, so the reader may order its images differently from the views without a
      // map landing under the wrong image.
      const int image_idx = reader.GetModel().GetImageIdx(workspace.image_names[k]);
      WriteTrueMaps(scene, views[k], reader.GetDepthMapPath(image_idx),
                    reader.GetNormalMapPath(image_idx));
    }
  }
  return workspace;
}

}  // namespace sfmkit
