/*
 * Builds the worker threads that match image pairs into a database or import ready-made matches.
 * Each generator-based factory opens one database, wraps it in a cache shared by generator and
 * pipeline, and hands the thread a closure that builds the generator once the thread runs. That
 * thread sets up the pipeline, then feeds it one block of pairs at a time until the generator is
 * finished or a stop is requested. The importer instead walks a text list block by block and
 * writes to the database itself. Both turn exceptions from that work into a failed flag, to be
 * read after the thread has ended.
 */
#include "sfmkit/controllers/feature_matching.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <fstream>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sfmkit/controllers/feature_matching_utils.h"
#include "sfmkit/feature/matcher.h"
#include "sfmkit/feature/pair_generators.h"
#include "sfmkit/scene/database.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"
#include "sfmkit/util/timer.h"

namespace sfmkit {
namespace {

using PairGeneratorFactory = std::function<std::unique_ptr<PairGenerator>()>;

// Takes the generator as a factory so that it is built on the worker thread, after the pipeline's
// setup has succeeded, and so that an exception from building it ends in failed_ instead of
// reaching the caller.
class FeatureMatcherThread : public FeatureMatchingThread {
 public:
  // cache_ is declared before pipeline_, so it is already set when the pipeline is built from it;
  // the initialiser has to use the member because the parameter was moved from. The option checks
  // run after all members are built and throw out of the constructor.
  FeatureMatcherThread(const SiftMatchingOptions& matching_options,
                       const TwoViewGeometryOptions& geometry_options,
                       std::shared_ptr<Database> database,
                       std::shared_ptr<FeatureMatcherCache> cache,
                       PairGeneratorFactory pair_generator_factory)
      : database_(std::move(database)),
        cache_(std::move(cache)),
        pair_generator_factory_(std::move(pair_generator_factory)),
        pipeline_(matching_options, geometry_options, cache_) {
    THROW_CHECK(matching_options.Check());
    THROW_CHECK(geometry_options.Check());
  }

  // The thread must have ended before the members go away, because Run() uses the pipeline, the
  // cache and the factory. Leaving the join to the base class would be too late: its destructor
  // runs after these members are destroyed.
  ~FeatureMatcherThread() override {
    Stop();
    Wait();
  }

  // failed_ is a plain bool written by the worker thread, so read it only after Wait() has
  // returned.
  bool Failed() const override { return failed_; }

 private:
  void Run() override {
    PrintHeading1("Feature matching");
    Timer run_timer;
    run_timer.Start();

    // A setup that returns false or throws ends the run here, before any block is matched, so
    // neither the checkpoint nor the elapsed time below is reached.
    try {
      if (!pipeline_.Setup()) {
        failed_ = true;
        return;
      }
    } catch (const std::exception& e) {
      LOG(ERROR) << "Feature matching could not start: " << e.what();
      failed_ = true;
      return;
    }

    try {
      // A factory that yields null becomes an exception caught below. Nothing leaks through
      // release(): the pointer is wrapped again at once, and the check throws only when there is
      // nothing to own.
      std::unique_ptr<PairGenerator> pair_generator =
          std::unique_ptr<PairGenerator>(THROW_CHECK_NOTNULL(pair_generator_factory_().release()));
      while (!pair_generator->HasFinished()) {
        // A stop is noticed only between blocks, so a block that has begun is matched to its end.
        // Stopping does not count as a failure.
        if (IsStopped()) break;
        Timer timer;
        timer.Start();
        pipeline_.Match(pair_generator->Next());
        LOG(INFO) << FormatString("in %.3fs", timer.ElapsedSeconds());
      }
    } catch (const std::exception& e) {
      LOG(ERROR) << "Feature matching stopped: " << e.what();
      failed_ = true;
    }
    // Pairs that failed inside the pipeline do not end the loop, so they are counted here, also
    // after a stop or an exception.
    if (pipeline_.NumFailedPairs() > 0) {
      LOG(ERROR) << pipeline_.NumFailedPairs()
                 << " image pairs could not be matched and were not stored.";
      failed_ = true;
    }

    // Reached after a stop or a broken-off loop too, so results of the blocks already finished are
    // checkpointed from the write-ahead log.
    cache_->WithDatabase([](Database& database) { database.CheckpointWal(); });
    run_timer.PrintMinutes();
  }

