// SIFT feature matching on the GPU: the engine's matching interface and its
// implementation over the GpuSift library.
//
// A matcher keeps image 1 in library buffer 0 and image 2 in buffer 1 and
// skips an upload when the buffer already holds the same image with the same
// number of records of the same kind, so consecutive pairs that share an
// image upload it once. Matchers configured with the same GPU index take
// turns on the GPU through a process-wide mutex of that index (separate from
// the extractors' mutexes).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <Eigen/Core>

#include "gpu_sift/gpu_sift.h"
#include "sfmkit/feature/sift.h"
#include "sfmkit/feature/types.h"
#include "sfmkit/scene/camera.h"
#include "sfmkit/scene/two_view_geometry.h"
#include "sfmkit/scene/types.h"

namespace sfmkit {

class FeatureMatcher {
 public:
  // One image handed to a matcher.
  struct Image {
    // kInvalidImageId is refused.
    image_t image_id = kInvalidImageId;
    // 128 bytes per row.
    std::shared_ptr<const FeatureDescriptors> descriptors;
    // In descriptor row order; Match accepts null, MatchGuided does not.
    std::shared_ptr<const FeatureKeypoints> keypoints;
    // Null when unknown.
    std::shared_ptr<const Camera> camera;
  };

  virtual ~FeatureMatcher() = default;

  // Replaces `matches` with the nearest-neighbour matches of the two images'
  // descriptors. Returns false when the GPU library refused an upload or
  // failed while matching; `matches` is then empty.
  virtual bool Match(const Image& image1, const Image& image2, FeatureMatches* matches) = 0;

  // Replaces the geometry's inlier matches with the matches whose keypoints
  // agree with its epipolar geometry or homography within max_error pixels;
  // nothing else in the geometry changes. Returns false when the GPU library
  // refused an upload or failed; the inlier matches are then empty.
  virtual bool MatchGuided(double max_error, const Image& image1, const Image& image2,
                           TwoViewGeometry* two_view_geometry) = 0;
};

class GpuSiftFeatureMatcher : public FeatureMatcher {
 public:
  // What a library buffer holds.
  enum class UploadKind : int {
    NONE = 0,
    // Selected descriptor rows, no geometry (Match).
    PLAIN = 1,
    // Every row with its keypoint geometry (MatchGuided).
    GUIDED = 2,
  };

  // A ready matcher on the single GPU index of `options.gpu_index`, or null
  // when the library cannot create an instance (the reason is logged).
  // Throws std::invalid_argument for zero or several GPU indices and options
  // that fail their check.
  static std::unique_ptr<FeatureMatcher> Create(const SiftMatchingOptions& options);

  ~GpuSiftFeatureMatcher() override;

  bool Match(const Image& image1, const Image& image2, FeatureMatches* matches) override;
  bool MatchGuided(double max_error, const Image& image1, const Image& image2,
                   TwoViewGeometry* two_view_geometry) override;

 private:
  explicit GpuSiftFeatureMatcher(const SiftMatchingOptions& options);

  // Uploads `count` records of one image into buffer 0 (image 1) or 1
  // (image 2) unless the buffer already holds them; width and height steer
  // the selection of PLAIN records. False when the library refused the
  // upload; the buffer then counts as holding nothing known.
  bool Upload(uint32_t buffer, const Image& image, uint64_t count, UploadKind kind, float width,
              float height);
  // Runs one matching call and downloads its records. False when the library
  // reported a failure; the records are then empty and both buffers count as
  // holding nothing known.
  template <typename MatchCall>
  bool RunMatching(MatchCall call, std::vector<gpusift_Match>* matches);
  // The reverse records of buffer 1 against buffer 0, one per record of
  // buffer 1, as the cross check reads them: only the records that some
  // forward record passing the distance and ratio tests names as its
  // nearest neighbour are matched (uploaded alone into buffer 1 when they
  // are not all of it); the others can name no query and fail the ratio
  // test. False as for RunMatching, also when the upload is refused.
  template <typename MatchCall>
  bool RunReverseMatching(MatchCall call, const std::vector<gpusift_Match>& forward, float ratio,
                          std::vector<gpusift_Match>* reverse);
  void InvalidateCache();

