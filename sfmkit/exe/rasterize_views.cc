/*
 * Prepares the views from which a raster is coloured and decides which of them each tile has to
 * consider. SelectNadirViews turns posed images with an existing file into views, but leaves their
 * UTM positions to CheckViewUtmZone, which must run before BuildTileViewIndex reads them.
 * SampleTileHeights and GroundPlanePercentile reduce height tiles to one low ground height, the
 * kind of value the index needs to project image corners. Views point at the cameras of the
 * reconstruction, which therefore has to outlive them.
 */
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <future>
#include <system_error>

#include "sfmkit/exe/raster_internal.h"
#include "sfmkit/exe/rasterize.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

// std::filesystem::exists, raising every error but "not found".
bool PathExists(const std::filesystem::path& path) {
  std::error_code error;
  const bool exists = std::filesystem::exists(path, error);
  // An error such as denied access is thrown, since returning false would make the file look
  // merely absent.
  if (error && error != std::errc::no_such_file_or_directory) {
    throw std::filesystem::filesystem_error("exists", path, error);
  }
  return exists;
}

}  // namespace

// A given image_path is returned without a check. Otherwise, for "site/sparse", the result is
// "site/sparse/images" if that exists, else "site/images", whether or not that one exists.
std::string ResolveImageDir(const std::string& reconstruction_path,
                            const std::string& image_path) {
  if (!image_path.empty()) return image_path;
  const std::filesystem::path inside = std::filesystem::path(reconstruction_path) / "images";
  if (PathExists(inside)) return inside.string();
  return (std::filesystem::path(reconstruction_path).parent_path() / "images").string();
}

// Replaces the contents of `views`, and returns false with an empty list if no view is left.
bool SelectNadirViews(const Reconstruction& reconstruction, const std::string& image_dir,
                      double max_nadir_deg, std::vector<RasterView>* views) {
  views->clear();
  uint64_t unposed = 0;
  uint64_t missing = 0;
  std::vector<image_t> ids;
  for (const auto& [image_id, image] : reconstruction.Images()) ids.push_back(image_id);
  // Sorting fixes the order of the views, and with it the positions that the tile index stores,
  // regardless of how the reconstruction iterates.
  std::sort(ids.begin(), ids.end());
  for (const image_t image_id : ids) {
    const Image& image = reconstruction.Image(image_id);
    // The frame is tested first, so an image without one is never asked for its pose.
    if (!image.HasFramePtr() || !image.HasPose()) {
      ++unposed;
      continue;
    }
    const std::filesystem::path path = std::filesystem::path(image_dir) / image.Name();
    if (!PathExists(path)) {
      LOG(WARNING) << "Image not found: " << path.string();
      ++missing;
      continue;
    }
    RasterView view;
    view.image_id = image_id;
    view.cam_from_world = image.CamFromWorld();
    view.camera = &reconstruction.Camera(image.CameraId());
    view.image_path = path.string();
    view.center = Inverse(view.cam_from_world).translation;
    views->push_back(std::move(view));
  }
  const size_t n = views->size();
  const double min_cos = std::cos(max_nadir_deg * 0.017453292519943295);
  // The negated element is the cosine of the angle between the camera's viewing axis and straight
  // down: 1 for a true nadir view, 0.866 at a tilt of 30 degrees. With a limit of 10 degrees the
  // threshold is 0.985, so that view goes; one exactly at the limit stays.
  std::erase_if(*views, [min_cos](const RasterView& view) {
    const Eigen::Matrix3d world_from_cam = Inverse(view.cam_from_world).rotation.toRotationMatrix();
    return -world_from_cam(2, 2) < min_cos;
  });
  const size_t kept = views->size();
  LOG(INFO) << "Nadir gate (\u2264" << max_nadir_deg << "\u00b0 from world-down): kept " << kept
            << " of " << n << " images (filtered " << (n - kept) << " oblique views)";
  LOG(INFO) << "Found " << kept << " usable near-nadir images";
  if (kept == 0) {
    LOG(ERROR) << "No usable images. " << unposed << " unposed, " << missing
               << " missing from the image directory, and all " << n << " remaining were more than "
               << max_nadir_deg
               << "\u00b0 from world-down. Raise max_nadir_deg if this survey has no true nadir "
                  "pass.";
    return false;
  }
  return true;
}

