// The matching commands' workers: one thread per command that pulls blocks
// of image pairs from a pair generator and matches, verifies and stores them
// through the matching pipeline, and the importer of matches computed
// elsewhere.
#pragma once

#include <memory>
#include <string>

#include "sfmkit/estimators/two_view_geometry.h"
#include "sfmkit/feature/pairing.h"
#include "sfmkit/feature/sift.h"
#include "sfmkit/util/threading.h"

namespace sfmkit {

// A matching command's worker thread. Callers Start, Wait, then destroy it.
class FeatureMatchingThread : public Thread {
 public:
  // True after a run that could not do its work: a GPU matcher could not be
  // created, the match list could not be read, or the run broke off on an
  // error. The command then exits with status 1.
  virtual bool Failed() const = 0;
};

// Each factory opens the database at `database_path`, creates the matcher
// cache shared by the generator and the pipeline, and builds (but does not
// start) the thread. Throws std::invalid_argument for options failing their
// checks and when no discrete GPU is available.
std::unique_ptr<FeatureMatchingThread> CreateExhaustiveFeatureMatcher(
    const ExhaustiveMatchingOptions& options, const SiftMatchingOptions& matching_options,
    const TwoViewGeometryOptions& geometry_options, const std::string& database_path);

std::unique_ptr<FeatureMatchingThread> CreateVocabTreeFeatureMatcher(
    const VocabTreeMatchingOptions& options, const SiftMatchingOptions& matching_options,
    const TwoViewGeometryOptions& geometry_options, const std::string& database_path);

std::unique_ptr<FeatureMatchingThread> CreateSequentialFeatureMatcher(
    const SequentialMatchingOptions& options, const SiftMatchingOptions& matching_options,
    const TwoViewGeometryOptions& geometry_options, const std::string& database_path);

std::unique_ptr<FeatureMatchingThread> CreateSpatialFeatureMatcher(
    const SpatialMatchingOptions& options, const SiftMatchingOptions& matching_options,
    const TwoViewGeometryOptions& geometry_options, const std::string& database_path);

std::unique_ptr<FeatureMatchingThread> CreateTransitiveFeatureMatcher(
    const TransitiveMatchingOptions& options, const SiftMatchingOptions& matching_options,
    const TwoViewGeometryOptions& geometry_options, const std::string& database_path);

std::unique_ptr<FeatureMatchingThread> CreateImagePairsFeatureMatcher(
    const ImagePairsMatchingOptions& options, const SiftMatchingOptions& matching_options,
    const TwoViewGeometryOptions& geometry_options, const std::string& database_path);

struct FeaturePairsMatchingOptions {
  // True: store the matches and estimate each pair's geometry; false: store
  // them as the pair's inlier matches without estimation.
  bool verify_matches = true;
  std::string match_list_path;
};

// Imports a match list: blocks of a line "name1 name2" followed by lines
// "idx1 idx2", each block ended by an empty line or the end of the file.
// Needs no GPU. Throws std::invalid_argument for options failing their checks.
std::unique_ptr<FeatureMatchingThread> CreateFeaturePairsFeatureMatcher(
    const FeaturePairsMatchingOptions& options, const SiftMatchingOptions& matching_options,
    const TwoViewGeometryOptions& geometry_options, const std::string& database_path);

}  // namespace sfmkit