  SiftMatchingOptions options_;
  gpusift_Instance instance_ = nullptr;
  std::mutex* gpu_mutex_ = nullptr;
  image_t cached_image_id_A_ = kInvalidImageId;
  image_t cached_image_id_B_ = kInvalidImageId;
  uint64_t cached_num_features_A_ = 0;
  uint64_t cached_num_features_B_ = 0;
  UploadKind cached_kind_A_ = UploadKind::NONE;
  UploadKind cached_kind_B_ = UploadKind::NONE;
  std::vector<gpusift_Feature> features_A_;
  std::vector<gpusift_Feature> features_B_;
  std::vector<uint32_t> selection_A_;
  std::vector<uint32_t> selection_B_;
};

namespace internal {

// The descriptor rows to upload for plain matching: the first `count` rows
// when all rows fit or the keypoints are missing, unsorted by scale or of
// another count; otherwise `count` rows spread over octave-wide scale bands
// (quotas shared evenly) and, for a known image size, over an 8 x 8 grid
// within each band. Ascending within each band.
std::vector<uint32_t> SelectFeaturesForMatching(const FeatureKeypoints* keypoints, size_t num_rows,
                                                size_t count, float width, float height);

// Records of the given descriptor rows, without geometry (sigma 1).
std::vector<gpusift_Feature> MakeSelectedFeatureRecords(const FeatureDescriptors& descriptors,
                                                        const std::vector<uint32_t>& selection);

// Records of every row with its keypoint's position, scale and orientation.
std::vector<gpusift_Feature> MakeGuidedFeatureRecords(const FeatureDescriptors& descriptors,
                                                      const FeatureKeypoints& keypoints);

// The ratio test of one record: nearest over second-nearest distance below
// `ratio`.
bool PassesRatioTest(const gpusift_Match& m, float ratio);

// The tests of a forward record before the cross check: the distance limit
// 512 * max_distance (when max_distance > 0) and the ratio test.
bool PassesForwardTests(const gpusift_Match& m, float ratio, double max_distance);

// The records of image 2 that the cross check of FilterNearestNeighborMatches
// reads: the nearest neighbours of the forward records that pass their
// tests, ascending and each once.
std::vector<uint32_t> ReverseQueries(const std::vector<gpusift_Match>& forward, float ratio,
                                     double max_distance, size_t num_records2);

// Turns two-nearest-neighbour records into matches appended to `out`: the
// cross check against the reverse records (when there are any), the distance
// limit 512 * max_distance (when max_distance > 0) and the ratio test in both
// directions. With cap > 0 at most cap matches remain: spread over grid cells
// and scale bins of image 1 when its keypoints and a positive image size are
// given (ascending distance), else the cap nearest ones.
void FilterNearestNeighborMatches(const std::vector<gpusift_Match>& forward,
                                  const std::vector<gpusift_Match>& reverse, float ratio,
                                  double max_distance, size_t cap,
                                  const FeatureKeypoints* cap_keypoints1, float width,
                                  float height, FeatureMatches* out);

// The share of the inlier matches whose Sampson distance under F is within
// max_error; 0 without matches or for an F that is zero or not finite.
double ComputeFundamentalInlierRatio(const Eigen::Matrix3d& F, const FeatureKeypoints& keypoints1,
                                     const FeatureKeypoints& keypoints2,
                                     const FeatureMatches& inlier_matches, double max_error);

// Inverse of a 3 x 3 matrix by cofactors and determinant.
Eigen::Matrix3f InvertByCofactors(const Eigen::Matrix3f& m);

}  // namespace internal
}  // namespace sfmkit
