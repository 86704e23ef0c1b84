// Synthetic grey images for the GpuSift tests and benchmark.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace gpusift_test {

struct Blob {
  float x, y, sigma, amplitude;
};

// Grey image of Gaussian blobs on a mid-grey background, in 8 bits.
inline std::vector<uint8_t> BlobImage(int width, int height, const std::vector<Blob>& blobs,
                                      float background = 64.0f) {
  std::vector<uint8_t> image(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      float v = background;
      for (const Blob& b : blobs) {
        const float dx = x + 0.5f - b.x, dy = y + 0.5f - b.y;
        v += b.amplitude * std::exp(-(dx * dx + dy * dy) / (2.0f * b.sigma * b.sigma));
      }
      image[static_cast<size_t>(y) * width + x] =
          static_cast<uint8_t>(std::lround(std::fmin(std::fmax(v, 0.0f), 255.0f)));
    }
  }
  return image;
}

}  // namespace gpusift_test
