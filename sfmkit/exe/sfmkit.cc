/*
 * Turns the first command-line word into a call of one handler. CommandTable joins an ordered list
 * of names to their handlers, and both the help listing and the lookup work from its result.
 * RunQuendar sets up logging and image I/O first, answers an empty command line or a help word
 * itself, and otherwise searches the table and calls the match with a shortened argument vector.
 * Exceptions from a handler stop here and become a logged error with status 1.
 */
#include "sfmkit/exe/sfmkit.h"

#include <cstdio>
#include <exception>
#include <unordered_map>

#include "sfmkit/exe/classify_ground.h"
#include "sfmkit/exe/database.h"
#include "sfmkit/exe/delaunay_mesher.h"
#include "sfmkit/exe/image.h"
#include "sfmkit/exe/feature.h"
#include "sfmkit/exe/georeference.h"
#include "sfmkit/exe/hsfm.h"
#include "sfmkit/exe/matching.h"
#include "sfmkit/exe/mesh_tools.h"
#include "sfmkit/exe/mesh_texturer.h"
#include "sfmkit/exe/model.h"
#include "sfmkit/exe/model_tools.h"
#include "sfmkit/exe/mvs.h"
#include "sfmkit/exe/rasterize_dsm.h"
#include "sfmkit/exe/rasterize_ortho.h"
#include "sfmkit/exe/splat/ply_to_sog.h"
#include "sfmkit/exe/splat/ply_to_streamed_sog.h"
#include "sfmkit/exe/splat_blocks.h"
#include "sfmkit/exe/util.h"
#include "sfmkit/exe/vocab_tree.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

// Stands in for a command whose subsystem is not part of this build.
CommandHandler NotAvailable(std::string name) {
  // The name is moved into the closure, so the handler owns it and can outlive this call.
  // Arguments are ignored, which means even `--help` gets the error and status 1.
  return [name = std::move(name)](int, char**) {
    LOG(ERROR) << "Command `" << name << "` is not available in this build.";
    return 1;
  };
}

}  // namespace

// Builds a fresh table on each call. The order comes from `kNames` alone, because `built` is
// unordered and only answers lookups. A new command needs an entry in both: a name found only in
// `kNames` gets the placeholder handler, and one found only in `built` never reaches the table.
std::vector<std::pair<std::string, CommandHandler>> CommandTable() {
  // The order is visible to users, since the help text prints it as it stands. The tests also pin
  // the first, last and nineteenth names and the total, so an insertion has to be matched there.
  static const char* const kNames[] = {
      "bundle_adjuster",
      "color_extractor",
      "database_cleaner",
      "database_creator",
      "database_merger",
      "exhaustive_matcher",
      "feature_extractor",
      "feature_importer",
      "geo_model_refiner",
      "gcp_georegistration",
      "gcp_error_estimation",
      "gcp_triangulation_report",
      "gcp_visibility_filter",
      "image_deleter",
      "image_filterer",
      "image_rectifier",
      "image_undistorter",
      "image_undistorter_standalone",
      "dorvik_mapper",
      "delaunay_mesher",
      "mesh_refiner",
      "mesh_simplifier",
      "mesh_texturer",
      "patch_match_stereo",
      "stereo_fuser",
      "matches_importer",
      "model_aligner",
      "model_analyzer",
      "model_comparer",
      "model_converter",
      "model_cropper",
      "model_merger",
      "model_orientation_aligner",
      "model_splitter",
      "model_transformer",
      "ply_to_sog",
      "ply_to_streamed_sog",
      "point_filtering",
      "rig_configurator",
      "sequential_matcher",
      "spatial_matcher",
      "splat_block_splitter",
      "transitive_matcher",
      "vocab_tree_builder",
      "vocab_tree_matcher",
      "vocab_tree_retriever",
      "sphere_cubic_reprojector",
      "video_frame_extractor",
      "generate_dsm",
      "generate_ortho",
      "classify_ground",
      "get_gpu_info",
  };
  // The commands of this build; every other name stays a placeholder.
  const std::unordered_map<std::string, CommandHandler> built = {
      {"feature_extractor", &RunFeatureExtractor},
      {"feature_importer", &RunFeatureImporter},
      {"exhaustive_matcher", &RunExhaustiveMatcher},
      {"sequential_matcher", &RunSequentialMatcher},
      {"spatial_matcher", &RunSpatialMatcher},
      {"transitive_matcher", &RunTransitiveMatcher},
      {"vocab_tree_builder", &RunVocabTreeBuilder},
      {"vocab_tree_matcher", &RunVocabTreeMatcher},
      {"vocab_tree_retriever", &RunVocabTreeRetriever},
      {"matches_importer", &RunMatchesImporter},
      {"database_cleaner", &RunDatabaseCleaner},
      {"database_creator", &RunDatabaseCreator},
      {"database_merger", &RunDatabaseMerger},
      {"rig_configurator", &RunRigConfigurator},
      {"dorvik_mapper", &RunHierarchicalMapper},
      {"geo_model_refiner", &RunGeoModelRefiner},
      {"bundle_adjuster", &RunBundleAdjuster},
      {"color_extractor", &RunColorExtractor},
      {"point_filtering", &RunPointFiltering},
      {"image_deleter", &RunImageDeleter},
      {"image_filterer", &RunImageFilterer},
      {"image_rectifier", &RunImageRectifier},
      {"image_undistorter", &RunImageUndistorter},
      {"image_undistorter_standalone", &RunImageUndistorterStandalone},
      {"patch_match_stereo", &RunPatchMatchStereo},
      {"stereo_fuser", &RunStereoFuser},
      {"delaunay_mesher", &RunDelaunayMesher},
      {"mesh_texturer", &RunMeshTexturer},
      {"model_aligner", &RunModelAligner},
      {"model_analyzer", &RunModelAnalyzer},
      {"model_comparer", &RunModelComparer},
      {"model_converter", &RunModelConverter},
      {"model_cropper", &RunModelCropper},
      {"model_merger", &RunModelMerger},
      {"model_orientation_aligner", &RunModelOrientationAligner},
      {"model_splitter", &RunModelSplitter},
      {"model_transformer", &RunModelTransformer},
      {"ply_to_sog", &RunPlyToSog},
      {"ply_to_streamed_sog", &RunPlyToStreamedSog},
      {"splat_block_splitter", &RunSplatBlockSplitter},
      {"sphere_cubic_reprojector", &RunSphereCubicReprojector},
      {"video_frame_extractor", &RunVideoFrameExtractor},
      {"generate_ortho", &RunGenerateOrtho},
      {"classify_ground", &RunClassifyGround},
      {"generate_dsm", &RunGenerateDsm},
      {"get_gpu_info", &RunGetGpuInfo},
      {"gcp_georegistration", &RunGcpGeoregistration},
      {"gcp_error_estimation", &RunGcpErrorEstimation},
      {"gcp_triangulation_report", &RunGcpTriangulationReport},
      {"gcp_visibility_filter", &RunGcpVisibilityFilter},
      {"mesh_simplifier", &RunMeshSimplifier},
      {"mesh_refiner", &RunMeshRefiner},
  };
  std::vector<std::pair<std::string, CommandHandler>> table;
  table.reserve(std::size(kNames));
  for (const char* name : kNames) {
    const auto it = built.find(name);
    // The handler is copied out of `built`, which is destroyed when this function returns.
    table.emplace_back(name, it != built.end() ? it->second : NotAvailable(name));
  }
  return table;
}

