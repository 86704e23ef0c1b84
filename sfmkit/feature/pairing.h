// Option records of the pairing modes: which image pairs feature matching
// considers. Each record is a plain value with a Check that logs the first
// broken rule ("Check failed: ...") and returns false.
#pragma once

#include <cstdint>
#include <string>

namespace sfmkit {

// Every image against every other, in square blocks of images.
struct ExhaustiveMatchingOptions {
  // Images per block side.
  int32_t block_size = 50;

  bool Check() const;
};

// Pairs read from a pair-list file.
struct ImagePairsMatchingOptions {
  // Pairs per block.
  int32_t block_size = 1225;
  // The pair-list file.
  std::string match_list_path;

  bool Check() const;
};

// Pairs of visually similar images found through a vocabulary tree.
struct VocabTreeMatchingOptions {
  // Most images the visual index returns per query image.
  int32_t num_images = 100;
  // Nearest visual words per query descriptor.
  int32_t num_nearest_neighbors = 5;
  // Search checks of the visual-word search.
  int32_t num_checks = 64;
  // Images re-ranked by spatial verification.
  int32_t num_images_after_verification = 0;
  // Features per image used for retrieval; 0 or less keeps all.
  int32_t max_num_features = -1;
  // The visual-index file.
  std::string vocab_tree_path;
  // Optional file of query image names.
  std::string match_list_path;
  // Retrieval threads (and the capacity of their job queue).
  int32_t num_threads = -1;

  bool Check() const;
};

// Pairs of images close in capture order, optionally with loop closures.
struct SequentialMatchingOptions {
  // Following images paired with each image.
  int32_t overlap = 10;
  // Offsets 1, 2, 4, 8, ... instead of 1, 2, 3, ...
  bool quadratic_overlap = true;
  // Also pair with the other images of the same frames.
  bool expand_rig_images = true;
  // Add vocabulary-tree loop-closure pairs.
  bool loop_detection = false;
  // Every n-th image (in name order) is a loop query.
  int32_t loop_detection_period = 10;
  int32_t loop_detection_num_images = 50;
  int32_t loop_detection_num_nearest_neighbors = 1;
  int32_t loop_detection_num_checks = 64;
  int32_t loop_detection_num_images_after_verification = 0;
  int32_t loop_detection_max_num_features = -1;
  int32_t num_threads = -1;
  // Visual-index file for loop detection.
  std::string vocab_tree_path;

  // The loop-detection rules apply also when loop detection is off.
  bool Check() const;
};

// Pairs of images whose position priors are close.
struct SpatialMatchingOptions {
  // Positions are compared in the horizontal plane only.
  bool ignore_z = true;
  // Partners selected per image at most.
  int32_t max_num_neighbors = 25;
  // Nearest neighbours searched per image.
  int32_t num_candidates = 100;
  // Partners taken first from each 90-degree sector around the image.
  int32_t min_num_neighbors_per_sector = 2;
  // Reach = reach_factor times the local spacing.
  double reach_factor = 3.0;
  // Candidates farther than this are never paired (position units).
  double max_distance = 1000.0;
  // Threads of the neighbour search; -1 = all hardware threads.
  int32_t num_threads = -1;

  bool Check() const;
};

// Pairs closing triangles of already verified pairs.
struct TransitiveMatchingOptions {
  // Pairs per block.
  int32_t batch_size = 1000;
  // Closure iterations.
  int32_t num_iterations = 3;

  bool Check() const;
};

}  // namespace sfmkit
