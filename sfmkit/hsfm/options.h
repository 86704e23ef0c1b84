// The one option record of the hierarchical mapper: the input paths, the
// thread budget, one option set per stage, the bundle-adjustment settings
// shared by all stages and the switches of the optional calibration stages.
//
// The record is a plain value. The pipeline validates and completes its own
// copy once with Check, which
//   - tests the top-level rules, then splits the thread budget into cluster
//     workers and solver threads per worker (written even when a later rule
//     fails),
//   - runs the set checks (graph, partition, mapper, triangulation, merge,
//     root, cluster gates, geo); a failed set logs its own rule line and then
//     "Check failed: <set>.Check()",
//   - copies the shared values from one set into another, and
//   - switches the two-view stage on when the calibration layer needs it.
// Each rule logs one error line "Check failed: <field> <op> <bound> (<value>
// vs. <bound value>)" and makes Check return false; it never throws.
//
// After a successful Check: num_workers >= 1, num_threads_per_worker >= 1,
// the mapper's num_threads equals num_threads_per_worker, the mapper's prior
// settings equal those of geo, the triangulation's intrinsics limits and
// spherical switch equal the mapper's, and run_calibration_layer implies
// run_two_view_calibration.
#pragma once

#include <filesystem>
#include <string>

#include "sfmkit/estimators/bundle_adjustment.h"
#include "sfmkit/hsfm/calib/calib_options.h"
#include "sfmkit/hsfm/calib/two_view_calib.h"
#include "sfmkit/hsfm/cluster/cluster_mapper_options.h"
#include "sfmkit/hsfm/cluster/cluster_worker.h"
#include "sfmkit/hsfm/cluster/triangulator_options.h"
#include "sfmkit/hsfm/geo/pose_priors.h"
#include "sfmkit/hsfm/graph/match_graph.h"
#include "sfmkit/hsfm/graph/partition_options.h"
#include "sfmkit/hsfm/merge/merge_options.h"
#include "sfmkit/hsfm/root/root_options.h"

namespace sfmkit {

// How a thread budget is shared out: `num_workers` tasks in parallel, each
// with `num_threads_per_worker` solver threads.
struct HsfmThreadSplit {
  int num_workers = 1;
  int num_threads_per_worker = 1;
};

// The budget is max_num_threads when at least 1, else the hardware count
// (at least 1); the workers are num_workers when at least 1, else the budget
// capped at 8, and never more than the budget; each worker gets the budget
// divided by the workers, at least 1.
HsfmThreadSplit SplitHsfmThreads(int max_num_threads, int num_workers, int hardware_threads);

struct HsfmOptions {
  std::filesystem::path database_path;
  // Image folder from which the result's point colours are taken.
  std::filesystem::path image_path;
  // Least matches of an image pair for the database cache of the run (the
  // graph set's own field of this name is not reached by the command line).
  int min_num_matches = 15;
  // Pairs whose two-view geometry is a watermark are ignored.
  bool ignore_watermarks = false;
  bool extract_colors = true;
  // Clusters (and two-view tasks) worked on in parallel; -1: derived.
  int num_workers = -1;
  // Total thread budget; -1: the hardware's thread count.
  int max_num_threads = -1;
  // Derived by Check: the solver threads of each worker.
  int num_threads_per_worker = 1;

  MatchGraphOptions graph;
  TwoViewCalibOptions two_view;
  PartitionOptions partition;
  CalibGateOptions calibration;
  ClusterMapperOptions mapper;
  TriangulatorOptions triangulation;
  HsfmMergeOptions merge;
  HsfmRootOptions root;
  ClusterGateOptions cluster_gates;
  HsfmGeoOptions geo;

  // Local refinement rounds per registered frame of a cluster, and the share
  // of changed observations below which they stop early.
  int ba_local_max_refinements = 2;
  double ba_local_max_refinement_change = 0.001;
  int ba_local_max_num_iterations = 25;
  // Passes of each iterative global refinement of a cluster.
  int ba_global_max_refinements = 5;
  int ba_global_max_num_iterations = 50;
  int ba_min_num_residuals_for_cpu_multi_threading = 50000;
  bool ba_refine_sensor_from_rig = false;
  bool ba_use_gpu = false;
  std::string ba_gpu_index = "-1";
  bool ba_use_block_solver = false;

  // The calibration-pilot stage runs when this and run_calibration_layer
  // are both set.
  bool run_calibration_pilots = false;
  // Frame budget of each calibration pilot.
  int pilot_num_frames = 60;
  bool run_two_view_calibration = false;
  bool run_calibration_layer = false;
  // Cluster workers and the root stage verify that no point observes an
  // image outside its model.
  bool check_observation_invariant = false;

  // Validates and completes the record in place (see the header comment).
  bool Check();

  // Local bundle adjustments: soft-L1 loss of scale 1, at most
  // ba_local_max_num_iterations iterations, gradient tolerance 10.
  BundleAdjustmentOptions MakeLocalBundleAdjustmentOptions() const;
  // Global bundle adjustments: trivial loss, at most
  // ba_global_max_num_iterations iterations, gradient tolerance 1.
  BundleAdjustmentOptions MakeBundleAdjustmentOptions() const;
};

}  // namespace sfmkit
