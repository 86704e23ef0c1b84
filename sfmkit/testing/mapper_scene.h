// A synthetic data set for the mapper tests: cameras on a ring, a nadir grid,
// flight strips or a drone survey over a cloud of points with known poses, the keypoints the
// cameras see (with Gaussian noise), and the database a feature pipeline
// would have written for them: cameras, rigs, frames, images, keypoints,
// matches and verified two-view geometries, optionally with position priors.
//
// World frame: x east, y north, z up (metres). Keypoints are projections of
// the true points, so every match between two images that see the same point
// is a true correspondence; `outlier_ratio` adds wrong ones.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/scene/database.h"
#include "sfmkit/scene/database_cache.h"
#include "sfmkit/scene/reconstruction.h"
#include "sfmkit/sensor/models.h"

namespace sfmkit {

enum class MapperSceneLayout {
  // Cameras on a circle of radius 10 at heights around 1.5, looking at the
  // axis; points on a vertical cylinder of radius 3 (seen from the side they
  // face) and on the ground inside radius 6.
  kRing,
  // Nadir cameras 10 m above gently rolling ground on a near-square grid
  // (rows of 3.5 m, 3 m apart), with small random tilts.
  kGrid,
  // Nadir cameras along `num_strips` east-west flight lines 6 m apart,
  // 2 m between exposures, alternate lines flown in opposite directions.
  kStrips,
  // A drone survey 30 m above flat ground with box buildings (4-10 m tall):
  // north-south flight lines 12 m apart with an exposure every 6.75 m (70 %
  // forward and 60 % side overlap of a nadir image at focal length 1000 and
  // 1000 x 750 pixels), alternate lines flown in opposite directions, about
  // as many lines as make the block square. Every second exposure is an
  // oblique one, tilted 15 degrees forward, right, back and left in turn.
  // `num_points` spread over the block, a fifth on the buildings' roofs and
  // walls; about 60 per image give some 500 keypoints per image.
  kSurvey,
};

struct MapperSceneOptions {
  MapperSceneLayout layout = MapperSceneLayout::kRing;
  int num_frames = 30;
  int num_strips = 3;
  int num_points = 2000;
  int width = 1000;
  int height = 750;
  CameraModelId camera_model = CameraModelId::kSimpleRadial;
  // The true parameters of every camera; empty: focal length 1000, principal
  // point at the image centre, distortion 0.
  std::vector<double> camera_params;
  // Database cameras (each with its own single-sensor rig), used by the
  // frames round-robin.
  int num_cameras = 1;
  // Every frame is a rig of two cameras: the reference camera and a second
  // camera of the same parameters 0.3 m to its right, turned 5 degrees
  // outwards (cameras num_cameras + 1 ... hold the second sensors).
  bool two_camera_rig = false;
  // Gaussian keypoint noise, pixels.
  double pixel_noise = 0.5;
  uint32_t seed = 1;
};

struct MapperScene {
  MapperSceneOptions options;
  // Every frame posed and registered; images hold the noisy keypoints as
  // their 2D points; every point seen by at least two images, with its full
  // track. Ids count from 1 in the order a fresh database assigns them:
  // cameras, rigs (one per reference camera), images in frame order
  // (reference image first), frames.
  Reconstruction truth;
  // The largest extent of the camera centres along a world axis.
  double scene_size = 0;
};

MapperScene MakeMapperScene(const MapperSceneOptions& options);

struct MapperSceneDatabaseOptions {
  // The focal lengths written to the database are the truth times this.
  double focal_scale = 1.0;
  bool prior_focal_length = true;
  // Without it the distortion parameters are written as 0.
  bool write_distortion = false;
  // One position prior per image at its true centre plus Gaussian noise of
  // `prior_position_stddev` metres per axis (covariance stddev² I when
  // positive).
  bool pose_priors = false;
  double prior_position_stddev = 0;
  // Set: priors as WGS84 (latitude, longitude, altitude) with the world as
  // the east-north-up frame at this origin; unset: CARTESIAN world positions.
  std::optional<Eigen::Vector3d> wgs84_origin;
  // Pairs sharing fewer points get no matches.
  size_t min_num_matches = 15;
  // Wrong matches, as a share of a pair's true ones, added to its matches
  // and verified inliers (between keypoints the pair does not share).
  double outlier_ratio = 0;
  uint32_t seed = 3;
};

// Writes the scene into an empty database, in one transaction.
void WriteMapperSceneDatabase(const MapperScene& scene, const MapperSceneDatabaseOptions& options,
                              Database* database);

// The same through a temporary database file, loaded into a cache that keeps
// every pair of at least `min_num_matches` verified matches.
std::shared_ptr<DatabaseCache> MakeMapperSceneCache(const MapperScene& scene,
                                                    const MapperSceneDatabaseOptions& options = {});

// How far a reconstruction of the scene lies from the truth, after the
// similarity that best maps its camera centres onto the true ones (images
// matched by name; fewer than three registered images give no similarity and
// infinite errors).
struct MapperSceneComparison {
  size_t num_registered_images = 0;
  // Largest camera-centre distance, as a share of the scene size.
  double max_centre_error = 0;
  // Largest angle between a camera's aligned and true orientation, degrees.
  double max_rotation_error_deg = 0;
  // True length of one model unit.
  double scale = 0;
};

MapperSceneComparison CompareWithTruth(const MapperScene& scene, const Reconstruction& model);

}  // namespace sfmkit