  std::shared_ptr<Database> database_;
  std::shared_ptr<FeatureMatcherCache> cache_;
  PairGeneratorFactory pair_generator_factory_;
  FeatureMatchingPipeline pipeline_;
  bool failed_ = false;
};

// Shared body of the generator-based factories; Generator must be constructible from the options
// and the cache.
template <typename Generator, typename Options>
std::unique_ptr<FeatureMatchingThread> CreateMatcher(const Options& options,
                                                     const SiftMatchingOptions& matching_options,
                                                     const TwoViewGeometryOptions& geometry_options,
                                                     const std::string& database_path,
                                                     int64_t cache_size) {
  auto database = std::make_shared<Database>(database_path);
  // The size is clamped to at least 1 before the cast, since a negative number would turn into a
  // huge size_t: 0 and -5 both give 1.
  auto cache = std::make_shared<FeatureMatcherCache>(
      static_cast<size_t>(std::max<int64_t>(cache_size, 1)), database);
  // Captures the options by value because the closure runs later on the worker thread, when the
  // caller's object may be gone. The captured cache pointer makes generator and pipeline work on
  // the same cache.
  PairGeneratorFactory factory = [options, cache]() -> std::unique_ptr<PairGenerator> {
    return std::make_unique<Generator>(options, cache);
  };
  return std::make_unique<FeatureMatcherThread>(matching_options, geometry_options, database,
                                                cache, std::move(factory));
}

// Parses an unsigned 32-bit decimal number that is the whole token.
bool ParseIndex(const std::string& token, point2D_t* value) {
  if (token.empty()) return false;
  const char* end = token.data() + token.size();
  // For an unsigned type from_chars accepts no sign and reports overflow, so "-1" and "4294967296"
  // fail through ec. "12x" parses as 12 but leaves ptr before the end, so it is rejected although
  // *value has already been set.
  const auto result = std::from_chars(token.data(), end, *value);
  return result.ec == std::errc() && result.ptr == end;
}

// Splits at runs of whitespace and yields no empty tokens: " a  b " gives "a" and "b". The casts
// to unsigned char are needed because std::isspace is undefined for negative char values, as in
// non-ASCII names.
std::vector<std::string> WhitespaceTokens(const std::string& line) {
  std::vector<std::string> tokens;
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
    size_t end = pos;
    while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
    // Empty only when the line ends in whitespace and the skip loop ran to the end.
    if (end > pos) tokens.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return tokens;
}

// Imports on its own thread without a pipeline or generator. Blocks are handled strictly in file
// order, and every read goes through ReadLine so that line_number_ stays right for the error
// messages.
class FeaturePairsFeatureMatcher : public FeatureMatchingThread {
 public:
  FeaturePairsFeatureMatcher(const FeaturePairsMatchingOptions& options,
                             const SiftMatchingOptions& matching_options,
                             const TwoViewGeometryOptions& geometry_options,
                             const std::string& database_path)
      : options_(options),
        matching_options_(matching_options),
        geometry_options_(geometry_options),
        database_(std::make_shared<Database>(database_path)),
        cache_(std::make_shared<FeatureMatcherCache>(100, database_)) {
    THROW_CHECK(matching_options.Check());
    THROW_CHECK(geometry_options.Check());
  }

  // Joins before the members used by Run() are destroyed, as in the matcher thread.
  ~FeaturePairsFeatureMatcher() override {
    Stop();
    Wait();
  }

  bool Failed() const override { return failed_; }

 private:
  // Checkpoint and elapsed time follow however Import() ends, including an unreadable list, so
  // pairs stored before an error are kept.
  void Run() override {
    PrintHeading1("Importing matches");
    Timer run_timer;
    run_timer.Start();
    try {
      Import();
    } catch (const std::exception& e) {
      LOG(ERROR) << "Importing matches stopped: " << e.what();
      failed_ = true;
    }
    database_->CheckpointWal();
    run_timer.PrintMinutes();
  }

