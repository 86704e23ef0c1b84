/*
 * Produces the image pairs to be matched, block by block, by several strategies that share one
 * protocol: the caller calls Next until HasFinished is true, and Reset rewinds. The constructors
 * read ids, names, priors or features through the shared cache and prepare lists or indexes, which
 * Next then walks. Vocabulary tree queries instead run on worker threads while Next is being
 * called, and the transitive strategy reads the database between its batches. The sequential
 * strategy can embed a vocabulary tree generator for loop detection. A block may be empty before
 * the end, so only HasFinished tells when to stop.
 */
#include "sfmkit/feature/pair_generators.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <thread>

#include <faiss/IndexFlat.h>

#include "sfmkit/feature/utils.h"
#include "sfmkit/geometry/gps.h"
#include "sfmkit/scene/database.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"
#include "sfmkit/util/timer.h"

namespace sfmkit {
namespace {

// File and line come from the caller, so the error points at the constructor that received the
// null cache and not at this helper.
void RequireCache(const std::shared_ptr<FeatureMatcherCache>& cache, const char* file, int line) {
  if (cache == nullptr) internal::ThrowNotNull(file, line, "'cache' Must be non NULL");
}

// Total order for the medians: NaN after every number, so that a prior with a
// NaN coordinate cannot break the sort.
bool LessNanLast(double a, double b) {
  // With NaN on the left the answer is false even against another NaN, so NaNs count as equal to
  // each other. std::sort needs such a consistent order; a plain a < b would not give one.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// The element at position n / 2 of the ascending values (the upper middle for
// an even count); 0 for no values.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  // The parameter is a copy, so the caller's values keep their order.
  std::sort(values.begin(), values.end(), LessNanLast);
  return values[values.size() / 2];
}

// Logs " in %.3fs" for a timed step.
void LogElapsed(const Timer& timer) { LOG(INFO) << FormatString(" in %.3fs", timer.ElapsedSeconds()); }

}  // namespace

void PrintPairingProgress(const std::string& matching_type, const std::string& stage,
                          const int32_t stage_idx, const int32_t num_stages,
                          const uint64_t current, const uint64_t total) {
  // Emits one JSON object behind a fixed prefix. The strings are inserted without escaping, so
  // callers pass plain names, and the casts give the %zu conversions the type they require.
  LOG(INFO) << FormatString(
      "QUENDAR: {\"matching_type\": \"%s\", \"stage\": \"%s\", \"stage_idx\": %d, "
      "\"num_stages\": %d, \"current\": %zu, \"total\": %zu}",
      matching_type.c_str(), stage.c_str(), stage_idx, num_stages, static_cast<size_t>(current),
      static_cast<size_t>(total));
}

// ------------------------------------------------------------ exhaustive

ExhaustivePairGenerator::ExhaustivePairGenerator(const ExhaustiveMatchingOptions& options,
                                                 std::shared_ptr<FeatureMatcherCache> cache)
    : options_(options) {
  RequireCache(cache, __FILE__, __LINE__);
  image_ids_ = cache->GetImageIds();
  // The check comes before the block count, which divides by the block size.
  THROW_CHECK(options.Check());
  block_size_ = static_cast<uint64_t>(options_.block_size);
  // Rounds up so that a partial last block counts: 5 images in blocks of 2 make 3 blocks and 9
  // block pairs. With no images the count is 0 and HasFinished is true at once.
  num_blocks_ = static_cast<uint64_t>(
      std::ceil(static_cast<double>(image_ids_.size()) / static_cast<double>(block_size_)));
  start_idx1_ = 0;
  start_idx2_ = 0;
  LOG(INFO) << "Generating exhaustive image pairs...";
  // A block never holds more images than there are, whatever the option says.
  const uint64_t reserved_block = std::min<uint64_t>(block_size_, image_ids_.size());
  image_pairs_.reserve(reserved_block * (reserved_block - (reserved_block > 0 ? 1 : 0)) / 2);
}

void ExhaustivePairGenerator::Reset() {
  start_idx1_ = 0;
  start_idx2_ = 0;
}

// Testing the first index is enough, because Next moves it forward only after the second index has
// run through all blocks.
bool ExhaustivePairGenerator::HasFinished() const { return start_idx1_ >= image_ids_.size(); }

ImagePairBlock ExhaustivePairGenerator::Next() {
  image_pairs_.clear();
  if (HasFinished()) return image_pairs_;

  // The block pairs are numbered row by row from 1. With 3 blocks of size 2, start indexes 2 and 4
  // give 3 * 1 + 2 + 1 = 6 of 9.
  PrintPairingProgress("exhaustive", "match", 1, 1,
                       num_blocks_ * (start_idx1_ / block_size_) + start_idx2_ / block_size_ + 1,
                       num_blocks_ * num_blocks_);

  const uint64_t num_images = image_ids_.size();
  // The ends are inclusive and cut at the list's end. Subtracting 1 cannot wrap, since HasFinished
  // has already ruled out an empty list.
  const uint64_t end_idx1 = std::min(start_idx1_ + block_size_, num_images) - 1;
  const uint64_t end_idx2 = std::min(start_idx2_ + block_size_, num_images) - 1;
  // Within a pair of blocks, the offsets inside the blocks decide which of
  // the two mirrored blocks produces a pair, so every pair comes once.
  for (uint64_t idx1 = start_idx1_; idx1 <= end_idx1; ++idx1) {
    for (uint64_t idx2 = start_idx2_; idx2 <= end_idx2; ++idx2) {
      // Example with images 0 to 3 in blocks of 2: the diagonal blocks give (0,1) and (2,3), block
      // pair (0,1) gives (0,3), and block pair (1,0) gives (2,0), (2,1) and (3,1). That is all 6
      // pairs, once each. Equal offsets are accepted only when idx1 is larger, which keeps (2,0)
      // and drops (0,2), and also excludes an image paired with itself.
      const uint64_t block_offset1 = idx1 % block_size_;
      const uint64_t block_offset2 = idx2 % block_size_;
      if ((idx1 > idx2 && block_offset1 <= block_offset2) ||
          (idx1 < idx2 && block_offset1 < block_offset2)) {
        image_pairs_.emplace_back(image_ids_[idx1], image_ids_[idx2]);
      }
    }
  }

  // Steps along the second index first, then wraps it to 0 and moves the first index on by one
  // block.
  start_idx2_ += block_size_;
  if (start_idx2_ >= num_images) {
    start_idx2_ = 0;
    start_idx1_ += block_size_;
  }
  return image_pairs_;
}

// -------------------------------------------------------------- imported

ImportedPairGenerator::ImportedPairGenerator(const ImagePairsMatchingOptions& options,
                                             std::shared_ptr<FeatureMatcherCache> cache)
    : options_(options) {
  THROW_CHECK(options.Check());
  LOG(INFO) << "Importing image pairs...";
  RequireCache(cache, __FILE__, __LINE__);
  const std::vector<image_t> image_ids = cache->GetImageIds();
  std::unordered_map<std::string, image_t> image_name_to_image_id;
  image_name_to_image_id.reserve(image_ids.size());
  for (const image_t image_id : image_ids) {
    // emplace keeps an existing entry and the ids come in ascending order, so among images of
    // equal name the lowest id would be the one found.
    image_name_to_image_id.emplace(cache->GetImage(image_id).Name(), image_id);
  }
  // Unknown names, self pairs and repeats are dropped while reading, so Next only has to slice
  // this list.
  image_pairs_ = ReadImagePairsText(options_.match_list_path, image_name_to_image_id);
  block_image_pairs_.reserve(std::min(static_cast<size_t>(options_.block_size), image_pairs_.size()));
}

void ImportedPairGenerator::Reset() { pair_idx_ = 0; }

bool ImportedPairGenerator::HasFinished() const { return pair_idx_ >= image_pairs_.size(); }

ImagePairBlock ImportedPairGenerator::Next() {
  block_image_pairs_.clear();
  if (HasFinished()) return block_image_pairs_;

  const uint64_t block_size = static_cast<uint64_t>(options_.block_size);
  const uint64_t num_pairs = image_pairs_.size();
  // Both numbers count from 1, and the total is rounded up: 5 pairs in blocks of 2 give (5 + 2 -
  // 1) / 2 = 3 blocks.
  LOG(INFO) << FormatString("Matching block [%zu/%zu]",
                            static_cast<size_t>(pair_idx_ / block_size + 1),
                            static_cast<size_t>((num_pairs + block_size - 1) / block_size));

  const uint64_t end_idx = std::min(pair_idx_ + block_size, num_pairs);
  for (uint64_t i = pair_idx_; i < end_idx; ++i) block_image_pairs_.push_back(image_pairs_[i]);
  // May step past the end after a partial last block, for instance to 6 with 5 pairs. HasFinished
  // therefore compares with >=.
  pair_idx_ += block_size;
  return block_image_pairs_;
}

// Only a file that cannot be opened throws; a line that cannot be used is logged and skipped. The
// pairs keep the file's order, and each keeps the name order of the line that introduced it.
std::vector<ImagePair> ReadImagePairsText(
    const std::string& path,
    const std::unordered_map<std::string, image_t>& image_name_to_image_id) {
  std::ifstream file(path);
  THROW_CHECK_FILE_OPEN(file, path);

  std::vector<ImagePair> image_pairs;
  std::unordered_set<image_pair_t> image_pair_ids;
  // Writes the id only on success and logs the missing name otherwise, so the caller has nothing
  // to report.
  const auto find_image = [&](const std::string& name, image_t* image_id) {
    const auto it = image_name_to_image_id.find(name);
    if (it == image_name_to_image_id.end()) {
      LOG(ERROR) << "Image " << name << " does not exist.";
      return false;
    }
    *image_id = it->second;
    return true;
  };

  std::string line;
  size_t line_number = 0;
  while (std::getline(file, line)) {
    // Counted before blank and comment lines are skipped, so the number in the warning is the
    // line's position in the file.
    ++line_number;
    StringTrim(&line);
    if (line.empty() || line[0] == '#') continue;

    // Single spaces separate the names; text after a second space is ignored.
    const size_t space1 = line.find(' ');
    // Without a space this takes the whole line, and name2 stays empty and is looked up like any
    // other name.
    std::string name1 = line.substr(0, space1);
    std::string name2;
    if (space1 != std::string::npos) {
      // For "a.jpg b.jpg x" the spaces are at 5 and 11, so name2 starts at 6 and has 11 - 5 - 1 =
      // 5 characters. Two spaces in a row would make it empty.
      const size_t space2 = line.find(' ', space1 + 1);
      name2 = line.substr(space1 + 1,
                          space2 == std::string::npos ? std::string::npos : space2 - space1 - 1);
    }
    StringTrim(&name1);
    StringTrim(&name2);

    image_t image_id1 = kInvalidImageId;
    image_t image_id2 = kInvalidImageId;
    // The second name is not looked up when the first is missing, so at most one error is logged
    // per line.
    if (!find_image(name1, &image_id1) || !find_image(name2, &image_id2)) continue;
    if (image_id1 == image_id2) {
      LOG(WARNING) << "SKIP: Line " << line_number << " (\"" << line
                   << "\") pairs an image with itself.";
      continue;
    }

    // insert reports whether the pair id is new, so a pair listed again is passed over silently.
    if (image_pair_ids.insert(ImagePairToPairId(image_id1, image_id2)).second) {
      image_pairs.emplace_back(image_id1, image_id2);
    }
  }
  return image_pairs;
}

// ---------------------------------------------------------- vocabulary tree

void PrintVocabTreeProgress(const VocabTreePairGenerator::ProgressStage stage,
                            const uint64_t current, const uint64_t total) {
  // Used when the generator runs on its own, where indexing and matching are the only two stages.
  if (stage == VocabTreePairGenerator::ProgressStage::INDEX) {
    PrintPairingProgress("vocab_tree", "index", 1, 2, current, total);
  } else {
    PrintPairingProgress("vocab_tree", "match", 2, 2, current, total);
  }
}

void PrintLoopDetectionProgress(const VocabTreePairGenerator::ProgressStage stage,
                                const uint64_t current, const uint64_t total) {
  // Within the sequential strategy indexing is stage 1 and loop matching stage 3; stage 2 is
  // printed by SequentialPairGenerator::Next.
  if (stage == VocabTreePairGenerator::ProgressStage::INDEX) {
    PrintPairingProgress("sequential", "loop_index", 1, 3, current, total);
  } else {
    PrintPairingProgress("sequential", "loop_match", 3, 3, current, total);
  }
}

namespace {

// Queue capacity of the retrieval jobs: the thread count when positive, else
// unbounded (a count of 0 would give a queue nothing can be pushed into).
size_t RetrievalQueueCapacity(const int num_threads) {
  return num_threads > 0 ? static_cast<size_t>(num_threads) : std::numeric_limits<size_t>::max();
}

// The image ids named in a query-list file, in file order (repeats kept);
// names the database lacks are logged and skipped.
std::vector<image_t> ReadQueryImageList(const std::string& path, FeatureMatcherCache* cache) {
  std::unordered_map<std::string, image_t> image_name_to_image_id;
  for (const image_t image_id : cache->GetImageIds()) {
    image_name_to_image_id.emplace(cache->GetImage(image_id).Name(), image_id);
  }
  std::ifstream file(path);
  THROW_CHECK_FILE_OPEN(file, path);
  std::vector<image_t> image_ids;
  std::string line;
  while (std::getline(file, line)) {
    // Trims by hand, including the carriage return that getline leaves on lines ending in CR LF.
    // Inner spaces stay, so a whole line is one image name.
    const size_t begin = line.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) continue;
    const size_t end = line.find_last_not_of(" \t\r\n");
    line = line.substr(begin, end - begin + 1);
    if (line[0] == '#') continue;
    const auto it = image_name_to_image_id.find(line);
    if (it == image_name_to_image_id.end()) {
      LOG(ERROR) << "Image " << line << " does not exist.";
      continue;
    }
    image_ids.push_back(it->second);
  }
  return image_ids;
}

}  // namespace

