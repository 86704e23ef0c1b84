/*
 * Runs a training job from dataset to last export as one loop over a single iteration counter: the
 * main training covers the iterations below the configured total, and the levels of detail follow
 * on from there. TrainStream prepares the data, splats, trainer and loader and then moves them
 * into a Run, whose methods do the work between steps. The splats are moved into each training
 * step or refinement and taken back from its result, so they must be back in the Run before a
 * method uses them. Whatever reads them outside training calls Flush first. A level boundary
 * replaces the trainer, and the loader too if the images shrink.
 */
#include "crates/marrel-process/train_stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "crates/marrel-dataset/formats.h"
#include "crates/marrel-dataset/load_image.h"
#include "crates/marrel-dataset/scene_loader.h"
#include "crates/marrel-error/text.h"
#include "crates/marrel-process/export_names.h"
#include "crates/marrel-process/quality_report.h"
#include "crates/marrel-serde/export.h"
#include "crates/marrel-serde/import.h"
#include "crates/marrel-train/eval.h"
#include "crates/marrel-train/lod.h"
#include "crates/marrel-train/splat_init.h"
#include "crates/marrel-train/train_step.h"
#include "crates/marrel-train/trainer.h"
#include "platform/log/log.h"
#include "platform/random/random.h"

namespace marrel::process {
namespace {

namespace fs = std::filesystem;
namespace mr = marrel::render;
namespace pt = platform::tensor;
constexpr const char* kTarget = "marrel_process::train_stream";
constexpr uint32_t kRandomSplats = 10000;

// Keeps a Scene of its own for the DatasetLoaded event, so the receiver does not depend on the
// dataset, which is later moved into the Run.
class SceneShare : public SceneViews {
 public:
  explicit SceneShare(dataset::Scene scene) : scene_(std::move(scene)) {}
  uint64_t view_count() const override { return scene_.size(); }

 private:
  dataset::Scene scene_;
};

// Any mode other than kMip becomes Default.
mr::SplatRenderMode RenderModeOf(train::SplatRenderMode mode) {
  return mode == train::SplatRenderMode::kMip ? mr::SplatRenderMode::Mip
                                              : mr::SplatRenderMode::Default;
}

// The view's image size after the dataset's resolution limits.
std::pair<uint32_t, uint32_t> TrainingSize(const dataset::LoadImage& image) {
  return dataset::TargetSize(image.width, image.height, image.max_resolution,
                             image.resolution_scale);
}

// Pairs each camera position with its horizontal focal length at the size the view is trained at,
// not at the size of the file. The list is built once from the unscaled training scene, and the
// levels reuse it even when their images are smaller.
std::vector<train::FloorCamera> FloorCameras(const dataset::Scene& scene) {
  std::vector<train::FloorCamera> cameras;
  for (const auto& view : scene.views()) {
    const auto [w, h] = TrainingSize(view.image);
    const float fx = mr::focal_lengths_from_fov(view.camera, w, h).first;
    const auto& p = view.camera.position;
    cameras.push_back({p[0], p[1], p[2], fx});
  }
  return cameras;
}

train::ScoringView ScoringViewOf(const dataset::SceneBatch& batch, const pt::Device& device) {
  train::ScoringView view;
  view.camera = batch.camera;
  // The image is one packed 32-bit word per pixel, laid out as rows by columns. The pointer is
  // dereferenced here, so a batch must carry its packed image.
  view.gt_packed = pt::Tensor::FromHost(device, std::span<const uint32_t>(*batch.packed_image),
                                        {batch.height, batch.width});
  view.has_alpha = batch.has_alpha;
  view.masked = batch.alpha_mode == dataset::AlphaMode::kMasked;
  return view;
}

// The run state that evaluation, export and the levels share.
struct Run {
  // The configuration, device and emitter are only referenced and must outlive the Run; the
  // members after them are owned.
  const TrainStreamConfig& config;
  const pt::Device& device;
  Emitter& emit;
  dataset::Dataset data;
  mr::Splats splats;
  train::SplatTrainer trainer;
  std::optional<std::array<float, 3>> up_axis;
  fs::path export_dir;
  std::vector<train::FloorCamera> floor_cameras;
  // Held by pointer so that a level boundary can destroy the loader and build another.
  std::unique_ptr<dataset::SceneLoader> loader;

  // Passes the splats through the trainer's catch_up and stores the result. It has to run with the
  // trainer that trained them, which is why LodBoundary calls it before installing a new one.
  void Flush() { splats = trainer.catch_up(std::move(splats)); }

