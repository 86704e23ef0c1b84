// Solving bundle-adjustment style problems with Ceres and reporting them.
#pragma once

#include <string>

#include <ceres/ceres.h>

namespace sfmkit {

// Logs one multi-line message at information level: the header, then the
// residual and parameter counts, iterations, time, initial and final cost
// (root mean square per residual, six significant digits, "[px]") and the
// termination type, each label right-aligned in 16 characters. The summary
// must come from a solve of a problem with residuals.
void PrintSolverSummary(const ceres::Solver::Summary& summary, const std::string& header);

}  // namespace sfmkit
