/*
 * Measures how far two inlier masks agree as intersection over union, in one pass over their
 * common length: 1,1,0,0 and 0,1,1,0 share one of three marked positions, giving 1/3.
 */
#include "sfmkit/optim/vsac.h"

namespace sfmkit {

double InlierMaskIoU(const std::vector<char>& mask1,
                     const std::vector<char>& mask2) {
  const size_t size = std::min(mask1.size(), mask2.size());
  size_t num_union = 0;
  size_t num_intersection = 0;
  for (size_t i = 0; i < size; ++i) {
    const bool a = mask1[i] != 0;
    const bool b = mask2[i] != 0;
    num_union += (a || b) ? 1 : 0;
    num_intersection += (a && b) ? 1 : 0;
  }
  if (num_union == 0) {
    return 0;
  }
  return static_cast<double>(num_intersection) /
         static_cast<double>(num_union);
}

}  // namespace sfmkit