// Loads the tree and indexes all images before returning, so construction is the long step and an
// error reading any image's features leaves through it. An empty progress callback is replaced by
// the stand-alone one. The capacity of the result queue follows the configured thread count.
VocabTreePairGenerator::VocabTreePairGenerator(const VocabTreeMatchingOptions& options,
                                               std::shared_ptr<FeatureMatcherCache> cache,
                                               const std::vector<image_t>& query_image_ids,
                                               ProgressCallback progress)
    : options_(options),
      cache_(std::move(cache)),
      progress_(progress ? std::move(progress) : ProgressCallback(&PrintVocabTreeProgress)),
      thread_pool_(options.num_threads),
      queue_(RetrievalQueueCapacity(options.num_threads)) {
  RequireCache(cache_, __FILE__, __LINE__);
  THROW_CHECK(options.Check());
  LOG(INFO) << "Generating image pairs with vocabulary tree...";

  visual_index_ = VisualIndex::Read(options_.vocab_tree_path);
  const std::vector<image_t> all_image_ids = cache_->GetImageIds();
  // Explicit ids take precedence over the list file, and the file over all images. An empty vector
  // counts as not given. The choice affects only which images are queried; the index covers all of
  // them either way.
  if (!query_image_ids.empty()) {
    query_image_ids_ = query_image_ids;
  } else if (!options_.match_list_path.empty()) {
    query_image_ids_ = ReadQueryImageList(options_.match_list_path, cache_.get());
  } else {
    query_image_ids_ = all_image_ids;
  }
  IndexImages(all_image_ids);

  query_options_.max_num_images = options_.num_images;
  query_options_.num_neighbors = options_.num_nearest_neighbors;
  query_options_.num_images_after_verification = options_.num_images_after_verification;
  query_options_.num_checks = options_.num_checks;
  // The thread pool already runs several queries side by side, so each single query stays on one
  // thread.
  query_options_.num_threads = 1;
}

