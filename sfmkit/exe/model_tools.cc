/*
 * Each handler parses its options, loads a model into memory, changes it there and writes the
 * result in binary form to the output folder. The write is the last step, so a run that returns 1
 * on a parsing, folder or adjustment failure never reaches it.
 */
#include "sfmkit/exe/model_tools.h"

#include <cstdint>
#include <filesystem>
#include <memory>

#include "sfmkit/controllers/bundle_adjustment.h"
#include "sfmkit/controllers/option_manager.h"
#include "sfmkit/scene/observation_manager.h"
#include "sfmkit/scene/reconstruction.h"
#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {

namespace fs = std::filesystem;

int RunBundleAdjuster(int argc, char** argv) {
  fs::path input_path;
  fs::path output_path;
  OptionManager options;
  options.AddRequiredOption("input_path", &input_path);
  options.AddRequiredOption("output_path", &output_path);
  options.AddBundleAdjustmentOptions();
  if (!options.Parse(argc, argv)) return 1;

  if (!ExistsDir(input_path)) {
    LOG(ERROR) << "`input_path` is not a directory";
    return 1;
  }
  if (!ExistsDir(output_path)) {
    LOG(ERROR) << "`output_path` is not a directory";
    return 1;
  }

  // Held by a shared pointer because the controller works on this same object, which is still
  // needed here afterwards to write the refined model.
  auto reconstruction = std::make_shared<Reconstruction>();
  reconstruction->Read(input_path.string());

  BundleAdjustmentController controller(options, reconstruction);
  controller.Run();
  if (controller.Failed()) return 1;

  reconstruction->WriteBinary(output_path.string());
  return 0;
}

int RunColorExtractor(int argc, char** argv) {
  fs::path input_path;
  fs::path output_path;
  OptionManager options;
  options.AddImageOptions();
  options.AddDefaultOption("input_path", &input_path);
  options.AddRequiredOption("output_path", &output_path);
  if (!options.Parse(argc, argv)) return 1;

  Reconstruction reconstruction;
  reconstruction.Read(input_path.string());
  reconstruction.ExtractColorsForAllImages(options.image_path->string());
  reconstruction.WriteBinary(output_path.string());
  return 0;
}

int RunPointFiltering(int argc, char** argv) {
  fs::path input_path;
  fs::path output_path;
  // These initial values are the defaults that stand when the command line omits the options.
  uint64_t min_track_len = 2;
  double max_reproj_error = 4.0;
  double min_tri_angle = 1.5;
  OptionManager options;
  options.AddRequiredOption("input_path", &input_path);
  options.AddRequiredOption("output_path", &output_path);
  options.AddDefaultOption("min_track_len", &min_track_len);
  options.AddDefaultOption("max_reproj_error", &max_reproj_error);
  options.AddDefaultOption("min_tri_angle", &min_tri_angle);
  if (!options.Parse(argc, argv)) return 1;

  Reconstruction reconstruction;
  reconstruction.Read(input_path.string());

  // The order matters: dropping observations by error or angle can shorten a track, and the length
  // test then sees what is left. With a minimum of 3, a track of 3 that loses one observation here
  // is deleted below, adding its other 2, since the total counts observations and not points.
  size_t num_filtered = ObservationManager(reconstruction, nullptr)
                            .FilterAllPoints3D(max_reproj_error, min_tri_angle);
  num_filtered += DeletePoints3DWithShortTracks(min_track_len, &reconstruction);
  LOG(INFO) << "Filtered observations: " << num_filtered;

  reconstruction.WriteBinary(output_path.string());
  return 0;
}

}  // namespace sfmkit
