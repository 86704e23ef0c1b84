// The processing report's failure records for the report tool: a template
// that imports components the application does not bundle, and the three
// ways the PDF compiler's run can fail.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::exports::report {

// A failure of the report build: the user text with its params, the text for
// the log and the "RC" code.
struct ReportError {
  std::string message;
  std::vector<std::pair<std::string, std::string>> params;
  std::string detail;
  std::string code;
  bool operator==(const ReportError&) const = default;
};

// A failure of the run that compiles the report.
struct TypstFailure {
  struct ToolMissing {
    std::string searched;  // where the compiler was looked for
  };
  struct CompileFailed {
    std::string diagnostics;
    std::string log_text;
  };
  struct StartFailed {
    std::string io_error;
  };
  std::variant<ToolMissing, CompileFailed, StartFailed> failure;
};

// "214RC": `detail` is the check's failure text.
ReportError template_components_error(std::string detail);
// "226RC", "234RC" or "239RC" by the kind of `failure`.
ReportError template_compile_error(const TypstFailure& failure);

}  // namespace corvane::exports::report
