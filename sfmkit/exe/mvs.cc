/*
 * Runs two steps of dense reconstruction from the command line: one computes depth and normal
 * maps, the other fuses such maps into a point cloud. Each command registers its options, parses
 * them, checks its option group and then hands the workspace path to the class that does the work.
 * The two share no state in memory, only the workspace on disk, so the maps have to be there
 * before the fusion is run.
 */
#include "sfmkit/exe/mvs.h"

#include <filesystem>
#include <stdexcept>
#include <string>

#include <glog/logging.h>

#include "sfmkit/controllers/option_manager.h"
#include "sfmkit/mvs/fusion.h"
#include "sfmkit/mvs/patch_match.h"
#include "sfmkit/util/file.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {

namespace fs = std::filesystem;

int RunPatchMatchStereo(int argc, char** argv) {
  fs::path workspace_path;
  fs::path config_path;
  OptionManager options;
  options.AddRequiredOption("workspace_path", &workspace_path);
  options.AddDefaultOption("config_path", &config_path);
  options.AddPatchMatchStereoOptions();
  if (!options.Parse(argc, argv)) return 1;

  mvs::PatchMatchController controller(*options.patch_match_stereo, workspace_path.string(),
                                       config_path.string());
  // Bad values end in an exception here, while a failed parse returns 1. The check has to come
  // before Run, which would otherwise start work with them.
  if (!options.patch_match_stereo->Check()) {
    options.ReportInvalidOption("PatchMatchStereo.");
    LOG(ERROR) << "Invalid patch match options.";
    throw std::invalid_argument("Invalid patch match options.");
  }
  controller.Run();
  return 0;
}

int RunStereoFuser(int argc, char** argv) {
  fs::path workspace_path;
  fs::path output_path;
  bool cleanup_stereo_maps = false;
  OptionManager options;
  options.AddRequiredOption("workspace_path", &workspace_path);
  options.AddRequiredOption("output_path", &output_path);
  options.AddDefaultOption("cleanup_stereo_maps", &cleanup_stereo_maps);
  options.AddStereoFusionOptions();
  if (!options.Parse(argc, argv)) return 1;
  if (!options.CheckGroup(options.stereo_fusion->Check(), "StereoFusion.")) return 1;

  // Refused before fusing: neither file could replace a folder.
  CheckNotExistingDir(output_path);
  CheckNotExistingDir(output_path.string() + ".vis");

  mvs::StereoFusion fuser(*options.stereo_fusion, workspace_path.string());
  fuser.Run();

  // An empty cloud is no result: nothing is written and the depth and normal
  // maps stay for a run with other settings.
  if (fuser.GetFusedPoints().empty()) {
    LOG(ERROR) << "Stereo fusion fused no point from the workspace " << workspace_path.string()
               << " (are its depth and normal maps computed, and do the fusion limits admit "
                  "them?); nothing was written.";
    return 1;
  }

  LOG(INFO) << "Writing output: " << output_path.string();
  mvs::WriteFusedPointsAndVisibility(output_path, fuser.GetFusedPoints(),
                                     fuser.GetFusedPointsVisibility());

  // Deleting comes last on purpose: if writing the cloud throws, this point is not reached and the
  // maps are still there for another attempt.
  if (cleanup_stereo_maps) {
    const uint64_t num_bytes = mvs::CleanupStereoMaps(workspace_path);
    // Dividing by 1024 three times turns bytes into GiB, so 1610612736 bytes are logged as 1.5.
    LOG(INFO) << FormatString("Cleaned up stereo depth/normal maps: freed %.1f GiB",
                              static_cast<double>(num_bytes) / (1024.0 * 1024.0 * 1024.0));
  }
  return 0;
}

}  // namespace sfmkit
