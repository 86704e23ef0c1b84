#include "crates/marrel-train/lod.h"

#include <cmath>
#include <limits>

namespace marrel::train {

float pup_log_det(std::span<const float, 36> a) {
  float l[6][6] = {};
  for (int i = 0; i < 6; ++i) {
    float s = 0.0f;
    for (int k = 0; k < i; ++k) s += l[i][k] * l[i][k];
    const float d = a[6 * i + i] - s;
    if (d <= 0.0f) return -std::numeric_limits<float>::infinity();
    l[i][i] = std::sqrt(d);
    for (int j = i + 1; j < 6; ++j) {
      float dot = 0.0f;
      for (int k = 0; k < i; ++k) dot += l[j][k] * l[i][k];
      l[j][i] = (a[6 * j + i] - dot) / l[i][i];
    }
  }
  float sum = std::log(l[0][0]);
  for (int i = 1; i < 6; ++i) sum += std::log(l[i][i]);
  return 2.0f * sum;
}

}  // namespace marrel::train
