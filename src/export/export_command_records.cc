/*
 * Turns the state of an export into percentages and JSON payloads. The tracker works out its total
 * and weight once from the request; `step` and `report` then compute a percentage and pass it to
 * `emit`, which serializes the event and sends it. Steps must be sent in running order, since each
 * figure depends on how many came before.
 */
#include "src/export/export_command_records.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "src/common/log.h"
#include "src/export/export_command.h"

namespace corvane::exports {

std::string ExportProgressEvent::serialize() const {
  nlohmann::ordered_json out;
  out["stageKey"] = stage_key;
  // An absent format is written as null, so the key is there either way.
  out["format"] = format ? nlohmann::ordered_json(*format) : nlohmann::ordered_json(nullptr);
  out["percent"] = percent;
  return out.dump();
}

std::string ExportResult::serialize() const {
  nlohmann::ordered_json out;
  out["exportFolder"] = export_folder;
  out["exportedFiles"] = exported_files;
  out["pdfPath"] = pdf_path ? nlohmann::ordered_json(*pdf_path) : nlohmann::ordered_json(nullptr);
  out["reportSectionsOmitted"] = report_sections_omitted;
  return out.dump();
}

std::uint8_t rounded_percent(double value, double low, double high) {
  // std::clamp would let NaN through, and casting NaN to an integer is undefined.
  if (std::isnan(value)) return static_cast<std::uint8_t>(low);
  return static_cast<std::uint8_t>(std::clamp(std::round(value), low, high));
}

std::uint8_t reprojection_percent(double start, double p) {
  return rounded_percent(start + (100.0 - start) * p / 100.0, 0.0, 255.0);
}

ExportProgress::ExportProgress(common::AppHandleRef app, const common::ExportRequest& request)
    : app_(std::move(app)) {
  // Point cloud formats count twice, for the sparse and the dense pass; a raster product is one
  // step however many formats it lists.
  const std::size_t steps =
      2 * normalized_formats(request.point_cloud).size() + normalized_formats(request.mesh).size() +
      normalized_formats(request.splat).size() + (request.orthophoto.empty() ? 0 : 1) +
      (request.dsm.empty() ? 0 : 1) + (request.dtm.empty() ? 0 : 1) +
      (request.hillshade.empty() ? 0 : 1) + normalized_formats(request.contours).size();
  // At least 1, as `step` divides by it.
  total_ = steps == 0 ? 1 : static_cast<std::uint32_t>(steps);
  if (request.report) weight_ = steps == 0 ? 0.0 : 0.7;
}

void ExportProgress::step(std::string_view stage_key, std::optional<std::string_view> format) {
  // `done_` is read before it grows, so the first step reports 0.
  const std::uint8_t percent =
      rounded_percent(static_cast<double>(done_) * (weight_ * 100.0) / total_, 0.0, 255.0);
  ++done_;
  emit(stage_key, format, percent);
}

void ExportProgress::report(std::string_view stage_key, double p) {
  const double start = 100.0 * weight_;
  emit(stage_key, std::nullopt, rounded_percent(start + (100.0 - start) * p / 100.0, 0.0, 100.0));
}

void ExportProgress::emit(std::string_view stage_key, std::optional<std::string_view> format,
                          std::uint8_t percent) {
  ExportProgressEvent event{
      .stage_key = std::string(stage_key),
      .format = format ? std::optional<std::string>(std::string(*format)) : std::nullopt,
      .percent = std::min<std::uint8_t>(percent, 100),
  };
  auto sent = app_->Emit(kExportProgressEvent, event.serialize());
  if (!sent) {
    corvane::log::Warn(kExportCommandTarget, "Failed to emit '{}': {}", kExportProgressEvent,
                       sent.error());
  }
}

}  // namespace corvane::exports
