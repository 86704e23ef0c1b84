#include "sfmkit/hsfm/root/guarded_round.h"

#include <stdexcept>

namespace sfmkit {

bool HasDegraded(double before, double after, double tolerance) {
  return before > 0 && after > (1 + tolerance) * before;
}

void FreedParameterLongNames(const IntrinsicsFreeMask& mask, std::vector<std::string>* names) {
  if (mask.f) names->push_back("focal");
  if (mask.pp) names->push_back("principal_point");
  if (mask.k1) names->push_back("k1");
  if (mask.k2) names->push_back("k2");
  if (mask.k3) names->push_back("k3");
  if (mask.k4) names->push_back("k4");
  if (mask.p1p2) names->push_back("tangential");
  if (mask.c) names->push_back("affine_c");
}

std::map<uint32_t, std::string> Tier2FisherGatePrincipalPoint(const HsfmOptions&,
                                                              const std::vector<RoundPlanEntry>&,
                                                              const CalibrationGroups&,
                                                              BundleAdjuster&,
                                                              const Reconstruction&) {
  throw std::logic_error("not built yet");
}

void RunRoundAttempt(RoundAttempt*, const HsfmOptions&, const PosePriors&,
                     const std::unordered_set<image_t>&, RoundKind,
                     const std::unordered_set<uint32_t>&,
                     const std::unordered_map<uint32_t, IntrinsicsFreeMask>&, CalibSchedule*,
                     Reconstruction*) {
  throw std::logic_error("not built yet");
}

void GuardedRound(RootRoundResult*, const HsfmOptions&, const PosePriors&,
                  const std::unordered_set<image_t>&, RoundKind, CalibSchedule*,
                  Reconstruction*) {
  throw std::logic_error("not built yet");
}

}  // namespace sfmkit
