#include "src/export/report/report_command.h"

#include <algorithm>
#include <ctime>

#include "src/app_state/app_state.h"
#include "src/common/date_time.h"
#include "src/common/file_name.h"
#include "src/common/json_text.h"
#include "src/common/log.h"
#include "src/common/read_sfmkit_output_binary.h"
#include "src/export/report/model/report_model.h"
#include "src/export/report/raster_pass.h"
#include "src/export/report/typst/compile.h"
#include "src/export/report/typst/workspace.h"

namespace corvane::exports::report {

namespace fs = std::filesystem;

namespace {

std::string LocalTime(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  return std::string(text, std::strftime(text, sizeof text, format, &local));
}

ReportError Failure(std::string code, std::string message, std::string detail) {
  return ReportError{std::move(code), std::move(message), {}, std::move(detail)};
}

constexpr std::string_view kPrefix = "CORVANE_EXPORT_";

}  // namespace

fs::path report_export_folder(const fs::path& destination) {
  const std::string name = destination.filename().string();
  if (common::IsValidUtf8(name) && name.starts_with(kPrefix)) return destination;
  return destination / (std::string(kPrefix) + LocalTime("%Y-%m-%d_%H-%M-%S"));
}

std::string report_pdf_name(std::string_view chunk_name) {
  return fmt::format("Corvane_Report_{}_{}.pdf", common::sanitize_file_name(chunk_name),
                     LocalTime("%Y-%m-%d"));
}

std::expected<ReportBuildResult, ReportError> build_report(const common::AppHandleRef& app,
                                                           const ReportBuildRequest& request,
                                                           const ReportProgress& progress) {
  namespace model = report::model;
  const auto target = kReportCommandTarget;
  log::Info(target, "=== Report build started ===");
  log::Debug(target, "Segment    : {}", request.chunk.chunk_name);
  log::Debug(target, "Destination: {}", request.destination.string());
  log::Debug(target, "Options    : language={}, keepSources={}, fullTables={}", request.language,
             request.keep_sources, request.full_tables);

  std::error_code error;
  (void)fs::status(request.destination, error);
  if (error || !fs::exists(request.destination)) {
    return std::unexpected(Failure(
        "110RC",
        "The selected destination folder no longer exists. Please choose a valid folder and try "
        "again.",
        "destination missing: " + request.destination.string()));
  }
  const auto folder = model::report_model_folder(request.chunk);
  if (!folder) {
    return std::unexpected(Failure("121RC",
                                   "This segment has no sparse reconstruction yet, so there is "
                                   "nothing to report on. Run the reconstruction first.",
                                   "no sparse model directory with cameras.bin"));
  }
  log::Debug(target, "Report model directory: {}", folder->string());

  const fs::path report_folder = report_export_folder(request.destination) / "report";
  const fs::path source = report_folder / "source";
  fs::create_directories(source, error);
  if (error) {
    return std::unexpected(Failure("138RC",
                                   "Failed to create the report folder. Please check that you "
                                   "have write permissions for the selected destination.",
                                   fmt::format("create_dir_all {}: {}", source.string(),
                                               error.message())));
  }
  progress("progress.collecting", 10);
  const std::string version(app->Version());

  common::ReconstructionStatistics statistics;
  if (auto read = common::read_model_statistics(*folder)) {
    statistics = std::move(*read);
  } else {
    log::Warn(target,
              "Could not read statistics from {} ({}); using the ones stored on the segment, "
              "which may describe the pre-georeference model",
              folder->string(), read.error().message);
    statistics = request.chunk.reconstruction_info.reconstruction_statistics;
  }

  // The sections in their order; the hardware is copied under the state's
  // lock and the lock released before any section runs.
  const auto state = app_state::Get(*app);
  const common::HardwareInfo hardware = state->hardware_info();
  const common::HardwareCapability capability = state->hardware_capability();
  const common::DateTime now = common::DateTime::Now();
  model::ReportParts parts = model::build_report_parts(request, *folder, statistics, hardware,
                                                       capability, version, now);
  const auto omitted = [&](std::string_view name) {
    return std::find(parts.sections_omitted.begin(), parts.sections_omitted.end(), name) !=
           parts.sections_omitted.end();
  };
  if (request.section_enabled("cameras") && !omitted("cameras")) progress("progress.residuals", 25);
  progress("progress.positions", 35);

  progress("progress.staging", 45);
  auto workspace = typst::prepare_workspace(*app, source);
  if (!workspace) {
    return std::unexpected(Failure("182RC",
                                   "The report template could not be prepared. The application "
                                   "may be corrupted or incompletely installed.",
                                   workspace.error()));
  }
  parts.branding = typst::stage_branding(*workspace, request.branding);
  parts.staged_hero = typst::stage_hero_image(*workspace, request);

  progress("progress.rasters", 60);
  parts.raster = render_rasters(*app, request.chunk, *workspace, parts.notes,
                                [&](std::string_view name) { return request.section_enabled(name); },
                                !parts.staged_hero.has_value());

  const model::ReportModel report = model::assemble_report_model(request, std::move(parts), now);
  if (auto written = typst::write_report_json(*workspace, report); !written) {
    return std::unexpected(Failure("208RC", "Failed to write the report data.", written.error()));
  }
  if (auto checked = typst::check_packages(*workspace); !checked) {
    return std::unexpected(template_components_error(checked.error()));
  }

  progress("progress.compiling", 75);
  const fs::path pdf = report_folder / report_pdf_name(request.chunk.chunk_name);
  auto compiled = typst::compile_pdf(*app, workspace->root, pdf);
  if (!compiled) return std::unexpected(template_compile_error(compiled.error()));

  if (!request.keep_sources) {
    fs::remove_all(source, error);
    if (error) {
      log::Warn(target, "Failed to remove the staged workspace {}: {}", source.string(),
                error.message());
    }
  }
  progress("progress.done", 100);
  return ReportBuildResult{*compiled, report.sections_omitted};
}

}  // namespace corvane::exports::report