// Converts all centres in one call, which yields a single zone for the whole set. The positions
// are stored only after the zone check, so a throw leaves the views unchanged.
void CheckViewUtmZone(const GPSTransform& gps, double latitude, double longitude,
                      double altitude, int expected_zone, bool north,
                      std::vector<RasterView>* views) {
  std::vector<Eigen::Vector3d> centers;
  centers.reserve(views->size());
  for (const RasterView& view : *views) centers.push_back(view.center);
  const auto [utm, cam_zone_value] = gps.EllipsoidToUTM(
      gps.ENUToEllipsoid(centers, latitude, longitude, altitude), north);
  THROW_CHECK_EQ(cam_zone_value, expected_zone)
      << "Cameras projected into UTM zone " << cam_zone_value
      << " but the DSM is georeferenced in zone " << expected_zone
      << ". Move the ENU origin into the zone holding most of the site and regenerate the DSM.";
  for (size_t i = 0; i < views->size(); ++i) (*views)[i].utm_center = utm[i];
}

// Takes every 8th cell in both directions, one in 64, and appends, so calls for several tiles
// build up one sample. Dropping NaN matters because nth_element needs values that can be ordered.
void SampleTileHeights(const std::vector<float>& tile, std::vector<float>* samples) {
  for (int row = 0; row < kDsmTileSize; row += 8) {
    for (int col = 0; col < kDsmTileSize; col += 8) {
      const float value = tile[static_cast<size_t>(row) * kDsmTileSize + col];
      if (!std::isnan(value)) samples->push_back(value);
    }
  }
}

// Takes a copy because the selection reorders it. The index is rounded down: 1000 samples give
// 9.99 and so the tenth smallest, and up to 100 samples give the minimum.
double GroundPlanePercentile(std::vector<float> samples) {
  THROW_CHECK(!samples.empty());
  const size_t k = static_cast<size_t>(std::floor((samples.size() - 1) * 0.01));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(k),
                   samples.end());
  const double value = samples[k];
  samples.clear();
  samples.shrink_to_fit();
  return value;
}