VocabTreePairGenerator::~VocabTreePairGenerator() {
  // The queue stops before the pool: workers push their results into it, and on a bounded queue
  // one may be waiting for room that no further Next call will make.
  queue_.Stop();
  thread_pool_.Stop();
}

// Works on copies, because the cached objects are shared and constant while the limit below
// removes entries. Keypoints and descriptors are cut together so that row i still belongs to
// keypoint i. The bytes become floats last, after the cut, so dropped rows are not converted.
void VocabTreePairGenerator::ReadFeatures(const image_t image_id, FeatureKeypoints* keypoints,
                                          VisualIndexDescriptors* descriptors) {
  *keypoints = *cache_->GetKeypoints(image_id);
  FeatureDescriptors bytes = *cache_->GetDescriptors(image_id);
  // A limit of 0 or less means no limit. With a limit of 1000, an image of 800 descriptors is left
  // as it is and one of 5000 is reduced.
  if (options_.max_num_features > 0 &&
      static_cast<Eigen::Index>(options_.max_num_features) < bytes.rows()) {
    KeepLargestScaleFeatures(keypoints, &bytes, static_cast<size_t>(options_.max_num_features));
  }
  *descriptors = bytes.cast<float>();
}

void VocabTreePairGenerator::IndexImages(const std::vector<image_t>& image_ids) {
  VisualIndex::IndexOptions index_options;
  index_options.num_neighbors = 1;
  index_options.num_checks = options_.num_checks;
  index_options.num_threads = options_.num_threads;
  for (size_t i = 0; i < image_ids.size(); ++i) {
    progress_(ProgressStage::INDEX, i + 1, image_ids.size());
    FeatureKeypoints keypoints;
    VisualIndexDescriptors descriptors;
    ReadFeatures(image_ids[i], &keypoints, &descriptors);
    // The id is stored as an int and cast back to image_t in Next.
    visual_index_->Add(index_options, static_cast<int>(image_ids[i]), keypoints, descriptors);
  }
  // Called once after the last Add and before the first query; nothing is added to the index
  // later.
  visual_index_->Prepare();
}

