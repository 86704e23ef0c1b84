/*
 * Joins cluster models pairwise, strongest overlap first, until no remaining edge yields a merge.
 * `MergeClusters` builds the edges and hands `WalkMergeTree` a callback that runs `MergePair` on
 * the models of two current roots. `MergePair` aligns the source to the target, tests the
 * alignment, carries the source over, filters, adjusts the seam and filters again. Models are
 * changed in place: an accepted merge leaves everything in the target and releases the source,
 * while a failed seam adjustment restores both. Each attempt leaves one record in the report,
 * accepted or not.
 */
#include "sfmkit/hsfm/merge/merge_tree.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <unordered_map>

#include "sfmkit/hsfm/merge/seam_adjustment.h"
#include "sfmkit/scene/observation_manager.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

// Finds the root while pointing visited nodes at their grandparent, which shortens later walks.
// With parents {0, 0, 1, 2}, a call for 3 sets parent[3] to 1, then parent[1] stays 0, and returns
// 0.
size_t FindRoot(std::vector<size_t>& parent, size_t x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

std::string RecordLine(const HsfmMergeRecord& record) {
  std::string line = FormatString(
      "  merge %u -> %u: common=%zu inliers=%.2f scale=%.5f fail[tgt-only=%zu src-only=%zu "
      "both=%zu]",
      record.src_cluster_id, record.tgt_cluster_id,
      static_cast<size_t>(record.num_common_observations), record.inlier_fraction, record.scale,
      static_cast<size_t>(record.diagnostics.num_fail_tgt_only),
      static_cast<size_t>(record.diagnostics.num_fail_src_only),
      static_cast<size_t>(record.diagnostics.num_fail_both));
  if (record.priors_only) line += " [priors only]";
  if (!record.accepted) line += " REJECTED: " + record.reason;
  return line;
}

}  // namespace

// Works like Kruskal's algorithm on a maximum spanning tree, except that an edge joins two
// components only if `attempt` succeeds. The result gives, for each node, the index of the node
// whose model now holds it. `num_reg_images` is asked about current roots only.
std::vector<size_t> WalkMergeTree(std::vector<MergeEdge> edges, size_t num_nodes,
                                  const std::function<size_t(size_t)>& num_reg_images,
                                  const std::function<bool(size_t, size_t)>& attempt) {
  // Ties fall back to the node indices, so equal weights still give the same merge order on every
  // run.
  std::sort(edges.begin(), edges.end(), [](const MergeEdge& a, const MergeEdge& b) {
    if (a.weight != b.weight) return a.weight > b.weight;
    if (a.i != b.i) return a.i < b.i;
    return a.j < b.j;
  });
  std::vector<size_t> parent(num_nodes);
  for (size_t k = 0; k < num_nodes; ++k) parent[k] = k;
  // Remembers the sizes at which a pair of roots failed. If 1 and 2 have merged under root 1 and
  // 0-1 then fails, edge 0-2 leads to the same pair and is skipped. Once either root has grown,
  // the pair is tried again.
  std::map<std::pair<size_t, size_t>, std::pair<size_t, size_t>> failed;
  for (const MergeEdge& edge : edges) {
    const size_t a = FindRoot(parent, edge.i);
    const size_t b = FindRoot(parent, edge.j);
    if (a == b) continue;
    const std::pair<size_t, size_t> key(std::min(a, b), std::max(a, b));
    const std::pair<size_t, size_t> counts(num_reg_images(key.first), num_reg_images(key.second));
    const auto memo = failed.find(key);
    if (memo != failed.end() && memo->second == counts) continue;
    const size_t count_a = num_reg_images(a);
    const size_t count_b = num_reg_images(b);
    // The larger model stays in place and the smaller one is moved into it. With equal counts the
    // root of the edge's first node is the target.
    const size_t target = count_b > count_a ? b : a;
    const size_t source = target == a ? b : a;
    if (attempt(source, target)) {
      // The target must stay the root, because its index is where the merged model lives.
      parent[source] = target;
    } else {
      failed[key] = counts;
    }
  }
  std::vector<size_t> roots(num_nodes);
  for (size_t k = 0; k < num_nodes; ++k) roots[k] = FindRoot(parent, k);
  return roots;
}

