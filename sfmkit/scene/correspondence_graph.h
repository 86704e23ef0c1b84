// Which keypoints of which images were matched to each other.
//
// Built once (AddImage for every image, AddCorrespondences for every verified
// pair, then Finalize), then only read. Finalize flattens each image's
// per-keypoint lists into one array with an offset table, so a lookup is a
// hash lookup and two array reads.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "sfmkit/scene/feature_match.h"
#include "sfmkit/scene/types.h"

namespace sfmkit {

class CorrespondenceGraph {
 public:
  // A link from a keypoint to a keypoint of another image.
  struct Correspondence {
    image_t image_id = kInvalidImageId;
    point2D_t point2D_idx = kInvalidPoint2DIdx;

    Correspondence() = default;
    Correspondence(image_t image_id, point2D_t point2D_idx)
        : image_id(image_id), point2D_idx(point2D_idx) {}
    friend bool operator==(const Correspondence&, const Correspondence&) = default;
  };

  struct ImageRecord {
    // Keypoints with at least one correspondence (set by Finalize).
    uint32_t num_observations = 0;
    // Correspondences over all accepted pairs.
    uint32_t num_correspondences = 0;
    // Per-keypoint lists while building.
    std::vector<std::vector<Correspondence>> corrs;
    // After Finalize: all lists concatenated, and where each keypoint's
    // range starts (one entry per keypoint plus the end).
    std::vector<Correspondence> flat_corrs;
    std::vector<uint32_t> flat_corr_starts;
  };

  struct PairRecord {
    uint32_t num_correspondences = 0;
  };

  bool ExistsImage(image_t image_id) const { return images_.count(image_id) > 0; }

  size_t NumImages() const { return images_.size(); }
  size_t NumImagePairs() const { return image_pairs_.size(); }

  // Counters; an absent image or pair throws std::out_of_range.
  uint32_t NumObservationsForImage(image_t image_id) const;
  uint32_t NumCorrespondencesForImage(image_t image_id) const;
  uint32_t NumCorrespondencesBetweenImages(image_t image_id1, image_t image_id2) const;

  const std::unordered_map<image_pair_t, PairRecord>& ImagePairs() const { return image_pairs_; }

  // Building phase.
  void AddImage(image_t image_id, size_t num_points2D);
  // Self-matches, duplicates and indices past the keypoint count are logged
  // and skipped; the counters only grow by the accepted matches.
  void AddCorrespondences(image_t image_id1, image_t image_id2, const FeatureMatches& matches);
  void Finalize();

  // Read phase (after Finalize).
  std::span<const Correspondence> FindCorrespondences(image_t image_id,
                                                      point2D_t point2D_idx) const;
  void ExtractCorrespondences(image_t image_id, point2D_t point2D_idx,
                              std::vector<Correspondence>* corrs) const;
  // Every keypoint reachable in at most `transitivity` hops, each once, the
  // query excluded; discovery order except that the last discovered point is
  // moved to the front.
  void ExtractTransitiveCorrespondences(image_t image_id, point2D_t point2D_idx,
                                        size_t transitivity,
                                        std::vector<Correspondence>* corrs) const;
  // Matches (index in image 1, index in image 2), ordered by the index in
  // image 1.
  FeatureMatches FindCorrespondencesBetweenImages(image_t image_id1, image_t image_id2) const;

 private:
  bool finalized_ = false;
  std::unordered_map<image_t, ImageRecord> images_;
  std::unordered_map<image_pair_t, PairRecord> image_pairs_;
};

}  // namespace sfmkit
