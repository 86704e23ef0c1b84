// Progress lines of the hierarchical mapper. The desktop application follows
// a running mapper through the log lines tagged "QUENDAR: ", each holding one
// JSON object whose keys, key order and number formats are fixed:
//
//  - the stage line, written at the start and end of each of the pipeline's
//    seven stages and, in the long stages, as work completes;
//  - the phase lines "hierarchical_start" (after the partition) and
//    "merge_complete" (when a model ships), written through HsfmRunReport;
//  - the lines of the clusters stage, where many clusters are reconstructed
//    at once: HsfmProgress weighs each cluster by its frame count and turns
//    their partial and completed work into stage lines of never-decreasing
//    progress, at most about one line per hundredth of the total weight plus
//    one line per finished cluster.
//
// Every line is one INFO record of the engine's log; any thread may write.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace sfmkit::hsfm {

inline constexpr size_t kNumStages = 7;

// "ingest", "match_graph", "calibration_pilots", "partition", "clusters",
// "merge", "finalize" for 0..6.
const char* StageName(int stage_index);

// The stage line's text, without the log prefix. A fraction below 1 prints
// at most 0.9999, so a running stage never shows as done; 1 or more prints
// 1.0000; a fraction that is not a number prints 0.0000.
std::string FormatProgressLine(int stage_index, double fraction, size_t done, size_t total);

// Writes the stage line of stage_index (0..6) at INFO level.
void ReportProgress(int stage_index, double fraction, size_t done, size_t total);

// The values of the two phase lines of one run. Each setter stores its values
// and writes its line while holding the record's mutex.
class HsfmRunReport {
 public:
  void SetHierarchicalStart(uint64_t total_clusters, uint64_t total_images, uint64_t total_frames);
  void SetMergeComplete(uint64_t total_images_registered, uint64_t total_points3D);

 private:
  std::mutex mutex_;
  uint64_t total_clusters_ = 0;
  uint64_t total_images_ = 0;
  uint64_t total_frames_ = 0;
  uint64_t total_images_registered_ = 0;
  uint64_t total_points3D_ = 0;
};

// The progress of the clusters stage. Built on the stage thread before any
// cluster task starts, from the clusters' frame counts (core plus overlap) in
// dispatch order; each task then reports only for its own index, which keeps
// a cluster's credit free of locks.
struct HsfmProgress {
  explicit HsfmProgress(const std::vector<size_t>& cluster_num_frames);

  // Partial progress of cluster i, fraction f of its work: credits
  // min(w - 1, f w) of its weight w (negative f as 0), never less than before;
  // writes a line only when the total credit crosses the next hundredth.
  void Update(size_t cluster_index, double fraction);
  // Cluster i finished (gates passed or not): its whole weight is credited,
  // `done` grows by one and one line is written.
  void Complete(size_t cluster_index);
  // With `mutex` held: moves next_report one step on and writes the line.
  void Advance();

  std::vector<uint64_t> weights;
  std::vector<uint64_t> credited;
  uint64_t total_weight = 0;
  uint64_t step = 0;
  std::atomic<uint64_t> credited_total{0};
  // Read without the lock by Update, written under it.
  std::atomic<uint64_t> next_report{0};
  std::mutex mutex;
  uint64_t done = 0;
};

}  // namespace sfmkit::hsfm
