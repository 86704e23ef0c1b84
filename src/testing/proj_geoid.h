// PROJ's own EGM96 geoid heights, as the judge of the built-in model in
// tests. Linked by tests only.
#pragma once

#include <filesystem>
#include <utility>
#include <vector>

#include "src/gdal_tools/gdal_tools.h"

namespace corvane::testing {

// The undulation N at each (latitude, longitude), from gdaltransform of
// `tools` turning ellipsoidal heights of 0 into EGM96 heights (which are
// −N). Writes its input list into `scratch`; a failed run fails the test
// and answers no values.
std::vector<double> proj_egm96_undulations(const gdal_tools::GdalTools& tools,
                                           const std::filesystem::path& scratch,
                                           const std::vector<std::pair<double, double>>& lat_lon);

}  // namespace corvane::testing
