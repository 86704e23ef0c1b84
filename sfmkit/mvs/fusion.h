// Stereo fusion: the "geometric" depth and normal maps of a dense workspace
// (stereo folder "stereo") become one oriented, coloured point cloud.
//
// Every unconsumed pixel of an image with a positive depth seeds a point.
// From the seed, the traversal reprojects each accepted pixel's world point
// into the overlapping images that are not fused yet and joins the pixel it
// lands on when that pixel agrees with the seed: its depth within
// max_depth_error (relative) of the seed point's projected depth, its
// position within max_reproj_error pixels of the projection, its normal
// within max_normal_error degrees of the seed's. Accepted pixels (and pixels
// outside the bounding box) are consumed and never tried again. A point is
// the per-coordinate median of its pixels' world points, normals (then
// normalised) and colours, made when at least min_num_pixels pixels were
// accepted; its visibility lists the model image indices (positions in the
// dense model, see model.h) whose pixels it was made from, each once, in no
// defined order. Images are processed one at a time, starting at index 0
// and then following the neighbour lists of the image just fused.
//
// Black pixels of a mask image (mask_path / (<image name> + ".png"), or the
// image name itself when that file is missing and the name ends in ".png")
// count as consumed. Images of "fusion.cfg" without their bitmap, depth map
// or normal map are skipped with a warning.
//
// Concurrency: the row bands of one image run on a thread pool; workers
// append to their own result lists and share the per-pixel consumed flags as
// relaxed atomic bytes, so a pixel one worker consumed is skipped by every
// later test of any worker. With use_cache the workspace reads maps on first
// use within cache_size GiB and a single worker runs. Point order follows
// the workers' order, so it can differ between runs with several workers.
//
// Failures (options check, stereo format stamp, a missing "fusion.cfg", a
// name the model does not hold, unreadable bitmaps or maps) raise
// std::invalid_argument (or the file-system error of the failing call);
// nothing is fused then.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/util/base_controller.h"
#include "sfmkit/mvs/workspace.h"
#include "sfmkit/util/ply.h"
#include "sfmkit/util/threading.h"

namespace sfmkit::mvs {

struct StereoFusionOptions {
  // Folder of per-image masks; empty means no masks.
  std::filesystem::path mask_path;
  // Fusion workers and loading threads; 0 or less: the hardware threads.
  int num_threads = -1;
  // Largest image side of the workspace; 0 or less: no limit.
  int max_image_size = -1;
  // Fewest accepted pixels that make a point.
  int min_num_pixels = 5;
  // A traversal stops once this many pixels were accepted.
  int max_num_pixels = 10000;
  // Longest chain of image-to-image steps from the seed.
  int max_traversal_depth = 100;
  // Largest distance in depth-map pixels to the reprojected seed point.
  double max_reproj_error = 2.0;
  // Largest relative depth difference to the seed point's projection.
  double max_depth_error = 0.01f;
  // Largest angle in degrees to the seed's normal.
  double max_normal_error = 10.0;
  // Length of each image's neighbour list.
  int check_num_images = 50;
  bool use_cache = false;
  // Cache budget in GiB.
  double cache_size = 32.0;
  // Points with a coordinate outside [first, second] are dropped.
  std::pair<Eigen::Vector3f, Eigen::Vector3f> bounding_box = {
      Eigen::Vector3f::Constant(std::numeric_limits<float>::lowest()),
      Eigen::Vector3f::Constant(std::numeric_limits<float>::max())};

  // The checks in order; the first failure logs "Check failed: ..." and
  // gives false.
  bool Check() const;
  // One INFO line per option ("mask_path: ...", ..., "bbox_max: ...").
  void Print() const;
};

// A unit of the traversal stack.
struct FusionCandidate {
  int image_idx = 0;
  int row = 0;
  int col = 0;
  int traversal_depth = 0;
};

// The next image to fuse after `prev_image_idx`: the first of its neighbours
// that is used and not fused, else the lowest such index, else -1.
int SelectNextImage(const std::vector<std::vector<int>>& neighbour_lists,
                    const std::vector<char>& used_images, const std::vector<char>& fused_images,
                    int prev_image_idx);

class StereoFusion : public BaseController {
 public:
  // Fails "Check failed: options_.Check() " when the options do not pass.
  StereoFusion(const StereoFusionOptions& options, const std::string& workspace_path);

