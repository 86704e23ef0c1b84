/*
 * Has the engine turn a spherical-camera model and its images into flat views written to `output`,
 * and hands a failed run's StepError on to the caller.
 */
#include "src/quendar/quendar_cubic_export.h"

#include "src/common/log.h"

namespace corvane::quendar {

std::expected<void, StepError> export_sphere_as_cubic(const std::filesystem::path& model,
                                                      const std::filesystem::path& images,
                                                      const std::filesystem::path& output,
                                                      const std::filesystem::path& engine) {
  log::Info(kCubicExportTarget, "Exporting sparse sphere reconstruction as cubic projection...");
  // Ninety degrees per face lets six cube faces cover the sphere without gaps or overlap: four of
  // them make the 360 degrees around the horizon.
  auto ran = run_engine_captured(engine,
                                 {"sphere_cubic_reprojector", "--image_path", images.string(),
                                  "--input_path", model.string(), "--output_path",
                                  output.string(), "--field_of_view", "90"},
                                 "Cubic export failed: {}");
  if (!ran) return std::unexpected(ran.error());
  log::Info(kCubicExportTarget, "Cubic exported to: {}", output.string());
  return {};
}

}  // namespace corvane::quendar
