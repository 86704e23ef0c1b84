// The quality report of a finished main training: the trained splats
// scored on up to 24 evenly spaced views (the evaluation views, else the
// training views), written as "quality_report.json" beside the final splat
// file and handed to the front end as a QualityReportWritten event.
//
// The file is one JSON object, two spaces of indent per level, keys in the
// order of the records below, floats in their shortest round-trip form
// ("100.0", "0.5", "1e-7"), null for values that are not finite, an empty
// list as "[]", and one line feed after the closing brace. It is written
// through a ".tmp" sibling and renamed, so it is either whole or absent.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "crates/marrel-dataset/scene.h"
#include "crates/marrel-process/messages.h"
#include "crates/marrel-process/train_stream_config.h"
#include "crates/marrel-render/gaussian_splats.h"
#include "platform/tensor/device.h"

namespace marrel::process {

struct ViewQuality {
  std::string image;
  float psnr = 0, ssim = 0, lpips = 0, mean_alpha = 0;
};

enum class ViewSet { kEval, kTrain };

struct QualityReport {
  std::string splat_file;
  uint32_t iterations = 0;
  uint32_t num_splats = 0;
  uint32_t sh_degree = 0;
  double training_seconds = 0;
  ViewSet view_set = ViewSet::kEval;
  uint64_t num_views = 0;
  float psnr = 0, ssim = 0, lpips = 0;
  std::string lpips_net = "vgg";
  float mean_alpha = 0;
  std::vector<ViewQuality> worst_views;
};

struct ReportContext {
  std::filesystem::path splat_file;
  uint32_t iterations = 0;
  uint32_t num_splats = 0;
  uint32_t sh_degree = 0;
  double training_seconds = 0;
  ViewSet view_set = ViewSet::kEval;
};

// `count` indices, the i-th being i · total / count (integer division).
std::vector<uint64_t> SpacedViewIndices(uint64_t total, uint64_t count);

// The means over `views` (summed in f64 from −0 in order) and the three
// lowest-PSNR views, lowest first (a stable sort under the total order of
// floats, so ties keep their order and NaNs go by their sign).
QualityReport Summarize(const ReportContext& context, std::vector<ViewQuality> views);

// The float as the report writes it: shortest round-trip digits, ".0" on
// integral values, an exponent ("1e-7", "1e13") outside the plain range,
// "null" when not finite.
std::string ReportFloat(double value, bool is_f32);

// The report's JSON text, without the final line feed.
std::string SerializeQualityReport(const QualityReport& report);

// The whole step at the end of the main training: scores the splats,
// writes the file in the folder of the final export and emits the progress
// records and the QualityReportWritten event, or a "Quality report failed"
// warning. Never ends the run.
void WriteQualityReport(const render::Splats& splats, const dataset::Dataset& data,
                        const platform::tensor::Device& device, const TrainStreamConfig& config,
                        const std::filesystem::path& export_dir,
                        std::chrono::steady_clock::time_point start, Emitter& emit);

}  // namespace marrel::process