// Runs on a pool thread. It pushes one result for each query, whether it succeeded or failed, and
// Next relies on that because it pops once per call.
void VocabTreePairGenerator::Query(const image_t image_id) {
  Retrieval retrieval;
  retrieval.image_id = image_id;
  try {
    FeatureKeypoints keypoints;
    VisualIndexDescriptors descriptors;
    ReadFeatures(image_id, &keypoints, &descriptors);
    visual_index_->QueryWithVerification(query_options_, keypoints, descriptors,
                                         &retrieval.image_scores);
  } catch (const std::exception& error) {
    // Passed on as a failed job, so that Next never waits for a job that
    // will not come.
    retrieval.image_scores.clear();
    retrieval.failed = true;
    retrieval.error = error.what();
  }
  THROW_CHECK(queue_.Push(std::move(retrieval)));
}

void VocabTreePairGenerator::SubmitQuery() {
  // The id is read here on the calling thread and handed over by value, so the workers do not
  // touch query_idx_.
  thread_pool_.AddTask(&VocabTreePairGenerator::Query, this, query_image_ids_[query_idx_]);
  ++query_idx_;
}

void VocabTreePairGenerator::Reset() {
  query_idx_ = 0;
  result_idx_ = 0;
}

bool VocabTreePairGenerator::HasFinished() const {
  // Counts results taken, not queries submitted, since submission runs ahead of the results.
  return result_idx_ >= query_image_ids_.size();
}

ImagePairBlock VocabTreePairGenerator::Next() {
  image_pairs_.clear();
  if (HasFinished()) return image_pairs_;

  const uint64_t num_queries = query_image_ids_.size();
  // The first call fills a window of queries, and each call then adds one and takes one. With 3
  // threads and 10 queries, the first call submits 6 and then a seventh, and pops one, so 6 stay
  // in flight. From the fourth call on all 10 are submitted and the remaining calls only pop.
  if (query_idx_ == 0) {
    const uint64_t num_initial =
        std::min<uint64_t>(2 * static_cast<uint64_t>(thread_pool_.NumThreads()), num_queries);
    while (query_idx_ < num_initial) SubmitQuery();
  }
  progress_(ProgressStage::MATCH, result_idx_ + 1, num_queries);
  if (query_idx_ < num_queries) SubmitQuery();

  auto retrieval = queue_.Pop();
  THROW_CHECK(retrieval.IsValid());
  // Results come in the order in which queries finish, so the image id is taken from the result
  // and not looked up by result_idx_.
  const Retrieval& data = retrieval.Data();
  // A failed query is logged and gives an empty block, yet it counts as a result so that the run
  // still reaches its end.
  if (data.failed) {
    LOG(ERROR) << "Image retrieval failed for image " << data.image_id << ": " << data.error;
  }
  for (const ImageScore& image_score : data.image_scores) {
    image_pairs_.emplace_back(data.image_id, static_cast<image_t>(image_score.image_id));
  }
  ++result_idx_;
  return image_pairs_;
}

// ------------------------------------------------------------ sequential

SequentialPairGenerator::SequentialPairGenerator(const SequentialMatchingOptions& options,
                                                 std::shared_ptr<FeatureMatcherCache> cache)
    : options_(options), cache_(std::move(cache)) {
  RequireCache(cache_, __FILE__, __LINE__);
  THROW_CHECK(options.Check());
  LOG(INFO) << "Generating sequential image pairs...";

  // Name order compares bytes as unsigned characters (a prefix first).
  std::vector<const Image*> images;
  // Keeping pointers is possible because the cache's image table does not change once loaded.
  for (const image_t image_id : cache_->GetImageIds()) images.push_back(&cache_->GetImage(image_id));
  // The ids arrive in ascending order and the sort is stable, so images with equal names stay
  // ordered by id.
  std::stable_sort(images.begin(), images.end(),
                   [](const Image* a, const Image* b) { return a->Name() < b->Name(); });
  image_ids_.reserve(images.size());
  for (const Image* image : images) image_ids_.push_back(image->ImageId());

  image_pairs_.reserve(std::min(static_cast<size_t>(options_.overlap), image_ids_.size()));

  if (options_.loop_detection) {
    std::vector<image_t> query_image_ids;
    // Picks images by their place in name order: with a period of 10 and 25 images, those at 0, 10
    // and 20 are queried.
    for (size_t i = 0; i < image_ids_.size();
         i += static_cast<size_t>(options_.loop_detection_period)) {
      query_image_ids.push_back(image_ids_[i]);
    }
    VocabTreeMatchingOptions vocab_tree_options;
    vocab_tree_options.num_images = options_.loop_detection_num_images;
    vocab_tree_options.num_nearest_neighbors = options_.loop_detection_num_nearest_neighbors;
    vocab_tree_options.num_checks = options_.loop_detection_num_checks;
    vocab_tree_options.num_images_after_verification =
        options_.loop_detection_num_images_after_verification;
    vocab_tree_options.max_num_features = options_.loop_detection_max_num_features;
    vocab_tree_options.vocab_tree_path = options_.vocab_tree_path;
    // The queries are passed to the constructor below, so no list file is to be read.
    vocab_tree_options.match_list_path = "";
    vocab_tree_options.num_threads = options_.num_threads;
    // Its constructor indexes the images right here, so the loop_index stage is complete before
    // the first sequential block is requested.
    loop_detection_generator_ = std::make_unique<VocabTreePairGenerator>(
        vocab_tree_options, cache_, query_image_ids, &PrintLoopDetectionProgress);
  }

  if (options_.expand_rig_images) {
    for (const frame_t frame_id : cache_->GetFrameIds()) {
      const Frame& frame = cache_->GetFrame(frame_id);
      for (const data_t& data_id : frame.DataIds()) {
        // A frame may also hold data of other sensors, whose ids are not image ids.
        if (data_id.sensor_id.type != SensorType::CAMERA) continue;
        const image_t image_id = static_cast<image_t>(data_id.id);
        // Both maps are filled together, so an image found in image_to_frame_id_ has a list in
        // frame_to_image_ids_.
        frame_to_image_ids_[frame_id].push_back(image_id);
        image_to_frame_id_[image_id] = frame_id;
      }
    }
  }
}

