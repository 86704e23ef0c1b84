/*
 * Computes matches and two-view geometry for batches of image pairs by passing each pair as a job
 * through queues that link matcher threads to verifier threads. Without guided matching a job goes
 * from matcher to verifier to output; with it, a second matcher and a second verifier stage follow
 * the first verifier. Setup has to succeed before Match, which feeds the queues from the calling
 * thread, waits for the batch and writes the results through the shared cache. A pair whose
 * matching or verification fails is flagged rather than dropped, because Match waits for a fixed
 * number of outputs.
 */
#include "sfmkit/controllers/feature_matching_utils.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include "gpu_sift/gpu_sift.h"
#include "sfmkit/feature/sift_matcher.h"
#include "sfmkit/math/random.h"
#include "sfmkit/scene/database.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/vulkan.h"

namespace sfmkit {
namespace internal {
namespace {

// A function-local static is constructed on first use and thread-safely, so the lock works
// whenever the creator is first touched.
std::mutex& CreatorMutex() {
  static std::mutex mutex;
  return mutex;
}

FeatureMatcherCreator& Creator() {
  static FeatureMatcherCreator creator;
  return creator;
}

std::unique_ptr<FeatureMatcher> CreateFeatureMatcher(const SiftMatchingOptions& options) {
  // The creator is copied under the lock but called outside it, so matcher threads can build their
  // matchers in parallel and a creator may itself replace the creator without deadlock.
  FeatureMatcherCreator creator;
  {
    std::lock_guard<std::mutex> lock(CreatorMutex());
    creator = Creator();
  }
  return creator ? creator(options) : GpuSiftFeatureMatcher::Create(options);
}

}  // namespace

// Takes effect for matchers created afterwards. Worker threads create theirs at the start of Run,
// so the creator has to be set before Setup. An empty creator brings back the GPU matcher.
void SetFeatureMatcherCreatorForTest(FeatureMatcherCreator creator) {
  std::lock_guard<std::mutex> lock(CreatorMutex());
  Creator() = std::move(creator);
}

}  // namespace internal

namespace {

// The cap on matches per pair, lowered to the largest keypoint count of the
// database. It stays at least 1 so that a database without keypoints still
// gets a valid matcher (whose pairs then pass through unmatched).
int32_t LowerMaxNumMatches(int32_t max_num_matches, size_t max_num_keypoints) {
  // Clamping to 0 keeps a negative cap from turning into a huge unsigned value; such a cap is
  // returned unchanged. With a cap of 32768, a largest count of 5000 gives 5000, a count of 0
  // gives 1, and a count of 40000 leaves 32768.
  if (max_num_keypoints < static_cast<size_t>(std::max(max_num_matches, 0))) {
    return std::max<int32_t>(static_cast<int32_t>(max_num_keypoints), 1);
  }
  return max_num_matches;
}

// A range test, so it relies on the numeric order of the configuration values: inserting or
// renumbering one changes what counts as verified.
bool IsVerifiedConfig(int32_t config) {
  return config >= TwoViewGeometry::CALIBRATED && config <= TwoViewGeometry::PLANAR_OR_PANORAMIC;
}

// Keeps one point per keypoint in the same order, so the keypoint indices held in matches are also
// valid for the points.
std::vector<Eigen::Vector2d> KeypointsToPoints(const FeatureKeypoints& keypoints) {
  std::vector<Eigen::Vector2d> points;
  points.reserve(keypoints.size());
  for (const FeatureKeypoint& keypoint : keypoints) {
    points.emplace_back(keypoint.x, keypoint.y);
  }
  return points;
}

// The two-view geometry of one pair from its correspondences, with the
// thread's generator seeded from the pair id so the result does not depend
// on which verifier handles the pair.
TwoViewGeometry EstimatePairGeometry(FeatureMatcherCache* cache, image_t image_id1,
                                     image_t image_id2, const FeatureMatches& matches,
                                     const TwoViewGeometryOptions& options) {
  const Camera& camera1 = cache->GetCamera(cache->GetImage(image_id1).CameraId());
  const Camera& camera2 = cache->GetCamera(cache->GetImage(image_id2).CameraId());
  const std::vector<Eigen::Vector2d> points1 = KeypointsToPoints(*cache->GetKeypoints(image_id1));
  const std::vector<Eigen::Vector2d> points2 = KeypointsToPoints(*cache->GetKeypoints(image_id2));
  const image_pair_t pair_id = ImagePairToPairId(image_id1, image_id2);
  // Folds both halves of the 64-bit id into the 32-bit seed. For 0x0000000200000005 the halves 2
  // and 5 give 7. Plain truncation would give the same seed to ids that differ only in the upper
  // half.
  SetRandomSeed(static_cast<unsigned>((pair_id ^ (pair_id >> 32)) & 0xFFFFFFFFu));
  return EstimateTwoViewGeometry(camera1, points1, camera2, points2, matches, options);
}

// Serves both verification stages, with is_guided_stage choosing which correspondences Verify
// reads. The queues are borrowed from the pipeline and have to outlive the thread.
class VerifierWorker : public Thread {
 public:
  VerifierWorker(const TwoViewGeometryOptions& options, std::shared_ptr<FeatureMatcherCache> cache,
                 ImagePairMatchQueue* input_queue, ImagePairMatchQueue* output_queue,
                 bool is_guided_stage)
      : options_(options),
        cache_(std::move(cache)),
        input_queue_(input_queue),
        output_queue_(output_queue),
        is_guided_stage_(is_guided_stage) {
    THROW_CHECK(options_.Check());
  }

