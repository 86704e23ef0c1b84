// The report build: one segment's results as the PDF processing report.
//
// `build_report` checks the destination, finds the segment's sparse model,
// makes the report folder ("<export folder>/report") with the staged
// workspace in its "source", builds the sections, stages the workspace,
// renders the raster figures, writes the data file, checks the template's
// packages, compiles "Corvane_Report_<segment>_<date>.pdf" and removes the
// workspace unless asked to keep it. A section that cannot be built is left
// out (cameras, positions and matches are named in `sections_omitted`); a
// failure of the build itself is a `ReportError` with an "RC" code. It runs
// on the caller's thread and reports progress through `progress`. Log
// target "corvane_lib::export::report::report_command".
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/app_handle.h"
#include "src/export/report/report_request.h"
#include "src/export/report/report_support.h"

namespace corvane::exports::report {

inline constexpr std::string_view kReportCommandTarget =
    "corvane_lib::export::report::report_command";

struct ReportBuildResult {
  std::filesystem::path pdf_path;
  std::vector<std::string> sections_omitted;
};

// Receives a progress key ("progress.collecting") and a percentage.
using ReportProgress = std::function<void(std::string_view key, int percent)>;

// The export folder of `destination`: itself when its name begins with
// "CORVANE_EXPORT_", else a new "CORVANE_EXPORT_<local time>" inside it.
std::filesystem::path report_export_folder(const std::filesystem::path& destination);

// "Corvane_Report_<segment name made safe>_<local date>.pdf".
std::string report_pdf_name(std::string_view chunk_name);

std::expected<ReportBuildResult, ReportError> build_report(const common::AppHandleRef& app,
                                                           const ReportBuildRequest& request,
                                                           const ReportProgress& progress);

}  // namespace corvane::exports::report