  // Averages PSNR and SSIM over the evaluation views and emits one EvalStep. The first view that
  // fails ends the evaluation with a warning, so no mean over part of the views is ever reported.
  void Evaluate(uint32_t iter) {
    const auto& p = config.process_config;
    Flush();
    // Leaving here on an empty set also keeps the division by count below from being 0 / 0.
    if (!data.eval || data.eval->empty()) return;
    const uint32_t step = iter + 1;
    platform::log::Info(kTarget, "Running evaluation for iteration {}", step);
    float psnr_sum = 0, ssim_sum = 0;
    uint32_t count = 0;
    for (const auto& view : data.eval->views()) {
      std::optional<fs::path> output;
      // Stays empty unless images are to be saved, and is passed on to eval_view in either case.
      if (p.eval_save_to_disk) {
        auto path = EvalImagePath(export_dir, step, view.image.path);
        if (!path) return EvalFailed(step, std::move(path.error()));
        output = *path;
      }
      auto record = train::eval_view(splats.clone(), view, device, nullptr, output);
      if (!record) return EvalFailed(step, std::move(record.error()));
      psnr_sum += record->psnr;
      ssim_sum += record->ssim;
      ++count;
    }
    emit.Emit(ProcessEvent(EvalStep{step, psnr_sum / static_cast<float>(count),
                                    ssim_sum / static_cast<float>(count)}));
  }

  // Exports what the finished stage reached, decimates to the level's share
  // of the splats, rescales the training images and starts a fresh trainer.
  Result<void> LodBoundary(uint32_t iter, uint32_t level, uint32_t current_level) {
    const train::TrainConfig& tc = config.train_config;
    const ProcessConfig& pc = config.process_config;
    Flush();
    // The stage being exported is the one just finished. From level 0 that is the main training,
    // named by the plain template and iter, which equals the iterations done because the step at
    // iter has not run yet. Later stages use their level's template and the refinement step count.
    const bool first = current_level == 0;
    auto done = serde::ExportSplatPly(
        splats.clone(), export_dir,
        first ? pc.export_name : LodExportTemplate(pc.export_name, current_level),
        first ? iter : tc.lod_refine_steps, first ? tc.total_train_iters : tc.lod_refine_steps,
        config.load_config.units_per_meter, up_axis);
    // A failed export costs only that file; the level still starts.
    if (!done) emit.Emit(Warning{std::move(done.error()).Context("Export at LOD boundary failed")});
    const uint32_t lod_total = tc.lod_levels * tc.lod_refine_steps;
    // Sent once, since LodTraining progress counts through all the levels together and does not
    // restart at each.
    if (first) emit.Emit(ProgressUpdate{ProgressStage::kLodTraining, 0, lod_total});
    const uint32_t keep = tc.lod_decimation_keep;
    platform::log::Info(kTarget, "LOD {}/{}: Decimating (keep {}%)", level, tc.lod_levels, keep);
    const uint32_t before = static_cast<uint32_t>(splats.num_splats());
    const uint32_t target = train::decimation_target(before, keep);
    platform::log::Info(kTarget, "LOD {}/{}: Computing sensitivity scores...", level,
                        tc.lod_levels);
    // Scored on the training scene at its unscaled size; the level's image scale goes to the
    // loader only. A failure here ends the run.
    auto scores = train::sensitivity_scores(splats, data.train, device);
    if (!scores) return std::unexpected(std::move(scores.error()));
    // The survivors are the first target entries of the keep order. When the target is not below
    // the present count, the splats stay as they are.
    if (target < before) {
      const auto order = train::keep_order(*scores);
      std::vector<uint32_t> kept;
      for (uint32_t i = 0; i < target; ++i) kept.push_back(order[i].first);
      splats = train::select_splats(splats, kept);
    }
    platform::log::Info(kTarget, "LOD {}/{}: {} -> {} splats", level, tc.lod_levels, before,
                        splats.num_splats());
    // The scale is a power of the level: at 50 percent, level 1 trains at 0.5 and level 2 at 0.25.
    // It is applied to the original training scene each time, so scales do not pile up on an
    // already reduced scene.
    const float image_scale =
        std::pow(static_cast<float>(tc.lod_image_scale) / 100.0f, static_cast<float>(level));
    if (tc.lod_image_scale < 100) {
      // Dropping the old loader first keeps two from being alive at once; a plain assignment would
      // build the new one before destroying the old. At 100 percent or more the current loader
      // simply carries on.
      loader.reset();
      loader = std::make_unique<dataset::SceneLoader>(data.train.WithResolutionScale(image_scale),
                                                      pc.seed, config.load_config);
    }
    // The bounds are measured again on the decimated splats. The fresh trainer does not know the
    // floor cameras, so they are set again after it is installed.
    auto fresh = train::SplatTrainer::create(tc, device, train::splat_means(splats, 0.8f), pc.seed);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    trainer = std::move(*fresh);
    trainer.min_scale_cameras = floor_cameras;
    platform::log::Info(kTarget, "LOD {}/{}: Training for {} steps (image scale {:.0f}%)", level,
                        tc.lod_levels, tc.lod_refine_steps, image_scale * 100.0f);
    return {};
  }

