#include <cmath>
#include <stdexcept>

#include "sfmkit/hsfm/cluster/cluster_mapper.h"

namespace sfmkit {

double SqrtCostPerResidual(double cost, int64_t num_residuals) {
  if (num_residuals <= 0 || cost < 0) return 0;
  return std::sqrt(cost / static_cast<double>(num_residuals));
}

std::vector<image_t> ClusterMapper::SelectLocalBundle(const Options&, image_t) const {
  throw std::logic_error("not built yet");
}

LocalBundleReport ClusterMapper::AdjustLocalBundle(const Options&, const BundleAdjustmentOptions&,
                                                   const TriangulatorOptions&, image_t,
                                                   const std::unordered_set<point3D_t>&) {
  throw std::logic_error("not built yet");
}

GlobalBundleReport ClusterMapper::AdjustGlobalBundle(const Options&,
                                                     const BundleAdjustmentOptions&) {
  throw std::logic_error("not built yet");
}

void ClusterMapper::IterativeGlobalRefinement(int, double, double, const Options&,
                                              const BundleAdjustmentOptions&,
                                              const TriangulatorOptions&) {
  throw std::logic_error("not built yet");
}

size_t ClusterMapper::FilterPoints(const Options&) { throw std::logic_error("not built yet"); }

size_t ClusterMapper::FilterBogusIntrinsics(const Options&, std::vector<FrameFilterNote>*) {
  throw std::logic_error("not built yet");
}

BundleAdjustmentOptions ClusterMapper::GlobalBundleAdjustmentOptions(
    const BundleAdjustmentOptions&, int32_t, size_t) {
  throw std::logic_error("not built yet");
}

bool ClusterMapper::ContinueGlobalRefinement(const GlobalBundleReport&, double, double) {
  throw std::logic_error("not built yet");
}

}  // namespace sfmkit
