#include "sfmkit/optim/block_lm/ceres_bridge.h"

namespace sfmkit {

bool BlockLmSolve(const ceres::Solver::Options& /*options*/, bool /*use_external_blocks*/,
                  const BlockLmHints& /*hints*/, ceres::Problem* /*problem*/,
                  ceres::Solver::Summary* /*summary*/, std::string* reason) {
  if (reason != nullptr) *reason = "the block solver is not part of this build";
  return false;
}

}  // namespace sfmkit
