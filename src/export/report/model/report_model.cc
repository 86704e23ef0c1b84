/*
 * Builds the report in two steps and prints it as JSON. The first step runs the enabled sections
 * against one sparse model folder and collects their results in a ReportParts; the second moves
 * those parts into a ReportModel and settles title, hero image, area and appendix. The sections
 * share one notes list, so the order of the calls is also the order of the notes. A caller can
 * change the parts between the two steps, for example to add raster results. The field tables at
 * the end fix the keys and their order in the printed document.
 */
#include "src/export/report/model/report_model.h"

#include <system_error>

#include "src/common/json_fields.h"
#include "src/common/log.h"
#include "src/common/read_sfmkit_output_binary.h"
#include "src/common/json_text.h"
#include "src/export/report/model/cameras.h"
#include "src/export/report/model/cameras_section.h"
#include "src/export/report/report_request.h"

namespace corvane::exports::report::model {
namespace {

constexpr std::string_view kModelTarget = "corvane_lib::export::report::model";

// An empty folder has to be ruled out first: joined with the file name it would give the relative
// path "cameras.bin", and a file in the working directory would count as a model. The error_code
// overload makes a missing or unreadable path answer false instead of throwing.
bool HoldsModel(const std::string& folder) {
  std::error_code error;
  return !folder.empty() &&
         std::filesystem::is_regular_file(std::filesystem::path(folder) / "cameras.bin", error);
}

// Logs a section that could not be built and names it as omitted.
void Omit(ReportParts& parts, std::string_view name, const std::string& reason) {
  log::Warn(kModelTarget, "Report section {} omitted: {}", name, reason);
  parts.sections_omitted.emplace_back(name);
}

}  // namespace

std::optional<std::filesystem::path> report_model_folder(const common::ProjectChunk& chunk) {
  // The choice rests on what is on disk, not on the chunk's is_georeferenced flag, so a recorded
  // folder without its camera file falls through to the next candidate.
  if (HoldsModel(chunk.georeference_info.sparse_enu_dir_path)) {
    return chunk.georeference_info.sparse_enu_dir_path;
  }
  if (HoldsModel(chunk.reconstruction_info.sparse_dir_path)) {
    return chunk.reconstruction_info.sparse_dir_path;
  }
  return std::nullopt;
}

ReportParts build_report_parts(const ReportBuildRequest& request,
                               const std::filesystem::path& folder,
                               const common::ReconstructionStatistics& statistics,
                               const common::HardwareInfo& system,
                               const common::HardwareCapability& capability,
                               std::string_view version, const common::DateTime& now) {
  const common::ProjectChunk& chunk = request.chunk;
  ReportParts parts;
  parts.model_folder = folder;
  // This must run before the sections: its notes come first in the list, and the gcp step below
  // reads the gsd_list it fills.
  parts.overview = build_overview(request, version, statistics, parts.notes, now);

  if (request.section_enabled("cameras")) {
    // On failure the rows stay empty and the residuals stay absent, because the residual pass
    // needs the cameras this section returns.
    if (auto section = cameras::cameras_section(chunk, folder, parts.notes)) {
      parts.cameras = std::move(section->rows);
      parts.residuals =
          cameras::residual_pass(parts.cameras, section->cameras, folder, parts.notes);
    } else {
      Omit(parts, "cameras", section.error());
    }
  }

  // Carries the computed positions from the positions section to the matches section. It stays
  // empty when positions are switched off or fail, and matches are still built then.
  std::optional<std::vector<PointTriple>> computed;
  if (request.section_enabled("positions")) {
    if (auto section = camera_positions_section(folder, chunk, parts.notes)) {
      // Copied before the whole section is moved away on the next line; after the move there would
      // be nothing reliable left to read.
      computed = section->computed;
      parts.camera_positions = std::move(*section);
    } else {
      Omit(parts, "positions", section.error());
    }
  }
  if (request.section_enabled("matches")) {
    if (auto section = matches_section(folder, statistics, computed, parts.notes)) {
      parts.matches = std::move(*section);
    } else {
      Omit(parts, "matches", section.error());
    }
  }
  if (request.section_enabled("geolocation")) {
    // There is no error branch here or for gcp, so neither of them is ever named in
    // sections_omitted, even when the chunk has no such data.
    parts.geolocation = geolocation_section(chunk, request.full_tables, parts.notes);
  }
  if (request.section_enabled("gcp")) {
    std::optional<double> finest;
    for (const GsdRow& row : parts.overview.gsd_list) {
      // Keeps the smallest value, which is the finest resolution: rows of 0.05, 0.02 and 0.03 give
      // 0.05, then 0.02, and 0.03 changes nothing. With no rows finest stays empty and is passed
      // on like that.
      if (!finest || row.meters_per_pixel < *finest) finest = row.meters_per_pixel;
    }
    parts.gcp = gcp_section(chunk, finest, parts.notes);
  }
  // Not tied to section_enabled, since the model's environment is a required record and not an
  // optional one.
  parts.environment =
      environment_section(chunk, request.export_crs, system, capability, parts.notes);
  // Only the company is taken from the request. The app logo keeps its default path and the two
  // optional logo paths stay absent.
  parts.branding.company = request.branding.company;
  return parts;
}

// The parts are taken by value and emptied by moves. A caller that passes an lvalue keeps its own
// copy intact and can assemble again from it.
ReportModel assemble_report_model(const ReportBuildRequest& request, ReportParts parts,
                                  const common::DateTime& now) {
  const bool georeferenced = request.chunk.georeference_info.is_georeferenced;
  ReportModel model;
  model.generated_at = now.ToLocalRfc3339();
  model.language = resolve_language(request.language);
  model.title = cameras::trim_white_space(request.title);
  // The test comes after trimming, so a title of blanks counts as missing and the chunk's name
  // takes its place.
  if (model.title.empty()) model.title = request.chunk.chunk_name;
  // A subtitle that is absent or only blanks leaves the model's subtitle unset, which prints as
  // null and not as an empty string.
  if (request.subtitle) {
    std::string subtitle = cameras::trim_white_space(*request.subtitle);
    if (!subtitle.empty()) model.subtitle = std::move(subtitle);
  }
  model.branding = std::move(parts.branding);
  // A staged cover image wins over the orthophoto candidate; with neither, the hero stays absent.
  model.hero = parts.staged_hero ? std::move(parts.staged_hero) : std::move(parts.raster.cover);

  model.overview = std::move(parts.overview);
  // Has to follow the move of the overview, which would otherwise overwrite the area. The sparse
  // points are consulted only when the raster pass gave no area.
  model.overview.area = parts.raster.area;
  if (!model.overview.area) model.overview.area = area_from_points(parts.model_folder, georeferenced);
  // Without georeferencing the area has no real unit, so the reader is cautioned. The note goes to
  // parts.notes and must be added before that list is moved into the model below.
  if (model.overview.area && !georeferenced) {
    parts.notes.push_back(caution_note("note.arbitraryUnits", ReportScope::kOverview));
  }

  model.cameras = std::move(parts.cameras);
  model.camera_positions = std::move(parts.camera_positions);
  model.matches = std::move(parts.matches);
  model.geolocation = std::move(parts.geolocation);
  model.gcp = std::move(parts.gcp);
  model.dsm = std::move(parts.raster.dsm);
  model.dtm = std::move(parts.raster.dtm);
  model.ortho = std::move(parts.raster.ortho);
  model.environment = std::move(parts.environment);
  // The worst images are shown with or without full tables; the complete list goes to the appendix
  // only.
  if (parts.residuals) model.worst_images = parts.residuals->worst_images;
  if (request.full_tables) {
    // The appendix is created even without residuals, so a request for full tables gets an object
    // with empty lists and not null.
    model.appendix = ReportAppendix{};
    if (parts.residuals) model.appendix->image_residuals = std::move(parts.residuals->all_images);
  }
  model.notes = std::move(parts.notes);
  model.sections_omitted = std::move(parts.sections_omitted);
  return model;
}

std::expected<std::string, std::string> report_data_text(const ReportModel& model) {
  common::JsonPrinter printer(common::JsonLayout::kIndented, common::ExponentSign::kBare);
  // Take is reached only after a successful print, so a failure returns the error and no partial
  // text.
  if (auto printed = model.print_json(printer); !printed) return std::unexpected(printed.error());
  return printer.Take();
}

}  // namespace corvane::exports::report::model

