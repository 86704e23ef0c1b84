// The whole processing report model, put together from the sections once
// the build has made them, and its data file: the one JSON document the
// report template reads ("data/report.json").
//
// The document is indented by two blanks per level, members in the order
// of each record's field table, every member written (an absent value as
// null, "overlap" always null), numbers in their shortest form with a bare
// positive exponent ("1e16"), NaN and infinities as null, the members of a
// params object in byte order of their names, and no line break after the
// closing brace.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/common/date_time.h"
#include "src/common/export_report_records.h"
#include "src/common/report_camera_records.h"
#include "src/export/report/model/camera_positions.h"
#include "src/export/report/model/environment.h"
#include "src/export/report/model/geolocation.h"
#include "src/export/report/model/ground_control.h"
#include "src/export/report/model/matches.h"
#include "src/export/report/model/notes.h"
#include "src/export/report/model/overview.h"
#include "src/export/report/model/raster_sections.h"
#include "src/export/report/model/residual_pass.h"
#include "src/export/report/report_request.h"

namespace corvane::exports::report::model {

inline constexpr std::uint32_t kReportSchemaVersion = 1;
inline constexpr std::string_view kAppLogoPath = "assets/corvane-logo.svg";

// The branding as staged in the workspace: logo paths relative to it.
struct StagedReportBranding : common::JsonRecord<StagedReportBranding> {
  common::ReportCompany company;
  std::string app_logo_path = std::string(kAppLogoPath);
  std::optional<std::string> title_logo_path;
  std::optional<std::string> header_logo_path;

  bool operator==(const StagedReportBranding&) const = default;
};

struct ReportHero : common::JsonRecord<ReportHero> {
  std::string path;  // relative to the workspace
  std::string caption_key;

  bool operator==(const ReportHero&) const = default;
};

struct ReportAppendix : common::JsonRecord<ReportAppendix> {
  std::vector<cameras::WorstImageRow> image_residuals;
  std::vector<GcpRow> gcp_rows;

  bool operator==(const ReportAppendix&) const = default;
};

struct ReportModel : common::JsonRecord<ReportModel> {
  std::uint32_t schema_version = kReportSchemaVersion;
  std::string generated_at;  // local RFC 3339 with the UTC offset
  std::string language;
  std::string title;
  std::optional<std::string> subtitle;
  StagedReportBranding branding;
  std::optional<ReportHero> hero;
  ReportOverview overview;
  std::vector<common::ReportCameraEntry> cameras;
  std::optional<CameraPositionsSection> camera_positions;
  std::optional<MatchesSection> matches;
  std::optional<GeolocationSection> geolocation;
  std::optional<GcpSection> gcp;
  nlohmann::json overlap = nullptr;  // no build step makes this section
  std::optional<RasterSection> dsm;
  std::optional<RasterSection> dtm;
  std::optional<RasterSection> ortho;
  EnvironmentSection environment;
  std::vector<cameras::WorstImageRow> worst_images;
  std::optional<ReportAppendix> appendix;
  NoteList notes;
  std::vector<std::string> sections_omitted;

  bool operator==(const ReportModel&) const = default;
};

// What the raster pass hands to the assembly.
struct RasterPassOutput {
  std::optional<RasterSection> dsm, dtm, ortho;
  std::optional<ReportArea> area;        // from the surface model
  std::optional<ReportHero> cover;       // the orthophoto candidate
};

// Everything the build made before the model is assembled.
struct ReportParts {
  std::filesystem::path model_folder;
  ReportOverview overview;  // its area still absent
  // The camera rows; empty when the section was switched off or failed.
  std::vector<common::ReportCameraEntry> cameras;
  std::optional<cameras::ResidualPassResult> residuals;  // none without a pass
  std::optional<CameraPositionsSection> camera_positions;
  std::optional<MatchesSection> matches;
  std::optional<GeolocationSection> geolocation;
  std::optional<GcpSection> gcp;
  EnvironmentSection environment;
  RasterPassOutput raster;
  StagedReportBranding branding;
  std::optional<ReportHero> staged_hero;  // the request's cover image, staged
  NoteList notes;
  std::vector<std::string> sections_omitted;
};

// The sparse model the report describes: the georeferenced model folder
// when it holds a "cameras.bin", else the reconstruction's under the same
// test; none when neither does.
std::optional<std::filesystem::path> report_model_folder(const common::ProjectChunk& chunk);

// The sections of `request` in the build's order (overview, cameras with
// their residuals, camera positions, matches, geolocation, ground control,
// environment) from the model in `folder` with its `statistics`, on the
// machine `system`. Sections switched off are not built; a failed cameras,
// positions or matches section is named in `sections_omitted`. Nothing is
// staged and there is no raster pass.
ReportParts build_report_parts(const ReportBuildRequest& request,
                               const std::filesystem::path& folder,
                               const common::ReconstructionStatistics& statistics,
                               const common::HardwareInfo& system,
                               const common::HardwareCapability& capability,
                               std::string_view version, const common::DateTime& now);

// The model of `request` from `parts`, generated at `now`. Sets the
// overview's area (from the surface model, else from the sparse points)
// and appends "note.arbitraryUnits" for an area of a local segment.
ReportModel assemble_report_model(const ReportBuildRequest& request, ReportParts parts,
                                  const common::DateTime& now);

// The data file's text of `model`; fails only for a path that is not
// valid Unicode.
std::expected<std::string, std::string> report_data_text(const ReportModel& model);

}  // namespace corvane::exports::report::model

namespace corvane::common {
extern template struct JsonRecord<exports::report::model::StagedReportBranding>;
extern template struct JsonRecord<exports::report::model::ReportHero>;
extern template struct JsonRecord<exports::report::model::ReportAppendix>;
extern template struct JsonRecord<exports::report::model::ReportModel>;
}  // namespace corvane::common