void SequentialPairGenerator::Reset() {
  image_idx_ = 0;
  if (loop_detection_generator_) loop_detection_generator_->Reset();
}

bool SequentialPairGenerator::HasFinished() const {
  // The sequential part and, if there is one, the loop detection part must both be used up.
  return image_idx_ >= image_ids_.size() &&
         (!loop_detection_generator_ || loop_detection_generator_->HasFinished());
}

// Pairs image_id1 with the other images in the frame of image_id2. Both ids are left out, since
// the first would make a self pair and the second is added by the caller. An image that belongs to
// no frame adds nothing.
void SequentialPairGenerator::AddFramePairs(const image_t image_id1, const image_t image_id2) {
  const auto frame_it = image_to_frame_id_.find(image_id2);
  if (frame_it == image_to_frame_id_.end()) return;
  for (const image_t image_id : frame_to_image_ids_.at(frame_it->second)) {
    if (image_id != image_id1 && image_id != image_id2) {
      image_pairs_.emplace_back(image_id1, image_id);
    }
  }
}

ImagePairBlock SequentialPairGenerator::Next() {
  image_pairs_.clear();
  const uint64_t num_images = image_ids_.size();
  // After the last sequential image each call is passed on to loop detection. The switch depends
  // on image_idx_ alone, so no loop pair comes before the sequential part is done.
  if (image_idx_ >= num_images) {
    if (loop_detection_generator_) return loop_detection_generator_->Next();
    return image_pairs_;
  }

  if (loop_detection_generator_) {
    PrintPairingProgress("sequential", "match", 2, 3, image_idx_ + 1, num_images);
  } else {
    PrintPairingProgress("sequential", "match", 1, 1, image_idx_ + 1, num_images);
  }

  const image_t image_id1 = image_ids_[image_idx_];
  // With the same id given twice, this pairs the image with the others of its own frame.
  if (options_.expand_rig_images) AddFramePairs(image_id1, image_id1);

  for (int i = 0; i < options_.overlap; ++i) {
    uint64_t partner_idx;
    if (options_.quadratic_overlap) {
      // Offsets beyond 2^62 lie past any image list.
      if (i > 62) break;
      // Offsets double: image 10 of 20 with an overlap of 5 gets partners 11, 12, 14 and 18, and
      // stops at 26. The linear case below would give 11 to 15.
      partner_idx = image_idx_ + (uint64_t{1} << i);
    } else {
      partner_idx = image_idx_ + static_cast<uint64_t>(i) + 1;
    }
    // Offsets grow with i, so once one is past the end the later ones are too. Partners lie ahead
    // in name order, which is why a neighbouring pair is not produced a second time from the other
    // image.
    if (partner_idx >= num_images) break;
    const image_t image_id2 = image_ids_[partner_idx];
    image_pairs_.emplace_back(image_id1, image_id2);
    if (options_.expand_rig_images) AddFramePairs(image_id1, image_id2);
  }

  ++image_idx_;
  return image_pairs_;
}

// --------------------------------------------------------------- spatial

std::vector<SpatialCandidate> CollectSpatialCandidates(const SpatialPositions& positions,
                                                       const int64_t query_idx,
                                                       const int64_t* labels,
                                                       const int64_t num_labels,
                                                       const double max_distance) {
  // Turns one row of search results into candidates sorted by distance and tagged with a direction
  // sector. A sector of -1 marks a candidate straight above or below the query, or at the same
  // place.
  std::vector<SpatialCandidate> candidates;
  candidates.reserve(static_cast<size_t>(num_labels));
  const Eigen::Vector3d query = positions.row(query_idx).transpose();
  for (int64_t i = 0; i < num_labels; ++i) {
    const int64_t label = labels[i];
    // The search fills unused places with -1, and the query image normally finds itself; neither
    // is a candidate.
    if (label < 0 || label == query_idx || label >= positions.rows()) continue;
    // Measured again in double from the full-precision positions, over all three axes. The sectors
    // below use only the first two.
    const double distance = (positions.row(label).transpose() - query).norm();
    // A NaN distance fails the comparison and is dropped.
    if (distance <= max_distance) {
      candidates.push_back({static_cast<int32_t>(label), distance, -1});
    }
  }
  // The index breaks ties, so the order does not depend on how the search listed equal distances.
  // ComputeSpatialSpacing and SelectSpatialPartners rely on the ascending order.
  std::sort(candidates.begin(), candidates.end(),
            [](const SpatialCandidate& a, const SpatialCandidate& b) {
              if (a.distance != b.distance) return a.distance < b.distance;
              return a.idx < b.idx;
            });

  // The nearest candidate off the image's vertical sets the reference
  // direction of the four 90-degree sectors.
  const auto horizontal_offset = [&](const SpatialCandidate& c) {
    return Eigen::Vector2d(positions(c.idx, 0) - query.x(), positions(c.idx, 1) - query.y());
  };
  Eigen::Vector2d reference = Eigen::Vector2d::Zero();
  bool has_reference = false;
  for (const SpatialCandidate& c : candidates) {
    const Eigen::Vector2d offset = horizontal_offset(c);
    if (offset.x() != 0 || offset.y() != 0) {
      // Reduced to unit length. The sector tests compare dot with cross, which scale alike, so
      // only the direction matters.
      reference = offset / offset.norm();
      has_reference = true;
      break;
    }
  }
  // With no horizontal offset at all there is no direction to measure from, and the sectors stay
  // -1.
  if (!has_reference) return candidates;

  for (SpatialCandidate& c : candidates) {
    const Eigen::Vector2d offset = horizontal_offset(c);
    if (offset.x() == 0 && offset.y() == 0) continue;
    // dot is the part of the offset along the reference, and cross the part to its left. With
    // reference (1, 0), offset (3, 1) gives 3 and 1 and falls in sector 0, (-3, 1) in sector 2,
    // (0, 5) in sector 1 and (0, -5) in sector 3. An exact diagonal fails both strict tests: (2,
    // 2) goes to sector 1 and (2, -2) to sector 3.
    const double dot = offset.x() * reference.x() + offset.y() * reference.y();
    const double cross = offset.y() * reference.x() - offset.x() * reference.y();
    if (dot > std::abs(cross)) {
      c.sector = 0;
    } else if (-dot > std::abs(cross)) {
      c.sector = 2;
    } else {
      c.sector = cross >= 0 ? 1 : 3;
    }
  }
  return candidates;
}

