// Pair generators: which image pairs feature matching compares. Each pairing
// mode is one PairGenerator; the matcher thread pulls blocks of image-id pairs
// from it with Next until HasFinished, matching each block before asking for
// the next. Generators read the database only through the run's shared
// FeatureMatcherCache and are used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/feature/matcher.h"
#include "sfmkit/feature/pairing.h"
#include "sfmkit/retrieval/visual_index.h"
#include "sfmkit/scene/types.h"
#include "sfmkit/util/job_queue.h"
#include "sfmkit/util/threading.h"

namespace sfmkit {

// Two image ids as a generator produced them (never reordered).
using ImagePair = std::pair<image_t, image_t>;
// The pairs of one Next.
using ImagePairBlock = std::vector<ImagePair>;

class PairGenerator {
 public:
  virtual ~PairGenerator() = default;

  // Restarts the enumeration from its first block, without repeating the
  // constructor's preparatory work.
  virtual void Reset() = 0;

  // True when Next will produce nothing more.
  virtual bool HasFinished() const = 0;

  // The next block; empty on a finished generator. A block may also be empty
  // while the generator is not finished (an image without partners).
  virtual ImagePairBlock Next() = 0;
};

// Logs the progress line of the desktop application at INFO:
// QUENDAR: {"matching_type": "...", "stage": "...", "stage_idx": n,
// "num_stages": n, "current": n, "total": n}
void PrintPairingProgress(const std::string& matching_type, const std::string& stage,
                          int32_t stage_idx, int32_t num_stages, uint64_t current,
                          uint64_t total);

// Every pair of distinct images exactly once, as a square grid of image blocks
// visited row-major: each Next covers one block of rows against one block of
// columns, generated on demand.
class ExhaustivePairGenerator : public PairGenerator {
 public:
  // Throws std::invalid_argument for a null cache or options failing their
  // check.
  ExhaustivePairGenerator(const ExhaustiveMatchingOptions& options,
                          std::shared_ptr<FeatureMatcherCache> cache);

  void Reset() override;
  bool HasFinished() const override;
  ImagePairBlock Next() override;

 private:
  ExhaustiveMatchingOptions options_;
  std::vector<image_t> image_ids_;
  uint64_t block_size_ = 0;
  uint64_t num_blocks_ = 0;
  uint64_t start_idx1_ = 0;
  uint64_t start_idx2_ = 0;
  ImagePairBlock image_pairs_;
};

// The pairs of a pair-list file (image names, see ReadImagePairsText), a fixed
// number per Next.
class ImportedPairGenerator : public PairGenerator {
 public:
  // Throws std::invalid_argument for options failing their check, a null
  // cache or a pair-list file that cannot be opened.
  ImportedPairGenerator(const ImagePairsMatchingOptions& options,
                        std::shared_ptr<FeatureMatcherCache> cache);

  void Reset() override;
  bool HasFinished() const override;
  ImagePairBlock Next() override;

 private:
  ImagePairsMatchingOptions options_;
  std::vector<ImagePair> image_pairs_;
  ImagePairBlock block_image_pairs_;
  uint64_t pair_idx_ = 0;
};

// Reads a pair-list file: one pair of image names per line separated by a
// single space, "#" lines and blank lines skipped, text after a second space
// ignored. A name missing from `image_name_to_image_id` is logged at ERROR
// ("Image <name> does not exist.") and its line skipped; a line pairing an
// image with itself is skipped with a WARNING naming the line; a pair repeated in
// either order is dropped silently. Pairs keep file order and written order.
// Throws std::invalid_argument when the file cannot be opened.
std::vector<ImagePair> ReadImagePairsText(
    const std::string& path, const std::unordered_map<std::string, image_t>& image_name_to_image_id);

// Each query image paired with the database images a visual index finds most
// similar to it. The constructor reads the index file and adds every image of
// the database; retrievals then run ahead on a thread pool, and each Next
// returns the (query, retrieved image) pairs of one finished retrieval, in
// the order the retrievals finish. A retrieval that fails is logged at ERROR
// and yields an empty block.
class VocabTreePairGenerator : public PairGenerator {
 public:
  enum class ProgressStage { INDEX = 0, MATCH = 1 };
  // (stage, current from 1, total).
  using ProgressCallback = std::function<void(ProgressStage, uint64_t, uint64_t)>;