  // The next line, trimmed, with its 1-based number; false at the end.
  bool ReadLine(std::ifstream* file, std::string* line) {
    // A last line without a newline is still returned; only a read that finds nothing more gives
    // false.
    if (!std::getline(*file, *line)) return false;
    ++line_number_;
    // Trimming removes the "\r" of Windows line ends and makes a line of blanks empty, so such a
    // line also ends a block.
    StringTrim(line);
    return true;
  }

  // Reads one header per round and then consumes exactly its block, by ReadBlockMatches or
  // SkipBlock. Each path that goes on to the next header must do so, or leftover match lines would
  // be taken for image names.
  void Import() {
    // The map points into the cache's images instead of copying them, so it relies on these
    // staying in place during the import. If two images share a name, emplace keeps the first.
    std::unordered_map<std::string, const Image*> image_name_to_image;
    for (const image_t image_id : cache_->GetImageIds()) {
      const Image& image = cache_->GetImage(image_id);
      image_name_to_image.emplace(image.Name(), &image);
    }

    std::ifstream file(options_.match_list_path);
    if (!file.is_open()) {
      LOG(ERROR) << "Check failed: (file).is_open() Could not open " << options_.match_list_path
                 << ". Is the path a directory or does the parent dir not exist?";
      failed_ = true;
      return;
    }

    std::string line;
    while (ReadLine(&file, &line)) {
      if (IsStopped()) break;
      if (line.empty()) continue;

      // Tokens after the second are ignored. A header with fewer than two ends the whole import as
      // failed; pairs stored earlier stay.
      const std::vector<std::string> names = WhitespaceTokens(line);
      if (names.size() < 2) {
        LOG(ERROR) << "Could not read image pair. (line " << line_number_ << ")";
        failed_ = true;
        return;
      }
      const auto image1 = image_name_to_image.find(names[0]);
      const auto image2 = image_name_to_image.find(names[1]);
      const bool known1 = image1 != image_name_to_image.end();
      const bool known2 = image2 != image_name_to_image.end();
      // If both names are unknown, only the first is reported. An unknown name is no failure.
      if (!known1 || !known2) {
        LOG(INFO) << FormatString("SKIP: Image %s not found in database.",
                                  (known1 ? names[1] : names[0]).c_str());
        SkipBlock(&file);
        continue;
      }
      const image_t image_id1 = image1->second->ImageId();
      const image_t image_id2 = image2->second->ImageId();
      if (image_id1 == image_id2) {
        LOG(WARNING) << "SKIP: Line " << line_number_ << " (\"" << line
                     << "\") pairs an image with itself.";
        SkipBlock(&file);
        continue;
      }

      // A stored geometry marks a pair as done. This also covers a pair listed twice in the same
      // file: the first block wins and later ones are skipped.
      const bool skip = database_->ExistsTwoViewGeometry(image_id1, image_id2);
      if (skip) {
        LOG(INFO) << "SKIP: Matches for image pair already exist in database.";
        SkipBlock(&file);
        continue;
      }

      FeatureMatches matches;
      // A rejected block has still been read to its end, so the import can go on with the next
      // header while the run counts as failed.
      if (!ReadBlockMatches(&file, image_id1, image_id2, &matches)) {
        failed_ = true;
        continue;
      }
      // A header without match lines gets here too and is stored with an empty match list.
      StorePair(*image1->second, *image2->second, matches);
    }
  }

  // Reads and drops the lines of the current block.
  void SkipBlock(std::ifstream* file) {
    std::string line;
    // Stops after the empty line or at the end of the file, so the caller's next read is a header.
    while (ReadLine(file, &line) && !line.empty()) {
    }
  }

  // An image without keypoints counts as 0, which makes every index for it out of range.
  size_t NumKeypoints(image_t image_id) {
    return cache_->HasKeypoints(image_id) ? cache_->GetKeypoints(image_id)->size() : 0;
  }