// Takes the nearest distance in each sector and returns the largest of them. For images 2 m apart
// along a line and 20 m apart between lines, the result is 20, so a reach derived from it extends
// to the next line. Candidates must come sorted, because the first one seen in a sector is taken
// as its nearest.
double ComputeSpatialSpacing(const std::vector<SpatialCandidate>& candidates) {
  double sector_nearest[4] = {0, 0, 0, 0};
  bool sector_seen[4] = {false, false, false, false};
  for (const SpatialCandidate& c : candidates) {
    if (c.sector < 0 || c.sector > 3 || sector_seen[c.sector]) continue;
    sector_seen[c.sector] = true;
    sector_nearest[c.sector] = c.distance;
  }
  const double spacing = *std::max_element(std::begin(sector_nearest), std::end(sector_nearest));
  if (spacing > 0) return spacing;
  // Reached when no candidate has a sector, as for images stacked vertically. The nearest one at a
  // different place then decides, and 0 is left if there is none.
  for (const SpatialCandidate& c : candidates) {
    if (c.distance > 0) return c.distance;
  }
  return 0;
}

// Selects in two passes under one limit: first the nearest few of each sector regardless of
// distance, then the nearest remaining ones within reach. With a limit of 5, one per sector and
// four filled sectors, the first pass takes 4 and the second at most 1.
std::vector<int32_t> SelectSpatialPartners(const std::vector<SpatialCandidate>& candidates,
                                           const double query_reach,
                                           const std::vector<double>& reaches,
                                           const int max_num_neighbors,
                                           const int min_num_neighbors_per_sector) {
  // Negative options count as 0, since a direct cast would turn them into huge sizes.
  const size_t max_selected = static_cast<size_t>(std::max(max_num_neighbors, 0));
  const size_t per_sector = static_cast<size_t>(std::max(min_num_neighbors_per_sector, 0));

  // Positions in `candidates` of the first candidates of each sector.
  std::vector<size_t> sector_candidates[4];
  // The candidates are sorted, so the first ones met in a sector are its nearest. Those with
  // sector -1 can be chosen only by the fill pass.
  for (size_t i = 0; i < candidates.size(); ++i) {
    const int32_t sector = candidates[i].sector;
    if (sector >= 0 && sector < 4 && sector_candidates[sector].size() < per_sector) {
      sector_candidates[sector].push_back(i);
    }
  }

  std::vector<bool> selected(candidates.size(), false);
  size_t num_selected = 0;
  // Round robin over the sectors, ignoring reach.
  for (size_t rank = 0; rank < per_sector; ++rank) {
    for (int sector = 0; sector < 4; ++sector) {
      if (rank < sector_candidates[sector].size() && num_selected < max_selected) {
        selected[sector_candidates[sector][rank]] = true;
        ++num_selected;
      }
    }
  }
  // Fill with the nearest candidates within both images' reach.
  for (size_t i = 0; i < candidates.size() && num_selected < max_selected; ++i) {
    const SpatialCandidate& c = candidates[i];
    // The list is ascending, so no later candidate can be within reach either.
    if (c.distance > query_reach) break;
    // The partner's reach must cover the distance too, so an image in a sparse area does not pull
    // in images from a dense one. reaches is indexed by position row, which is what idx holds, and
    // not by i.
    if (!selected[i] && c.distance <= reaches[static_cast<size_t>(c.idx)]) {
      selected[i] = true;
      ++num_selected;
    }
  }

  std::vector<int32_t> partners;
  partners.reserve(num_selected);
  // Walks the candidates again so that the partners come out nearest first, whichever pass chose
  // them.
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (selected[i]) partners.push_back(candidates[i].idx);
  }
  return partners;
}