  // An empty query list takes the images named in `match_list_path`, else
  // all images; an empty callback means PrintVocabTreeProgress. Throws
  // std::invalid_argument for a null cache, options failing their check or
  // an unreadable query-list file, and the visual index's errors for its
  // file.
  VocabTreePairGenerator(const VocabTreeMatchingOptions& options,
                         std::shared_ptr<FeatureMatcherCache> cache,
                         const std::vector<image_t>& query_image_ids = {},
                         ProgressCallback progress = {});
  // Stops the queue and the pool before the index goes.
  ~VocabTreePairGenerator() override;

  void Reset() override;
  bool HasFinished() const override;
  ImagePairBlock Next() override;

 private:
  struct Retrieval {
    image_t image_id = kInvalidImageId;
    std::vector<ImageScore> image_scores;
    // Set when the retrieval threw; `error` holds its message.
    bool failed = false;
    std::string error;
  };

  void IndexImages(const std::vector<image_t>& image_ids);
  // The image's keypoints and float descriptors, reduced to
  // `max_num_features` of largest scale when that is positive.
  void ReadFeatures(image_t image_id, FeatureKeypoints* keypoints,
                    VisualIndexDescriptors* descriptors);
  // Task body: retrieves for one query image and pushes the job, failed or
  // not.
  void Query(image_t image_id);
  void SubmitQuery();

  VocabTreeMatchingOptions options_;
  std::shared_ptr<FeatureMatcherCache> cache_;
  ProgressCallback progress_;
  ThreadPool thread_pool_;
  JobQueue<Retrieval> queue_;
  std::unique_ptr<VisualIndex> visual_index_;
  VisualIndex::QueryOptions query_options_;
  std::vector<image_t> query_image_ids_;
  ImagePairBlock image_pairs_;
  uint64_t query_idx_ = 0;
  uint64_t result_idx_ = 0;
};

// The default progress of the vocabulary-tree generator: ("vocab_tree",
// "index", 1, 2) and ("vocab_tree", "match", 2, 2).
void PrintVocabTreeProgress(VocabTreePairGenerator::ProgressStage stage, uint64_t current,
                            uint64_t total);
// The sequential generator's loop detection: ("sequential", "loop_index",
// 1, 3) and ("sequential", "loop_match", 3, 3).
void PrintLoopDetectionProgress(VocabTreePairGenerator::ProgressStage stage, uint64_t current,
                                uint64_t total);

// Images in name order, each paired with the following images (the next
// `overlap` ones, or at offsets 1, 2, 4, ... with `quadratic_overlap`), and
// with `expand_rig_images` also with the other images of the frames involved.
// With `loop_detection`, every `loop_detection_period`-th image is then also
// paired with the images a visual index retrieves for it, after the
// sequential pairs are exhausted.
class SequentialPairGenerator : public PairGenerator {
 public:
  // Throws std::invalid_argument for a null cache or options failing their
  // check; with loop detection also the vocabulary-tree generator's errors.
  SequentialPairGenerator(const SequentialMatchingOptions& options,
                          std::shared_ptr<FeatureMatcherCache> cache);

  void Reset() override;
  bool HasFinished() const override;
  ImagePairBlock Next() override;

 private:
  // Adds (image_id1, c) for every image c of `image_id2`'s frame other than
  // both; nothing when image 2 has no frame.
  void AddFramePairs(image_t image_id1, image_t image_id2);

