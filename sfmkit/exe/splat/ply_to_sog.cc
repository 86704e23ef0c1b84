/*
 * Parses the command line into two paths and the writer settings, passes them to WriteSog and
 * derives the exit code from the count in its result, so a count of zero exits with 1.
 */
#include "sfmkit/exe/splat/ply_to_sog.h"

#include <filesystem>

#include "sfmkit/controllers/option_manager.h"
#include "sfmkit/exe/splat/sog_writer.h"

namespace sfmkit {

int RunPlyToSog(int argc, char** argv) {
  std::filesystem::path input_path;
  std::filesystem::path output_path;
  SogOptions sog_options;
  OptionManager options;
  options.AddRequiredOption("input_path", &input_path);
  options.AddRequiredOption("output_path", &output_path);
  AddSogOptions(&sog_options, &options);
  if (!options.Parse(argc, argv)) return 1;
  const SogWriteResult result = WriteSog(input_path, output_path, sog_options.ToWriterOptions());
  return result.count > 0 ? 0 : 1;
}

}  // namespace sfmkit