SpatialPairGenerator::SpatialPairGenerator(const SpatialMatchingOptions& options,
                                           std::shared_ptr<FeatureMatcherCache> cache)
    : options_(options) {
  RequireCache(cache, __FILE__, __LINE__);
  image_ids_ = cache->GetImageIds();
  LOG(INFO) << "Generating spatial image pairs...";
  THROW_CHECK(options.Check());

  Timer timer;
  timer.Start();
  LOG(INFO) << "Indexing images...";
  const SpatialPositions positions = ReadPositions(cache.get());
  const int64_t num_located = positions.rows();
  LogElapsed(timer);

  // partners_ stays empty on this path, so HasFinished is true from the start.
  if (num_located == 0) {
    LOG(INFO) << "=> No images with location data.";
    return;
  }

  timer.Start();
  LOG(INFO) << "Building search index...";
  // The search index takes 32-bit floats, one point after another, hence the row-major copy.
  // ReadPositions has already centred the values, which limits the rounding of this cast.
  const Eigen::Matrix<float, Eigen::Dynamic, 3, Eigen::RowMajor> positions_float =
      positions.cast<float>();
  faiss::IndexFlatL2 search_index(3);
  search_index.add(num_located, positions_float.data());
  LogElapsed(timer);

  timer.Start();
  LOG(INFO) << "Searching for nearest neighbors...";
  // One more than the option asks for, because each image finds itself. It is capped by the number
  // of points: with 10 located images and 50 candidates requested, each row has 10 labels.
  const int64_t num_neighbors =
      std::min<int64_t>(num_located, static_cast<int64_t>(options_.num_candidates) + 1);
  const int num_threads =
      options_.num_threads > 0
          ? options_.num_threads
          : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  // The setting is not restored, so it also applies to OpenMP regions this thread starts later.
  omp_set_num_threads(num_threads);
  // A flat table with one row per image: the neighbours of image i start at i * num_neighbors.
  std::vector<faiss::Index::idx_t> labels(static_cast<size_t>(num_located * num_neighbors), -1);
  {
    // The squared distances are not used: selection recomputes distances in
    // double precision.
    std::vector<float> squared_distances(labels.size());
    search_index.search(num_located, positions_float.data(), num_neighbors,
                        squared_distances.data(), labels.data());
  }
  LogElapsed(timer);

  timer.Start();
  LOG(INFO) << "Selecting spatial partners...";
  std::vector<double> spacings(static_cast<size_t>(num_located));
  std::vector<double> reaches(static_cast<size_t>(num_located));
  // This pass has to finish before any selection, because selecting partners for one image reads
  // the reaches of the others.
  for (int64_t i = 0; i < num_located; ++i) {
    const std::vector<SpatialCandidate> candidates = CollectSpatialCandidates(
        positions, i, labels.data() + i * num_neighbors, num_neighbors, options_.max_distance);
    spacings[i] = ComputeSpatialSpacing(candidates);
    reaches[i] = options_.reach_factor * spacings[i];
  }
  partners_.resize(static_cast<size_t>(num_located));
  size_t num_partners = 0;
  size_t num_without_partners = 0;
  for (int64_t i = 0; i < num_located; ++i) {
    // Computed again and not kept from the first pass, which saves holding the candidate lists of
    // all images at once.
    const std::vector<SpatialCandidate> candidates = CollectSpatialCandidates(
        positions, i, labels.data() + i * num_neighbors, num_neighbors, options_.max_distance);
    partners_[i] = SelectSpatialPartners(candidates, reaches[i], reaches,
                                         options_.max_num_neighbors,
                                         options_.min_num_neighbors_per_sector);
    num_partners += partners_[i].size();
    if (partners_[i].empty()) ++num_without_partners;
  }
  image_pairs_.reserve(
      std::min(static_cast<size_t>(options_.max_num_neighbors), static_cast<size_t>(num_located)));
  LogElapsed(timer);

  LOG(INFO) << FormatString(
      "Spatial pairing: %zu images, median local spacing %.1fm, %.1f partners selected per "
      "image, %zu without partners",
      static_cast<size_t>(num_located), Median(spacings),
      static_cast<double>(num_partners) / static_cast<double>(num_located),
      num_without_partners);
}

// Returns one row per image with a usable prior and records in location_idxs_ which image each row
// belongs to. Geographic priors are converted to local metric coordinates and cartesian ones are
// taken as they are. Each column is then shifted by its median.
SpatialPositions SpatialPairGenerator::ReadPositions(FeatureMatcherCache* cache) {
  std::vector<Eigen::Vector3d> rows;
  std::vector<Eigen::Vector3d> gps_positions;
  std::vector<size_t> gps_rows;
  location_idxs_.clear();

  for (size_t i = 0; i < image_ids_.size(); ++i) {
    const image_t image_id = image_ids_[i];
    const PosePrior* prior = cache->FindPosePrior(image_id);
    if (prior == nullptr) continue;
    const Eigen::Vector3d& position = prior->position;
    // Exact zeros mark an unset position (NaN is not zero).
    if (position.x() == 0 && position.y() == 0 && position.z() == 0) continue;
    // Without the height only the first two coordinates count, so zeros there are enough to treat
    // the position as unset.
    if (options_.ignore_z && position.x() == 0 && position.y() == 0) continue;

    // Each branch below appends exactly one row, which keeps location_idxs_ and rows in step. If
    // only images 1 and 4 have positions, the list is {1, 4} and row 1 means image 4.
    location_idxs_.push_back(i);
    switch (prior->coordinate_system) {
      case PosePrior::WGS84:
        gps_positions.emplace_back(position.x(), position.y(),
                                   options_.ignore_z ? 0.0 : position.z());
        // The conversion needs the median of all geographic positions, so a zero row holds the
        // place and its index is remembered.
        gps_rows.push_back(rows.size());
        rows.emplace_back(Eigen::Vector3d::Zero());
        break;
      case PosePrior::CARTESIAN:
        rows.push_back(position);
        break;
      default:
        LOG(WARNING) << "Unknown coordinate system for image " << image_id
                     << ", assuming cartesian.";
        rows.push_back(position);
        break;
    }
  }

  if (!gps_positions.empty()) {
    std::vector<double> latitudes, longitudes, altitudes;
    for (const Eigen::Vector3d& lla : gps_positions) {
      latitudes.push_back(lla.x());
      longitudes.push_back(lla.y());
      altitudes.push_back(lla.z());
    }
    // The median is taken for each axis separately, so a few far-off positions hardly move the
    // origin.
    const Eigen::Vector3d origin(Median(latitudes), Median(longitudes), Median(altitudes));
    std::vector<Eigen::Vector3d> lla_points;
    lla_points.reserve(gps_positions.size() + 1);
    lla_points.push_back(origin);
    lla_points.insert(lla_points.end(), gps_positions.begin(), gps_positions.end());
    const GPSTransform gps_transform(GPSTransform::GRS80);
    const std::vector<Eigen::Vector3d> enu = gps_transform.ECEFToENU(
        gps_transform.EllipsoidToECEF(lla_points), origin.x(), origin.y());
    // The origin went in as point 0, so geographic position i is found at i + 1.
    for (size_t i = 0; i < gps_rows.size(); ++i) rows[gps_rows[i]] = enu[i + 1];
  }

  SpatialPositions positions(static_cast<Eigen::Index>(rows.size()), 3);
  for (size_t i = 0; i < rows.size(); ++i) {
    positions.row(static_cast<Eigen::Index>(i)) = rows[i].transpose();
  }
  // Needed although the altitudes were set to 0: because of the earth's curvature, points away
  // from the origin still get an upward coordinate. It also clears the height of cartesian rows.
  if (options_.ignore_z) positions.col(2).setZero();

  // Centring does not change distances but keeps the numbers small for the later cast to float.
  // Near 5,000,000 neighbouring floats are 0.5 apart, too coarse for closely spaced images.
  for (int col = 0; col < 3; ++col) {
    std::vector<double> values;
    values.reserve(static_cast<size_t>(positions.rows()));
    for (Eigen::Index row = 0; row < positions.rows(); ++row) values.push_back(positions(row, col));
    positions.col(col).array() -= Median(values);
  }
  return positions;
}

