/*
 * Checks a contour request, runs GDAL over the terrain model and answers the call with the updated
 * chunk record. The checks go from interval to model to tools, and the first that fails decides
 * the error code. Each failure logs the detail, rejects with a general message and returns, so the
 * call gets a single answer on every path.
 */
#include "src/tiling/contour_command.h"

#include <cmath>
#include "src/common/debug_text.h"
#include "src/common/geotiff_transformer/geotiff_transformer.h"
#include "src/common/log.h"
#include "src/common/number_text.h"
#include "src/common/project_chunk.h"
#include "src/tiling/terrain_task.h"

namespace corvane::tiling {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = kContourCommandTarget;
constexpr common::ErrorContext kContext = common::ErrorContext::kContourGeneration;

}  // namespace

std::expected<ContourTools, std::string> resolve_contour_tools(const common::AppHandle& app) {
  auto tools = resolve_tool_pair(app, "gdal_contour", "gdal_translate");
  // The order of the two names matters: the pair's first becomes gdal_contour and its second
  // gdal_translate below.
  if (!tools) return std::unexpected(tools.error());
  return ContourTools{tools->gdal_folder, tools->first, tools->second};
}

void generate_contours_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                               command::DecodedArgs& args) {
  // The handler works on its own record, which it later changes and sends back.
  common::ProjectChunk chunk = std::move(args.get<common::ProjectChunk>("projectChunk"));
  const double interval = args.get<double>("interval");
  log::Info(kTarget, "Starting contour line generation");
  log::Debug(kTarget, "Chunk name: {}", chunk.chunk_name);
  log::Debug(kTarget, "Chunk id: {}", chunk.chunk_id.ToString());
  log::Debug(kTarget, "Interval: {} m", common::FormatPlainDecimal(interval));

  // The finite test turns away NaN and infinity, the comparison zero and negative values. This
  // comes before the model check, so interval 0 on a chunk without a model answers 52CTC.
  if (!std::isfinite(interval) || !(interval > 0)) {
    log::Error(kTarget, "Cannot generate contour lines: invalid interval {}",
               common::FormatPlainDecimal(interval));
    return reject_with(call, kContext, "52CTC",
                       "The contour interval must be a positive number of meters.");
  }
  const fs::path dtm = chunk.tiling_info.digital_terrain_model_file_path;
  // Both the flag and the file are required, since a record can still name a model that has been
  // deleted.
  if (!chunk.tiling_info.has_digital_terrain_model || !file_exists(dtm)) {
    log::Error(kTarget, "Cannot generate contour lines: no DTM at {}", common::DebugPath(dtm));
    return reject_with(call, kContext, "61CTC",
                       "Cannot generate contour lines: the segment has no digital terrain "
                       "model. Please generate the orthophoto again.");
  }
  auto tools = resolve_contour_tools(*app);
  if (!tools) {
    log::Error(kTarget, "Failed to resolve GDAL tools for the contour lines: {}", tools.error());
    return reject_with(call, kContext, "69CTC",
                       "Failed to locate the GDAL tools needed for contour line generation. The "
                       "application may be corrupted or incompletely installed.");
  }
  const fs::path output = fs::path(chunk.chunk_path) / "orthophoto" / "contours.geojson";
  // The extension is replaced on a copy, so dtm.tif gives dtm.prj while the model path stays as it
  // is.
  const fs::path sidecar = fs::path(dtm).replace_extension("prj");

  // The task body refers to locals of this function, so it must have finished before they go out
  // of scope.
  auto done = run_terrain_task("Contour task", [&]() -> std::expected<void, std::string> {
    std::optional<fs::path> crs_file;
    // Without a sidecar the optional stays empty and the run goes on.
    if (file_exists(sidecar)) crs_file = sidecar;
    auto written = common::generate_contours(dtm, crs_file, output, interval,
                                             common::ContourFormat::GeoJson, tools->gdal_contour,
                                             tools->gdal_translate, tools->gdal_folder);
    // Only the error text is passed on; a success value is dropped, as the output path is already
    // known.
    if (!written) return std::unexpected(written.error());
    return {};
  });
  if (!done) {
    log::Error(kTarget, "Contour line generation failed: {}", done.error());
    return reject_with(call, kContext, "97CTC",
                       "Contour line generation failed. The digital terrain model may be "
                       "damaged, or there may not be enough free disk space.");
  }
  log::Info(kTarget, "Contour lines written to {}", common::DebugPath(output));
  // The fields are set only after the file was written, so a record never names contours from a
  // failed run.
  chunk.tiling_info.has_contours = true;
  chunk.tiling_info.contours_file_path = output.string();
  chunk.tiling_info.contour_interval = interval;
  answer_chunk(call, chunk);
}

}  // namespace corvane::tiling
