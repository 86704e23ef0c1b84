/*
 * Checks the CRS path, then makes one generator call and returns its answer unchanged.
 */
#include "src/common/hillshade_task.h"

#include <system_error>

namespace corvane::common {

std::expected<void, std::string> run_hillshade_task(HillshadeTaskInputs inputs,
                                                    const HillshadeGenerator& generate) {
  std::error_code error;
  // The error-code form reports a failed lookup instead of throwing, so shading goes on without
  // the CRS.
  const std::filesystem::file_status status = std::filesystem::status(inputs.crs_file, error);
  std::optional<std::filesystem::path> crs_file;
  if (!error && status.type() != std::filesystem::file_type::not_found) {
    crs_file = std::move(inputs.crs_file);
  }
  return generate(inputs.dsm, crs_file, inputs.output, inputs.gdal_tools_dir, inputs.gdal_data_dir);
}

}  // namespace corvane::common