  SequentialMatchingOptions options_;
  std::shared_ptr<FeatureMatcherCache> cache_;
  std::vector<image_t> image_ids_;
  std::unordered_map<frame_t, std::vector<image_t>> frame_to_image_ids_;
  std::unordered_map<image_t, frame_t> image_to_frame_id_;
  std::unique_ptr<VocabTreePairGenerator> loop_detection_generator_;
  ImagePairBlock image_pairs_;
  uint64_t image_idx_ = 0;
};

// A nearest-neighbour candidate of one located image.
struct SpatialCandidate {
  // Location index of the candidate.
  int32_t idx = -1;
  // Three-dimensional distance, in position units.
  double distance = 0;
  // Quarter-plane around the reference direction: 0 ahead, 1 to the left
  // (counter-clockwise), 2 behind, 3 to the right; -1 when the candidate sits
  // at the image's horizontal position or no direction exists.
  int32_t sector = -1;
};

// Row-major positions, one row per located image.
using SpatialPositions = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;

// The candidates of located image `query_idx` among its search labels (-1 and
// the image itself skipped), within `max_distance`, sorted by distance (then
// location index), with their sectors.
std::vector<SpatialCandidate> CollectSpatialCandidates(const SpatialPositions& positions,
                                                       int64_t query_idx,
                                                       const int64_t* labels, int64_t num_labels,
                                                       double max_distance);

// The partners of one image from its sorted candidates: first a round robin
// over the four sectors (up to `min_num_neighbors_per_sector` each), then the
// nearest remaining candidates up to the image's reach that are also within
// their own reach, at most `max_num_neighbors` in all. Location indexes, in
// candidate order.
std::vector<int32_t> SelectSpatialPartners(const std::vector<SpatialCandidate>& candidates,
                                           double query_reach, const std::vector<double>& reaches,
                                           int max_num_neighbors,
                                           int min_num_neighbors_per_sector);

// Local spacing of one image from its sorted candidates: the largest of the
// four sectors' nearest distances, else the nearest positive distance, else 0.
double ComputeSpatialSpacing(const std::vector<SpatialCandidate>& candidates);

// Images whose pose priors place them close to each other. All neighbour
// search and partner selection happens in the constructor; Next hands out the
// partners of one located image at a time.
class SpatialPairGenerator : public PairGenerator {
 public:
  // Throws std::invalid_argument for a null cache or options failing their
  // check.
  SpatialPairGenerator(const SpatialMatchingOptions& options,
                       std::shared_ptr<FeatureMatcherCache> cache);

  void Reset() override;
  bool HasFinished() const override;
  ImagePairBlock Next() override;

 private:
  // The positions of the located images in one local frame (metres for GPS
  // priors), median-centred; fills `location_idxs_`.
  SpatialPositions ReadPositions(FeatureMatcherCache* cache);

  SpatialMatchingOptions options_;
  ImagePairBlock image_pairs_;
  std::vector<image_t> image_ids_;
  std::vector<uint64_t> location_idxs_;
  std::vector<std::vector<int32_t>> partners_;
  uint64_t current_idx_ = 0;
};

// Pairs that close triangles of verified pairs, in iterations that re-read
// the verified pairs (so each iteration sees the previous one's results),
// handed out in batches.
class TransitivePairGenerator : public PairGenerator {
 public:
  // Throws std::invalid_argument for options failing their check or a null
  // cache.
  TransitivePairGenerator(const TransitiveMatchingOptions& options,
                          std::shared_ptr<FeatureMatcherCache> cache);

  void Reset() override;
  bool HasFinished() const override;
  ImagePairBlock Next() override;

 private:
  TransitiveMatchingOptions options_;
  std::shared_ptr<FeatureMatcherCache> cache_;
  int32_t current_iteration_ = 0;
  int32_t current_batch_idx_ = 0;
  int32_t current_num_batches_ = 0;
  std::vector<ImagePair> current_image_pairs_;
  std::unordered_set<image_pair_t> image_pair_ids_;
};

}  // namespace sfmkit
