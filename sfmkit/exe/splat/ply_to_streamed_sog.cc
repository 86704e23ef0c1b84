/*
 * Parses the command line, rejects an unknown mode before any building starts, and passes the
 * manifest, the output path and the writer settings to BuildStreamedSog.
 */
#include "sfmkit/exe/splat/ply_to_streamed_sog.h"

#include <filesystem>
#include <string>

#include <CLI/CLI.hpp>

#include "sfmkit/controllers/option_manager.h"
#include "sfmkit/exe/splat/streamed_sog.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {

int RunPlyToStreamedSog(int argc, char** argv) {
  std::string mode;
  std::filesystem::path input_manifest;
  std::filesystem::path output_path;
  SogOptions sog_options;
  OptionManager options;
  options.app->add_option("--mode", mode, "")->required();
  options.AddRequiredOption("input_manifest", &input_manifest);
  options.AddRequiredOption("output_path", &output_path);
  AddSogOptions(&sog_options, &options);
  if (!options.Parse(argc, argv)) return 1;
  THROW_CHECK(mode == "build" || mode == "update")
      << "mode must be build or update, not " << mode;
  const SogWriterOptions writer_options = sog_options.ToWriterOptions();
  // The check above leaves only "update" besides "build", so the first argument is true exactly
  // for an update.
  BuildStreamedSog(mode != "build", input_manifest, output_path, writer_options);
  return 0;
}

}  // namespace sfmkit
