#include "sfmkit/estimators/bundle_adjustment.h"

#include <cmath>
#include <iomanip>
#include <sstream>

#include <glog/logging.h>

namespace sfmkit {
namespace {

const char* TerminationName(ceres::TerminationType type) {
  switch (type) {
    case ceres::CONVERGENCE:
      return "Convergence";
    case ceres::NO_CONVERGENCE:
      return "No convergence";
    case ceres::FAILURE:
      return "Failure";
    case ceres::USER_SUCCESS:
      return "User success";
    case ceres::USER_FAILURE:
      return "User failure";
    default:
      return "Unknown";
  }
}

}  // namespace

void PrintSolverSummary(const ceres::Solver::Summary& summary, const std::string& header) {
  std::ostringstream out;
  out << header << "\n";
  const auto label = [&out](const char* text) -> std::ostream& {
    return out << std::right << std::setw(16) << text << std::left;
  };
  label("Residuals : ") << summary.num_residuals_reduced << "\n";
  label("Parameters : ") << summary.num_effective_parameters_reduced << "\n";
  label("Iterations : ") << summary.num_successful_steps + summary.num_unsuccessful_steps
                         << "\n";
  label("Time : ") << summary.total_time_in_seconds << " [s]\n";
  const double num_residuals = static_cast<double>(summary.num_residuals_reduced);
  label("Initial cost : ") << std::setprecision(6)
                           << std::sqrt(summary.initial_cost / num_residuals) << " [px]\n";
  label("Final cost : ") << std::setprecision(6) << std::sqrt(summary.final_cost / num_residuals)
                         << " [px]\n";
  label("Termination : ") << TerminationName(summary.termination_type) << "\n\n";
  LOG(INFO) << out.str();
}

}  // namespace sfmkit
