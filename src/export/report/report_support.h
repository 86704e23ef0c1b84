// What the report build needs of its neighbours: the failure record of a
// build with the two error builders of the template step, and the two GDAL
// runs of the raster pass (gdal_translate, and the coordinate reference of
// a raster from gdalsrsinfo).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/export/report/typst/compile.h"
#include "src/gdal_tools/gdal_tools.h"

namespace corvane::exports::report {

// The failure of a report build: a code ending in "RC", the text the user
// sees, its parameters (name, text) and a technical text for the log.
struct ReportError {
  std::string code;
  std::string message;
  std::vector<std::pair<std::string, std::string>> params;
  std::string detail;

  bool operator==(const ReportError&) const = default;
};

// 214RC: the template imports packages that are not bundled (`detail`).
ReportError template_components_error(std::string detail);
// 226RC (no compiler), 234RC (it failed; the reason is the "detail"
// parameter) or 239RC (it could not be started).
ReportError template_compile_error(const typst::TypstCompileError& failure);

// Runs gdal_translate with `args` in the current job; fails with "Failed to
// run gdal_translate: <error>" or "gdal_translate failed with <status>:
// <standard error, trimmed>".
std::expected<void, std::string> run_gdal_translate(const gdal_tools::GdalTools& tools,
                                                    std::vector<std::string> args);

// The coordinate reference of `raster` as gdalsrsinfo gives it: "EPSG:N",
// else its PROJ text; nothing when the tool is missing, fails or says
// nothing.
std::optional<std::string> raster_srs(const gdal_tools::GdalTools& tools,
                                      const std::filesystem::path& raster);

}  // namespace corvane::exports::report