// Takes the models out of `entries`, which is left empty, and overwrites `report`. Returns the
// remaining models, largest first.
std::vector<std::shared_ptr<Reconstruction>> MergeClusters(
    std::vector<MergeClusterEntry>* entries, const CalibrationGroups& groups,
    const HsfmMergeOptions& options, const BundleAdjustmentOptions& ba_options,
    const PosePriors& priors, HsfmMergeReport* report) {
  THROW_CHECK_NOTNULL(report);
  THROW_CHECK_NOTNULL(entries);
  *report = HsfmMergeReport();
  std::vector<MergeClusterEntry> clusters;
  for (MergeClusterEntry& entry : *entries) {
    // Models that are null or have no registered frame are dropped here, so the code below can
    // dereference every model. Indices from here on are positions in `clusters`, not cluster ids.
    if (entry.model != nullptr && entry.model->NumRegFrames() > 0) {
      clusters.push_back(std::move(entry));
    }
  }
  entries->clear();
  if (clusters.empty()) return {};

  const auto start = std::chrono::steady_clock::now();
  for (MergeClusterEntry& cluster : clusters) {
    // Done before any pair is compared, since the reprojection tests of a merge depend on the
    // intrinsics.
    ReconcileIntrinsics(groups, options, ba_options, cluster.model.get());
  }

  std::vector<MergeEdge> edges;
  for (size_t i = 0; i < clusters.size(); ++i) {
    for (size_t j = i + 1; j < clusters.size(); ++j) {
      const size_t weight = FindCommonObservations(*clusters[i].model, *clusters[j].model).size();
      // With priors, even a pair without common observations gets an edge, as it may be aligned by
      // priors alone. Such edges have weight 0 and are tried last.
      if (weight >= 1 || priors.has_priors) edges.push_back({i, j, weight});
    }
  }

  const std::vector<size_t> roots = WalkMergeTree(
      edges, clusters.size(),
      [&](size_t k) { return clusters[k].model->NumRegImages(); },
      [&](size_t source, size_t target) {
        HsfmMergeRecord record;
        record.src_cluster_id = clusters[source].cluster_id;
        record.tgt_cluster_id = clusters[target].cluster_id;
        MergePairContext context;
        context.source = clusters[source].model.get();
        context.target = clusters[target].model.get();
        context.options = &options;
        context.priors = &priors;
        context.record = &record;
        context.ba_options = &ba_options;
        record.accepted = MergePair(context);
        if (record.accepted) {
          ++report->num_accepted;
          // The walk makes the source a child of the target after this, so its index is not asked
          // for again and the empty pointer is not dereferenced.
          clusters[source].model.reset();
        } else {
          ++report->num_rejected;
        }
        report->records.push_back(std::move(record));
        // `record` has been moved from, so the result is read from the stored copy.
        return report->records.back().accepted;
      });

  std::vector<size_t> components;
  for (size_t k = 0; k < clusters.size(); ++k) {
    if (roots[k] == k && clusters[k].model != nullptr) components.push_back(k);
  }
  std::stable_sort(components.begin(), components.end(), [&](size_t a, size_t b) {
    return clusters[a].model->NumRegImages() > clusters[b].model->NumRegImages();
  });
  // An edge whose ends finish under different roots was either tried without success or skipped
  // because that pair had already failed. A component missing from this set therefore had no edge
  // to another component. With priors every pair has an edge, so none is missing when several
  // components remain.
  std::set<size_t> linked;
  for (const MergeEdge& edge : edges) {
    if (roots[edge.i] != roots[edge.j]) {
      linked.insert(roots[edge.i]);
      linked.insert(roots[edge.j]);
    }
  }
  std::vector<std::shared_ptr<Reconstruction>> models;
  for (size_t c = 0; c < components.size(); ++c) {
    const size_t k = components[c];
    models.push_back(clusters[k].model);
    // The first component is the largest and counts as the main result; only the others are
    // reported as unmerged.
    if (c == 0) continue;
    report->unmerged_cluster_ids.push_back(clusters[k].cluster_id);
    if (linked.count(k) == 0) report->unattempted_cluster_ids.push_back(clusters[k].cluster_id);
  }

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  LOG(INFO) << FormatString("dorvik merge: %zu accepted, %zu rejected, %zu component(s) remaining (%.1f s)",
                            static_cast<size_t>(report->num_accepted),
                            static_cast<size_t>(report->num_rejected), models.size(), seconds);
  for (const HsfmMergeRecord& record : report->records) LOG(INFO) << RecordLine(record);
  return models;
}

