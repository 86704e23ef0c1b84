// Synthetic grey images for the GpuSift tests and benchmark.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace gpusift_test {

struct Blob {
  float x, y, sigma, amplitude;
};

// Grey image of Gaussian blobs on a mid-grey background, in 8 bits. With a
// positive `reach` each blob only adds within `reach` sigmas of its centre,
// which makes large images of many blobs quick to draw.
inline std::vector<uint8_t> BlobImage(int width, int height, const std::vector<Blob>& blobs,
                                      float background = 64.0f, float reach = 0.0f) {
  std::vector<float> sum(static_cast<size_t>(width) * height, background);
  for (const Blob& b : blobs) {
    int x0 = 0, x1 = width, y0 = 0, y1 = height;
    if (reach > 0.0f) {
      const float r = reach * b.sigma;
      x0 = std::max(0, static_cast<int>(std::floor(b.x - r)));
      x1 = std::min(width, static_cast<int>(std::ceil(b.x + r)) + 1);
      y0 = std::max(0, static_cast<int>(std::floor(b.y - r)));
      y1 = std::min(height, static_cast<int>(std::ceil(b.y + r)) + 1);
    }
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        const float dx = x + 0.5f - b.x, dy = y + 0.5f - b.y;
        sum[static_cast<size_t>(y) * width + x] +=
            b.amplitude * std::exp(-(dx * dx + dy * dy) / (2.0f * b.sigma * b.sigma));
      }
    }
  }
  std::vector<uint8_t> image(sum.size());
  for (size_t i = 0; i < sum.size(); ++i)
    image[i] = static_cast<uint8_t>(std::lround(std::fmin(std::fmax(sum[i], 0.0f), 255.0f)));
  return image;
}

}  // namespace gpusift_test
