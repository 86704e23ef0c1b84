/*
 * Turns failures of the template step into error records for the user and runs the GDAL tools for
 * the raster step. The error builders keep the readable message apart from the technical detail.
 * The GDAL functions start a tool through the process layer and look first at whether it ran, then
 * at its exit status, and only then at its output.
 */
#include "src/export/report/report_support.h"

#include <fmt/format.h>

#include "src/process/process_registry.h"

namespace corvane::exports::report {

ReportError template_components_error(std::string detail) {
  return ReportError{"214RC",
                     "The report template requires components that are not bundled with the "
                     "application. The installation may be incomplete.",
                     {},
                     std::move(detail)};
}

ReportError template_compile_error(const typst::TypstCompileError& failure) {
  using Kind = typst::TypstCompileError::Kind;
  switch (failure.kind) {
    case Kind::kTypstMissing:
      return ReportError{"226RC",
                         "Failed to locate the tool that builds PDF reports. The application may "
                         "be corrupted or incompletely installed.",
                         {},
                         failure.message};
    case Kind::kCompileFailed:
      // The short reason goes into the message and into the "detail" parameter, while the
      // compiler's full error output goes only into the record's detail field.
      return ReportError{"234RC",
                         fmt::format("The report template failed to compile: {}", failure.reason),
                         {{"detail", failure.reason}},
                         failure.stderr_text};
    // Leaves the switch for the return at the end, which also gives every path through the
    // function a result.
    case Kind::kIo:
      break;
  }
  return ReportError{"239RC",
                     "The report could not be generated because the PDF compiler could not be "
                     "started.",
                     {},
                     failure.message};
}

std::expected<void, std::string> run_gdal_translate(const gdal_tools::GdalTools& tools,
                                                    std::vector<std::string> args) {
  auto command = tools.command("gdal_translate", std::move(args));
  auto output = process::output(command);
  // No output at all means the tool could not be run; a tool that ran and failed is reported below
  // with its status and its own error text.
  if (!output) return std::unexpected("Failed to run gdal_translate: " + output.error().message);
  if (!output->status.success()) {
    return std::unexpected(fmt::format("gdal_translate failed with {}: {}",
                                       output->status.DebugText(),
                                       gdal_tools::tool_output_text(output->stderr_bytes)));
  }
  return {};
}

namespace {

// The first line of gdalsrsinfo's answer in `form`, trimmed of blanks and
// single quotes.
std::optional<std::string> SrsLine(const gdal_tools::GdalTools& tools,
                                   const std::filesystem::path& raster, const char* form) {
  auto command = tools.command("gdalsrsinfo", {"-o", form, raster.string()});
  auto output = process::output(command);
  if (!output || !output->status.success()) return std::nullopt;
  const std::string text = gdal_tools::tool_output_text(output->stdout_bytes);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    // Moves past the line break. For a last line without one this lands beyond the end of the text
    // and finishes the loop.
    at = end + 1;
    const std::size_t first = line.find_first_not_of(" \t\r\n'");
    // Blank lines are passed over, so an answer that opens with an empty line still yields its
    // first real line.
    if (first == std::string_view::npos) continue;
    // The line has at least one character to keep, so the search from the end finds one as well.
    // "'+proj=longlat '" becomes "+proj=longlat".
    line = line.substr(first, line.find_last_not_of(" \t\r\n'") - first + 1);
    return std::string(line);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> raster_srs(const gdal_tools::GdalTools& tools,
                                      const std::filesystem::path& raster) {
  // Asking for the tool once here avoids two runs that could not succeed.
  if (!tools.find("gdalsrsinfo")) return std::nullopt;
  auto epsg = SrsLine(tools, raster, "epsg");
  if (epsg && epsg->size() > 4 && epsg->starts_with("EPSG:")) return epsg;
  // Reached when the first run failed as well as when its answer was not an EPSG code.
  return SrsLine(tools, raster, "proj4");
}

}  // namespace corvane::exports::report