  // Turns a failure into a warning that names the step, so that Evaluate can return through it and
  // training goes on.
  void EvalFailed(uint32_t step, Error error) {
    emit.Emit(Warning{
        std::move(error).Context(fmt::format("Failed evaluation at iteration {}", step))});
  }

  // Writes a clone of the flushed splats and turns a failure into a warning. The iteration serves
  // only that warning's text; the file name is made from the template and the two numbers, which
  // the caller picks for its stage.
  void Export(uint32_t iter, const std::string& name_template, uint32_t value, uint32_t width_of) {
    Flush();
    auto done = serde::ExportSplatPly(splats.clone(), export_dir, name_template, value, width_of,
                                      config.load_config.units_per_meter, up_axis);
    if (!done) {
      emit.Emit(Warning{
          std::move(done.error()).Context(fmt::format("Export at iteration {} failed", iter + 1))});
    }
  }
};

}  // namespace

// True on nonzero multiples of refine_every up to and including 95 percent of the phase. With n =
// 1000 and refine_every = 50, the last refinement is at 950, and 1000 is refused. The zero test
// must come before the remainder, which would otherwise divide by zero.
bool RefinesAt(uint32_t p, uint32_t n, uint32_t refine_every) {
  if (p == 0 || refine_every == 0 || p % refine_every != 0) return false;
  const float progress = std::min(1.0f, static_cast<float>(p) / static_cast<float>(n));
  return progress <= 0.95f;
}

Result<void> TrainStream(std::shared_ptr<const vfs::MarrelVfs> source,
                         std::optional<ModelFolder> model_override, const TrainStreamConfig& config,
                         const pt::Device& device, Emitter& emit) {
  const train::TrainConfig& tc = config.train_config;
  const ProcessConfig& pc = config.process_config;
  platform::log::Info(kTarget, "Start of training stream");
  emit.Emit(ProcessEvent(TrainingStarted{std::make_unique<TrainStreamConfig>(config)}));
  // The loop divides by the refinement step count to find the level and takes remainders by it, so
  // zero cannot be let through when levels are on. TrainingStarted has already gone out, so a
  // refused run still begins with that message.
  if (tc.lod_levels > 0 && tc.lod_refine_steps == 0) {
    return std::unexpected(Error(fmt::format(
        "--lod-levels {} needs --lod-refine-steps above 0", tc.lod_levels)));
  }
  if (tc.background_color.size() != 3) {
    return std::unexpected(Error(fmt::format(
        "--background-color needs three values (R,G,B), not {}", tc.background_color.size())));
  }

  platform::log::Info(kTarget, "Using seed {}", pc.seed);
  // The same seed goes to the device, this generator, the loaders and the trainers. The generator
  // is drawn from only when the run starts from random splats.
  device.Seed(pc.seed);
  platform::random::ChaCha12Rng rng = platform::random::ChaCha12Rng::FromSeed(pc.seed);

  platform::log::Info(kTarget, "Loading dataset");
  std::optional<dataset::ExplicitModel> explicit_model;
  if (model_override) {
    explicit_model = dataset::ExplicitModel{model_override->path, model_override->starting_splat,
                                            model_override->vfs};
  }
  auto loaded = dataset::LoadDataset(source, config.load_config, explicit_model);
  if (!loaded) return std::unexpected(loaded.error().ToError());
  for (const std::string& text : loaded->skipped) emit.Emit(Warning{Error(text)});
  platform::log::Info(kTarget, "Dataset loaded");
  dataset::Dataset data = std::move(loaded->dataset);
  emit.Emit(ProgressUpdate{ProgressStage::kOpeningDataset, 1, 1});
  // Copies of the scenes are handed out, because the dataset itself is still needed here and moves
  // into the Run below.
  emit.Emit(ProcessEvent(DatasetLoaded{
      std::make_shared<SceneShare>(data.train),
      data.eval ? std::make_shared<SceneShare>(*data.eval) : nullptr}));
  emit.Emit(ProgressUpdate{ProgressStage::kInitializingSplats, 0, 1});

  platform::log::Info(kTarget, "Loading initial splats if any.");
  std::optional<std::array<float, 3>> up_axis = dataset::EstimateUpAxis(data);
  // A placeholder error that both branches overwrite.
  Result<mr::Splats> initial = std::unexpected(Error("No starting splats"));
  if (loaded->init) {
    serde::SplatMessage& init = *loaded->init;
    // The configured mode wins over the one stored with the starting splats, and Default applies
    // when neither is given.
    const mr::SplatRenderMode mode =
        tc.render_mode ? RenderModeOf(*tc.render_mode)
                       : init.render_mode.value_or(mr::SplatRenderMode::Default);
    // Counted now because the data is moved into the subsampling on the next line.
    const size_t before = init.data.num_splats();
    serde::SplatData kept = serde::SubsampleSplats(std::move(init.data), tc.max_splats);
    if (kept.num_splats() < before) {
      emit.Emit(Warning{Error(fmt::format(
          "Initial point cloud has {} points, exceeding --max-splats ({}). Subsampled to {}; the "
          "remaining points were discarded. Raise --max-splats to keep more.",
          before, tc.max_splats, kept.num_splats()))});
    }
    // An up axis stored with the splats replaces the one estimated from the dataset.
    if (init.up_axis) up_axis = init.up_axis;
    initial = train::splats_from_init_data(
        train::InitSplatData{std::move(kept.means), std::move(kept.rotations),
                             std::move(kept.log_scales), std::move(kept.sh_coeffs),
                             std::move(kept.raw_opacities)},
        mode, device);
  } else {
    platform::log::Info(kTarget, "Starting with random splat config.");
    std::vector<mr::RenderCamera> cameras;
    for (const auto& view : data.train.views()) cameras.push_back(view.camera);
    initial = train::random_splats(kRandomSplats, cameras, tc.random_init_scene_scale, rng,
                                   tc.render_mode ? RenderModeOf(*tc.render_mode)
                                                  : mr::SplatRenderMode::Default,
                                   device);
  }
  if (!initial) return std::unexpected(std::move(initial.error()));
  mr::Splats splats = std::move(*initial).with_sh_degree(config.model_config.sh_degree);
  // Taken after the starting splats are final, since the trainer is created with these bounds.
  const train::SceneBounds bounds = train::splat_means(splats, 0.8f);
  auto loader =
      std::make_unique<dataset::SceneLoader>(data.train, pc.seed, config.load_config);
  emit.Emit(ProgressUpdate{ProgressStage::kInitializingSplats, 1, 1});

  const std::vector<train::FloorCamera> floor_cameras = FloorCameras(data.train);
  auto trainer = train::SplatTrainer::create(tc, device, bounds, pc.seed);
  if (!trainer) return std::unexpected(std::move(trainer.error()));
  trainer->min_scale_cameras = floor_cameras;
  // The initializers follow the member order of Run. The dataset, splats, trainer and loader are
  // moved from here on and must be reached through run; the loader and floor cameras above had to
  // be made while the dataset was still in place.
  Run run{config,
          device,
          emit,
          std::move(data),
          std::move(splats),
          std::move(*trainer),
          up_axis,
          ExportDirectory(pc.export_path, source->BasePath()),
          floor_cameras,
          std::move(loader)};

  const uint32_t total = tc.total_train_iters;
  // A run resumed at or past the main total has no main training left and announces none.
  if (pc.start_iter < total) {
    emit.Emit(ProgressUpdate{ProgressStage::kTraining, pc.start_iter, total});
  }
  uint64_t visible_sum = 0, intersections_sum = 0;
  uint32_t counted_steps = 0;
  // Started after loading and set-up, so the time handed to the quality report leaves them out.
  const auto start_time = std::chrono::steady_clock::now();
  platform::log::Info(kTarget, "Start training loop.");

  const uint32_t lod_total = tc.lod_levels * tc.lod_refine_steps;
  const uint32_t end = total + lod_total;
  uint32_t current_level = 0;
  for (uint32_t iter = pc.start_iter; iter < end; ++iter) {
    if (tc.lod_levels > 0 && iter >= total) {
      // Levels count from 1. With a total of 30000 and 5000 steps per level, iterations 30000 to
      // 34999 are level 1 and 35000 begins level 2. The boundary runs only when the number rises,
      // and before the batch is drawn, because it may replace the loader.
      const uint32_t new_level =
          std::min(tc.lod_levels, (iter - total) / tc.lod_refine_steps + 1);
      if (new_level > current_level) {
        auto boundary = run.LodBoundary(iter, new_level, current_level);
        if (!boundary) return std::unexpected(std::move(boundary.error()));
        current_level = new_level;
      }
    }
    auto batch = run.loader->NextBatch();
    if (!batch) return std::unexpected(Error("Scene loader channel closed unexpectedly"));
    train::TrainStepOutput out = train::train_step(run.trainer, std::move(run.splats), *batch,
                                                   device);
    run.splats = std::move(out.splats);
    visible_sum += out.num_visible;
    intersections_sum += out.num_intersections;
    ++counted_steps;

    const bool in_level = current_level > 0;
    // Inside a level the position restarts at 0, so the refinement gate measures progress through
    // that level alone and never fires on its first step.
    const uint32_t p = in_level ? (iter - total) % tc.lod_refine_steps : iter;
    const uint32_t n = in_level ? tc.lod_refine_steps : total;
    std::optional<uint32_t> refined_count;
    if (RefinesAt(p, n, tc.refine_every)) {
      std::vector<train::ScoringView> views;
      // The growth window is half open and compared with the running iteration, not with the
      // position in the level.
      const bool densify = tc.fastgs_densify && run.trainer.config.growth_start_iter <= iter &&
                           iter < run.trainer.config.growth_stop_iter;
      const bool prune = tc.fastgs_prune && iter >= run.trainer.next_fastgs_prune_iter;
      // Scoring views are further batches from the training loader, so drawing them changes what
      // later steps train on. They are taken only when densifying or pruning by score is due;
      // otherwise refine gets an empty list.
      if (densify || prune) {
        for (uint32_t k = 0; k < tc.fastgs_views; ++k) {
          auto extra = run.loader->NextBatch();
          if (!extra) return std::unexpected(Error("Scene loader channel closed unexpectedly"));
          views.push_back(ScoringViewOf(*extra, device));
        }
      }
      train::RefineOutcome outcome = run.trainer.refine(std::move(run.splats), views, iter);
      run.splats = std::move(outcome.splats);
      // A refinement is reported when it split splats or pruned by score.
      if (outcome.num_split != 0 || outcome.num_pruned_by_score != 0) {
        refined_count = outcome.num_splats;
      }
    }
    const bool last = iter == end - 1;
    const uint32_t step = iter + 1;
    if (!in_level) {
      // The maximum guards the remainder against a zero interval in a configuration that was not
      // parsed from the command line. The end of the main training is evaluated even when it is
      // not a multiple.
      if ((step % std::max(pc.eval_every, 1u) == 0 || step == total) && run.data.eval) {
        run.Evaluate(iter);
      }
      // With levels on, the closing export of the main training is left to the first level
      // boundary. The last level has no boundary after it and is exported in the branch below.
      if (step % std::max(pc.export_every, 1u) == 0 || (last && tc.lod_levels == 0)) {
        run.Export(iter, pc.export_name, step, total);
      }
    } else if (last) {
      run.Export(iter, LodExportTemplate(pc.export_name, current_level), tc.lod_refine_steps,
                 tc.lod_refine_steps);
    }
    if (refined_count) emit.Emit(ProcessEvent(RefineStep{step, *refined_count}));
    const uint32_t steps = in_level ? step - total : step;
    const uint32_t total_steps = in_level ? lod_total : total;
    // The second test reports the end of a stage whose length is not a multiple of five.
    if (step % 5 == 0 || steps == total_steps) {
      emit.Emit(ProgressUpdate{in_level ? ProgressStage::kLodTraining : ProgressStage::kTraining,
                               steps, total_steps});
    }
    if (step % 500 == 0 && counted_steps != 0) {
      // The averages cover the steps since the last summary, not a fixed 500: a run resumed at 300
      // divides by 200 at step 500. Sums and count are cleared together to keep them matched.
      const float c = static_cast<float>(counted_steps);
      emit.Emit(ProcessEvent(RenderWork{step, static_cast<uint32_t>(run.splats.num_splats()),
                                        static_cast<float>(visible_sum) / c,
                                        static_cast<float>(intersections_sum) / c}));
      visible_sum = intersections_sum = 0;
      counted_steps = 0;
    }
    // Reached at most once, before any boundary has decimated the splats, so the scores describe
    // the full result of the main training.
    if (pc.write_quality_report && !in_level && step == total) {
      run.Flush();
      WriteQualityReport(run.splats, run.data, device, config, run.export_dir, start_time, emit);
    }
  }
  return {};
}

}  // namespace marrel::process