// Lists for each tile, row by row from the north, the positions in `views` of the images that may
// see it, nearest first. Each image claims the tiles under a box around its projected corners.
TileViewIndex BuildTileViewIndex(const std::vector<RasterView>& views, const RasterGrid& grid,
                                 double ground_height, double max_reach_factor, int num_tasks,
                                 RasterStageReporter* reporter) {
  THROW_CHECK_GE(num_tasks, 1);
  const double tile_m = kDsmTileSize * grid.gsd;
  const double north_edge = grid.south + grid.height * grid.gsd;
  const int tiles_x = std::max(0, grid.NumTileCols());
  const int tiles_y = std::max(0, grid.NumTileRows());
  TileViewIndex index(static_cast<size_t>(tiles_x) * tiles_y);

  for (size_t i = 0; i < views.size(); ++i) {
    const RasterView& view = views[i];
    const Camera& camera = *view.camera;
    // At least 1 m, so a camera at or below the ground height still gets a footprint.
    const double h = std::max(1.0, view.center.z() - ground_height);
    const double W = static_cast<double>(camera.width);
    const double H = static_cast<double>(camera.height);
    const Eigen::Matrix3d R = Inverse(view.cam_from_world).rotation.toRotationMatrix();
    const double east = view.utm_center.x();
    const double north = view.utm_center.y();
    // The box starts as the point below the camera, which therefore always belongs to it.
    double min_e = east, max_e = east, min_n = north, max_n = north;
    for (const Eigen::Vector2d& corner :
         {Eigen::Vector2d(0, 0), Eigen::Vector2d(W, 0), Eigen::Vector2d(0, H),
          Eigen::Vector2d(W, H)}) {
      const std::optional<Eigen::Vector2d> normalized =
          CameraModelCamFromImg(camera.model_id, camera.params, corner);
      // One corner that cannot be unprojected replaces the whole box by a square around the
      // camera, so the other corners no longer matter. The angle limit of 1.4 keeps the tangent
      // finite and positive.
      if (!normalized) {
        const double half_diag = 0.5 * std::sqrt(W * W + H * H);
        const double theta = std::min(std::atan2(half_diag, camera.MeanFocalLength()), 1.4);
        const double radius = h * std::min(max_reach_factor, 2 * std::tan(theta));
        min_e = east - radius, max_e = east + radius;
        min_n = north - radius, max_n = north + radius;
        break;
      }
      const Eigen::Vector3d d = R * Eigen::Vector3d(normalized->x(), normalized->y(), 1);
      const double l = std::hypot(d.x(), d.y());
      if (l <= 1e-9) continue;
      // A ray pointing down ends where it meets the ground; a level or rising one never does and
      // keeps the limit. From 50 m up, a corner ray (1, 1, -1) has l = 1.414 and reaches 70.7 m,
      // that is 50 m along each axis, unless the limit is shorter.
      double reach = h * max_reach_factor;
      if (d.z() < -1e-9) reach = std::min(reach, h * l / -d.z());
      const double ge = east + reach * d.x() / l;
      const double gn = north + reach * d.y() / l;
      min_e = std::min(min_e, ge), max_e = std::max(max_e, ge);
      min_n = std::min(min_n, gn), max_n = std::max(max_n, gn);
    }
    const double margin_e = 0.05 * (max_e - min_e) + tile_m;
    const double margin_n = 0.05 * (max_n - min_n) + tile_m;
    // The limits stay doubles, so a far-off box cannot overflow an int. A box beside the raster
    // gives a first index above the last, and the loops below do nothing.
    const double col_first = std::max(0.0, std::floor((min_e - margin_e - grid.west) / tile_m));
    const double col_last =
        std::min(tiles_x - 1.0, std::floor((max_e + margin_e - grid.west) / tile_m));
    const double row_first =
        std::max(0.0, std::floor((north_edge - (max_n + margin_n)) / tile_m));
    const double row_last =
        std::min(tiles_y - 1.0, std::floor((north_edge - (min_n - margin_n)) / tile_m));
    for (double row = row_first; row <= row_last; ++row) {
      for (double col = col_first; col <= col_last; ++col) {
        index[static_cast<size_t>(row) * tiles_x + static_cast<size_t>(col)].push_back(i);
      }
    }
    if (reporter != nullptr) reporter->Update(i + 1);
  }

  // Rounded up so that the bands cover all rows: 10 rows and 4 tasks give bands of 3, 3, 3 and 1.
  const int band = tiles_y == 0 ? 0 : (tiles_y + num_tasks - 1) / num_tasks;
  std::vector<std::future<void>> tasks;
  for (int first = 0; band > 0 && first < tiles_y; first += band) {
    const int last = std::min(tiles_y, first + band);
    // Each task sorts only the lists of its own rows and merely reads the views, so no lock is
    // needed. The bounds are captured by value because the loop moves on while the task runs.
    tasks.push_back(std::async(std::launch::async, [&, first, last] {
      for (int row = first; row < last; ++row) {
        const double cn = grid.south + (grid.height - kDsmTileSize * row - 128.0) * grid.gsd;
        for (int col = 0; col < tiles_x; ++col) {
          const double ce = grid.west + (kDsmTileSize * col + 128.0) * grid.gsd;
          const auto distance = [&](uint64_t v) {
            const double de = views[v].utm_center.x() - ce;
            const double dn = views[v].utm_center.y() - cn;
            return de * de + dn * dn;
          };
          std::vector<uint64_t>& list = index[static_cast<size_t>(row) * tiles_x + col];
          // Equal distances fall back to the view's position, which makes the order the same on
          // every run, however many tasks there are.
          std::sort(list.begin(), list.end(), [&](uint64_t a, uint64_t b) {
            const double da = distance(a), db = distance(b);
            return da < db || (da == db && a < b);
          });
        }
      }
    }));
  }
  // Waits for every band before the lists are read below, and rethrows an exception raised in a
  // task.
  for (std::future<void>& task : tasks) task.get();

  size_t entries = 0;
  for (const std::vector<uint64_t>& list : index) entries += list.size();
  LOG(INFO) << "Spatial index: avg "
            << (index.empty() ? 0.0 : static_cast<double>(entries) / index.size())
            << " candidates/tile (vs " << views.size() << " total images)";
  return index;
}

}  // namespace sfmkit
