/*
 * Turns failures of the report build into ReportError records holding the user's message, its
 * params, a text for the log and a code. A missing template component brings its log text along
 * from the caller, whereas a compiler failure is sorted by the alternative that TypstFailure
 * holds.
 */
#include "src/export/report/report_command.h"

namespace corvane::exports::report {

ReportError template_components_error(std::string detail) {
  return {"The report template requires components that are not bundled with the application. "
          "The installation may be incomplete.",
          {}, std::move(detail), "214RC"};
}

ReportError template_compile_error(const TypstFailure& failure) {
  // Needs one overload for each alternative of the variant: std::visit does not compile while one
  // is unhandled.
  struct Build {
    ReportError operator()(const TypstFailure::ToolMissing& missing) const {
      return {"Failed to locate the tool that builds PDF reports. The application may be "
              "corrupted or incompletely installed.",
              {}, missing.searched, "226RC"};
    }
    ReportError operator()(const TypstFailure::CompileFailed& failed) const {
      // The diagnostics go into the message and also into the "detail" param; the log gets the
      // separate log_text.
      return {"The report template failed to compile: " + failed.diagnostics,
              {{"detail", failed.diagnostics}}, failed.log_text, "234RC"};
    }
    ReportError operator()(const TypstFailure::StartFailed& failed) const {
      return {"The report could not be generated because the PDF compiler could not be "
              "started.",
              {}, failed.io_error, "239RC"};
    }
  };
  return std::visit(Build{}, failure.failure);
}

}  // namespace corvane::exports::report
