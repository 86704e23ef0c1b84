/*
 * Runs the typst executable on a workspace that has already been staged and turns the outcome into
 * the PDF's path or a typed error. The executable is located and checked first, then started and
 * waited for, and only a nonzero exit leads to its standard error being searched for a reason.
 * Nothing is kept between calls.
 */
#include "src/export/report/typst/compile.h"

#include "src/common/json_text.h"
#include "src/common/log.h"
#include "src/common/unicode_space.h"
#include "src/process/process_registry.h"

namespace corvane::exports::report::typst {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> resolve_typst_executable(const common::AppHandle& app) {
  auto path = app.Resolve(fs::path(kTypstRelativePath), common::BaseFolder::kResource);
  if (!path) return std::unexpected("Failed to resolve the typst executable path: " + path.error());
  return *path;
}

// Returns at the first "error:" line and remembers the first line with text as the fallback. A
// bare "error:" therefore yields an empty reason, not `kNoReason`.
std::string compile_failure_reason(std::string_view stderr_bytes) {
  const std::string text = common::ToValidUtf8Lossy(stderr_bytes);
  std::optional<std::string> first_line;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    // Steps over the newline; after a last line without one, `at` is past the end and the loop
    // stops.
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = common::TrimUnicodeSpace(line);
    if (trimmed.size() >= 6 && trimmed.starts_with("error:")) {
      return std::string(common::TrimUnicodeSpace(trimmed.substr(6)));
    }
    if (!first_line && !trimmed.empty()) first_line = std::string(trimmed);
  }
  return first_line.value_or(std::string(kNoReason));
}

namespace {

// For the kinds that carry only a message; `reason` and `stderr_text` stay empty.
std::unexpected<TypstCompileError> Failure(TypstCompileError::Kind kind, std::string message) {
  TypstCompileError failure;
  failure.kind = kind;
  failure.message = std::move(message);
  return std::unexpected(std::move(failure));
}

}  // namespace

std::expected<fs::path, TypstCompileError> compile_pdf(const common::AppHandle& app,
                                                       const fs::path& workspace_root,
                                                       const fs::path& pdf_path) {
  using Kind = TypstCompileError::Kind;
  auto program = resolve_typst_executable(app);
  if (!program) return Failure(Kind::kTypstMissing, program.error());
  std::error_code error;
  const fs::file_status status = fs::status(*program, error);
  // Checked before the start so that an absent program is reported as `kTypstMissing` and not as a
  // failed start, `kIo`.
  if (error || !fs::exists(status)) return Failure(Kind::kTypstMissing, fmt::format("typst not found at {}", program->string()));

  ::platform::process::Command command;
  command.program = program->string();
  // The PDF path goes last, after the input file. System fonts are ignored so that the result
  // depends on the staged fonts and not on the machine's.
  command.args = {"compile",
                  "--root",
                  workspace_root.string(),
                  "--package-cache-path",
                  (workspace_root / "packages").string(),
                  "--font-path",
                  (workspace_root / "fonts").string(),
                  "--ignore-system-fonts",
                  (workspace_root / "report.typ").string(),
                  pdf_path.string()};
  // With no input attached, the child cannot wait for the parent's terminal.
  command.stdin_mode = ::platform::process::Stdio::kNull;
  command.stdout_mode = ::platform::process::Stdio::kPipe;
  command.stderr_mode = ::platform::process::Stdio::kPipe;
  log::Debug(kCompileTarget, "typst command: {}", command.DebugText());

  auto child = process::spawn_managed(command);
  if (!child) return Failure(Kind::kIo, child.error().message);
  auto output = std::move(*child).wait_with_output();
  if (!output) return Failure(Kind::kIo, output.error().message);
  // The exit code alone decides, so warnings on standard error do not fail the report.
  if (output->status.code == 0) return pdf_path;
  TypstCompileError failure;
  failure.kind = Kind::kCompileFailed;
  failure.stderr_text = common::ToValidUtf8Lossy(output->stderr_bytes);
  // `message` stays empty for this kind; callers read `reason` for the short form and
  // `stderr_text` for the whole output.
  failure.reason = compile_failure_reason(output->stderr_bytes);
  return std::unexpected(std::move(failure));
}

}  // namespace corvane::exports::report::typst
