/*
 * Runs a whole reconstruction as a fixed chain of stages: load the database into a cache, build
 * the match graph, calibrate, partition, reconstruct clusters on a thread pool, merge, refine,
 * turn upright and publish. Each stage leaves its result in a member that later stages read, so
 * the order in Run() is the order the data needs. Camera intrinsics live in the arbiter: a stage
 * takes a snapshot of the groups, works from that, then hands back proposals or edits on the
 * calling thread. Pool tasks get their inputs by pointer or reference, and the stage that starts
 * them waits for their futures before it returns.
 */
#include "sfmkit/hsfm/pipeline.h"

#include <algorithm>
#include <future>
#include <thread>
#include <unordered_set>

#include "sfmkit/hsfm/calib/layout.h"
#include "sfmkit/hsfm/calib/schedule.h"
#include "sfmkit/hsfm/calib/two_view_calib.h"
#include "sfmkit/hsfm/cluster/pilot.h"
#include "sfmkit/hsfm/merge/merge_tree.h"
#include "sfmkit/hsfm/orientation.h"
#include "sfmkit/hsfm/root/finalize.h"
#include "sfmkit/scene/database.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"
#include "sfmkit/util/threading.h"
#include "sfmkit/util/timer.h"

namespace sfmkit::hsfm {
namespace {

// One image pair's two-view self-calibration, run on a pool thread.
struct TwoViewCalibTask {
  // Both pointers are borrowed from the pipeline, which keeps the cache and its options alive
  // until the future has been read.
  const DatabaseCache* cache;
  const TwoViewCalibOptions* options;
  image_pair_t pair_id;

