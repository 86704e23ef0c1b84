#include "sfmkit/optim/block_lm/ceres_bridge.h"

#include <gtest/gtest.h>

namespace sfmkit {
namespace {

struct Square {
  template <typename T>
  bool operator()(const T* x, T* residual) const {
    residual[0] = x[0] - T(3);
    return true;
  }
};

TEST(BlockLmSolve, DeclinesAndLeavesEverythingUntouched) {
  double x = 1;
  ceres::Problem problem;
  problem.AddResidualBlock(new ceres::AutoDiffCostFunction<Square, 1, 1>(new Square), nullptr,
                           &x);
  BlockLmHints hints;
  hints.eliminate_first_candidates.push_back(&x);
  ceres::Solver::Summary summary;
  std::string reason;
  EXPECT_FALSE(BlockLmSolve(ceres::Solver::Options(), false, hints, &problem, &summary, &reason));
  EXPECT_EQ(reason, "the block solver is not part of this build");
  EXPECT_EQ(x, 1);
  EXPECT_EQ(summary.message, "ceres::Solve was not called.");
  EXPECT_EQ(summary.termination_type, ceres::FAILURE);
}

}  // namespace
}  // namespace sfmkit