void SpatialPairGenerator::Reset() { current_idx_ = 0; }

bool SpatialPairGenerator::HasFinished() const { return current_idx_ >= partners_.size(); }

// Gives one block per located image. Partners are chosen for each image separately, so a pair that
// both images selected comes in two blocks, once in each order.
ImagePairBlock SpatialPairGenerator::Next() {
  image_pairs_.clear();
  if (HasFinished()) return image_pairs_;

  PrintPairingProgress("spatial", "match", 1, 1, current_idx_ + 1, partners_.size());
  const image_t image_id1 = image_ids_[location_idxs_[current_idx_]];
  // A partner is a row of the position table, so it goes through location_idxs_ before it can
  // index image_ids_.
  for (const int32_t partner : partners_[current_idx_]) {
    image_pairs_.emplace_back(image_id1, image_ids_[location_idxs_[static_cast<size_t>(partner)]]);
  }
  ++current_idx_;
  return image_pairs_;
}

// ------------------------------------------------------------ transitive

TransitivePairGenerator::TransitivePairGenerator(const TransitiveMatchingOptions& options,
                                                 std::shared_ptr<FeatureMatcherCache> cache)
    : options_(options), cache_(std::move(cache)) {
  THROW_CHECK(options.Check());
  // Next reads the verified pairs through the cache.
  RequireCache(cache_, __FILE__, __LINE__);
}

// Forgets the proposed pairs as well; the verified ones are collected again from the database when
// the next iteration starts.
void TransitivePairGenerator::Reset() {
  current_iteration_ = 0;
  current_batch_idx_ = 0;
  current_image_pairs_.clear();
  image_pair_ids_.clear();
}

// Can still be false when the remaining iterations will find nothing new; Next then returns an
// empty block.
bool TransitivePairGenerator::HasFinished() const {
  return current_iteration_ >= options_.num_iterations && current_image_pairs_.empty();
}

// Hands out waiting pairs first and starts a new iteration only when none are left. An iteration
// that finds nothing falls through to the next one. Each iteration builds on the geometries stored
// at that moment, so the caller must have written the results of earlier batches before asking for
// more.
ImagePairBlock TransitivePairGenerator::Next() {
  while (true) {
    if (!current_image_pairs_.empty()) {
      ++current_batch_idx_;
      ImagePairBlock block;
      block.reserve(std::min(current_image_pairs_.size(),
                             static_cast<size_t>(options_.batch_size)));
      while (!current_image_pairs_.empty() &&
             block.size() < static_cast<size_t>(options_.batch_size)) {
        // Taken from the back, where removal is cheap, so pairs leave in the reverse of the order
        // in which they were found.
        block.push_back(current_image_pairs_.back());
        current_image_pairs_.pop_back();
      }
      LOG(INFO) << FormatString("Matching batch [%d/%d]", current_batch_idx_,
                                current_num_batches_);
      return block;
    }

    if (current_iteration_ >= options_.num_iterations) return {};

    current_batch_idx_ = 0;
    current_num_batches_ = 0;
    ++current_iteration_;
    LOG(INFO) << FormatString("Iteration [%d/%d]", current_iteration_, options_.num_iterations);

    std::vector<std::pair<image_pair_t, int>> two_view_geometries;
    // The rows are copied out and the mutex is released before the graph is built, so other
    // threads are held up only for the read.
    cache_->WithDatabase([&two_view_geometries](Database& database) {
      two_view_geometries = database.ReadTwoViewGeometryNumInliers();
    });

    std::map<image_t, std::vector<image_t>> adjacency;
    for (const auto& [pair_id, num_inliers] : two_view_geometries) {
      const auto [image_id1, image_id2] = Database::PairIdToImagePair(pair_id);
      // Each edge is entered in both directions, so every id that appears as a neighbour also has
      // its own entry and the at() below finds it.
      adjacency[image_id1].push_back(image_id2);
      adjacency[image_id2].push_back(image_id1);
      // Pairs that are already verified go into the set first, so they are not proposed again.
      image_pair_ids_.insert(pair_id);
    }

    // Looks for images two steps apart: with 1-2 and 2-3 verified, image 1 reaches 3 through 2 and
    // the pair (1, 3) is proposed. The ordered map makes the result independent of hashing.
    for (const auto& [image_id1, neighbors1] : adjacency) {
      for (const image_t image_id2 : neighbors1) {
        for (const image_t image_id3 : adjacency.at(image_id2)) {
          if (image_id3 == image_id1) continue;
          // The set lasts across iterations, so a pair proposed once is not proposed again, even
          // if its matching failed or another common neighbour leads to it.
          if (image_pair_ids_.insert(ImagePairToPairId(image_id1, image_id3)).second) {
            current_image_pairs_.emplace_back(std::min(image_id1, image_id3),
                                              std::max(image_id1, image_id3));
          }
        }
      }
    }
    // Rounds up, so 5 pairs in batches of 2 count as 3 batches. The loop then returns to its top,
    // where the first batch is cut.
    current_num_batches_ = static_cast<int32_t>(
        (current_image_pairs_.size() + options_.batch_size - 1) / options_.batch_size);
  }
}

}  // namespace sfmkit
