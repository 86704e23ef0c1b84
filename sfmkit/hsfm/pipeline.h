// The controller of the hierarchical mapper. Run executes seven stages on the
// calling thread, each leaving its result in the controller for the next:
//
//   ingest              the feature database as an in-memory cache, the pose
//                       priors, one calibration group per database camera
//   match_graph         image and frame graph; optionally a focal prior for
//                       every uncalibrated group from sampled image pairs
//   calibration_pilots  optional small pilot models of uncalibrated groups,
//                       whose intrinsics are fused before the clusters start
//   partition           overlapping frame clusters
//   clusters            every cluster reconstructed on its own, in parallel
//   merge               cluster models merged; the largest component kept
//   finalize            the merged model refined as a whole, turned upright
//                       (without pose priors) and handed to the manager
//
// Progress goes to the log as "QUENDAR: " lines (diagnostics.h). A stop query
// is consulted between stages only. After Run the manager holds no model or
// exactly one; after an early end it is as it was handed over. Exceptions of
// a stage or a worker task leave Run.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sfmkit/util/base_controller.h"
#include "sfmkit/hsfm/calib/arbiter.h"
#include "sfmkit/hsfm/cluster/cluster_worker.h"
#include "sfmkit/hsfm/diagnostics.h"
#include "sfmkit/hsfm/geo/pose_priors.h"
#include "sfmkit/hsfm/graph/match_graph.h"
#include "sfmkit/hsfm/graph/partition.h"
#include "sfmkit/hsfm/options.h"
#include "sfmkit/scene/database_cache.h"
#include "sfmkit/scene/reconstruction.h"

namespace sfmkit::hsfm {

class HsfmPipeline : public BaseController {
 public:
  // Throws std::invalid_argument when the options fail their check or the
  // manager is null.
  HsfmPipeline(HsfmOptions options, std::shared_ptr<ReconstructionManager> reconstruction_manager);
  HsfmPipeline(const HsfmPipeline&) = delete;
  HsfmPipeline& operator=(const HsfmPipeline&) = delete;

  // Where the report step writes "enu_origin.txt" (a folder or a file path).
  void SetOutputPath(std::string output_path);

  void Run() override;

  // The stages, public for tests that drive them one at a time.
  bool Ingest();
  void BuildMatchGraph();
  void RunCalibrationPilots();
  void Partition();
  void ReconstructClusters();
  void Merge();
  void Finalize();
  void Orient();
  void Report();

  const HsfmOptions& options() const { return options_; }
  const CalibArbiter& arbiter() const { return arbiter_; }
  CalibArbiter& arbiter() { return arbiter_; }
  const MatchGraph& match_graph() const { return match_graph_; }
  const PartitionResult& partition() const { return partition_; }
  const std::vector<ClusterResult>& cluster_results() const { return cluster_results_; }
  std::vector<std::shared_ptr<Reconstruction>>& components() { return components_; }
  const std::shared_ptr<DatabaseCache>& database_cache() const { return database_cache_; }

 private:
  // True when a stop query is installed and answers yes.
  bool StopRequested() const { return CheckIfStopped(); }

  HsfmOptions options_;
  std::shared_ptr<ReconstructionManager> reconstruction_manager_;
  std::string output_path_;
  std::shared_ptr<DatabaseCache> database_cache_;
  CalibArbiter arbiter_;
  PosePriors pose_priors_;
  std::shared_ptr<const std::unordered_map<uint32_t, PosePrior>> prior_positions_;
  MatchGraph match_graph_;
  PartitionResult partition_;
  std::vector<ClusterResult> cluster_results_;
  std::vector<std::shared_ptr<Reconstruction>> components_;
  HsfmRunReport report_;
};

}  // namespace sfmkit::hsfm
