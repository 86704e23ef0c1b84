// Dense patch-match stereo on the CPU side: the level transfer of the
// coarse-to-fine run, the run of one problem (one reference image and its
// sources) on one GPU context, the problem configuration file and the
// controller behind the "patch_match_stereo" command.
//
// Level transfer. Maps are flat row-major floats (depth w * h, 0 = none;
// normals 3 per pixel, (0, 0, 0) = none). Guides are the grey reference
// pixels of the coarse (prev_w x prev_h) and the fine (w x h) level, used as
// value / 255. A fine pixel (x, y) samples the coarse position
// ((x + 0.5) prev_w / w - 0.5, (y + 0.5) prev_h / h - 0.5) from its four
// coarse neighbours. The depth upsampler weighs valid neighbours by
// bilinear weight times a range weight of the guide difference, refuses a
// neighbourhood whose depths differ by more than upsample_max_depth_ratio
// or whose weight is below upsample_min_weight, and prefers the depth of the
// weighted tangent plane where it agrees with every neighbour. Intrinsics
// are the fine level's; the coarse ones are taken as the fine ones times
// prev_w / w. Results do not depend on how rows are split over the pool.
//
// The confident prior keeps, per grid cell, the pixel of lowest cost below
// confident_prior_max_cost, triangulates those seeds in 2-D and fills every
// pixel centre inside a kept triangle with the triangle's linear depth and
// its plane normal (z <= 0).
//
// Configuration file ("patch-match.cfg"): trimmed lines, "#" comments and
// empty lines skipped; reference and source lines alternate. A source line
// is "__all__", "__auto__, n" (the n images sharing most points with a
// large enough triangulation angle) or image names separated by "," or ";".
//
// The controller runs every problem in one photometric pass and then in
// num_geom_consistency_iters geometric passes, one GPU worker per selected
// GPU, writes each result as "<name>.<type>.bin" maps (whole files under
// their final names only), resumes by skipping problems whose maps exist and
// finally removes the maps of the intermediate passes.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sfmkit/util/base_controller.h"
#include "sfmkit/mvs/consistency_graph.h"
#include "sfmkit/mvs/mat.h"
#include "sfmkit/mvs/patch_match_options.h"
#include "sfmkit/mvs/patch_match_vulkan.h"
#include "sfmkit/mvs/scaled_bitmap_cache.h"
#include "sfmkit/mvs/workspace.h"
#include "sfmkit/util/threading.h"

namespace sfmkit::mvs {

std::vector<float> UpsampleDepthJointBilateral(const std::vector<float>& depth,
                                               const std::vector<float>& normals, int prev_w,
                                               int prev_h, int w, int h, const uint8_t* prev_guide,
                                               const uint8_t* guide, float fx, float fy, float cx,
                                               float cy, const PatchMatchOptions& options,
                                               ThreadPool* pool);

std::vector<float> UpsampleNormalsJointBilateral(const std::vector<float>& normals, int prev_w,
                                                 int prev_h, int w, int h,
                                                 const uint8_t* prev_guide, const uint8_t* guide,
                                                 const PatchMatchOptions& options,
                                                 ThreadPool* pool);

// Clamp-to-edge bilinear upsampling of a scalar map.
std::vector<float> UpsampleBilinear(const std::vector<float>& values, int prev_w, int prev_h, int w,
                                    int h, ThreadPool* pool);

// False (outputs untouched) with fewer than three seeds. `normals` is not
// read.
bool BuildConfidentPrior(const std::vector<float>& depth, const std::vector<float>& normals,
                         const std::vector<float>& costs, int w, int h, float fx, float fy,
                         float cx, float cy, const PatchMatchOptions& options,
                         std::vector<float>* prior_depth, std::vector<float>* prior_normals);

// Runs one problem on one GPU context: coarse to fine over
// num_sub_resolution_levels + 1 levels in the photometric pass, once at full
// resolution in a geometric pass, then the coarse fallback and the enabled
// post-filters. The caller fills the members, calls Run and takes the maps.
// Check failures are invalid-argument errors; errors of the context, the
// cache and the filters propagate unchanged.
class PatchMatchProblemRunner {
 public:
  PatchMatchProblemRunner() = default;
  // Releases the context's last level.
  ~PatchMatchProblemRunner();
  PatchMatchProblemRunner(const PatchMatchProblemRunner&) = delete;
  PatchMatchProblemRunner& operator=(const PatchMatchProblemRunner&) = delete;

