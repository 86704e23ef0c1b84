#include <stdexcept>

#include "sfmkit/hsfm/cluster/cluster_mapper.h"

namespace sfmkit {

bool ClusterMapper::FindInitialPair(const Options&, image_t*, image_t*, Rigid3d*) {
  throw std::logic_error("not built yet");
}

std::vector<image_t> ClusterMapper::RankFirstInitialImages(const Options&) const {
  throw std::logic_error("not built yet");
}

std::vector<image_t> ClusterMapper::RankSecondInitialImages(const Options&, image_t) const {
  throw std::logic_error("not built yet");
}

bool ClusterMapper::EstimateInitialPairGeometry(const Options&, image_t, image_t, Rigid3d*) {
  throw std::logic_error("not built yet");
}

void ClusterMapper::RegisterInitialPair(const Options&, image_t, image_t, const Rigid3d&) {
  throw std::logic_error("not built yet");
}

}  // namespace sfmkit
