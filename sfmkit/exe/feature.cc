/*
 * Handles the two commands that put features into an existing database. Both follow the same path:
 * register and parse options, read the camera configuration into a set of reader options, hand
 * these to a controller, then start it and wait. Anything wrong with the options or the
 * configuration returns 1 before a controller exists. Failures during the work itself reach the
 * exit status through the controller's own flag.
 */
#include "sfmkit/exe/feature.h"

#include <cctype>
#include <filesystem>
#include <string>

#include <CLI/CLI.hpp>

#include "sfmkit/controllers/camera_config.h"
#include "sfmkit/controllers/feature_extraction.h"
#include "sfmkit/controllers/option_manager.h"
#include "sfmkit/exe/database.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

// The image-reader options of the manager with the image folder and the
// camera configuration file applied; false when the file cannot be read
// (the reader has logged why) or assigns no image of the folder, which would
// leave the command nothing to do.
bool ReadReaderOptions(const OptionManager& options, const std::string& camera_config_path,
                       ImageReaderOptions* reader_options) {
  *reader_options = *options.image_reader;
  // The folder is set before the configuration is read, because the reader gets these options as
  // its input as well as its output. They are a copy, so the manager's own options stay as parsed.
  reader_options->image_path = *options.image_path;
  if (!ReadCameraConfig(camera_config_path, reader_options)) return false;
  if (reader_options->image_names.empty()) {
    LOG(ERROR) << "The camera configuration " << camera_config_path
               << " assigns no image of " << options.image_path->string()
               << " to a camera; there is nothing to process.";
    return false;
  }
  return true;
}

}  // namespace

// The configuration is read before the normalisation name is checked, so when both are bad only
// the configuration is reported.
int RunFeatureExtractor(int argc, char** argv) {
  std::string camera_config_path;
  std::string descriptor_normalization = "l1_root";

  OptionManager options;
  options.AddDatabaseOptions();
  options.AddImageOptions();
  options.app->add_option("--camera_config_path", camera_config_path, "")->required();
  options.app->add_option("--descriptor_normalization", descriptor_normalization, "")
      ->default_str(descriptor_normalization);
  options.AddExtractionOptions();
  // A database that does not exist is refused here instead of being created.
  if (!ParseWithExistingDatabase(options, argc, argv)) return 1;

  ImageReaderOptions reader_options;
  if (!ReadReaderOptions(options, camera_config_path, &reader_options)) return 1;

  std::string normalization = descriptor_normalization;
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes. "L1_ROOT" becomes "l1_root" and matches below.
  for (char& c : normalization) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (normalization == "l1_root") {
    options.sift_extraction->normalization = SiftExtractionOptions::Normalization::L1_ROOT;
  } else if (normalization == "l2") {
    options.sift_extraction->normalization = SiftExtractionOptions::Normalization::L2;
  } else {
    LOG(ERROR) << "Invalid `descriptor_normalization`";
    return 1;
  }

  // The normalisation must be stored in the extraction options by now, as the controller receives
  // them here.
  FeatureExtractorController controller(*options.database_path, reader_options,
                                        *options.sift_extraction);
  controller.Start();
  controller.Wait();
  // The flag is read after Wait, once the work has ended.
  return controller.Failed() ? 1 : 0;
}

int RunFeatureImporter(int argc, char** argv) {
  std::string import_path;
  std::string camera_config_path;

  OptionManager options;
  options.AddDatabaseOptions();
  options.AddImageOptions();
  options.app->add_option("--import_path", import_path, "")->required();
  options.app->add_option("--camera_config_path", camera_config_path, "")->required();
  options.AddExtractionOptions();
  if (!ParseWithExistingDatabase(options, argc, argv)) return 1;

  ImageReaderOptions reader_options;
  if (!ReadReaderOptions(options, camera_config_path, &reader_options)) return 1;

  FeatureImporterController controller(*options.database_path, reader_options, import_path);
  controller.Start();
  controller.Wait();
  return controller.Failed() ? 1 : 0;
}

}  // namespace sfmkit