  // Reads the match lines of the current block. A line that is not two
  // unsigned numbers, or whose indices do not name keypoints of the two
  // images, is reported with its line number; the whole block is then
  // dropped (false) so that no partial or out-of-range list is stored.
  bool ReadBlockMatches(std::ifstream* file, image_t image_id1, image_t image_id2,
                        FeatureMatches* matches) {
    const size_t num_keypoints1 = NumKeypoints(image_id1);
    const size_t num_keypoints2 = NumKeypoints(image_id2);
    bool valid = true;
    std::string line;
    while (ReadLine(file, &line) && !line.empty()) {
      // After the first bad line the rest is read only to reach the block's end, so one error is
      // logged per block.
      if (!valid) continue;
      const std::vector<std::string> tokens = WhitespaceTokens(line);
      FeatureMatch match;
      if (tokens.size() != 2 || !ParseIndex(tokens[0], &match.point2D_idx1) ||
          !ParseIndex(tokens[1], &match.point2D_idx2)) {
        LOG(ERROR) << "Cannot read feature matches. (line " << line_number_ << ": \"" << line
                   << "\"); the image pair is not imported.";
        valid = false;
        continue;
      }
      // Indices are 0-based: with 120 keypoints, 119 passes and 120 does not. StorePair hands
      // these indices on together with the point lists, so they must be checked before that.
      if (match.point2D_idx1 >= num_keypoints1 || match.point2D_idx2 >= num_keypoints2) {
        LOG(ERROR) << FormatString(
            "Feature match out of range (line %zu: %u %u; the images have %zu and %zu "
            "keypoints); the image pair is not imported.",
            line_number_, match.point2D_idx1, match.point2D_idx2, num_keypoints1, num_keypoints2);
        valid = false;
        continue;
      }
      matches->push_back(match);
    }
    return valid;
  }

  // Expects indices already checked against both images' keypoints and a pair that has no stored
  // geometry.
  void StorePair(const Image& image1, const Image& image2, const FeatureMatches& matches) {
    const image_t image_id1 = image1.ImageId();
    const image_t image_id2 = image2.ImageId();
    const Camera& camera1 = cache_->GetCamera(image1.CameraId());
    const Camera& camera2 = cache_->GetCamera(image2.CameraId());
    // Without verification the list is taken as the inliers and no raw matches are written.
    if (!options_.verify_matches) {
      TwoViewGeometry geometry;
      // One camera without a prior focal length is enough to make the pair uncalibrated.
      geometry.config = camera1.has_prior_focal_length && camera2.has_prior_focal_length
                            ? TwoViewGeometry::CALIBRATED
                            : TwoViewGeometry::UNCALIBRATED;
      geometry.inlier_matches = matches;
      database_->WriteTwoViewGeometry(image_id1, image_id2, geometry);
      return;
    }
    // Raw matches stored earlier without a geometry are replaced by the
    // imported ones, which are then verified.
    if (database_->ExistsMatches(image_id1, image_id2)) {
      database_->DeleteMatches(image_id1, image_id2);
    }
    // The geometry is written last because Import() takes it as the sign of a finished pair. A run
    // that breaks off in between leaves only raw matches, and the next import replaces them and
    // tries again.
    database_->WriteMatches(image_id1, image_id2, matches);
    // Every keypoint is copied in order, since position i in these lists must be keypoint i for
    // the match indices to fit.
    std::vector<Eigen::Vector2d> points1;
    std::vector<Eigen::Vector2d> points2;
    if (cache_->HasKeypoints(image_id1)) {
      for (const auto& keypoint : *cache_->GetKeypoints(image_id1)) {
        points1.emplace_back(keypoint.x, keypoint.y);
      }
    }
    if (cache_->HasKeypoints(image_id2)) {
      for (const auto& keypoint : *cache_->GetKeypoints(image_id2)) {
        points2.emplace_back(keypoint.x, keypoint.y);
      }
    }
    database_->WriteTwoViewGeometry(
        image_id1, image_id2,
        EstimateTwoViewGeometry(camera1, points1, camera2, points2, matches, geometry_options_));
  }

