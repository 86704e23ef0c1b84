// The background task of the hillshade command: it shades a surface model
// with the terrain products' hillshade generator, passing the source CRS
// file only when that file can be inspected.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace corvane::common {

// What the hillshade command hands to its task, taken over by it.
struct HillshadeTaskInputs {
  std::filesystem::path dsm;
  std::filesystem::path crs_file;
  std::filesystem::path output;
  std::filesystem::path gdal_tools_dir;
  std::filesystem::path gdal_data_dir;
};

// The hillshade generator: (DSM, CRS file or none, output, GDAL tools
// folder, GDAL data folder) -> success or its error text.
using HillshadeGenerator = std::function<std::expected<void, std::string>(
    const std::filesystem::path& dsm, const std::optional<std::filesystem::path>& crs_file,
    const std::filesystem::path& output, const std::filesystem::path& gdal_tools_dir,
    const std::filesystem::path& gdal_data_dir)>;

// Runs the generator once and answers its result. A CRS file that is
// missing or cannot be inspected is left out without a word.
std::expected<void, std::string> run_hillshade_task(HillshadeTaskInputs inputs,
                                                    const HillshadeGenerator& generate);

}  // namespace corvane::common
