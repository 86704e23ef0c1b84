// The matching pipeline: GPU matcher workers compute raw correspondences of
// image pairs, CPU verifier workers estimate their two-view geometries, and
// with guided matching a second GPU pass guided by that geometry is verified
// once more. Stages are joined by unbounded job queues; the calling thread
// decides which pairs need work and writes every result through the shared
// matcher cache.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "sfmkit/estimators/two_view_geometry.h"
#include "sfmkit/feature/matcher.h"
#include "sfmkit/feature/pair_generators.h"
#include "sfmkit/feature/sift.h"
#include "sfmkit/feature/sift_matcher.h"
#include "sfmkit/feature/types.h"
#include "sfmkit/scene/two_view_geometry.h"
#include "sfmkit/scene/types.h"
#include "sfmkit/util/job_queue.h"
#include "sfmkit/util/threading.h"

namespace sfmkit {

// One image pair on its way through the stages; moved from stage to stage.
struct ImagePairMatchData {
  image_t image_id1 = kInvalidImageId;
  image_t image_id2 = kInvalidImageId;
  // Raw correspondences, or the stored matches read back from the database.
  FeatureMatches matches;
  // Verification result; its inlier matches are the verified ones.
  TwoViewGeometry two_view_geometry;
  // Set by a stage that could not process the pair (GPU refusal, unreadable
  // features); such a pair is reported and not stored, so a later run
  // retries it.
  bool failed = false;
};

using ImagePairMatchQueue = JobQueue<ImagePairMatchData>;

// Matches the pairs of its input queue on one GPU (the single index of the
// options' gpu_index) and passes each payload on to its output queue.
class FeatureMatcherWorker : public Thread {
 public:
  // Throws std::invalid_argument "Check failed: matching_options_.Check()".
  FeatureMatcherWorker(const SiftMatchingOptions& matching_options,
                       const TwoViewGeometryOptions& geometry_options,
                       std::shared_ptr<FeatureMatcherCache> cache, ImagePairMatchQueue* input_queue,
                       ImagePairMatchQueue* output_queue);
  ~FeatureMatcherWorker() override;

  // Lowers the cap on matches per pair; call before Start.
  void SetMaxNumMatches(int max_num_matches);

 private:
  void Run() override;

  SiftMatchingOptions matching_options_;
  TwoViewGeometryOptions geometry_options_;
  std::shared_ptr<FeatureMatcherCache> cache_;
  ImagePairMatchQueue* input_queue_;
  ImagePairMatchQueue* output_queue_;
};

// Owns the workers and queues of one matching command. Construct, Setup
// once, Match any number of times, destroy.
class FeatureMatchingPipeline {
 public:
  // Checks the options, loads the Vulkan API, selects the GPUs and builds
  // every worker; starts nothing. Throws std::invalid_argument for failing
  // options and when no discrete GPU is available.
  FeatureMatchingPipeline(const SiftMatchingOptions& matching_options,
                          const TwoViewGeometryOptions& geometry_options,
                          std::shared_ptr<FeatureMatcherCache> cache);
  // Stops and joins every worker and unloads the Vulkan API.
  ~FeatureMatchingPipeline();

  FeatureMatchingPipeline(const FeatureMatchingPipeline&) = delete;
  FeatureMatchingPipeline& operator=(const FeatureMatchingPipeline&) = delete;

  // Starts all workers and waits for every GPU matcher's set-up. False when
  // one of them could not create its GPU matcher; every worker has then
  // been stopped and joined.
  bool Setup();

  // Matches, verifies and stores the pairs of one block; returns once every
  // result is written. Pairs with both a matches and a geometry row are
  // skipped, (a, a) is ignored and a repeated pair is processed once.
  void Match(const std::vector<ImagePair>& image_pairs);

  // Number of pairs of the last batches that failed and were not stored.
  size_t NumFailedPairs() const { return num_failed_pairs_; }

 private:
  void StopWorkers();

  SiftMatchingOptions matching_options_;
  TwoViewGeometryOptions geometry_options_;
  std::shared_ptr<FeatureMatcherCache> cache_;
  bool is_setup_ = false;
  size_t num_failed_pairs_ = 0;

  std::vector<std::unique_ptr<FeatureMatcherWorker>> matchers_;
  std::vector<std::unique_ptr<FeatureMatcherWorker>> guided_matchers_;
  std::vector<std::unique_ptr<Thread>> verifiers_;
  std::vector<std::unique_ptr<Thread>> guided_verifiers_;

  ImagePairMatchQueue matcher_queue_;
  ImagePairMatchQueue verifier_queue_;
  ImagePairMatchQueue guided_matcher_queue_;
  ImagePairMatchQueue guided_verifier_queue_;
  ImagePairMatchQueue output_queue_;
};

namespace internal {

// Builds the GPU matcher of one worker; GpuSiftFeatureMatcher::Create unless
// a test installed another. A null result is a failed set-up.
using FeatureMatcherCreator =
    std::function<std::unique_ptr<FeatureMatcher>(const SiftMatchingOptions&)>;
// Installs `creator` for workers started afterwards; null restores the GPU
// matcher. For tests only.
void SetFeatureMatcherCreatorForTest(FeatureMatcherCreator creator);

}  // namespace internal
}  // namespace sfmkit