// Returns true once the target holds both models. The failures before `MergeClusterInto` need no
// undoing here, as nothing has been carried over yet.
bool MergePair(const MergePairContext& context) {
  THROW_CHECK_NOTNULL(context.source);
  THROW_CHECK_NOTNULL(context.target);
  THROW_CHECK_NOTNULL(context.options);
  THROW_CHECK_NOTNULL(context.priors);
  THROW_CHECK_NOTNULL(context.record);
  THROW_CHECK_NOTNULL(context.ba_options);
  Reconstruction& source = *context.source;
  Reconstruction& target = *context.target;
  const HsfmMergeOptions& options = *context.options;
  HsfmMergeRecord& record = *context.record;

  const ClusterAlignment alignment = AlignClusters(source, target, options, *context.priors);
  record.num_common_observations = alignment.num_common_observations;
  record.priors_only = alignment.priors_only;
  if (!alignment.success) {
    record.reason = "no alignment";
    return false;
  }
  const Sim3d& tgt_from_src = alignment.tgt_from_src;
  record.scale = tgt_from_src.scale;
  // Only logs; the merge goes on. With the default limit of 0.02, a deviation of 0.035 is reported
  // as 3.50%.
  if (alignment.scale_deviation > options.scale_alarm_deviation) {
    if (context.priors->has_priors) {
      LOG(WARNING) << FormatString(
          "dorvik merge %u -> %u: Sim3 scale %.5f deviates %.2f%% from 1 despite pose priors -- "
          "suspect the calibration of one of the two clusters",
          record.src_cluster_id, record.tgt_cluster_id, record.scale,
          100 * alignment.scale_deviation);
    } else {
      LOG(INFO) << FormatString(
          "dorvik merge %u -> %u: Sim3 scale %.5f is %.2f%% from 1; with no priors this is gauge "
          "rather than error, but it compounds along the chain",
          record.src_cluster_id, record.tgt_cluster_id, record.scale,
          100 * alignment.scale_deviation);
    }
  }

  const bool passed =
      CheckBidirectionalReprojection(source, target, tgt_from_src, options, &record.diagnostics);
  record.inlier_fraction = record.diagnostics.inlier_fraction;
  // A failed reprojection test does not stop an alignment made from priors alone, though its
  // inlier fraction is still recorded. For other alignments, 0.25 against the default 0.3 is a
  // rejection.
  if (!passed && !alignment.priors_only) {
    record.reason = FormatString("bidirectional reprojection inlier fraction %.2f < %.2f",
                                 record.inlier_fraction, options.accept_min_inlier_frac);
    return false;
  }

  // Must come before the merge: afterwards the target also contains the source's own images, and
  // they would count as seam too.
  const std::unordered_set<image_t> seam = FindSeamImages(source, target);
  // The merge, filter and adjustment all edit the target in place, so a full copy is the way back.
  const Reconstruction target_backup = target;
  MergeClusterInto(&source, tgt_from_src, &target);
  ApplyMergeFilter(options, &target);
  if (!SeamBundleAdjust(seam, options, *context.ba_options, &target)) {
    target = target_backup;
    // The merge only transformed the source, so the inverse brings it back, up to rounding, for a
    // later attempt with another model.
    source.Transform(Inverse(tgt_from_src));
    record.rolled_back = true;
    record.reason = "seam bundle adjustment diverged; merge rolled back";
    return false;
  }
  // The adjustment moved poses and points, so observations that passed the first filter may now
  // exceed the limits.
  ApplyMergeFilter(options, &target);
  return true;
}

std::unordered_set<image_t> FindSeamImages(const Reconstruction& source,
                                           const Reconstruction& target) {
  std::unordered_set<image_t> seam;
  for (const image_t image_id : source.RegImageIds()) {
    if (!target.ExistsImage(image_id)) continue;
    const Image& image = target.Image(image_id);
    // An image can exist in the target without a posed frame; only images posed on both sides tie
    // the models together.
    if (target.ExistsFrame(image.FrameId()) && target.Frame(image.FrameId()).HasPose()) {
      seam.insert(image_id);
    }
  }
  return seam;
}

