/*
 * Turns a command line into one run of a feature matcher over an existing database. The handlers
 * share one path: register option groups, parse them, build a matcher from the parsed groups and
 * the database path, then block in RunToEnd until the worker finishes. Options have to be
 * registered before parsing and read after it, and a parse that returns false ends the command
 * with status 1 before a matcher exists. The spatial command can first write pose priors from a
 * GPS file into the database.
 */
#include "sfmkit/exe/matching.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <CLI/CLI.hpp>
#include <Eigen/Core>

#include "sfmkit/controllers/feature_matching.h"
#include "sfmkit/controllers/option_manager.h"
#include "sfmkit/exe/database.h"
#include "sfmkit/geometry/enu_frame.h"
#include "sfmkit/geometry/gps_reader.h"
#include "sfmkit/scene/database.h"
#include "sfmkit/scene/database_records.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

// Starts the worker, waits for it and reports its outcome as exit status.
int RunToEnd(std::unique_ptr<FeatureMatchingThread> matcher) {
  matcher->Start();
  matcher->Wait();
  // Failed() is asked after Wait() has returned, so the status reflects the finished run. The
  // matcher is owned here and destroyed on return.
  return matcher->Failed() ? 1 : 0;
}

// Writes (or updates) a Cartesian pose prior in the ENU frame of the file's
// positions for every reference image the database holds.
void LoadReferencePosePriors(const std::string& ref_images_path, const std::string& database_path) {
  // The origin comes from the same file that is read again below, and it has to exist first
  // because the positions are expressed relative to it.
  const EnuOrigin origin = EnuOriginFromGpsReference(ref_images_path);
  std::vector<std::string> names;
  std::vector<Eigen::Vector3d> enu_positions;
  std::vector<Eigen::Matrix3d> covariances;
  ReadGpsReferenceEnu(ref_images_path, origin, &names, &enu_positions, &covariances);
  LOG(INFO) << FormatString("=> Loaded %d GPS reference locations from %s into the ENU frame at %s",
                            static_cast<int>(names.size()), ref_images_path.c_str(),
                            FormatString("%.9f, %.9f, %.4f", origin.latitude(),
                                         origin.longitude(), origin.altitude())
                                .c_str());

  Database database(database_path);
  int num_updated = 0;
  {
    // The inner braces end the transaction before Close() is called on the database it points to.
    // All prior writes of the loop fall inside this one transaction.
    DatabaseTransaction transaction(&database);
    std::unordered_map<std::string, image_t> image_name_to_id;
    for (const Image& image : database.ReadAllImages()) {
      image_name_to_id.emplace(image.Name(), image.ImageId());
    }
    // The three vectors run in parallel: entry i of each belongs to names[i]. A name the database
    // lacks is skipped with a warning and does not stop the rest.
    for (size_t i = 0; i < names.size(); ++i) {
      const auto it = image_name_to_id.find(names[i]);
      if (it == image_name_to_id.end()) {
        LOG(WARNING) << "Image not found in database: " << names[i];
        continue;
      }
      const PosePrior prior(enu_positions[i], PosePrior::CARTESIAN, covariances[i]);
      // An image that already has a prior gets it replaced, otherwise a row is added. Should a
      // name occur twice in the list, the second entry finds the first one's row and overwrites
      // it, so the later position stays.
      if (database.ExistsPosePrior(it->second)) {
        database.UpdatePosePrior(it->second, prior);
      } else {
        database.WritePosePrior(it->second, prior);
      }
      // Counts inserted and replaced priors alike, but not unknown names: six positions with one
      // unknown name give 5.
      ++num_updated;
    }
  }
  LOG(INFO) << FormatString("=> Updated %d pose priors in database", num_updated);
  database.Close();
}

}  // namespace

int RunExhaustiveMatcher(int argc, char** argv) {
  OptionManager options;
  options.AddDatabaseOptions();
  options.AddExhaustiveMatchingOptions();
  if (!ParseWithExistingDatabase(options, argc, argv)) return 1;
  // The options object stays alive for the whole run, since RunToEnd does not return before the
  // worker has ended.
  return RunToEnd(CreateExhaustiveFeatureMatcher(*options.exhaustive_matching,
                                                 *options.sift_matching,
                                                 *options.two_view_geometry,
                                                 options.database_path->string()));
}

int RunSequentialMatcher(int argc, char** argv) {
  OptionManager options;
  options.AddDatabaseOptions();
  options.AddSequentialMatchingOptions();
  if (!ParseWithExistingDatabase(options, argc, argv)) return 1;
  return RunToEnd(CreateSequentialFeatureMatcher(*options.sequential_matching,
                                                 *options.sift_matching,
                                                 *options.two_view_geometry,
                                                 options.database_path->string()));
}

int RunSpatialMatcher(int argc, char** argv) {
  // Declared before the option manager, which is handed its address, so the string outlives the
  // manager.
  std::string ref_images_path;
  OptionManager options;
  options.AddDatabaseOptions();
  options.AddSpatialMatchingOptions();
  options.AddDefaultOption("ref_images_path", &ref_images_path);
  if (!ParseWithExistingDatabase(options, argc, argv)) return 1;
  // Without a reference file the priors already in the database are used as they are. With one,
  // they must be written before the matcher below is created and started, because it pairs images
  // by those priors.
  if (!ref_images_path.empty()) {
    LoadReferencePosePriors(ref_images_path, options.database_path->string());
  }
  return RunToEnd(CreateSpatialFeatureMatcher(*options.spatial_matching, *options.sift_matching,
                                              *options.two_view_geometry,
                                              options.database_path->string()));
}

int RunTransitiveMatcher(int argc, char** argv) {
  OptionManager options;
  options.AddDatabaseOptions();
  options.AddTransitiveMatchingOptions();
  if (!ParseWithExistingDatabase(options, argc, argv)) return 1;
  return RunToEnd(CreateTransitiveFeatureMatcher(*options.transitive_matching,
                                                 *options.sift_matching,
                                                 *options.two_view_geometry,
                                                 options.database_path->string()));
}

int RunMatchesImporter(int argc, char** argv) {
  std::string match_list_path;
  // Stays in force when the command line gives no match_type.
  std::string match_type = "pairs";
  OptionManager options;
  options.AddDatabaseOptions();
  options.AddDefaultOption("match_list_path", &match_list_path);
  options.AddDefaultOption("match_type", &match_type);
  options.AddMatchingOptions();
  if (!ParseWithExistingDatabase(options, argc, argv)) return 1;

  // The type is compared exactly, case included, and only after parsing has filled both strings. A
  // value that fits neither branch falls through to the error, with no matcher created.
  if (match_type == "pairs") {
    ImagePairsMatchingOptions pairs_options;
    pairs_options.block_size = 1225;
    pairs_options.match_list_path = match_list_path;
    return RunToEnd(CreateImagePairsFeatureMatcher(pairs_options, *options.sift_matching,
                                                   *options.two_view_geometry,
                                                   options.database_path->string()));
  }
  if (match_type == "raw" || match_type == "inliers") {
    FeaturePairsMatchingOptions pairs_options;
    // True for "raw", whose listed matches still have to be verified; false for "inliers", whose
    // matches are taken as the verified result.
    pairs_options.verify_matches = match_type == "raw";
    pairs_options.match_list_path = match_list_path;
    return RunToEnd(CreateFeaturePairsFeatureMatcher(pairs_options, *options.sift_matching,
                                                     *options.two_view_geometry,
                                                     options.database_path->string()));
  }
  LOG(ERROR) << "Invalid `match_type`";
  return 1;
}

}  // namespace sfmkit