namespace corvane::common {

using namespace fields;
using exports::report::model::CameraPositionsSection;
using exports::report::model::EnvironmentSection;
using exports::report::model::GcpRow;
using exports::report::model::GcpSection;
using exports::report::model::GeolocationSection;
using exports::report::model::MatchesSection;
using exports::report::model::RasterSection;
using exports::report::model::ReportAppendix;
using exports::report::model::ReportHero;
using exports::report::model::ReportModel;
using exports::report::model::ReportNote;
using exports::report::model::ReportOverview;
using exports::report::model::StagedReportBranding;
using exports::report::model::cameras::WorstImageRow;

template <>
struct RecordFields<StagedReportBranding> {
  static constexpr std::string_view kName = "StagedReportBranding";
  static const auto& Rows() {
    using R = StagedReportBranding;
    static const auto rows = std::tuple{
        Required<Record<ReportCompany>>("company", &R::company),
        Required<Text>("appLogoPath", &R::app_logo_path),
        Opt<Text>("titleLogoPath", &R::title_logo_path),
        Opt<Text>("headerLogoPath", &R::header_logo_path),
    };
    return rows;
  }
};

template <>
struct RecordFields<ReportHero> {
  static constexpr std::string_view kName = "ReportHero";
  static const auto& Rows() {
    using R = ReportHero;
    static const auto rows = std::tuple{
        Required<Text>("path", &R::path),
        Required<Text>("captionKey", &R::caption_key),
    };
    return rows;
  }
};

template <>
struct RecordFields<ReportAppendix> {
  static constexpr std::string_view kName = "ReportAppendix";
  static const auto& Rows() {
    using R = ReportAppendix;
    static const auto rows = std::tuple{
        Required<List<Record<WorstImageRow>>>("imageResiduals", &R::image_residuals),
        Required<List<Record<GcpRow>>>("gcpRows", &R::gcp_rows),
    };
    return rows;
  }
};

template <>
struct RecordFields<ReportModel> {
  static constexpr std::string_view kName = "ReportModel";
  static const auto& Rows() {
    using R = ReportModel;
    // A member without a row here does not reach the data file. The row order is the key order,
    // which PythonReadsEveryMemberInOrder checks name by name, so both lists must change together.
    // Overlap uses AnyJson because it is a plain JSON value that starts as null.
    static const auto rows = std::tuple{
        Required<U32>("schemaVersion", &R::schema_version),
        Required<Text>("generatedAt", &R::generated_at),
        Required<Text>("language", &R::language),
        Required<Text>("title", &R::title),
        Opt<Text>("subtitle", &R::subtitle),
        Required<Record<StagedReportBranding>>("branding", &R::branding),
        Opt<Record<ReportHero>>("hero", &R::hero),
        Required<Record<ReportOverview>>("overview", &R::overview),
        Required<List<Record<ReportCameraEntry>>>("cameras", &R::cameras),
        Opt<Record<CameraPositionsSection>>("cameraPositions", &R::camera_positions),
        Opt<Record<MatchesSection>>("matches", &R::matches),
        Opt<Record<GeolocationSection>>("geolocation", &R::geolocation),
        Opt<Record<GcpSection>>("gcp", &R::gcp),
        Required<AnyJson>("overlap", &R::overlap),
        Opt<Record<RasterSection>>("dsm", &R::dsm),
        Opt<Record<RasterSection>>("dtm", &R::dtm),
        Opt<Record<RasterSection>>("ortho", &R::ortho),
        Required<Record<EnvironmentSection>>("environment", &R::environment),
        Required<List<Record<WorstImageRow>>>("worstImages", &R::worst_images),
        Opt<Record<ReportAppendix>>("appendix", &R::appendix),
        Required<List<Record<ReportNote>>>("notes", &R::notes),
        Required<List<Text>>("sectionsOmitted", &R::sections_omitted),
    };
    return rows;
  }
};

// These match the extern declarations in the header and must stay below the RecordFields
// specializations, which have to be declared before anything instantiates them.
template struct JsonRecord<StagedReportBranding>;
template struct JsonRecord<ReportHero>;
template struct JsonRecord<ReportAppendix>;
template struct JsonRecord<ReportModel>;

}  // namespace corvane::common