  ~VerifierWorker() override {
    Stop();
    Wait();
  }

 private:
  void Run() override {
    // A negative threshold becomes 0 here, since a direct cast to size_t would make it unreachably
    // large.
    const size_t min_num_inliers = static_cast<size_t>(std::max(options_.min_num_inliers, 0));
    while (!IsStopped()) {
      ImagePairMatchQueue::Job job = input_queue_->Pop();
      // Pop yields an invalid job once the queue has been stopped; going back to the loop
      // condition lets the thread see its own stop flag and leave.
      if (!job.IsValid()) continue;
      ImagePairMatchData& data = job.Data();
      // A pair that failed earlier skips the work but is still pushed on, otherwise Match would
      // wait forever for its output.
      if (!data.failed) {
        try {
          Verify(min_num_inliers, &data);
        } catch (const std::exception& e) {
          LOG(ERROR) << "Failed to verify image pair (" << data.image_id1 << ", "
                     << data.image_id2 << "): " << e.what();
          data.failed = true;
        }
      }
      // A stopped output queue means the pipeline is being torn down.
      if (!output_queue_->Push(std::move(data))) break;
    }
  }

  // The first stage estimates the geometry from the raw matches, the guided stage again from the
  // inliers that the guided matcher left in the geometry. With a threshold of 15, a pair with 14
  // matches keeps its default geometry and still moves on.
  void Verify(size_t min_num_inliers, ImagePairMatchData* data) {
    if (!is_guided_stage_) {
      if (data->matches.size() >= min_num_inliers) {
        data->two_view_geometry = EstimatePairGeometry(cache_.get(), data->image_id1,
                                                       data->image_id2, data->matches, options_);
      }
      return;
    }
    const FeatureMatches& guided = data->two_view_geometry.inlier_matches;
    // The separate test for empty matters when the threshold is 0, where the size comparison alone
    // would let an empty set through to the estimator.
    if (guided.empty() || guided.size() < min_num_inliers) return;
    TwoViewGeometry geometry =
        EstimatePairGeometry(cache_.get(), data->image_id1, data->image_id2, guided, options_);
    // The new estimate replaces the old one only if it is verified and has enough inliers.
    // Otherwise the first-stage model stays, together with the guided matches.
    if (IsVerifiedConfig(geometry.config) && geometry.inlier_matches.size() >= min_num_inliers) {
      data->two_view_geometry = std::move(geometry);
    }
  }