  void Check() const;
  void Run();

  DepthMap& GetDepthMap() { return depth_map_; }
  NormalMap& GetNormalMap() { return normal_map_; }

  // The size of every level's reference image, coarsest first, from the
  // image geometry alone.
  static std::vector<std::pair<size_t, size_t>> LevelSizes(const Image& ref, int num_levels);
  // The random seed of a level.
  static int32_t LevelSeed(int level, int seed_offset);

  PatchMatchOptions options_;
  PatchMatchProblem problem_;
  PatchMatchVulkan* vulkan_context_ = nullptr;
  ScaledBitmapCache* bitmap_cache_ = nullptr;
  ThreadPool* thread_pool_ = nullptr;
  int seed_offset_ = 0;
  DepthMap depth_map_;
  NormalMap normal_map_;
};

// One configuration entry before its sources are resolved.
struct PatchMatchProblemConfig {
  std::string ref_image_name;
  std::vector<std::string> src_image_names;
};

class PatchMatchController : public BaseController {
 public:
  PatchMatchController(const PatchMatchOptions& options, const std::string& workspace_path,
                       const std::string& config_path);
  ~PatchMatchController() override;

  void Run() override;

  // Steps of Run, callable on their own for tests.
  void ReadWorkspace();
  void ReadProblems();
  const std::vector<PatchMatchProblem>& Problems() const { return problems_; }

 private:
  void ReadGpuIndices();
  void RunPass(const PatchMatchOptions& pass_options, int pass, int num_passes,
               const std::string& pass_name);
  void ProcessProblem(const PatchMatchOptions& options, size_t problem_idx, int pass,
                      int num_passes);
  void PrintProgress(const PatchMatchOptions& options, size_t problem_idx, int pass) const;
  void WaitForMapWrite(int slot);
  void WaitForProblemTasks(std::vector<std::future<void>>* futures, const std::string& pass);
  void FinishPass(std::vector<std::future<void>>* futures, const std::string& pass);
  std::vector<std::filesystem::path> GetMapDirs() const;
  bool HasGeometricMaps(const std::string& name) const;
  size_t RemoveMapFiles(const std::string& type) const;

  PatchMatchOptions options_;
  std::filesystem::path workspace_path_;
  std::filesystem::path config_path_;
  std::unique_ptr<ThreadPool> thread_pool_;
  std::unique_ptr<ThreadPool> cpu_thread_pool_;
  std::mutex workspace_mutex_;
  std::unique_ptr<CachedWorkspace> workspace_;
  std::unique_ptr<ScaledBitmapCache> bitmap_cache_;
  std::vector<PatchMatchProblem> problems_;
  std::vector<int> gpu_indices_;
  std::vector<std::pair<float, float>> depth_ranges_;
  std::vector<std::unique_ptr<PatchMatchVulkan>> vulkan_contexts_;
  std::vector<std::unique_ptr<ThreadPool>> gpu_thread_pools_;
  std::vector<std::future<void>> write_futures_;
  std::mutex write_error_mutex_;
  std::exception_ptr write_error_;
  uint64_t num_failed_writes_ = 0;
};

// Map file names "<name>.<type>.bin" under the stereo folder.
struct PatchMatchMapPaths {
  std::filesystem::path depth;
  std::filesystem::path normal;
  std::filesystem::path consistency_graph;
};
PatchMatchMapPaths MakePatchMatchMapPaths(const std::filesystem::path& stereo_path,
                                          const std::string& image_name, const std::string& type);

// Writes the maps (and the graph, when given) whole: every file goes to a
// ".tmp" name first and is renamed into place only after all were written;
// on a failure every temporary is removed again and the error raised.
void WritePatchMatchMaps(const DepthMap& depth_map, const NormalMap& normal_map,
                         const ConsistencyGraph* graph, const PatchMatchMapPaths& paths);

}  // namespace sfmkit::mvs
