// The merge tree: joins the cluster models into as few models as possible.
// Each cluster model first takes its groups' fused calibrations; the clusters
// become the nodes of a graph whose edges weigh the observations two clusters
// share, and the edges are walked from the heaviest down, merging the
// component with fewer registered images into the other whenever the two are
// not yet joined. A pair merge aligns the two models, tests the alignment in
// both directions, moves the source's images, frames and points into the
// target, filters the result and adjusts the seam, and undoes all of it when
// the seam adjustment fails.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "sfmkit/estimators/bundle_adjustment.h"
#include "sfmkit/hsfm/calib/calibration_group.h"
#include "sfmkit/hsfm/geo/pose_priors.h"
#include "sfmkit/hsfm/merge/merge_options.h"
#include "sfmkit/hsfm/merge/sim3.h"
#include "sfmkit/scene/reconstruction.h"

namespace sfmkit {

// One attempted pair merge.
struct HsfmMergeRecord {
  uint32_t src_cluster_id = 0;
  uint32_t tgt_cluster_id = 0;
  uint64_t num_common_observations = 0;
  double inlier_fraction = 0;
  double scale = 1;
  bool priors_only = false;
  bool accepted = false;
  // The seam adjustment failed and the merge was undone.
  bool rolled_back = false;
  MergeDiagnostics diagnostics;
  // Why the merge was rejected; empty when accepted.
  std::string reason;
};

struct HsfmMergeReport {
  std::vector<HsfmMergeRecord> records;
  uint64_t num_accepted = 0;
  uint64_t num_rejected = 0;
  // The cluster id of every output component but the first.
  std::vector<uint32_t> unmerged_cluster_ids;
  // Those of them whose component shares no edge with another at the end.
  std::vector<uint32_t> unattempted_cluster_ids;
};

struct MergeClusterEntry {
  uint32_t cluster_id = 0;
  std::shared_ptr<Reconstruction> model;
};

// Merges the entries (taken over, left empty) and returns one model per
// remaining component, most registered images first. Entries without a model
// or without a registered frame are dropped. Throws std::invalid_argument for
// a null report.
std::vector<std::shared_ptr<Reconstruction>> MergeClusters(
    std::vector<MergeClusterEntry>* entries, const CalibrationGroups& groups,
    const HsfmMergeOptions& options, const BundleAdjustmentOptions& ba_options,
    const PosePriors& priors, HsfmMergeReport* report);

// An edge of the merge graph between the cluster indices i < j.
struct MergeEdge {
  size_t i = 0;
  size_t j = 0;
  uint64_t weight = 0;
};

// The walk of the merge tree over `num_nodes` components, independent of the
// models: edges sorted by weight (largest first, then by i, then j), a
// union-find of the components, the direction (the root with more registered
// images is the target; on equal counts the root of the lower index) and a
// memo that skips a failed pair until one of its components has grown.
// `attempt(source, target)` merges and says whether it was accepted.
// Returns the final root of every node.
std::vector<size_t> WalkMergeTree(std::vector<MergeEdge> edges, size_t num_nodes,
                                  const std::function<size_t(size_t)>& num_reg_images,
                                  const std::function<bool(size_t, size_t)>& attempt);

struct MergePairContext {
  Reconstruction* source = nullptr;
  Reconstruction* target = nullptr;
  const HsfmMergeOptions* options = nullptr;
  const PosePriors* priors = nullptr;
  HsfmMergeRecord* record = nullptr;
  const BundleAdjustmentOptions* ba_options = nullptr;
};

// True when the source was merged into the target (the source is left in the
// target's frame); on false both models are as they were.
bool MergePair(const MergePairContext& context);

// The registered source images that the target holds with a posed frame.
std::unordered_set<image_t> FindSeamImages(const Reconstruction& source,
                                           const Reconstruction& target);

// Transforms the source into the target's frame, adds its new images (with
// their frames, cameras and rigs) and carries its points over: observations
// in shared images that the target has not triangulated and all observations
// in new images form the new track; a point linked to exactly one target
// point through its shared observations is merged into it.
void MergeClusterInto(Reconstruction* source, const Sim3d& tgt_from_src, Reconstruction* target);

// Adds the source image and what it needs to the target, each only when
// missing. The 2D points are copied without their 3D points.
void EnsureImageInTarget(image_t image_id, const Reconstruction& source, Reconstruction* target);

// The observation filter of merged points; returns the observations removed.
size_t ApplyMergeFilter(const HsfmMergeOptions& options, Reconstruction* model);

}  // namespace sfmkit
