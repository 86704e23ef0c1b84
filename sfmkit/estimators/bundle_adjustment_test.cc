#include "sfmkit/estimators/bundle_adjustment.h"

#include <gtest/gtest.h>

#include <string>

#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

TEST(PrintSolverSummary, LayoutOfTheReport) {
  ceres::Solver::Summary summary;
  summary.num_residuals_reduced = 1234;
  summary.num_effective_parameters_reduced = 56;
  summary.num_successful_steps = 7;
  summary.num_unsuccessful_steps = 2;
  summary.total_time_in_seconds = 0.25;
  summary.initial_cost = 1234.0 * 8.0;  // RMS sqrt(8)
  summary.final_cost = 1234.0 * 0.5;
  summary.termination_type = ceres::CONVERGENCE;
  testutil::LogCapture capture;
  PrintSolverSummary(summary, "Pose refinement report");
  // The message ends in two line breaks; the log drops the last one.
  EXPECT_EQ(capture.Messages(google::GLOG_INFO),
            std::vector<std::string>{"Pose refinement report\n"
                                     "    Residuals : 1234\n"
                                     "   Parameters : 56\n"
                                     "   Iterations : 9\n"
                                     "         Time : 0.25 [s]\n"
                                     " Initial cost : 2.82843 [px]\n"
                                     "   Final cost : 0.707107 [px]\n"
                                     "  Termination : Convergence\n"});
}

TEST(PrintSolverSummary, TerminationNames) {
  struct Case {
    int type;
    std::string name;
  };
  const Case cases[] = {
      {ceres::CONVERGENCE, "Convergence"},   {ceres::NO_CONVERGENCE, "No convergence"},
      {ceres::FAILURE, "Failure"},           {ceres::USER_SUCCESS, "User success"},
      {ceres::USER_FAILURE, "User failure"}, {7, "Unknown"}};
  for (const Case& c : cases) {
    ceres::Solver::Summary summary;
    summary.num_residuals_reduced = 1;
    summary.termination_type = static_cast<ceres::TerminationType>(c.type);
    testutil::LogCapture capture;
    PrintSolverSummary(summary, "H");
    ASSERT_EQ(capture.Messages().size(), 1u);
    EXPECT_NE(capture.Messages()[0].find("  Termination : " + c.name + "\n"), std::string::npos)
        << c.name;
  }
}

}  // namespace
}  // namespace sfmkit
