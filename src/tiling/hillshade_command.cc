/*
 * Checks that the chunk has a surface model, finds the GDAL tools, runs the shared hillshade task
 * and answers with the updated chunk record. The task receives the paths, and a callback given to
 * it does the GDAL work with the resolved tools. Each failure logs its cause, rejects the call and
 * returns before the record is changed.
 */
#include "src/tiling/hillshade_command.h"

#include "src/common/debug_text.h"
#include "src/common/geotiff_transformer/geotiff_transformer.h"
#include "src/common/hillshade_task.h"
#include "src/common/log.h"
#include "src/common/project_chunk.h"
#include "src/tiling/terrain_task.h"

namespace corvane::tiling {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = kHillshadeCommandTarget;
constexpr common::ErrorContext kContext = common::ErrorContext::kHillshadeGeneration;

}  // namespace

std::expected<HillshadeTools, std::string> resolve_hillshade_tools(const common::AppHandle& app) {
  // The pair keeps this order: first is gdaldem, second is gdal_translate.
  auto tools = resolve_tool_pair(app, "gdaldem", "gdal_translate");
  if (!tools) return std::unexpected(tools.error());
  return HillshadeTools{tools->gdal_folder, tools->first, tools->second};
}

void generate_hillshade_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                command::DecodedArgs& args) {
  common::ProjectChunk chunk = std::move(args.get<common::ProjectChunk>("projectChunk"));
  log::Info(kTarget, "Starting hillshade generation");
  log::Debug(kTarget, "Chunk name: {}", chunk.chunk_name);
  log::Debug(kTarget, "Chunk id: {}", chunk.chunk_id.ToString());

  const fs::path dsm = chunk.tiling_info.digital_surface_model_file_path;
  // The path is looked up on disk as well as the flag, because the file may be gone although the
  // record still lists it. Either lack gives 60HC.
  if (!chunk.tiling_info.has_digital_surface_model || !file_exists(dsm)) {
    log::Error(kTarget, "Cannot generate hillshade: no DSM at {}", common::DebugPath(dsm));
    return reject_with(call, kContext, "60HC",
                       "Cannot generate the hillshade: the segment has no digital surface "
                       "model. Please generate the orthophoto first.");
  }
  auto tools = resolve_hillshade_tools(*app);
  if (!tools) {
    log::Error(kTarget, "Failed to resolve GDAL tools for the hillshade: {}", tools.error());
    return reject_with(call, kContext, "68HC",
                       "Failed to locate the GDAL tools needed for hillshade generation. The "
                       "application may be corrupted or incompletely installed.");
  }
  const fs::path output = fs::path(chunk.chunk_path) / "orthophoto" / "hillshade.tiff";
  // The inputs hold their own copies of the paths, so moving them into the task leaves output
  // usable for the log and the record. With the tools on PATH there is no folder, and both folder
  // fields are empty paths.
  common::HillshadeTaskInputs inputs{dsm, fs::path(dsm).replace_extension("prj"), output,
                                     tools->gdal_folder.value_or(fs::path()),
                                     tools->gdal_folder.value_or(fs::path())};
  // The task passes the tools' folder as both the tools and the data folder;
  // the generator starts the resolved tools themselves.
  auto done = run_terrain_task("Hillshade task", [&] {
    // The callback's last two parameters, the folders, stay unnamed and unused. It passes the
    // optional folder instead, which keeps "no folder" distinct from an empty path.
    return common::run_hillshade_task(
        std::move(inputs), [&](const fs::path& model, const std::optional<fs::path>& crs_file,
                               const fs::path& shaded, const fs::path&, const fs::path&) {
          return common::generate_hillshade(model, crs_file, shaded, tools->gdaldem,
                                            tools->gdal_translate, tools->gdal_folder);
        });
  });
  // A failure from the generator or the task ends here as one code, 96HC; the exact cause is only
  // in the log.
  if (!done) {
    log::Error(kTarget, "Hillshade generation failed: {}", done.error());
    return reject_with(call, kContext, "96HC",
                       "Hillshade generation failed. The digital surface model may be damaged, "
                       "or there may not be enough free disk space.");
  }
  log::Info(kTarget, "Hillshade written to {}", common::DebugPath(output));
  // Set after the run succeeded, so the answer differs from the request only in the hillshade
  // fields.
  chunk.tiling_info.has_hillshade = true;
  chunk.tiling_info.hillshade_file_path = output.string();
  answer_chunk(call, chunk);
}

}  // namespace corvane::tiling
