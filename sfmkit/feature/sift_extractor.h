// SIFT feature extraction on the GPU: the engine's extraction interface and
// its implementation over the GpuSift library.
//
// One extractor owns one library instance on one GPU index and is used from
// one thread. Extractors configured with the same GPU index take turns on the
// GPU through a process-wide mutex of that index.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "gpu_sift/gpu_sift.h"
#include "sfmkit/feature/sift.h"
#include "sfmkit/feature/types.h"
#include "sfmkit/sensor/bitmap.h"

namespace sfmkit {

class FeatureExtractor {
 public:
  virtual ~FeatureExtractor() = default;

  // Replaces both outputs with the features of a grey bitmap. Returns false
  // when the GPU library refused the image (too small or larger than the
  // configured maximum) or failed while detecting or downloading; both
  // outputs are then empty (0 x 128 descriptors).
  virtual bool Extract(const Bitmap& bitmap, FeatureKeypoints* keypoints,
                       FeatureDescriptors* descriptors) = 0;
};

class GpuSiftFeatureExtractor : public FeatureExtractor {
 public:
  // A ready extractor on the single GPU index of `options.gpu_index`, or null
  // when the library cannot create an instance (the reason is logged).
  // Throws std::invalid_argument for zero or several GPU indices, options
  // that fail their check and unknown descriptor normalisations.
  static std::unique_ptr<FeatureExtractor> Create(const SiftExtractionOptions& options);

  ~GpuSiftFeatureExtractor() override;

  // Requires a grey bitmap and non-null outputs. Features are ordered by
  // decreasing scale, then by decreasing absolute response, and thinned to
  // `max_num_features` over grid cells and scale levels.
  bool Extract(const Bitmap& bitmap, FeatureKeypoints* keypoints,
               FeatureDescriptors* descriptors) override;

 private:
  explicit GpuSiftFeatureExtractor(const SiftExtractionOptions& options);

  SiftExtractionOptions options_;
  gpusift_Instance instance_ = nullptr;
  std::mutex* gpu_mutex_ = nullptr;
};

namespace internal {

// The library configuration of an extractor: library defaults with the
// detector settings taken from the options and the engine's error callback.
// Throws std::invalid_argument ("Normalization type not supported") for a
// normalisation other than L1_ROOT and L2.
gpusift_Config MakeGpuSiftExtractionConfig(const SiftExtractionOptions& options, int gpu_index);

// Error callback of every library instance the engine creates: remembers the
// first error kind reported on the calling thread. The library calls it
// synchronously from the failing call.
void RecordGpuSiftError(gpusift_Result error_kind);

// The error kind recorded on this thread since the last call (GPUSIFT_SUCCESS
// when none), and clears it.
gpusift_Result TakeGpuSiftError();

// "no error", "invalid input", "Vulkan error" or "unknown error".
const char* GpuSiftErrorName(gpusift_Result error_kind);

// Stable order: octave descending, scale index descending, |response|
// descending, then y, x and orientation ascending.
void SortDetectedFeatures(std::vector<gpusift_Feature>* features);

// Keeps max_num_features of the sorted features, spread proportionally over
// a 4 x 4 grid of the width x height image crossed with the (octave, level)
// scale bins, in their sorted order. Requires more features than
// max_num_features.
void SelectDetectedFeatures(int width, int height, size_t max_num_features,
                            std::vector<gpusift_Feature>* features);

// Keypoints (position, sigma as scale, orientation) and descriptor rows of
// the features, in order.
void ConvertDetectedFeatures(const std::vector<gpusift_Feature>& features,
                             FeatureKeypoints* keypoints, FeatureDescriptors* descriptors);

}  // namespace internal
}  // namespace sfmkit