  TwoViewGeometryOptions options_;
  std::shared_ptr<FeatureMatcherCache> cache_;
  ImagePairMatchQueue* input_queue_;
  ImagePairMatchQueue* output_queue_;
  bool is_guided_stage_;
};

}  // namespace

////////////////////////////////////////////////////////////////////////////////
// FeatureMatcherWorker
////////////////////////////////////////////////////////////////////////////////

FeatureMatcherWorker::FeatureMatcherWorker(const SiftMatchingOptions& matching_options,
                                           const TwoViewGeometryOptions& geometry_options,
                                           std::shared_ptr<FeatureMatcherCache> cache,
                                           ImagePairMatchQueue* input_queue,
                                           ImagePairMatchQueue* output_queue)
    : matching_options_(matching_options),
      geometry_options_(geometry_options),
      cache_(std::move(cache)),
      input_queue_(input_queue),
      output_queue_(output_queue) {
  THROW_CHECK(matching_options_.Check());
}

FeatureMatcherWorker::~FeatureMatcherWorker() {
  Stop();
  Wait();
}

// To be called before Start: Run reads and changes the same options on the worker thread without a
// lock.
void FeatureMatcherWorker::SetMaxNumMatches(int max_num_matches) {
  matching_options_.max_num_matches = max_num_matches;
}

// Creates, uses and releases the matcher on this one thread. The outcome of the creation is
// signalled on both paths, because Setup asks each worker for it before it accepts batches.
void FeatureMatcherWorker::Run() {
  std::unique_ptr<FeatureMatcher> matcher;
  try {
    matching_options_.max_num_matches =
        LowerMaxNumMatches(matching_options_.max_num_matches, cache_->MaxNumKeypoints());
    LOG(INFO) << "Creating GpuSift GPU feature matcher";
    matcher = internal::CreateFeatureMatcher(matching_options_);
  } catch (const std::exception& e) {
    LOG(ERROR) << e.what();
    matcher.reset();
  }
  // Reached both when creation threw and when it returned null.
  if (matcher == nullptr) {
    LOG(ERROR) << "Failed to create feature matcher.";
    SignalInvalidSetup();
    return;
  }
  SignalValidSetup();

  while (!IsStopped()) {
    ImagePairMatchQueue::Job job = input_queue_->Pop();
    if (!job.IsValid()) continue;
    ImagePairMatchData& data = job.Data();
    try {
      // A pair lacking descriptors on either side is not a failure: it passes through without new
      // matches, and Match stores an empty result for it.
      if (!data.failed && cache_->HasDescriptors(data.image_id1) &&
          cache_->HasDescriptors(data.image_id2)) {
        FeatureMatcher::Image images[2];
        const image_t ids[2] = {data.image_id1, data.image_id2};
        for (int i = 0; i < 2; ++i) {
          images[i].image_id = ids[i];
          images[i].descriptors = cache_->GetDescriptors(ids[i]);
          images[i].keypoints = cache_->GetKeypoints(ids[i]);
          images[i].camera =
              std::make_shared<Camera>(cache_->GetCamera(cache_->GetImage(ids[i]).CameraId()));
        }
        // The first pass fills the matches. The guided pass instead reads the geometry estimated
        // by the verifier and updates it in place, with the same maximum error that RANSAC uses
        // during verification.
        const bool ok =
            matching_options_.guided_matching
                ? matcher->MatchGuided(geometry_options_.ransac_options.max_error, images[0],
                                       images[1], &data.two_view_geometry)
                : matcher->Match(images[0], images[1], &data.matches);
        if (!ok) {
          LOG(ERROR) << "Failed to match image pair (" << data.image_id1 << ", "
                     << data.image_id2 << ") on the GPU.";
          data.failed = true;
        }
      }
    } catch (const std::exception& e) {
      LOG(ERROR) << "Failed to match image pair (" << data.image_id1 << ", " << data.image_id2
                 << "): " << e.what();
      data.failed = true;
    }
    // A stopped output queue means the pipeline is being torn down.
    if (!output_queue_->Push(std::move(data))) break;
  }
  matcher.reset();
}

////////////////////////////////////////////////////////////////////////////////
// FeatureMatchingPipeline
////////////////////////////////////////////////////////////////////////////////

FeatureMatchingPipeline::FeatureMatchingPipeline(const SiftMatchingOptions& matching_options,
                                                 const TwoViewGeometryOptions& geometry_options,
                                                 std::shared_ptr<FeatureMatcherCache> cache)
    : matching_options_(matching_options),
      geometry_options_(geometry_options),
      cache_(std::move(cache)) {
  THROW_CHECK(matching_options_.Check());
  THROW_CHECK(geometry_options_.Check());

  const int num_verifiers = GetEffectiveNumThreads(matching_options_.num_threads);

  if (!LoadVulkanApi()) {
    LOG(ERROR) << "Failed to load Vulkan API for GpuSift";
  }
  const std::vector<int> gpu_indices =
      SelectDiscreteGpus(matching_options_.use_multi_gpu, "Feature matching");
  // Each selected GPU gets its own matcher thread per matching stage, so an empty selection would
  // leave the queues without a consumer.
  THROW_CHECK_GT(gpu_indices.size(), 0);

  SiftMatchingOptions first_options = matching_options_;
  first_options.guided_matching = false;
  // In guided mode the first pass only has to supply enough matches for an initial geometry, so it
  // runs without cross check and with a limit on the features of the first image. The guided pass
  // below goes back to the caller's settings.
  if (matching_options_.guided_matching) {
    first_options.cross_check = false;
    first_options.max_num_image1_features = 3072;
  }
  // The matchers share one input queue, so a pair goes to whichever GPU is free next.
  for (const int gpu_index : gpu_indices) {
    first_options.gpu_index = std::to_string(gpu_index);
    matchers_.push_back(std::make_unique<FeatureMatcherWorker>(
        first_options, geometry_options_, cache_, &matcher_queue_, &verifier_queue_));
  }

  if (!matching_options_.guided_matching) {
    for (int i = 0; i < num_verifiers; ++i) {
      verifiers_.push_back(std::make_unique<VerifierWorker>(geometry_options_, cache_,
                                                            &verifier_queue_, &output_queue_,
                                                            /*is_guided_stage=*/false));
    }
    return;
  }
  // The first verifiers now feed the guided matchers instead of the output. Both verifier stages
  // get the full thread count, so 8 verifiers mean 16 threads.
  for (int i = 0; i < num_verifiers; ++i) {
    verifiers_.push_back(std::make_unique<VerifierWorker>(geometry_options_, cache_,
                                                          &verifier_queue_, &guided_matcher_queue_,
                                                          /*is_guided_stage=*/false));
  }
  SiftMatchingOptions guided_options = matching_options_;
  for (const int gpu_index : gpu_indices) {
    guided_options.gpu_index = std::to_string(gpu_index);
    guided_matchers_.push_back(std::make_unique<FeatureMatcherWorker>(
        guided_options, geometry_options_, cache_, &guided_matcher_queue_,
        &guided_verifier_queue_));
  }
  for (int i = 0; i < num_verifiers; ++i) {
    guided_verifiers_.push_back(std::make_unique<VerifierWorker>(
        geometry_options_, cache_, &guided_verifier_queue_, &output_queue_,
        /*is_guided_stage=*/true));
  }
}

FeatureMatchingPipeline::~FeatureMatchingPipeline() {
  // Match always collects a whole batch, so the queues are empty here unless
  // a batch broke off; then the remaining jobs are dropped.
  StopWorkers();
  // Comes after the workers have been joined, because each matcher is released at the end of its
  // thread and may need Vulkan until then.
  gpusift_unloadVulkan();
}

// The order matters. Stop flags are set first, so that a thread woken by a stopped queue leaves
// its loop instead of spinning on invalid jobs. The queues are cleared last, when no worker is
// left to push. After a failed Setup this runs a second time from the destructor.
void FeatureMatchingPipeline::StopWorkers() {
  for (auto& worker : matchers_) worker->Stop();
  for (auto& worker : verifiers_) worker->Stop();
  for (auto& worker : guided_matchers_) worker->Stop();
  for (auto& worker : guided_verifiers_) worker->Stop();
  for (auto* queue : {&matcher_queue_, &verifier_queue_, &guided_matcher_queue_,
                      &guided_verifier_queue_, &output_queue_}) {
    queue->Stop();
  }
  for (auto& worker : matchers_) worker->Wait();
  for (auto& worker : verifiers_) worker->Wait();
  for (auto& worker : guided_matchers_) worker->Wait();
  for (auto& worker : guided_verifiers_) worker->Wait();
  for (auto* queue : {&matcher_queue_, &verifier_queue_, &guided_matcher_queue_,
                      &guided_verifier_queue_, &output_queue_}) {
    queue->Clear();
  }
}

bool FeatureMatchingPipeline::Setup() {
  THROW_CHECK_NOTNULL(cache_.get());
  // Lowered here from the database so that both matching stages start with the same cap.
  matching_options_.max_num_matches =
      LowerMaxNumMatches(matching_options_.max_num_matches, cache_->MaxNumKeypoints());
  for (auto& worker : matchers_) {
    worker->SetMaxNumMatches(matching_options_.max_num_matches);
    worker->Start();
  }
  for (auto& worker : verifiers_) worker->Start();
  for (auto& worker : guided_matchers_) {
    worker->SetMaxNumMatches(matching_options_.max_num_matches);
    worker->Start();
  }
  for (auto& worker : guided_verifiers_) worker->Start();

  // The workers have all been started by now, so the GPUs set up in parallel while this waits.
  // After the first failure the rest are not asked.
  bool valid = true;
  for (auto& worker : matchers_) valid = valid && worker->CheckValidSetup();
  for (auto& worker : guided_matchers_) valid = valid && worker->CheckValidSetup();
  if (!valid) {
    // No batch will come: end the threads now rather than leave them
    // waiting until the owner is destroyed.
    StopWorkers();
    return false;
  }
  is_setup_ = true;
  return true;
}

// Blocks until each queued pair has come back, so the queues are empty again on a normal return.
// The whole batch is queued before the first result is collected, which makes the batch size the
// limit on jobs held in memory.
void FeatureMatchingPipeline::Match(const std::vector<ImagePair>& image_pairs) {
  THROW_CHECK_NOTNULL(cache_.get());
  THROW_CHECK(is_setup_);
  if (image_pairs.empty()) return;

  std::unordered_set<image_pair_t> seen_pair_ids;
  size_t num_outputs = 0;
  for (const auto& [image_id1, image_id2] : image_pairs) {
    if (image_id1 == image_id2) continue;
    // The cache checks below cannot catch a duplicate within the batch, since results are written
    // only after all pairs have been queued.
    if (!seen_pair_ids.insert(ImagePairToPairId(image_id1, image_id2)).second) continue;

    const bool exists_matches = cache_->HasMatches(image_id1, image_id2);
    const bool exists_geometry = cache_->HasTwoViewGeometry(image_id1, image_id2);
    // Pairs with both results are done. With matches alone the pair starts at the verifier; with
    // geometry alone, the geometry is deleted and the pair is matched from scratch.
    if (exists_matches && exists_geometry) continue;
    // Has to equal the number of jobs pushed, as the loop below pops exactly that many. Five pairs
    // with one self-pair, one duplicate and one finished pair give 2.
    ++num_outputs;
    if (exists_geometry) cache_->DeleteTwoViewGeometry(image_id1, image_id2);

    ImagePairMatchData data;
    data.image_id1 = image_id1;
    data.image_id2 = image_id2;
    if (exists_matches) {
      data.matches = cache_->GetMatches(image_id1, image_id2);
      cache_->DeleteMatches(image_id1, image_id2);
      THROW_CHECK(verifier_queue_.Push(std::move(data)));
    } else {
      THROW_CHECK(matcher_queue_.Push(std::move(data)));
    }
  }

  const size_t min_num_inliers = static_cast<size_t>(std::max(geometry_options_.min_num_inliers, 0));
  for (size_t i = 0; i < num_outputs; ++i) {
    ImagePairMatchQueue::Job output_job = output_queue_.Pop();
    THROW_CHECK(output_job.IsValid());
    ImagePairMatchData& data = output_job.Data();
    if (data.failed) {
      // Not stored: a later run matches the pair again.
      ++num_failed_pairs_;
      continue;
    }
    // Results below the threshold are emptied but still written. With a threshold of 15, a pair
    // with 20 matches and 9 inliers keeps its matches and gets a default geometry.
    if (data.matches.size() < min_num_inliers) data.matches.clear();
    if (data.two_view_geometry.inlier_matches.size() < min_num_inliers) {
      data.two_view_geometry = TwoViewGeometry();
    }
    // In guided mode these are still the matches of the first pass; the guided ones are in the
    // inliers of the geometry.
    cache_->WriteMatches(data.image_id1, data.image_id2, data.matches);
    cache_->WriteTwoViewGeometry(data.image_id1, data.image_id2, data.two_view_geometry);
  }
}

}  // namespace sfmkit