  FeaturePairsMatchingOptions options_;
  SiftMatchingOptions matching_options_;
  TwoViewGeometryOptions geometry_options_;
  std::shared_ptr<Database> database_;
  std::shared_ptr<FeatureMatcherCache> cache_;
  // Counts all lines read, including empty and skipped ones, so it matches what an editor shows.
  size_t line_number_ = 0;
  bool failed_ = false;
};

}  // namespace

// The block size also serves as the cache size.
std::unique_ptr<FeatureMatchingThread> CreateExhaustiveFeatureMatcher(
    const ExhaustiveMatchingOptions& options, const SiftMatchingOptions& matching_options,
    const TwoViewGeometryOptions& geometry_options, const std::string& database_path) {
  return CreateMatcher<ExhaustivePairGenerator>(options, matching_options, geometry_options,
                                                database_path, options.block_size);
}

// The factor is applied in 64 bits, so a large num_images cannot overflow an int: 100 gives a
// cache size of 500.
std::unique_ptr<FeatureMatchingThread> CreateVocabTreeFeatureMatcher(
    const VocabTreeMatchingOptions& options, const SiftMatchingOptions& matching_options,
    const TwoViewGeometryOptions& geometry_options, const std::string& database_path) {
  return CreateMatcher<VocabTreePairGenerator>(options, matching_options, geometry_options,
                                               database_path,
                                               5 * static_cast<int64_t>(options.num_images));
}

// Sized by the larger of the two settings: an overlap of 10 with 50 loop images gives 250.
std::unique_ptr<FeatureMatchingThread> CreateSequentialFeatureMatcher(
    const SequentialMatchingOptions& options, const SiftMatchingOptions& matching_options,
    const TwoViewGeometryOptions& geometry_options, const std::string& database_path) {
  return CreateMatcher<SequentialPairGenerator>(
      options, matching_options, geometry_options, database_path,
      5 * static_cast<int64_t>(std::max(options.overlap, options.loop_detection_num_images)));
}

// Ten neighbours give a cache size of 50.
std::unique_ptr<FeatureMatchingThread> CreateSpatialFeatureMatcher(
    const SpatialMatchingOptions& options, const SiftMatchingOptions& matching_options,
    const TwoViewGeometryOptions& geometry_options, const std::string& database_path) {
  return CreateMatcher<SpatialPairGenerator>(options, matching_options, geometry_options,
                                             database_path,
                                             5 * static_cast<int64_t>(options.max_num_neighbors));
}

// Uses a factor of 2 on the batch size, so 1000 gives 2000.
std::unique_ptr<FeatureMatchingThread> CreateTransitiveFeatureMatcher(
    const TransitiveMatchingOptions& options, const SiftMatchingOptions& matching_options,
    const TwoViewGeometryOptions& geometry_options, const std::string& database_path) {
  return CreateMatcher<TransitivePairGenerator>(options, matching_options, geometry_options,
                                                database_path,
                                                2 * static_cast<int64_t>(options.batch_size));
}

// As for exhaustive matching, the block size is the cache size.
std::unique_ptr<FeatureMatchingThread> CreateImagePairsFeatureMatcher(
    const ImagePairsMatchingOptions& options, const SiftMatchingOptions& matching_options,
    const TwoViewGeometryOptions& geometry_options, const std::string& database_path) {
  return CreateMatcher<ImportedPairGenerator>(options, matching_options, geometry_options,
                                              database_path, options.block_size);
}

// Bypasses CreateMatcher because the importer builds its own database and cache and needs no
// generator.
std::unique_ptr<FeatureMatchingThread> CreateFeaturePairsFeatureMatcher(
    const FeaturePairsMatchingOptions& options, const SiftMatchingOptions& matching_options,
    const TwoViewGeometryOptions& geometry_options, const std::string& database_path) {
  return std::make_unique<FeaturePairsFeatureMatcher>(options, matching_options, geometry_options,
                                                      database_path);
}

}  // namespace sfmkit