  std::pair<image_pair_t, TwoViewCalibRecord> operator()() const {
    const auto [image_id1, image_id2] = Database::PairIdToImagePair(pair_id);
    const Image& image1 = cache->Image(image_id1);
    const Image& image2 = cache->Image(image_id2);
    // Every point is kept, in image order, because the matches refer to points by their index;
    // filtering here would shift them.
    const auto coordinates = [](const Image& image) {
      std::vector<Eigen::Vector2d> points;
      points.reserve(image.NumPoints2D());
      for (const Point2D& point : image.Points2D()) points.push_back(point.xy);
      return points;
    };
    FeatureMatches matches;
    {
      // The shared pointer keeps the graph alive during the lookup and is released before the much
      // longer estimation starts.
      const std::shared_ptr<class CorrespondenceGraph> graph = cache->CorrespondenceGraph();
      matches = graph->FindCorrespondencesBetweenImages(image_id1, image_id2);
    }
    // The pair id seeds the estimation, so a pair gives the same record on
    // every run whatever thread runs it.
    return {pair_id, RunTwoViewSelfCalibration(cache->Camera(image1.CameraId()),
                                               coordinates(image1),
                                               cache->Camera(image2.CameraId()),
                                               coordinates(image2), matches, *options, pair_id)};
  }
};

// The whole thread budget. The merge and root stages run one adjustment at a
// time on the command's thread while no worker runs, so their solvers may use
// all of it rather than one worker's share.
int WholeThreadBudget(const HsfmOptions& options) {
  // Asking for a single worker makes that worker's share the whole budget. hardware_concurrency()
  // may return 0 when the count is unknown, and that value is passed on as it is.
  return SplitHsfmThreads(options.max_num_threads, 1,
                          static_cast<int>(std::thread::hardware_concurrency()))
      .num_threads_per_worker;
}

}  // namespace

HsfmPipeline::HsfmPipeline(HsfmOptions options,
                           std::shared_ptr<ReconstructionManager> reconstruction_manager)
    : options_(std::move(options)), reconstruction_manager_(std::move(reconstruction_manager)) {
  // The checks read the members, since the constructor's parameters have already been moved from.
  THROW_CHECK(options_.Check());
  THROW_CHECK_SHARED_NOTNULL(reconstruction_manager_);
}

// Has to be called before Run() reaches its last stage. With an empty path that stage writes no
// origin file.
void HsfmPipeline::SetOutputPath(std::string output_path) { output_path_ = std::move(output_path); }

// The first argument of ReportProgress is the stage, 0 to 6. A stop request is honoured between
// stages and between calibration pilots; returning early skips Report(), so the reconstruction
// manager keeps what it held before. Once the merge is over and the last check has passed, the
// remaining steps run to the end.
void HsfmPipeline::Run() {
  Timer timer;
  timer.Start();
  ReportProgress(0, 0.0, 0, 0);
  if (!Ingest()) return;
  ReportProgress(0, 1.0, 0, 0);
  if (StopRequested()) return;

  BuildMatchGraph();
  if (StopRequested()) return;
  RunCalibrationPilots();
  if (StopRequested()) return;

  ReportProgress(3, 0.0, 0, 0);
  Partition();
  ReportProgress(3, 1.0, 0, 0);
  if (StopRequested()) return;

  ReconstructClusters();
  if (StopRequested()) return;

  ReportProgress(5, 0.0, 0, 0);
  Merge();
  ReportProgress(5, 1.0, 0, 0);
  if (StopRequested()) return;

  ReportProgress(6, 0.0, 0, 0);
  Finalize();
  // Orientation turns the refined model in place, so it comes after Finalize() and before Report()
  // hands the model out.
  Orient();
  Report();
  ReportProgress(6, 1.0, 0, 0);
  timer.PrintMinutes();
}

// Returns false when no image has matches, which ends the run. The database is open only in here;
// the later stages in this class read the cache.
bool HsfmPipeline::Ingest() {
  Timer timer;
  timer.Start();
  Database database(options_.database_path);
  database_cache_ = DatabaseCache::Create(database, static_cast<size_t>(options_.min_num_matches),
                                          options_.ignore_watermarks, {});
  timer.PrintMinutes();
  if (database_cache_->NumImages() == 0) {
    LOG(WARNING) << "dorvik: no images with matches found in the database";
    database.Close();
    return false;
  }

  // One spherical camera switches the whole run to bearing-vector geometry, including any
  // perspective cameras beside it. The loop stops at the first, so the message is logged once.
  for (const auto& [camera_id, camera] : database_cache_->Cameras()) {
    if (camera.model_id != CameraModelId::kSphereCamera) continue;
    options_.mapper.use_spherical_geometry = true;
    options_.triangulation.use_spherical_triangulation = true;
    LOG(INFO) << "dorvik: detected SPHERE_CAMERA; enabling spherical triangulation and "
                 "bearing-vector geometry";
    break;
  }

  pose_priors_ = PosePriors::Load(*database_cache_, options_.geo);
  // A read-only copy that the pilots and all cluster workers share. It is null, not an empty map,
  // when there are no priors.
  prior_positions_ = pose_priors_.priors.empty()
                         ? nullptr
                         : std::make_shared<const std::unordered_map<uint32_t, PosePrior>>(
                               pose_priors_.priors);
  // The prior settings have to reach options_ here, because the pilots and cluster workers are
  // later given options_ as it stands.
  options_.mapper.use_robust_loss_on_prior_position = pose_priors_.use_robust_loss;
  options_.geo.use_robust_loss_on_prior_position = pose_priors_.use_robust_loss;
  options_.mapper.prior_position_weight_K = pose_priors_.prior_position_weight_K;
  options_.mapper.prior_alignment_ransac_max_error = pose_priors_.alignment_ransac_threshold_m;

  CalibrationGroups groups = BuildCalibrationGroups(*database_cache_, options_.calibration);
  // Needs both the loaded priors and the built groups, and must edit the groups before they are
  // moved into the arbiter.
  ClassifyRtkGrade(pose_priors_, options_.calibration, &groups);
  arbiter_.SetGroups(std::move(groups));
  database.Close();
  return true;
}

// The graph is always built, since partitioning needs it. Only the focal estimation after it is
// optional; without it the groups keep the values they got at ingest.
void HsfmPipeline::BuildMatchGraph() {
  ReportProgress(1, 0.0, 0, 0);
  match_graph_.Build(*database_cache_, options_.graph, pose_priors_);
  if (!options_.run_two_view_calibration) {
    ReportProgress(1, 1.0, 0, 0);
    return;
  }

  Timer timer;
  timer.Start();
  const CalibrationGroups snapshot = arbiter_.Groups();
  const std::vector<image_pair_t> pair_ids =
      match_graph_.SampleCalibrationPairs(snapshot, options_.graph.max_calib_pairs_per_group);

  ThreadPool pool(options_.num_workers);
  std::vector<std::future<std::pair<image_pair_t, TwoViewCalibRecord>>> futures;
  futures.reserve(pair_ids.size());
  for (const image_pair_t pair_id : pair_ids) {
    futures.push_back(
        pool.AddTask(TwoViewCalibTask{database_cache_.get(), &options_.two_view, pair_id}));
  }
  const size_t n = futures.size();
  // Rounds n / 100 up, which gives at most about 100 progress reports: 250 pairs give a step of 3
  // and reports at 3, 6, ... 249. The report for j == n is left to the end of the function, after
  // the groups are updated.
  const size_t step = std::max<size_t>(1, (n + 99) / 100);
  std::unordered_map<uint32_t, std::vector<double>> focal_samples;
  std::unordered_map<image_pair_t, TwoViewCalibRecord> usable;
  for (size_t j = 1; j <= n; ++j) {
    // Results are read in submission order, not in order of completion, so the samples are
    // gathered in the same order on every run. get() also rethrows an exception from the task.
    auto [pair_id, record] = futures[j - 1].get();
    if (j % step == 0 && j < n) {
      ReportProgress(1, static_cast<double>(j) / static_cast<double>(n), j, n);
    }
    if (!record.valid) continue;
    if (record.focals_valid) {
      // Both focals are filed under the group of the pair's first image. A pair whose image has no
      // group (-1) adds no samples but still counts as usable.
      const int64_t group_id =
          snapshot.GroupOfImage(Database::PairIdToImagePair(pair_id).first);
      if (group_id != -1) {
        std::vector<double>& samples = focal_samples[static_cast<uint32_t>(group_id)];
        samples.push_back(record.focal1);
        samples.push_back(record.focal2);
      }
    }
    usable.emplace(pair_id, record);
  }

  const CalibGateOptions& calibration = options_.calibration;
  arbiter_.EditGroups([&](CalibrationGroups& groups) {
    for (auto& [group_id, group] : groups.groups) {
      if (group.lens_kind == LensKind::kSphere) continue;
      // Groups in other regimes keep their focal and only have their provenance raised. The max
      // makes sure a higher value is never lowered.
      if (group.regime != CalibRegime::kC0) {
        group.provenance = std::max(group.provenance, 1);
        continue;
      }
      double focal_median = 0;
      double sigma_log_mad = 0;
      const auto samples = focal_samples.find(group_id);
      // A measured focal needs a perspective lens, samples for this group and a successful median.
      // If one of these is missing, the group falls back to its default focal and is marked as
      // such.
      if (group.lens_kind == LensKind::kPerspective && samples != focal_samples.end() &&
          FocalMedianAndLogMad(samples->second, &focal_median, &sigma_log_mad)) {
        group.prior.f = focal_median;
        group.prior.focal_is_default = false;
        // The upper bound is the very sigma a default focal gets, so a measured focal never counts
        // as less certain than a default one. With bounds of 0.01 and 0.2, a spread of 0.003
        // becomes 0.01 and one of 0.5 becomes 0.2.
        group.prior.focal_sigma_log = std::clamp(sigma_log_mad, calibration.focal_sigma_log_min,
                                                 calibration.focal_sigma_log_c0);
        group.focal_fallback = false;
      } else {
        group.prior.f = group.DefaultFocal(calibration);
        group.prior.focal_is_default = true;
        group.prior.focal_sigma_log = calibration.focal_sigma_log_c0;
        group.focal_fallback = true;
      }
      // The index is negative for a model without a single focal parameter. Both branches above
      // set prior.f, so reading it is valid here.
      const int32_t focal_index = CameraParamLayout(group.model_id).focal;
      if (focal_index >= 0 && static_cast<size_t>(focal_index) < group.params.size()) {
        group.params[static_cast<size_t>(focal_index)] = *group.prior.f;
      }
      // Saved after the focal has been written, so the saved copy holds the new value.
      group.saved_params = group.params;
      group.provenance = std::max(group.provenance, 1);
    }
  });
  LOG(INFO) << FormatString("dorvik: two-view self-calibration over %zu sampled pair(s), %zu "
                            "usable (%.1f s)",
                            pair_ids.size(), usable.size(), timer.ElapsedSeconds());
  ReportProgress(1, 1.0, n, n);
  pool.Stop();
}

void HsfmPipeline::RunCalibrationPilots() {
  // A skipped stage still reports 0 and 1, so progress passes through every stage. Skipping also
  // leaves out the fusion and the provenance update below.
  if (!options_.run_calibration_pilots || !options_.run_calibration_layer) {
    ReportProgress(2, 0.0, 0, 0);
    ReportProgress(2, 1.0, 0, 0);
    return;
  }
  const CalibrationGroups snapshot = arbiter_.Groups();
  std::vector<uint32_t> group_ids;
  for (const auto& [group_id, group] : snapshot.groups) {
    if (group.regime == CalibRegime::kC0 && group.lens_kind == LensKind::kPerspective) {
      group_ids.push_back(group_id);
    }
  }
  // Sorting makes the pilot order, and with it the id each group's pilot gets, independent of the
  // map's iteration order.
  std::sort(group_ids.begin(), group_ids.end());
  const size_t c = group_ids.size();
  ReportProgress(2, 0.0, 0, c);
  // Pilot ids count down from the top of the unsigned range: -2 becomes 4294967294, the next pilot
  // gets 4294967293. A failed pilot uses up its id too.
  int32_t pilot_id = -2;
  for (size_t i = 1; i <= c; ++i) {
    if (StopRequested()) return;
    // Every pilot starts from the same snapshot, so the result of one does not influence the next.
    // The proposals are fused together after the loop; a stop request leaves before that.
    PilotResult result =
        RunCalibrationPilot(database_cache_, options_, snapshot, prior_positions_, match_graph_,
                            pose_priors_, group_ids[i - 1], static_cast<uint32_t>(pilot_id));
    --pilot_id;
    if (i < c) ReportProgress(2, static_cast<double>(i) / static_cast<double>(c), i, c);
    if (result.ok) {
      for (IntrinsicsProposal& proposal : result.proposals) {
        arbiter_.AddProposal(std::move(proposal));
      }
    }
  }
  arbiter_.FuseAll(options_.calibration);
  arbiter_.EditGroups([](CalibrationGroups& groups) {
    for (auto& [group_id, group] : groups.groups) group.provenance = std::max(group.provenance, 2);
  });
  ReportProgress(2, 1.0, c, c);
}

// Runs after the pilots, so that the split sees the fused calibration.
void HsfmPipeline::Partition() {
  const CalibrationGroups snapshot = arbiter_.Groups();
  partition_ = PartitionFrames(match_graph_, options_.partition, snapshot, pose_priors_);
  report_.SetHierarchicalStart(partition_.clusters.size(), database_cache_->NumImages(),
                               match_graph_.frames.size());
}

void HsfmPipeline::ReconstructClusters() {
  PrintHeading1("dorvik: reconstructing clusters");
  if (partition_.clusters.empty()) {
    ReportProgress(4, 0.0, 0, 0);
    ReportProgress(4, 1.0, 0, 0);
    return;
  }
  std::vector<const FrameCluster*> order;
  order.reserve(partition_.clusters.size());
  for (const FrameCluster& cluster : partition_.clusters) order.push_back(&cluster);
  const auto num_frames = [](const FrameCluster* cluster) {
    return cluster->core_frames.size() + cluster->overlap_frames.size();
  };
  // Largest first, so that a big cluster does not start last and run alone while the other workers
  // sit idle. The sort is stable: sizes 40, 90, 40 become 90, then the two of 40 in partition
  // order.
  std::stable_sort(order.begin(), order.end(),
                   [&](const FrameCluster* a, const FrameCluster* b) {
                     return num_frames(a) > num_frames(b);
                   });

  // The tasks hold references to this snapshot and to progress. Both are declared before the pool,
  // so they outlive it even when an exception leaves the function.
  const CalibrationGroups snapshot = arbiter_.Groups();
  std::vector<size_t> frame_counts;
  frame_counts.reserve(order.size());
  for (const FrameCluster* cluster : order) frame_counts.push_back(num_frames(cluster));
  HsfmProgress progress(frame_counts);
  ReportProgress(4, 0.0, 0, order.size());

  ThreadPool pool(options_.num_workers);
  std::vector<std::future<ClusterResult>> futures;
  futures.reserve(order.size());
  for (size_t k = 0; k < order.size(); ++k) {
    const FrameCluster* cluster = order[k];
    // cluster and k change with each turn of the loop and are captured by value. The pointer leads
    // into partition_.clusters, which must not be changed while tasks run. k is the position in
    // the sorted order, the same index the frame counts given to progress use.
    futures.push_back(pool.AddTask([this, &snapshot, &progress, cluster, k]() {
      const std::shared_ptr<const std::unordered_map<uint32_t, PosePrior>> priors =
          prior_positions_;
      const std::shared_ptr<DatabaseCache> cache = database_cache_;
      ClusterWorker worker(cache, options_, snapshot, priors);
      ClusterResult result = worker.ReconstructCluster(
          cluster->cluster_id, cluster->AllFrames(),
          [&progress, k](double fraction) { progress.Update(k, fraction); });
      progress.Complete(k);
      return result;
    }));
  }
  // Results are stored in sorted order whichever worker finishes first. Proposals are taken from
  // every cluster, including those that Merge() later leaves out for failing the gates.
  for (std::future<ClusterResult>& future : futures) {
    ClusterResult result = future.get();
    for (IntrinsicsProposal& proposal : result.proposals) arbiter_.AddProposal(std::move(proposal));
    cluster_results_.push_back(std::move(result));
  }
  // Flags are only ever set here, not cleared: one cluster that fell back is enough to mark the
  // group.
  arbiter_.EditGroups([this](CalibrationGroups& groups) {
    for (const ClusterResult& result : cluster_results_) {
      for (const uint32_t group_id : result.focal_fallback_group_ids) {
        const auto it = groups.groups.find(group_id);
        if (it != groups.groups.end()) it->second.focal_fallback = true;
      }
    }
  });
  pool.Stop();
}

void HsfmPipeline::Merge() {
  // Fuses the clusters' proposals before the snapshot below is taken, so the merge works with the
  // updated intrinsics.
  if (options_.run_calibration_layer) arbiter_.FuseAll(options_.calibration);
  std::vector<MergeClusterEntry> input;
  for (const ClusterResult& result : cluster_results_) {
    if (result.reconstruction != nullptr && result.passed_gates &&
        result.reconstruction->NumRegFrames() > 0) {
      input.push_back({result.cluster_id, result.reconstruction});
    }
  }
  // components_ stays empty, so Finalize() and Orient() do nothing and Report() publishes no
  // model.
  if (input.empty()) {
    LOG(WARNING) << "dorvik: no cluster passed the gates; nothing to merge";
    return;
  }
  BundleAdjustmentOptions ba_options = options_.MakeBundleAdjustmentOptions();
  ba_options.solver_options.num_threads = WholeThreadBudget(options_);
  const CalibrationGroups snapshot = arbiter_.Groups();
  HsfmMergeReport merge_report;
  components_ =
      MergeClusters(&input, snapshot, options_.merge, ba_options, pose_priors_, &merge_report);
  // Only index 0 is kept, which relies on MergeClusters putting the largest component first. For
  // components of 500, 40 and 12 images, 2 components with 52 images are dropped. The unattempted
  // clusters must be a subset of the unmerged ones, or the unsigned subtraction in the message
  // would wrap around.
  if (components_.size() >= 2) {
    size_t dropped_images = 0;
    for (size_t i = 1; i < components_.size(); ++i) {
      dropped_images += components_[i]->NumRegImages();
    }
    LOG(WARNING) << FormatString(
        "dorvik: the merge left %zu components; shipping the largest (%zu registered image(s)) "
        "and DROPPING %zu component(s) totalling %zu registered image(s). The model is "
        "incomplete: %zu of them had every merge rejected (see the merge records in the "
        "report), %zu were never attempted because no frame registered both in them and "
        "outside them (the cause is the partition overlap or overlap frames that failed to "
        "register, not the alignment).",
        components_.size(), components_[0]->NumRegImages(), components_.size() - 1,
        dropped_images,
        merge_report.unmerged_cluster_ids.size() - merge_report.unattempted_cluster_ids.size(),
        merge_report.unattempted_cluster_ids.size());
    components_.resize(1);
  }
}

void HsfmPipeline::Finalize() {
  if (components_.empty()) return;
  // Images of frames that some cluster holds as overlap. The set removes the repeats of a frame
  // that overlaps several clusters.
  std::unordered_set<uint32_t> overlap_images;
  for (const FrameCluster& cluster : partition_.clusters) {
    for (const uint32_t frame_id : cluster.overlap_frames) {
      for (const uint32_t image_id : match_graph_.FrameImages(frame_id)) {
        overlap_images.insert(image_id);
      }
    }
  }
  CalibSchedule schedule(options_.calibration, arbiter_.Groups());
  RootReport report;
  // The larger thread count goes into a copy, so options_ keeps the share of one worker.
  HsfmOptions root_options = options_;
  root_options.num_threads_per_worker = WholeThreadBudget(options_);
  FinalizeRoot(&report, root_options, database_cache_->CorrespondenceGraph(), pose_priors_,
               overlap_images, &schedule, components_.front().get());
  // The schedule's groups go back to the arbiter only when the calibration layer is on; otherwise
  // the arbiter keeps what it held before this stage.
  if (options_.run_calibration_layer) {
    CalibrationGroups final_groups = schedule.Groups();
    for (auto& [group_id, group] : final_groups.groups) group.provenance = 5;
    arbiter_.Finalize(std::move(final_groups));
  }
}

void HsfmPipeline::Orient() {
  // With priors the model's frame already comes from them, and turning it would break that
  // alignment.
  if (pose_priors_.has_priors) return;
  for (size_t k = 0; k < components_.size(); ++k) OrientReconstruction(k, components_[k].get());
}

void HsfmPipeline::Report() {
  // Cleared even when there is no model, so results of an earlier run do not remain.
  reconstruction_manager_->Clear();
  for (const std::shared_ptr<Reconstruction>& component : components_) {
    if (component == nullptr || component->NumRegFrames() == 0) continue;
    reconstruction_manager_->Get(reconstruction_manager_->Add()) = component;
  }
  // The manager shares these same objects, so colours added after publishing show up there as
  // well.
  if (options_.extract_colors && !options_.image_path.empty()) {
    for (const std::shared_ptr<Reconstruction>& component : components_) {
      if (component != nullptr) component->ExtractColorsForAllImages(options_.image_path.string());
    }
  }
  if (!components_.empty() && components_.front() != nullptr) {
    const Reconstruction& model = *components_.front();
    report_.SetMergeComplete(model.NumRegImages(), model.NumPoints3D());
    PriorResidualStats stats;
    if (PosePriors::ResidualStats(model, pose_priors_, &stats)) {
      LOG(INFO) << FormatString(
          "dorvik prior residuals: n=%zu mean=%.3f median=%.3f p95=%.3f max=%.3f m", stats.n,
          stats.mean, stats.median, stats.p95, stats.max);
    }
  }
  // The origin is written only if there is a path, at least one prior and an origin to write.
  if (!output_path_.empty() && !pose_priors_.priors.empty() && pose_priors_.enu_origin) {
    pose_priors_.enu_origin->WriteEnuOrigin(output_path_);
  }
}

}  // namespace sfmkit::hsfm
