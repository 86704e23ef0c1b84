// Option records of SIFT feature extraction and matching on the GPU. Each
// record is a plain value with a Check that logs the first broken rule
// ("Check failed: ...") and returns false.
#pragma once

#include <cstdint>
#include <string>

namespace sfmkit {

struct SiftExtractionOptions {
  // Threads of the extraction controller; below 1 means the hardware
  // concurrency.
  int32_t num_threads = -1;
  // One extraction thread per chosen GPU.
  bool use_multi_gpu = false;
  // GPU indices separated by "," or ";"; -1 names no particular GPU.
  std::string gpu_index = "-1";
  // Larger image sides are scaled down to this many pixels.
  int32_t max_image_size = 3200;
  // Most features kept per image.
  int32_t max_num_features = 8192;
  // Scales per octave of the scale space.
  int32_t octave_resolution = 3;
  // Peak (contrast) threshold of the detector.
  double peak_threshold = 0.01;
  // Edge threshold of the detector.
  double edge_threshold = 10.0;
  // Sphere cameras drop keypoints farther than this from the equator.
  double sphere_max_latitude_deg = 80.0;
  // Most orientations (and thus features) per detected keypoint.
  int32_t max_num_orientations = 2;
  // Descriptors with domain-size pooling.
  bool domain_size_pooling = true;

  enum class Normalization : int32_t {
    // L1 normalisation, then the square root of each element.
    L1_ROOT = 0,
    // L2 normalisation.
    L2 = 1,
  };
  Normalization normalization = Normalization::L1_ROOT;

  bool Check() const;
};

struct SiftMatchingOptions {
  // Threads of the matching pipeline.
  int32_t num_threads = -1;
  bool use_multi_gpu = false;
  // GPU indices as for extraction.
  std::string gpu_index = "-1";
  // Ratio test bound: nearest / second-nearest distance.
  double max_ratio = 0.8;
  // Largest nearest-neighbour distance, as a fraction of the quantised
  // descriptor length 512.
  double max_distance = 0.7;
  // Keep only matches that are also best in the reverse direction.
  bool cross_check = true;
  // Most matches kept per image pair.
  int32_t max_num_matches = 32768;
  // Match again under the verified two-view geometry.
  bool guided_matching = false;
  // Above 0: plain matching uploads at most this many features of the
  // first image and applies no match cap.
  int32_t max_num_image1_features = 0;

  bool Check() const;
};

}  // namespace sfmkit
