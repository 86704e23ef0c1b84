#include "src/export/report/raster_pass.h"

namespace corvane::exports::report {

model::RasterPassOutput render_rasters(const common::AppHandle& app,
                                       const common::ProjectChunk& chunk,
                                       const typst::ReportWorkspace& workspace,
                                       model::NoteList& notes, const SectionRule& wanted,
                                       bool no_supplied_cover) {
  (void)app, (void)chunk, (void)workspace, (void)notes, (void)wanted, (void)no_supplied_cover;
  return {};
}

}  // namespace corvane::exports::report