  // Fuses the workspace; the results of an earlier run are dropped first.
  // Progress: one line "QUENDAR: {"current_image_fusing": A,
  // "total_image_fusing": B, "current_image_points_fused": C}" per image
  // processed (A counts from 1, B is the model's image count, C the points
  // fused so far).
  void Run() override;

  const std::vector<PlyPoint>& GetFusedPoints() const { return fused_points_; }
  const std::vector<std::vector<int>>& GetFusedPointsVisibility() const {
    return point_visibility_;
  }

 private:
  // The maps and bitmap of one image held while workers read them.
  struct ImageData {
    std::shared_ptr<const Bitmap> bitmap;
    std::shared_ptr<const DepthMap> depth_map;
    std::shared_ptr<const NormalMap> normal_map;
  };

  // One worker's traversal stack and the values of the point it grows.
  struct Traversal {
    std::vector<FusionCandidate> stack;
    std::vector<float> xs, ys, zs, nxs, nys, nzs;
    std::vector<uint8_t> reds, greens, blues;
    std::vector<int> images;

    void Clear() {
      stack.clear();
      for (std::vector<float>* values : {&xs, &ys, &zs, &nxs, &nys, &nzs}) values->clear();
      for (std::vector<uint8_t>* values : {&reds, &greens, &blues}) values->clear();
      images.clear();
    }
  };

  void InitVisitedMask(int image_idx, int width, int height);
  void FuseRowBand(int image_idx, int row_start, int width, int height);
  void FuseFromSeed(int worker, int image_idx, int row, int col);
  // The held data of the image, or (cached workspace) the image's data
  // fetched into `scratch`.
  const ImageData& Data(int image_idx, ImageData* scratch);

  StereoFusionOptions options_;
  std::string workspace_path_;
  float squared_reproj_limit_ = 0;
  float min_normal_cosine_ = 0;
  std::unique_ptr<Workspace> workspace_;
  std::unique_ptr<ThreadPool> thread_pool_;

  std::vector<char> used_images_;
  std::vector<char> fused_images_;
  std::vector<std::vector<int>> neighbour_lists_;
  std::vector<std::unique_ptr<std::atomic<uint8_t>[]>> visited_masks_;
  std::vector<std::pair<int, int>> map_sizes_;
  std::vector<std::pair<float, float>> colour_scales_;
  std::vector<Eigen::Matrix<float, 3, 4, Eigen::RowMajor>> projections_;
  std::vector<Eigen::Matrix<float, 3, 4, Eigen::RowMajor>> inverse_projections_;
  std::vector<Eigen::Matrix3f> inverse_rotations_;
  // Without the cache: every used image's data, loaded up front.
  std::vector<ImageData> image_data_;

  std::vector<PlyPoint> fused_points_;
  std::vector<std::vector<int>> point_visibility_;
  std::vector<std::vector<PlyPoint>> worker_points_;
  std::vector<std::vector<std::vector<int>>> worker_visibility_;
  std::vector<Traversal> traversals_;
};

// Writes the visibility file: u64 N, then per point u32 k and k u32 image
// indices, little-endian. Fails "Check failed: (file).is_open() Could not
// open ..." when the file cannot be opened.
void WritePointsVisibility(const std::filesystem::path& path,
                           const std::vector<std::vector<int>>& visibility);

// Writes the cloud (with normals) to `ply_path` and its visibility file to
// `ply_path` + ".vis" as a pair: both are written to ".tmp" siblings first
// and put in place only when both were written, so a failure leaves the
// earlier files (or none) and no temporary behind.
void WriteFusedPointsAndVisibility(const std::filesystem::path& ply_path,
                                   const std::vector<PlyPoint>& points,
                                   const std::vector<std::vector<int>>& visibility);

// Deletes the regular files directly inside stereo/depth_maps,
// stereo/normal_maps and stereo/consistency_graphs of the workspace (folders
// and their sub-folders stay) and returns the bytes of the files removed.
// A file that cannot be deleted is skipped; an error while listing a folder
// raises its filesystem_error.
uint64_t CleanupStereoMaps(const std::filesystem::path& workspace_path);

}  // namespace sfmkit::mvs
