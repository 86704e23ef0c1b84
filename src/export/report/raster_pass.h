// The raster pass of the report build: the segment's surface model,
// terrain model and orthophoto as map figures in the workspace's assets
// folder, their sections, the covered area from the surface model and the
// orthophoto as the cover when none was supplied. Never fails. Log target
// "corvane_lib::export::report::raster_pass".
//
// Not drawn yet: this pass answers no raster section, no area and no
// cover, so the report shows the sparse points' area and no map figures.
#pragma once

#include <functional>
#include <string_view>

#include "src/common/app_handle.h"
#include "src/common/project_chunk.h"
#include "src/export/report/model/report_model.h"
#include "src/export/report/typst/workspace.h"

namespace corvane::exports::report {

inline constexpr std::string_view kRasterPassTarget = "corvane_lib::export::report::raster_pass";

// Whether the section of that name ("dsm", "dtm", "ortho") is wanted.
using SectionRule = std::function<bool(std::string_view name)>;

model::RasterPassOutput render_rasters(const common::AppHandle& app,
                                       const common::ProjectChunk& chunk,
                                       const typst::ReportWorkspace& workspace,
                                       model::NoteList& notes, const SectionRule& wanted,
                                       bool no_supplied_cover);

}  // namespace corvane::exports::report