// Returns 0 so that RunQuendar can pass the result straight on as the exit status of a run without
// arguments.
int PrintVersionInfo() {
  std::printf("%s (%s)\n", GetVersionInfo().c_str(), GetBuildInfo().c_str());
  // Empties the stdio buffer now, so that later output on another stream cannot overtake the
  // banner.
  std::fflush(stdout);
  return 0;
}

void PrintCommandNames(const std::vector<std::pair<std::string, CommandHandler>>& table) {
  std::printf("\nUsage:\n  quendar <command> [options]\n  quendar <command> --help\n\n"
              "Available commands:\n");
  // Each name stands alone on its line after two spaces. The help test searches for exactly that,
  // which keeps `image_undistorter` from matching inside `image_undistorter_standalone`.
  for (const auto& entry : table) std::printf("  %s\n", entry.first.c_str());
  std::fflush(stdout);
}

// Expects `argv[0]` to be the program path, so `argc` is at least 1. It overwrites `argv[1]` when
// it dispatches, so callers should not rely on that slot afterwards.
int RunQuendar(int argc, char** argv) {
  // Linux arguments are UTF-8 already.
  InitializeLogging(argv);
  InitImageIoThreadsOnce();
  const auto table = CommandTable();

  if (argc == 1) return PrintVersionInfo();
  // A copy, because the slot in `argv` is overwritten before the handler runs and the error
  // messages still need the name.
  const std::string command = argv[1];
  // Help words count only in first place: `model_merger --help` goes on to the command's own
  // handler. The comparison is case-sensitive, so `--Help` ends up as an unrecognized command.
  if (command == "help" || command == "-h" || command == "--help") {
    PrintVersionInfo();
    PrintCommandNames(table);
    return 0;
  }
  for (const auto& [name, handler] : table) {
    if (name != command) continue;
    // Drops the command name without moving the other arguments. From {quendar, model_merger,
    // --help} with argc 3, the handler sees {quendar, --help} with argc 2.
    argv[1] = argv[0];
    try {
      return handler(argc - 1, argv + 1);
    } catch (const std::exception& e) {
      LOG(ERROR) << "Command `" << command << "` failed: " << e.what();
      return 1;
    } catch (...) {
      // Catches thrown values that do not derive from std::exception, which carry no message to
      // log.
      LOG(ERROR) << "Command `" << command << "` failed with an unknown exception.";
      return 1;
    }
  }
  // Reached only when no table entry matched, since a match returns from inside the loop. Standard
  // output stays empty in this case.
  LOG(ERROR) << "Command `" << command << "` not recognized.";
  return 1;
}

}  // namespace sfmkit