// Adds what the image depends on first: rig, camera, frame, then the image. Entries already in the
// target are kept as they are, so a second image of the same frame reuses it.
void EnsureImageInTarget(image_t image_id, const Reconstruction& source, Reconstruction* target) {
  THROW_CHECK_NOTNULL(target);
  const Image& image = source.Image(image_id);
  const Frame& frame = source.Frame(image.FrameId());
  if (!target->ExistsRig(frame.RigId())) target->AddRig(source.Rig(frame.RigId()));
  if (!target->ExistsCamera(image.CameraId())) target->AddCamera(source.Camera(image.CameraId()));
  if (!target->ExistsFrame(frame.FrameId())) {
    Frame copy;
    copy.SetFrameId(frame.FrameId());
    copy.SetRigId(frame.RigId());
    for (const data_t& data_id : frame.DataIds()) copy.AddDataId(data_id);
    // The pose is copied unchanged, so the source must already be in the target's coordinates.
    if (frame.HasPose()) copy.SetRigFromWorld(frame.RigFromWorld());
    target->AddFrame(std::move(copy));
  }
  if (!target->ExistsImage(image_id)) {
    Image copy;
    copy.SetImageId(image_id);
    copy.SetName(image.Name());
    copy.SetCameraId(image.CameraId());
    copy.SetFrameId(image.FrameId());
    // The source's 3D point ids mean nothing in the target: the points are
    // bound when they are carried over.
    std::vector<Point2D> points2D = image.Points2D();
    for (Point2D& point2D : points2D) point2D.point3D_id = kInvalidPoint3DId;
    copy.SetPoints2D(points2D);
    target->AddImage(std::move(copy));
  }
}

void MergeClusterInto(Reconstruction* source, const Sim3d& tgt_from_src, Reconstruction* target) {
  THROW_CHECK_NOTNULL(source);
  THROW_CHECK_NOTNULL(target);
  // Comes first because poses and point positions are copied as they stand from here on.
  source->Transform(tgt_from_src);
  std::unordered_set<image_t> shared;
  std::unordered_set<image_t> added;
  for (const image_t image_id : source->RegImageIds()) {
    // The split is finished before any image is added; otherwise newly added images would look
    // shared.
    if (target->ExistsImage(image_id)) {
      shared.insert(image_id);
    } else {
      added.insert(image_id);
    }
  }
  for (const image_t image_id : added) EnsureImageInTarget(image_id, *source, target);

  std::vector<point3D_t> point_ids;
  point_ids.reserve(source->NumPoints3D());
  for (const auto& [point3D_id, point3D] : source->Points3D()) point_ids.push_back(point3D_id);
  // The points come from a map without a useful order. Ascending ids make the new ids, and which
  // point claims a free observation first, repeatable.
  std::sort(point_ids.begin(), point_ids.end());
  for (const point3D_t point3D_id : point_ids) {
    const Point3D& point3D = source->Point3D(point3D_id);
    Track track;
    size_t num_shared = 0;
    std::set<point3D_t> linked;
    for (const TrackElement& element : point3D.track.Elements()) {
      if (shared.count(element.image_id) > 0) {
        // Uses the source's index in the target's image, which requires both models to hold the
        // same 2D points in the same order.
        const Point2D& point2D = target->Image(element.image_id).Point2D(element.point2D_idx);
        if (point2D.HasPoint3D()) {
          ++num_shared;
          // A 2D point belongs to one 3D point, so a taken observation is not added to the track
          // but noted as a link to the target's point.
          linked.insert(point2D.point3D_id);
        } else {
          track.AddElement(element);
        }
      } else if (added.count(element.image_id) > 0) {
        track.AddElement(element);
      }
    }
    const bool one_link = linked.size() == 1;
    // One free and one taken observation linked to point 7 are enough: the new point is added and
    // merged into 7. With links to two different points the evidence conflicts, so the point is
    // kept only if it has two free observations of its own, and is not merged.
    if (track.Length() >= 2 || (track.Length() + num_shared >= 2 && one_link)) {
      const point3D_t new_id = target->AddPoint3D(point3D.xyz, std::move(track), point3D.color);
      if (one_link) target->MergePoints3D(new_id, *linked.begin());
    }
  }
}

// Edits the model in place and returns the number of observations removed, not points.
size_t ApplyMergeFilter(const HsfmMergeOptions& options, Reconstruction* model) {
  THROW_CHECK_NOTNULL(model);
  ObservationManager manager(*model, nullptr);
  const size_t removed = manager.FilterAllPoints3D(options.merge_filter_max_reproj_error,
                                                   options.merge_filter_min_tri_angle);
  if (removed > 0) {
    LOG(INFO) << FormatString("dorvik merge filter: dropped %zu observation(s), %zu point(s) left",
                              removed, model->NumPoints3D());
  }
  return removed;
}

}  // namespace sfmkit
